// EntryAuthCache: the active entries of the process keyed by key hash, with
// a table fallback for keys it does not hold and a change check (row count
// and largest updated_at, at most every 3 s) that picks up other processes'
// writes. EntryActivityTracker: requests in flight per entry.
// The process-wide store, cache and tracker live here too (init_entries).
// Both classes may be used from any thread: the cache swaps immutable maps
// under a short lock, so a reload never leaves readers with an empty map.
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "stats/connection.h"
#include "stats/entry.h"
#include "stats/entry_store.h"

namespace lumaro::stats {

class EntryAuthCache {
 public:
  // Called after every load with all entries (any status), outside the
  // cache's locks; the quota tracker keeps its limits in step this way.
  using ReloadListener = std::function<void(const std::vector<Entry>&)>;

  static constexpr double CHECK_INTERVAL = 3.0;

  explicit EntryAuthCache(std::shared_ptr<EntryStore> store, const base::Clock& clock = base::system_clock());

  // Reads all entries and swaps in the map of the active ones. Database
  // errors propagate and keep the previous map.
  void load_all();
  void reload() { load_all(); }

  // The active entry of `key`, or null. Runs the change check first.
  std::shared_ptr<const Entry> authenticate(std::string_view key);
  // The entry of `key` whatever its status, or null (for the refusal).
  std::shared_ptr<const Entry> lookup(std::string_view key);

  void add_reload_listener(ReloadListener listener);

  std::size_t size() const;
  bool loaded() const;
  EntryStore& store() { return *store_; }

 private:
  using Map = std::unordered_map<std::string, std::shared_ptr<const Entry>>;

  void check_for_changes();
  std::shared_ptr<const Entry> find_cached(const std::string& key_hash) const;

  const std::shared_ptr<EntryStore> store_;
  const base::Clock& clock_;

  std::mutex reload_mutex_;  // one load at a time, so an older read never replaces a newer one
  mutable std::mutex mutex_;
  std::shared_ptr<const Map> map_;
  bool loaded_ = false;
  double last_check_ = 0.0;  // monotonic seconds
  ChangeMarker seen_;
  std::vector<ReloadListener> listeners_;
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

// Builds the process's EntryStore on `db`, creates/migrates `entries`, builds
// and loads the EntryAuthCache; both replace any earlier ones. Every reload
// of the cache re-syncs the process's quota tracker (quota.h).
void init_entries(std::shared_ptr<Connection> db, const base::Clock& clock = base::system_clock());

// Throw std::runtime_error("EntryStore not initialized") /
// ("EntryAuthCache not initialized") before init_entries.
std::shared_ptr<EntryStore> get_entry_store();
std::shared_ptr<EntryAuthCache> get_entry_auth_cache();

// Made on first use.
EntryActivityTracker& get_entry_activity_tracker();

// Forgets the process-wide store and cache (tests).
void reset_entries_for_tests();

}  // namespace lumaro::stats
