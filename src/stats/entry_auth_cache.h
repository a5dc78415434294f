// EntryAuthCache: the entries of the process keyed by key hash, in an
// immutable snapshot refreshed off the event loop by a change check (row
// count and largest updated_at) that the process's change-check thread runs
// every 3 s to pick up other processes' writes; a table fallback for keys it has never seen, with a
// short negative cache. EntryActivityTracker: requests in flight per entry.
// The composition root owns one of each (the cache through a shared_ptr,
// which work it hands to the worker pool holds until it ends) and lends them.
// Both classes may be used from any thread; the event loop uses only the
// awaitable calls, which never wait for SQLite on the loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "stats/connection.h"
#include "stats/entry.h"
#include "stats/entry_store.h"
#include "stats/tracked_snapshot.h"

namespace lumaro::stats {

class EntryAuthCache : public std::enable_shared_from_this<EntryAuthCache> {
 public:
  // Called after every load with all entries (any status), outside the
  // cache's locks; the quota tracker keeps its limits in step this way.
  using ReloadListener = std::function<void(const std::vector<Entry>&)>;

  static constexpr double CHECK_INTERVAL = 3.0;
  // How long a key that matched no entry is refused without asking the
  // table again; a reload (another process's change) forgets them all.
  static constexpr double NEGATIVE_TTL = CHECK_INTERVAL;
  static constexpr std::size_t NEGATIVE_LIMIT = 4096;

  explicit EntryAuthCache(std::shared_ptr<EntryStore> store, const base::Clock& clock = base::system_clock());

  // Blocking: reads all entries and swaps in the new snapshot. Database
  // errors propagate and keep the previous snapshot.
  void load_all_blocking();
  void reload_blocking() { load_all_blocking(); }
  // The same on the worker pool, for an event loop (the reload endpoint).
  boost::asio::awaitable<void> reload();

  // Event-loop calls. The snapshot answers known keys and recently refused
  // ones; only a key it has never seen is looked up in the table, on the
  // worker pool.
  // authenticate: the active entry of `key`, or null. lookup: the entry of
  // `key` whatever its status (for the refusal), or null.
  boost::asio::awaitable<std::shared_ptr<const Entry>> authenticate(std::string key);
  boost::asio::awaitable<std::shared_ptr<const Entry>> lookup(std::string key);

  // Blocking equivalents for threads that may wait on SQLite (command-line
  // tool, dashboard workers); they run a due change check inline.
  std::shared_ptr<const Entry> authenticate_blocking(std::string_view key);
  std::shared_ptr<const Entry> lookup_blocking(std::string_view key);

  // Blocking: at most every CHECK_INTERVAL, reloads when `entries` changed.
  bool refresh_if_changed_blocking() { return snapshot_.refresh_if_changed_blocking(); }
  // Blocking: reloads when `entries` changed since the last check, and calls
  // the listeners. The change-check thread calls it every CHECK_INTERVAL.
  // Never throws.
  bool check_for_changes_blocking() { return snapshot_.check_now_blocking(); }

  void add_reload_listener(ReloadListener listener);

  // Active entries in the snapshot.
  std::size_t size() const;
  bool loaded() const { return snapshot_.loaded(); }
  EntryStore& store() { return *store_; }

 private:
  struct Known {
    std::unordered_map<std::string, std::shared_ptr<const Entry>> by_hash;  // every status
  };
  // From the snapshot and the negative cache only: the entry, or nullptr
  // for a key recently found in no entry; nothing when the table must say.
  std::optional<std::shared_ptr<const Entry>> known(const std::string& key_hash);
  // Records what the table said about a key the snapshot did not hold.
  std::shared_ptr<const Entry> remember(const std::string& key_hash, std::optional<Entry> stored);

  const std::shared_ptr<EntryStore> store_;
  const base::Clock& clock_;
  mutable std::mutex mutex_;  // listeners and the negative cache; never held across SQL
  std::vector<ReloadListener> listeners_;
  std::unordered_map<std::string, double> refused_;  // key hash -> monotonic expiry
  TrackedSnapshot<Known> snapshot_;
};

class EntryActivityTracker {
 public:
  void inc_active(std::string_view entry_id);
  void dec_active(std::string_view entry_id);
  std::map<std::string, int> get_all_active() const;
  // The same as a JSON object (entry id → requests in flight).
  boost::json::object to_json() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int, std::less<>> active_;
};

}  // namespace lumaro::stats
