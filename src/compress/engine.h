// CompressEngine: decides per request whether and how a prompt is
// compressed, runs the compression on its own two worker threads, keeps
// recent results and counts what it did per UTC hour. One per process,
// owned by the composition root (inside its Compression) and lent by
// reference; owns its pool, shares the store, borrows the runtime and the
// clock. compress() is awaited on an event loop; everything that blocks
// (SQLite, the library) runs on the engine's pool or the shared worker
// pool. The caches are swapped whole under short locks, so the
// dashboard's invalidate_cache() may come from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "compress/compress_result.h"
#include "compress/compress_store.h"
#include "compress/runtime.h"
#include "stats/entry.h"

namespace lumaro::compress {

struct CompressDecision {
  bool should_compress = false;
  std::string profile_id;
  std::optional<CompressProfile> profile;
  std::string skip_reason;
  // The estimate the size threshold was judged on; the library reuses it.
  std::optional<std::int64_t> tokens;
};

// The compress_profile of an enabled category, or std::nullopt.
using CategoryProfileLookup = std::function<std::optional<std::string>(std::string_view category_id)>;

class CompressEngine {
 public:
  static constexpr double RESULT_TTL = 300.0;
  static constexpr std::size_t RESULT_CACHE_MAX = 200;
  // Another process's edits of settings or profiles are noticed within this.
  static constexpr double CHANGE_CHECK_INTERVAL = 3.0;
  // Hourly counts are written at most this long after their call ended.
  static constexpr std::chrono::milliseconds STATS_WRITE_DELAY{100};

  // Without a lookup, the process's category cache is asked. `runtime` must
  // outlive the engine.
  CompressEngine(std::shared_ptr<CompressStore> store, const CompressRuntime& runtime,
                 const base::Clock& clock = base::system_clock(), CategoryProfileLookup lookup = {});
  ~CompressEngine();
  CompressEngine(const CompressEngine&) = delete;
  CompressEngine& operator=(const CompressEngine&) = delete;

  // The whole flow. `entry` and `messages` are borrowed until the await ends.
  // A result that is not skipped is what to send, and is counted compressed;
  // one that would change nothing the provider sees is skipped with
  // "no_saving". A skipped result carries no messages (the caller sends its
  // own, which saves copying a long conversation for nothing). Failures to read settings
  // or profiles propagate: the caller then sends the incoming messages.
  boost::asio::awaitable<CompressResult> compress(const stats::Entry& entry, std::string_view label,
                                                  const boost::json::array& messages, std::string_view model);

  // Blocking parts, for the engine's own threads and for tests.
  CompressDecision decide_blocking(const stats::Entry& entry, std::string_view label,
                                   const boost::json::array& messages, std::string_view model);
  // `tokens`: the list's estimate when the caller has it.
  CompressResult execute(const boost::json::array& messages, std::string_view model, const CompressSettings& settings,
                         const CompressProfile& profile, std::optional<std::int64_t> tokens = std::nullopt);

  // Forgets settings, profiles and results.
  void invalidate_cache();
  // Blocking on first use and after a change check.
  std::shared_ptr<const CompressSettings> get_settings_blocking();
  // Today's counts with the switch, library state, profiles, settings and
  // capabilities. Blocking.
  boost::json::object get_summary_blocking();
  CompressStore& store() { return *store_; }

  // Writes the hourly counts of the calls made so far, or waits for the
  // write under way; compress() returns before its count is written, which
  // happens on the shared workers up to STATS_WRITE_DELAY later.
  void wait_for_stats_blocking();

  // Stops taking work, joins the pool and waits for the pending counts;
  // compress() afterwards throws.
  void shutdown_blocking();

 private:
  struct Outcome;
  struct CachedResult {
    double inserted_at;
    std::shared_ptr<const CompressResult> result;
  };
  using Profiles = std::map<std::string, CompressProfile, std::less<>>;

  Outcome run(const stats::Entry& entry, std::string_view label, const boost::json::array& messages,
              std::string_view model, double handed_at);
  // The refusals that need only the switches: global, classifier, entry.
  static const char* early_refusal(const CompressSettings& settings, const stats::Entry& entry, std::string_view label);
  // early_refusal() on the settings snapshot while it is fresh; nullptr when
  // not refused or when the snapshot is missing or due for its check.
  const char* refusal_from_fresh_settings(const stats::Entry& entry, std::string_view label);
  void check_for_changes();
  std::shared_ptr<const Profiles> get_profiles();
  std::optional<CompressResult> cache_get(const std::string& key);
  void cache_put(const std::string& key, const CompressResult& result);
  void record_later(const Outcome& outcome);

  const std::shared_ptr<CompressStore> store_;
  const CompressRuntime& runtime_;
  const base::Clock& clock_;
  CategoryProfileLookup lookup_;
  static constexpr int POOL_THREADS = 2;
  boost::asio::thread_pool pool_{POOL_THREADS};
  std::atomic<bool> stopped_{false};

  std::mutex snapshot_mutex_;  // guards the two pointers and the marker, never held across I/O
  std::shared_ptr<const CompressSettings> settings_;
  std::shared_ptr<const Profiles> profiles_;
  std::optional<CompressChangeMarker> seen_;
  double last_check_ = -1e18;

  std::mutex results_mutex_;
  std::unordered_map<std::string, CachedResult> results_;

  // Counts of finished calls not yet written. Shared with the delayed
  // writer, which may run after the engine is gone.
  struct StatsQueue;
  const std::shared_ptr<StatsQueue> stats_;
};

// Whether a profile compresses message by message (lossless, each message
// judged alone, so it goes out the same on every turn): one without a target
// ratio of its own, `standard` among the built-ins. The others cut by their
// ratio outside the protected tail.
bool message_by_message(const CompressProfile& profile);

// The key of a message list and profile: 16 hex digits of the list's
// tagged SHA-256 (base::json::tagged_sha256_hex: member order does not
// count, the cost follows the bytes), a colon, the profile id.
std::string result_cache_key(const boost::json::array& messages, std::string_view profile_id);

}  // namespace lumaro::compress
