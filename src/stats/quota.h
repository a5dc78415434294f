// EntryQuotaTracker: per-entry limits and current-period use, the automatic
// pause when a quota is used up and the resume when its period has ended.
// One per process, owned by the composition root and shared by the request
// path, the entry service and the 60 s periodic check thread; one lock
// guards the maps and is never held across database calls. Borrows the
// entry store and cache it pauses through; the owner stops the check thread
// before they go.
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

  // Counts and reports only: a used-up quota pauses nothing.
  explicit EntryQuotaTracker(const base::Clock& clock = base::system_clock());
  // Pauses and resumes entries through `store` and `cache` (both must
  // outlive the tracker), and calls `notifier` after each such change.
  EntryQuotaTracker(EntryStore& store, EntryAuthCache& cache, ReloadNotifier notifier = {},
                    const base::Clock& clock = base::system_clock());
  ~EntryQuotaTracker();
  EntryQuotaTracker(const EntryQuotaTracker&) = delete;
  EntryQuotaTracker& operator=(const EntryQuotaTracker&) = delete;

  void sync_entry_limits(const std::string& entry_id, std::string quota_type, std::string quota_period,
                         std::int64_t token_limit, std::int64_t call_limit);
  void remove_entry(const std::string& entry_id);

  // The one count of a request against its entry's quota, made by the front
  // ends after every successful request: one call and `tokens` (input plus
  // output). True when that uses the quota up; the entry is then paused
  // (status "paused", quota_paused_at now), the cache reloaded and the
  // notifier called, on the worker pool: an event loop never waits for
  // SQLite. Nothing is counted for an entry without limits.
  boost::asio::awaitable<bool> record_and_check(std::string entry_id, std::int64_t tokens);

  QuotaUsage get_usage(const std::string& entry_id);
  bool check_exceeded(const std::string& entry_id);
  void reset_usage(const std::string& entry_id);
  bool recheck_after_limit_change(const std::string& entry_id);
  std::optional<QuotaLimits> limits(const std::string& entry_id) const;

  // Counters whose period has ended start again at zero; returns how many.
  int reset_if_period_ended();

  // Resumes quota-paused entries whose pause period has ended, then reloads
  // the cache and calls the notifier. Returns the number resumed (0 without
  // a store).
  int auto_resume_expired_pauses_blocking();

  // Loads every entry's limits and rebuilds current-period counters from the
  // successful request_log rows on the store's connection. Blocking.
  void restore_from_store_blocking();
  // The same for one entry with limits: its current-period counter becomes
  // what request_log holds, so a process that counted no traffic (the
  // dashboard, the command-line tool) judges by the gateway's record. Throws
  // on a database error; does nothing without a store or limits.
  void restore_entry_usage_blocking(const std::string& entry_id);

  // Keeps limits in step with the entries table (called on every entry-cache
  // reload): limits of all entries are re-synced, entries gone are
  // forgotten, and an entry that went from a quota pause to active with
  // quota_paused_at 0 (a resume made elsewhere) starts its counter afresh.
  void sync_from_entries(const std::vector<Entry>& entries);

  // Starts the periodic check thread ("quota-check"): every interval,
  // reset_if_period_ended and auto_resume_expired_pauses_blocking. Does nothing while
  // one runs. stop_periodic_check_blocking joins it.
  void start_periodic_check(double interval_seconds = CHECK_INTERVAL);
  void stop_periodic_check_blocking();
  bool periodic_check_running() const { return periodic_.running(); }
  // One pass of the periodic check (also what the thread runs).
  void periodic_check_once_blocking();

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

  // Memory only: counts the request, true when the quota is used up.
  bool count_and_check(const std::string& entry_id, std::int64_t tokens);
  // Blocking: the counter of `entry_id` recounted from request_log.
  void restore_counter_blocking(const std::string& entry_id, const QuotaLimits& limits, double now);
  // Blocking: the write and the reload of a pause.
  void pause_exceeded_blocking(const std::string& entry_id);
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

  EntryStore* const store_ = nullptr;
  EntryAuthCache* const cache_ = nullptr;
  const ReloadNotifier notifier_;
  const base::Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, QuotaLimits> limits_;
  std::unordered_map<std::string, Counter> counters_;
  std::unordered_map<std::string, SeenState> seen_;
  std::unordered_map<std::string, PeriodBounds> periods_;
  PeriodicThread periodic_;
};

}  // namespace lumaro::stats
