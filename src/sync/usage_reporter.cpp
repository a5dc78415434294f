/*
 * Builds one JSON usage report per local calendar day from the request_log and entries tables of
 * the statistics database and posts it to the platform, retrying each post. push_once picks the
 * days after the date in the last-report file, builds each through Impl::day_report on a fresh
 * read-only connection, sends it, and records the day only once the platform accepts it, so a
 * failed day is where the next push resumes. run repeats push_once on a schedule taken from the
 * injected clock and sleeper, and UsageReporterThread owns the thread that runs it under one
 * mutex.
 */
#include "sync/usage_reporter.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"
#include "sync/platform_client.h"
#include "sync/usage_sync_switch.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace lumaro::sync {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using std::chrono::days;
using std::chrono::sys_days;

base::Logger usage_reporter_log() { return base::logger("lumaro.sync.usage_reporter"); }

// send posts at most ATTEMPTS times and waits ATTEMPT_WAITS[attempt - 1] between posts, so the
// array needs ATTEMPTS - 1 entries: 2 s after the first failure, 4 s after the second.
constexpr int ATTEMPTS = 3;
constexpr double ATTEMPT_WAITS[] = {2, 4};
// Without a last-report file the window is yesterday and the six days before it; however old the
// file, the window never starts more than 29 days before yesterday.
constexpr int FIRST_CATCH_UP_DAYS = 7;
constexpr int MAX_CATCH_UP_DAYS = 30;
// At exactly 20 successful requests the p95 index is 20 * 95 / 100 = 19, the slowest one; below
// 20, latency_p95_ms stays 0.
constexpr std::size_t P95_MIN_SAMPLES = 20;

// Python's round(): halves to the even neighbour.
std::int64_t round_whole(double x) { return static_cast<std::int64_t>(std::nearbyint(x)); }
// Four decimals with the same half-to-even rule: a 2/3 success rate becomes 0.6667.
double round4(double x) { return std::nearbyint(x * 10000.0) / 10000.0; }

// Goes through sys_days so month ends roll over: 2026-05-31 plus 1 is 2026-06-01.
Day add_days(Day day, int n) { return Day(sys_days(day) + days(n)); }

// tm_isdst = -1 is the mktime convention that lets the conversion decide whether summer time
// applies at that wall time.
std::tm tm_of(Day day, int hour = 0) {
  std::tm t{};
  t.tm_year = static_cast<int>(day.year()) - 1900;
  t.tm_mon = static_cast<int>(static_cast<unsigned>(day.month())) - 1;
  t.tm_mday = static_cast<int>(static_cast<unsigned>(day.day()));
  t.tm_hour = hour;
  t.tm_isdst = -1;
  return t;
}

Day day_of(const std::tm& t) {
  return Day(std::chrono::year(t.tm_year + 1900), std::chrono::month(static_cast<unsigned>(t.tm_mon + 1)),
             std::chrono::day(static_cast<unsigned>(t.tm_mday)));
}

// Local wall time with no zone offset, e.g. 2026-06-10T05:00:00.
std::string iso_local(const std::tm& t) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

// A NULL column reads as 0 (or "" for text), which is what SUM and AVG return when every value
// they see is NULL.
std::int64_t column_int(SQLite::Statement& q, int i) { return q.getColumn(i).isNull() ? 0 : q.getColumn(i).getInt64(); }
double column_double(SQLite::Statement& q, int i) { return q.getColumn(i).isNull() ? 0 : q.getColumn(i).getDouble(); }
std::string column_text(SQLite::Statement& q, int i) {
  return q.getColumn(i).isNull() ? "" : q.getColumn(i).getString();
}

// The busy timeout lets a read wait up to USAGE_DB_BUSY_TIMEOUT_MS for a writer's lock before
// SQLite reports the database busy.
std::unique_ptr<SQLite::Database> open_read_only(const std::filesystem::path& path) {
  auto db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READONLY);
  db->setBusyTimeout(USAGE_DB_BUSY_TIMEOUT_MS);
  return db;
}

// SQL IN lists spliced into query text, one per tier of classification labels; they feed
// flash/medium/pro per entry and simple/medium/complex for the day.
const char* const FLASH = "('simple','cache_simple','manual_lite')";
const char* const MEDIUM = "('medium','cache_medium')";
const char* const PRO = "('complex','cache_complex','manual_pro')";

}  // namespace

// Nothing notifies this private condition variable and its predicate is always false, so the wait
// ends only at the timeout or on a stop request; a negative duration becomes zero.
bool sleep_unless_stopped(double seconds, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return !cv.wait_for(lock, stop, std::chrono::duration<double>(std::max(0.0, seconds)), [] { return false; });
}

std::string format_day(Day day) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return buf;
}

// Accepts only YYYY-MM-DD after trimming: the size check rejects 2026-6-1, %c turns any leftover
// character into a fourth match, and ok() rejects dates such as 2026-02-30.
std::optional<Day> parse_day(std::string_view text) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  const std::string s(base::text::strip(text));
  if (s.size() != 10 || std::sscanf(s.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  Day day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!day.ok()) return std::nullopt;
  return day;
}

struct UsageReporter::Impl {
  UsageReporterOptions options;
  std::filesystem::path data_dir;
  asio::io_context io;

  const base::Clock& clock() const { return *options.clock; }
  Day today() const { return day_of(clock().local_time(clock().now())); }
  // Seconds at local midnight; day_report covers [midnight, next midnight), which is 23 or 25
  // hours long on summer-time change days.
  double day_start(Day day) const { return clock().from_local(tm_of(day)); }

  // A missing or unparseable file gives nullopt, which push_once treats as a first run.
  std::optional<Day> last_reported() const {
    auto text = base::files::read_text_blocking(data_dir / LAST_USAGE_REPORT_FILE);
    return text ? parse_day(*text) : std::nullopt;
  }

  // A failed write is only logged, so the next push starts from the older date and resends the
  // days after it.
  void record_reported(Day day) const {
    try {
      base::files::ensure_dir_blocking(data_dir);
      base::files::atomic_write_blocking(data_dir / LAST_USAGE_REPORT_FILE, format_day(day), 0644);
    } catch (const std::exception& e) {
      usage_reporter_log()->warn("Failed to save last usage report date: {}", e.what());
    }
  }

  // One request, up to three attempts; true once the platform took it.
  bool send(const bj::object& body, std::stop_token stop) {
    // The stop token is checked only between attempts: a request in flight runs until it answers
    // or hits push_timeout, and after that no further wait or attempt starts.
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
      PlatformAnswer answer =
          post_json_blocking(io, options.web_url, options.service_token, USAGE_REPORT_API, body, options.push_timeout);
      if (answer.ok_json()) {
        const bj::value* upserted =
            answer.json->is_object() ? answer.json->get_object().if_contains("upserted") : nullptr;
        usage_reporter_log()->info("Usage report accepted (upserted={})", upserted ? base::json::dump(*upserted) : "?");
        return true;
      }
      usage_reporter_log()->warn("Usage report attempt {}/{} failed: {}", attempt, ATTEMPTS, answer.describe());
      if (attempt == ATTEMPTS || stop.stop_requested()) break;
      // A sleeper returning false ends the retries, and the day is left unrecorded.
      if (!options.sleep(ATTEMPT_WAITS[attempt - 1], stop)) break;
    }
    return false;
  }

  bj::object request_body(bj::array reports, std::pair<std::int64_t, std::int64_t> counts) const {
    return {{"user_id", options.user_id},     {"device_id", options.device_id}, {"app_version", options.app_version},
            {"api_keys_count", counts.first}, {"models_count", counts.second},  {"reports", std::move(reports)}};
  }

  // Counts distinct (provider, lowercased model) pairs and skips empty names, so GPT-4o and gpt-4o
  // under one provider count once; a missing callback or a null config gives 0.
  std::int64_t configured_models() const {
    auto cfg = options.config ? options.config() : nullptr;
    if (!cfg) return 0;
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& provider : cfg->providers)
      for (const auto& model : provider.models)
        if (!model.empty()) pairs.emplace(provider.name, base::text::lower(model));
    return static_cast<std::int64_t>(pairs.size());
  }

  // Returns an empty object when the day has no rows at all; otherwise every section below queries
  // the same half-open span through bind_span.
  bj::object day_report(SQLite::Database& db, Day day) {
    const double start = day_start(day);
    const double end = day_start(add_days(day, 1));
    auto bind_span = [&](SQLite::Statement& q) {
      q.bind(1, start);
      q.bind(2, end);
    };
    bj::object summary;
    {
      SQLite::Statement q(db,
                          "SELECT COUNT(*), SUM(status = 'error'), SUM(input_tokens), SUM(output_tokens), "
                          "SUM(cache_read_tokens), SUM(cache_creation_tokens), SUM(tokens_saved_by_compress), "
                          "SUM(reasoning_tokens), AVG(latency_ms), COUNT(DISTINCT NULLIF(entry_id, '')) "
                          "FROM request_log WHERE timestamp >= ? AND timestamp < ?");
      bind_span(q);
      q.executeStep();
      const std::int64_t rows = column_int(q, 0);
      if (rows == 0) return {};
      const std::int64_t errors = column_int(q, 1), input = column_int(q, 2), output = column_int(q, 3),
                         saved = column_int(q, 6);
      // The percentiles, total_entries and prev_total_calls start at 0 and are filled in below.
      // compression_rate is saved over input plus saved: 3 saved and 130 input give 3 / 133 ≈
      // 0.0226.
      summary = {{"total_calls", rows},
                 {"error_count", errors},
                 {"total_tokens", input + output},
                 {"total_input_tokens", input},
                 {"total_output_tokens", output},
                 {"total_cache_read_tokens", column_int(q, 4)},
                 {"total_cache_creation_tokens", column_int(q, 5)},
                 {"total_compress_saved_tokens", saved},
                 {"total_reasoning_tokens", column_int(q, 7)},
                 {"success_rate", static_cast<double>(rows - errors) / static_cast<double>(rows)},
                 {"avg_latency_ms", round_whole(column_double(q, 8))},
                 {"latency_p50_ms", 0},
                 {"latency_p95_ms", 0},
                 {"active_entries", column_int(q, 9)},
                 {"total_entries", 0},
                 {"compression_rate", input + saved > 0 ? static_cast<double>(saved) / (input + saved) : 0.0},
                 {"prev_total_calls", 0}};
    }
    {
      // Only successful requests enter the percentiles, sorted ascending. p50 takes index n / 2,
      // the upper middle for even n: latencies 100 and 250.5 give 250.5, which rounds half-to-even
      // to 250.
      SQLite::Statement q(db,
                          "SELECT latency_ms FROM request_log WHERE timestamp >= ? AND timestamp < ? "
                          "AND status = 'success' ORDER BY latency_ms");
      bind_span(q);
      std::vector<double> latencies;
      while (q.executeStep()) latencies.push_back(column_double(q, 0));
      const std::size_t n = latencies.size();
      if (n > 0) summary["latency_p50_ms"] = round_whole(latencies[n / 2]);
      if (n >= P95_MIN_SAMPLES) summary["latency_p95_ms"] = round_whole(latencies[(n * 95) / 100]);
    }
    {
      SQLite::Statement q(db, "SELECT COUNT(*) FROM request_log WHERE timestamp >= ? AND timestamp < ?");
      // The previous period is the 86400 seconds before this midnight, not the previous calendar
      // day's own bounds.
      q.bind(1, start - 86400);
      q.bind(2, start);
      q.executeStep();
      summary["prev_total_calls"] = column_int(q, 0);
    }
    // Without an entries table, total_entries stays 0 and the report still goes out.
    try {
      summary["total_entries"] = db.execAndGet("SELECT COUNT(*) FROM entries WHERE status = 'active'").getInt64();
    } catch (const std::exception& e) {
      usage_reporter_log()->debug("No entry count: {}", e.what());
    }

    bj::array series;
    {
      // Buckets rows by whole hours elapsed since midnight, not by clock hour, and labels bucket h
      // with local time start + 3600 * h. On a 25-hour autumn day a 23:30 request is 24.5 h in, so
      // it lands in bucket 24, labelled 23:00; empty hours are left out.
      SQLite::Statement q(db,
                          "SELECT CAST((timestamp - ?1) / 3600 AS INTEGER) AS h, COUNT(*), SUM(input_tokens), "
                          "SUM(output_tokens), SUM(cache_read_tokens), SUM(tokens_saved_by_compress), "
                          "SUM(reasoning_tokens), SUM(status = 'error'), AVG(latency_ms), SUM(status = 'success') "
                          "FROM request_log WHERE timestamp >= ?1 AND timestamp < ?2 GROUP BY h ORDER BY h");
      bind_span(q);
      while (q.executeStep()) {
        const std::int64_t hour = column_int(q, 0), calls = column_int(q, 1);
        series.push_back(
            bj::object{{"timestamp", iso_local(clock().local_time(start + 3600.0 * static_cast<double>(hour)))},
                       {"calls", calls},
                       {"input_tokens", column_int(q, 2)},
                       {"output_tokens", column_int(q, 3)},
                       {"cache_read_tokens", column_int(q, 4)},
                       {"compress_saved_tokens", column_int(q, 5)},
                       {"reasoning_tokens", column_int(q, 6)},
                       {"error_count", column_int(q, 7)},
                       {"avg_latency_ms", round_whole(column_double(q, 8))},
                       {"success_rate", calls > 0 ? round4(static_cast<double>(column_int(q, 9)) / calls) : 0.0}});
      }
    }

    bj::array models;
    {
      // A NULL provider groups as ''; latency_p50 and latency_p95 are always 0 in these rows.
      SQLite::Statement q(db,
                          "SELECT target_model, COALESCE(provider, ''), COUNT(*) AS calls, SUM(status = 'success'), "
                          "SUM(status = 'error'), SUM(input_tokens), SUM(output_tokens), SUM(cache_read_tokens), "
                          "SUM(tokens_saved_by_compress), SUM(reasoning_tokens), AVG(latency_ms) "
                          "FROM request_log WHERE timestamp >= ? AND timestamp < ? "
                          "GROUP BY COALESCE(provider, ''), target_model ORDER BY calls DESC");
      bind_span(q);
      while (q.executeStep()) {
        const std::int64_t calls = column_int(q, 2), ok = column_int(q, 3);
        models.push_back(bj::object{{"model", column_text(q, 0)},
                                    {"provider", column_text(q, 1)},
                                    {"total_calls", calls},
                                    {"success_calls", ok},
                                    {"error_calls", column_int(q, 4)},
                                    {"total_input_tokens", column_int(q, 5)},
                                    {"total_output_tokens", column_int(q, 6)},
                                    {"total_cache_read_tokens", column_int(q, 7)},
                                    {"total_compress_saved_tokens", column_int(q, 8)},
                                    {"total_reasoning_tokens", column_int(q, 9)},
                                    {"latency_p50", 0},
                                    {"latency_p95", 0},
                                    {"avg_latency_ms", round_whole(column_double(q, 10))},
                                    {"success_rate", calls > 0 ? round4(static_cast<double>(ok) / calls) : 0.0}});
      }
    }

    bj::array entries;
    {
      // Only rows with a non-empty entry_id, ordered by input plus output tokens, largest first.
      const std::string sql =
          std::string(
              "SELECT entry_id, COUNT(*), SUM(status = 'success'), SUM(status = 'error'), SUM(input_tokens), "
              "SUM(output_tokens), SUM(input_tokens) + SUM(output_tokens) AS tokens, AVG(latency_ms), "
              "SUM(classification IN ") +
          FLASH + "), SUM(classification IN " + MEDIUM + "), SUM(classification IN " + PRO +
          ") FROM request_log WHERE timestamp >= ? AND timestamp < ? AND entry_id IS NOT NULL AND entry_id != '' "
          "GROUP BY entry_id ORDER BY tokens DESC";
      SQLite::Statement q(db, sql);
      bind_span(q);
      while (q.executeStep()) {
        const std::string id = column_text(q, 0);
        const std::int64_t calls = column_int(q, 1), ok = column_int(q, 2);
        // An id with no entries row, or a failed lookup, keeps the id as the name and custom as
        // the type.
        std::string name = id, type = "custom";
        try {
          SQLite::Statement e(db, "SELECT name, type FROM entries WHERE id = ?");
          e.bind(1, id);
          if (e.executeStep()) {
            name = column_text(e, 0);
            type = column_text(e, 1);
          }
        } catch (const std::exception&) {
        }
        entries.push_back(bj::object{{"entry_id", id},
                                     {"entry_name", name},
                                     {"entry_type", type},
                                     {"total_calls", calls},
                                     {"success_calls", ok},
                                     {"error_calls", column_int(q, 3)},
                                     {"total_input_tokens", column_int(q, 4)},
                                     {"total_output_tokens", column_int(q, 5)},
                                     {"total_tokens", column_int(q, 6)},
                                     {"avg_latency_ms", round_whole(column_double(q, 7))},
                                     {"flash_calls", column_int(q, 8)},
                                     {"medium_calls", column_int(q, 9)},
                                     {"pro_calls", column_int(q, 10)},
                                     {"success_rate", calls > 0 ? round4(static_cast<double>(ok) / calls) : 0.0}});
      }
    }

    bj::object classifications;
    {
      // Counts every row of the day, with or without an entry; a label in none of the three lists
      // is counted nowhere.
      const std::string sql = std::string("SELECT SUM(classification IN ") + FLASH + "), SUM(classification IN " +
                              MEDIUM + "), SUM(classification IN " + PRO +
                              ") FROM request_log WHERE timestamp >= ? AND timestamp < ?";
      SQLite::Statement q(db, sql);
      bind_span(q);
      q.executeStep();
      classifications = {{"simple", column_int(q, 0)}, {"medium", column_int(q, 1)}, {"complex", column_int(q, 2)}};
    }
    return {{"report_date", format_day(day)},   {"summary", std::move(summary)},
            {"time_series", std::move(series)}, {"models", std::move(models)},
            {"entries", std::move(entries)},    {"classifications", std::move(classifications)}};
  }
};

UsageReporter::UsageReporter(UsageReporterOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->data_dir = impl_->options.data_dir.empty() ? config::data_dir() : impl_->options.data_dir;
}

UsageReporter::~UsageReporter() = default;

// Opens one read-only connection per call and closes it on return; any exception, such as a
// missing database or table, is logged and yields nullopt, the same as a day without rows.
std::optional<bj::object> UsageReporter::build_day_report(Day day) {
  try {
    auto db = open_read_only(impl_->options.db_path);
    bj::object report = impl_->day_report(*db, day);
    if (report.empty()) return std::nullopt;
    return report;
  } catch (const std::exception& e) {
    usage_reporter_log()->warn("Usage report for {} not built: {}", format_day(day), e.what());
    return std::nullopt;
  }
}

// The two counts fail independently. api_keys_count counts every entries row whatever its status.
// When the configuration gives 0 and the database opened, models_count falls back to the distinct
// (provider, model) pairs of successful requests.
std::pair<std::int64_t, std::int64_t> UsageReporter::config_counts() {
  std::int64_t keys = 0, models = 0;
  std::unique_ptr<SQLite::Database> db;
  try {
    db = open_read_only(impl_->options.db_path);
    keys = db->execAndGet("SELECT COUNT(*) FROM entries").getInt64();
  } catch (const std::exception& e) {
    usage_reporter_log()->debug("No entry count: {}", e.what());
  }
  try {
    models = impl_->configured_models();
    if (models == 0 && db)
      models = db->execAndGet(
                     "SELECT COUNT(*) FROM (SELECT DISTINCT COALESCE(provider, ''), target_model FROM request_log "
                     "WHERE status = 'success' AND target_model IS NOT NULL AND target_model != '')")
                   .getInt64();
  } catch (const std::exception& e) {
    usage_reporter_log()->debug("No model count: {}", e.what());
  }
  return {keys, models};
}

int UsageReporter::push_once(std::stop_token stop) {
  Impl& d = *impl_;
  const Day yesterday = add_days(d.today(), -1);
  if (!is_sync_enabled(d.data_dir)) {
    // Days of a period with pushes off are never sent later.
    usage_reporter_log()->info("Usage sync disabled by user — push skipped");
    // Recording yesterday moves the window past the days spent with pushes off; no request is
    // made, not even for the counts.
    d.record_reported(yesterday);
    return 0;
  }
  const auto counts = config_counts();
  // Example: today 2026-06-11 and a record of 2026-05-02 give 2026-05-03, which is then clamped to
  // 2026-05-12, 29 days before yesterday.
  Day first = add_days(yesterday, -(FIRST_CATCH_UP_DAYS - 1));
  if (auto last = d.last_reported()) first = add_days(*last, 1);
  const Day earliest = add_days(yesterday, -(MAX_CATCH_UP_DAYS - 1));
  if (sys_days(first) < sys_days(earliest)) first = earliest;

  // Already up to date: only the counts go out, and the file is left as it is because no day was
  // reported.
  if (sys_days(first) > sys_days(yesterday)) {
    d.send(d.request_body({}, counts), stop);
    return 0;
  }
  int pushed = 0;
  // Days without rows are skipped except yesterday, which is always sent and is the only day that
  // carries the counts. Each accepted day is recorded before the next is tried, so a failure stops
  // the loop and the next push resumes at that day.
  for (Day day = first; sys_days(day) <= sys_days(yesterday); day = add_days(day, 1)) {
    if (stop.stop_requested()) break;
    const bool last = day == yesterday;
    auto report = build_day_report(day);
    if (!report && !last) continue;
    bj::array reports;
    if (report) reports.push_back(std::move(*report));
    if (!d.send(d.request_body(std::move(reports), last ? counts : std::pair<std::int64_t, std::int64_t>{0, 0}), stop))
      break;
    d.record_reported(day);
    ++pushed;
  }
  usage_reporter_log()->info("Usage report: {} day(s) pushed", pushed);
  return pushed;
}

// Each round recomputes 01:00 local time from the clock and takes tomorrow's 01:00 once today's
// has passed, so a start at 00:55 pushes at 00:58 and again at 01:00; a failing push is only
// logged.
void UsageReporter::run(std::stop_token stop) {
  Impl& d = *impl_;
  auto push = [&](const char* what) {
    try {
      push_once(stop);
    } catch (const std::exception& e) {
      usage_reporter_log()->error("Usage reporter error ({}): {}", what, e.what());
    }
  };
  if (!d.options.sleep(USAGE_FIRST_PUSH_DELAY, stop)) return;
  push("startup push");
  while (!stop.stop_requested()) {
    const double now = d.clock().now();
    const Day today = d.today();
    double next = d.clock().from_local(tm_of(today, USAGE_DAILY_HOUR));
    if (next <= now) next = d.clock().from_local(tm_of(add_days(today, 1), USAGE_DAILY_HOUR));
    usage_reporter_log()->info("Next usage sync at {}", iso_local(d.clock().local_time(next)));
    if (!d.options.sleep(next - now, stop)) return;
    push("daily sync");
  }
}

// Stopping before destruction ends the thread while the reporter its lambda points to still
// exists.
UsageReporterThread::~UsageReporterThread() { stop_blocking(); }

void UsageReporterThread::start(UsageReporterOptions options) {
  std::lock_guard lock(mutex_);
  // alive_ turns false when run returns on its own; that thread is still joinable and is joined
  // below before a new one starts.
  if (alive_ && *alive_) return;
  std::vector<std::string> missing;
  if (options.web_url.empty()) missing.push_back("web_url");
  if (options.service_token.empty())
    missing.push_back("service_token (LU_SERVICE_TOKEN in the environment or service_token in the configuration)");
  if (options.user_id.empty()) missing.push_back("user_id");
  if (!missing.empty()) {
    usage_reporter_log()->warn("Usage reporter not started — missing: {}", base::text::join(missing, ", "));
    return;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  reporter_ = std::make_unique<UsageReporter>(std::move(options));
  // The thread holds its own share of alive, so its final store never touches a freed flag after
  // stop_blocking resets alive_. The raw reporter pointer stays valid because reporter_ is reset
  // or replaced only after a join.
  alive_ = std::make_shared<std::atomic<bool>>(true);
  thread_ = std::jthread([reporter = reporter_.get(), alive = alive_](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "usage-reporter");
    reporter->run(stop);
    *alive = false;
  });
  usage_reporter_log()->info("Usage reporter scheduled (first push in {}s, then daily at {:02d}:00)",
                             static_cast<int>(USAGE_FIRST_PUSH_DELAY), USAGE_DAILY_HOUR);
}

// request_stop ends a pending sleep, but a push in progress finishes its current request first;
// holding mutex_ through the join keeps start from launching a replacement in the meantime.
void UsageReporterThread::stop_blocking() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  reporter_.reset();
  alive_.reset();
}

bool UsageReporterThread::running() const {
  std::lock_guard lock(mutex_);
  return alive_ && *alive_;
}

}  // namespace lumaro::sync
