// The daily usage report to the web platform: one report per local calendar
// day, aggregated from the statistics database through a read-only
// connection of its own, with two configuration counts. A thread of its own
// ("usage-reporter") pushes 180 s after the start and then every day at
// 01:00 local time, catching up on the days missed since the last success
// (at most 30 days back). The user's switch (usage_sync_switch.h) is read
// before every push. Files in the data directory: `.last_usage_report`
// (the last day pushed) and `.usage_sync_enabled`.
#pragma once

#include "base/clock.h"
#include "config/config.h"

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace lumaro::sync {

inline constexpr double USAGE_FIRST_PUSH_DELAY = 180;
inline constexpr int USAGE_DAILY_HOUR = 1;
inline constexpr double USAGE_PUSH_TIMEOUT = 30;
inline constexpr int USAGE_DB_BUSY_TIMEOUT_MS = 5000;
inline constexpr const char* LAST_USAGE_REPORT_FILE = ".last_usage_report";
inline constexpr const char* USAGE_REPORT_API = "/api/usage/report";

// Waits `seconds` unless the stop is requested first; true when the full
// wait passed. Tests inject one that moves a fake clock instead.
using Sleeper = std::function<bool(double seconds, std::stop_token stop)>;
// The interruptible wait on the steady clock.
bool sleep_unless_stopped(double seconds, std::stop_token stop);

struct UsageReporterOptions {
  std::filesystem::path db_path;
  std::string web_url;
  std::string service_token;
  std::string user_id;
  std::string app_version;
  std::string device_id;
  std::filesystem::path data_dir;  // empty: the configured data directory
  // The configuration whose providers' model lists are counted.
  std::function<std::shared_ptr<const config::AppConfig>()> config = [] { return config::get_config(); };
  const base::Clock* clock = &base::system_clock();
  Sleeper sleep = sleep_unless_stopped;
  double push_timeout = USAGE_PUSH_TIMEOUT;
};

// A local calendar date.
using Day = std::chrono::year_month_day;
std::string format_day(Day day);
std::optional<Day> parse_day(std::string_view text);

// The work of the reporter thread, callable on any one thread at a time.
class UsageReporter {
 public:
  explicit UsageReporter(UsageReporterOptions options);
  ~UsageReporter();
  UsageReporter(const UsageReporter&) = delete;
  UsageReporter& operator=(const UsageReporter&) = delete;

  // The schedule: the first push after 180 s, then daily at 01:00, until
  // `stop` (waits end at once; a push under way ends after its request).
  void run(std::stop_token stop);
  // One push (or, with the switch off, the skip); the number of days pushed.
  int push_once(std::stop_token stop = {});
  // The day's report, or std::nullopt when it has no rows or the database
  // cannot be read.
  std::optional<boost::json::object> build_day_report(Day day);
  // `api_keys_count` and `models_count` (0 for a count that fails).
  std::pair<std::int64_t, std::int64_t> config_counts();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reporter's thread, owned by the root that starts it; destruction
// stops and joins it.
class UsageReporterThread {
 public:
  UsageReporterThread() = default;
  ~UsageReporterThread();
  UsageReporterThread(const UsageReporterThread&) = delete;
  UsageReporterThread& operator=(const UsageReporterThread&) = delete;

  // Starts nothing while the thread is alive, or when the URL, the service
  // token or the user id is empty (logged).
  void start(UsageReporterOptions options);
  // Stops and joins the thread; a push under way finishes first.
  void stop_blocking();
  bool running() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<UsageReporter> reporter_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::jthread thread_;  // last: joined before the reporter it runs goes
};

}  // namespace lumaro::sync
