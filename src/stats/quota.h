// EntryQuotaTracker: per-entry limits and current-period use, the automatic
// pause when a quota is used up and the resume when its period has ended.
// One per process (get_quota_tracker), shared by the request path, the entry
// service and the 60 s periodic check thread; one lock guards the maps and
// is never held across database calls. Borrows the entry store and cache it
// is handed (shared ownership, so the check thread never outlives them).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "stats/entry.h"
#include "stats/periodic.h"

namespace lumaro::stats {

class EntryStore;
class EntryAuthCache;

// Asks another process to reload its entry cache (the dashboard passes the
// gateway notice). Runs on a thread that may block (a worker or the check
// thread); it must not throw for ordinary failures.
using ReloadNotifier = std::function<void()>;

// Start, in epoch seconds, of the local-time period ("daily", "weekly",
// "monthly"; anything else counts as daily) holding `when` (now when 0).
double period_start(std::string_view period, double when, const base::Clock& clock);
double period_start(std::string_view period, const base::Clock& clock);

struct QuotaLimits {
  std::string quota_type = "unlimited";
  std::string quota_period = "daily";
  std::int64_t token_limit = -1;
  std::int64_t call_limit = -1;
};

struct QuotaUsage {
  std::string quota_type = "unlimited";
  std::string quota_period = "daily";
  std::int64_t tokens_used = 0;
  std::int64_t calls_used = 0;
  std::int64_t token_limit = -1;
  std::int64_t call_limit = -1;
  std::int64_t remaining_tokens = -1;  // limit - used when the limit is above 0 (may be negative)
  std::int64_t remaining_calls = -1;
  boost::json::object to_json() const;
};

class EntryQuotaTracker {
 public:
  static constexpr double CHECK_INTERVAL = 60.0;

  explicit EntryQuotaTracker(const base::Clock& clock = base::system_clock());
  ~EntryQuotaTracker();

  void sync_entry_limits(const std::string& entry_id, std::string quota_type, std::string quota_period,
                         std::int64_t token_limit, std::int64_t call_limit);
  void remove_entry(const std::string& entry_id);

  // Both do nothing for an entry without limits.
  void record(const std::string& entry_id, std::int64_t tokens);
  void record_call(const std::string& entry_id);

  QuotaUsage get_usage(const std::string& entry_id);
  bool check_exceeded(const std::string& entry_id);
  void reset_usage(const std::string& entry_id);
  bool recheck_after_limit_change(const std::string& entry_id);
  std::optional<QuotaLimits> limits(const std::string& entry_id) const;

  // Counters whose period has ended start again at zero; returns how many.
  int reset_if_period_ended();

  // Resumes quota-paused entries whose pause period has ended, then reloads
  // `cache` and calls `notifier`. Returns the number resumed.
  int auto_resume_expired_pauses(EntryStore& store, EntryAuthCache& cache, const ReloadNotifier& notifier = {});

  // Records one successful request; when a limit is reached, pauses the
  // entry (status "paused", quota_paused_at now), reloads `cache` and calls
  // `notifier`. Without a store the process-wide store and cache are used.
  // True when the quota is used up. Writes to the database only then.
  bool record_and_check(const std::string& entry_id, std::int64_t tokens, std::shared_ptr<EntryStore> store = nullptr,
                        std::shared_ptr<EntryAuthCache> cache = nullptr, const ReloadNotifier& notifier = {});

  // The two halves of record_and_check. count_and_check: memory only, true
  // when the quota is used up. pause_exceeded: blocking (a write and a
  // reload); without a store the process-wide store and cache are used.
  bool count_and_check(const std::string& entry_id, std::int64_t tokens);
  void pause_exceeded(const std::string& entry_id, std::shared_ptr<EntryStore> store,
                      std::shared_ptr<EntryAuthCache> cache, const ReloadNotifier& notifier);

  // Loads every entry's limits and rebuilds current-period counters from the
  // successful request_log rows on the store's connection.
  void restore_from_store(EntryStore& store);

  // Keeps limits in step with the entries table (called on every entry-cache
  // reload): limits of all entries are re-synced, entries gone are
  // forgotten, and an entry that went from a quota pause to active with
  // quota_paused_at 0 (a resume made elsewhere) starts its counter afresh.
  void sync_from_entries(const std::vector<Entry>& entries);

  // Starts the periodic check thread ("quota-check"): every interval,
  // reset_if_period_ended and, with store and cache, auto_resume. Does
  // nothing while one runs. stop_periodic_check joins it.
  void start_periodic_check(std::shared_ptr<EntryStore> store, std::shared_ptr<EntryAuthCache> cache,
                            ReloadNotifier notifier = {}, double interval_seconds = CHECK_INTERVAL);
  void stop_periodic_check();
  bool periodic_check_running() const { return periodic_.running(); }
  // One pass of the periodic check (also what the thread runs).
  void periodic_check_once(EntryStore* store, EntryAuthCache* cache, const ReloadNotifier& notifier);

 private:
  struct Counter {
    std::int64_t tokens_used = 0;
    std::int64_t calls_used = 0;
    double period_start = 0.0;
  };
  struct SeenState {
    std::string status;
    double quota_paused_at = 0.0;
  };

  // Callers hold mutex_. The counter of the entry's current period, begun
  // afresh when missing or from an earlier period.
  Counter& current_counter(const std::string& entry_id, const QuotaLimits& limits, double now);
  bool exceeded_locked(const std::string& entry_id, double now);
  // Callers hold mutex_. period_start for `now`, from the bounds of the
  // period last asked for: the calendar (whose mktime reads the zone file's
  // status on every call) is consulted only when a period turns over.
  double start_of_period(const std::string& period, double now);

  struct PeriodBounds {
    double start = 0.0;
    double next = 0.0;
  };

  const base::Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, QuotaLimits> limits_;
  std::unordered_map<std::string, Counter> counters_;
  std::unordered_map<std::string, SeenState> seen_;
  std::unordered_map<std::string, PeriodBounds> periods_;
  PeriodicThread periodic_;
};

// The process-wide tracker, made on first use.
std::shared_ptr<EntryQuotaTracker> get_quota_tracker();
// Restores the process-wide tracker from `store` (start-up, after init_entries).
std::shared_ptr<EntryQuotaTracker> init_quota_tracker(EntryStore& store);
// The front ends' call after every successful request (input + output tokens).
bool record_and_check_quota(const std::string& entry_id, std::int64_t tokens,
                            std::shared_ptr<EntryStore> store = nullptr, std::shared_ptr<EntryAuthCache> cache = nullptr,
                            const ReloadNotifier& notifier = {});
// The event loop's form: counts in memory and, when the quota is used up,
// pauses the entry on the worker pool (the loop never waits for SQLite).
boost::asio::awaitable<bool> record_and_check_quota_async(std::string entry_id, std::int64_t tokens,
                                                        ReloadNotifier notifier = {});
// Replaces the process-wide tracker by a fresh one on `clock` (tests).
void reset_quota_tracker_for_tests(const base::Clock& clock = base::system_clock());

}  // namespace lumaro::stats
