/*
 * Exercises UsageReporter and UsageReporterThread against a fake web platform, a fake clock and a
 * real statistics database in a temporary directory, with TZ fixed to a central European zone that
 * has summer time. The fixture's sleeper advances the fake clock instead of waiting, so catch-up
 * windows, retries and the daily schedule all run instantly. The tests then read back every posted
 * body and the last-report file.
 */
#include "sync/usage_reporter.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"
#include "fakes/fake_web_platform.h"
#include "stats/entry_store.h"
#include "stats/stats_store.h"
#include "sync/usage_sync_switch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace lumaro::sync {
namespace {

namespace bj = boost::json;
using fakes::FakeWebPlatform;
using fakes::IntakeMode;
using fakes::PlatformReply;
using std::chrono::year;

// A zone with summer time, fixed before any thread starts.
const bool ZONE_FIXED = [] {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  // SetUp asserts this flag, which ties every test to the zone set here.
  return true;
}();

Day day(int y, unsigned m, unsigned d) { return Day{year(y), std::chrono::month(m), std::chrono::day(d)}; }
Day plus(Day d, int n) { return Day(std::chrono::sys_days(d) + std::chrono::days(n)); }

// Sleeps move the fake clock at once and are recorded.
struct FakeSleeper {
  base::FakeClock& clock;
  std::mutex mutex{};
  std::vector<double> waits{};

  // If a stop is already requested, the sleep fails without moving the clock; otherwise it records
  // the wait, advances the clock by it and reports a full wait. The mutex guards waits when a
  // reporter thread sleeps.
  Sleeper sleeper() {
    return [this](double seconds, std::stop_token stop) {
      if (stop.stop_requested()) return false;
      std::lock_guard lock(mutex);
      waits.push_back(seconds);
      clock.advance(seconds);
      return true;
    };
  }
};

class UsageReporterTest : public ::testing::Test {
 protected:
  // The entries table must exist for the entry lookups and counts in reports.
  void SetUp() override {
    ASSERT_TRUE(ZONE_FIXED);
    entries_.init_table_blocking();
  }

  // local(d, -1) gives the previous day's 23:00, which the golden test relies on.
  double local(Day d, int hour, int minute = 0) const {
    std::tm t{};
    t.tm_year = static_cast<int>(d.year()) - 1900;
    t.tm_mon = static_cast<int>(static_cast<unsigned>(d.month())) - 1;
    t.tm_mday = static_cast<int>(static_cast<unsigned>(d.day()));
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return clock_.from_local(t);
  }

  // Today is `today`, 10:00 local time.
  void set_today(Day today) { clock_.set_wall(local(today, 10)); }

  // A successful request with client c and model m; tokens, entry and provider keep their defaults
  // unless a test sets them.
  stats::RequestRecord row(double ts, double latency = 100, std::string status = "success") {
    stats::RequestRecord r;
    r.timestamp = ts;
    r.client = "c";
    r.target_model = "m";
    r.status = std::move(status);
    r.latency_ms = latency;
    return r;
  }

  // The empty AppConfig makes models_count come from the log rather than from the configuration;
  // the clock and sleeper are the fixture's fakes.
  UsageReporterOptions options() {
    UsageReporterOptions o;
    o.db_path = dir_ / "stats.db";
    o.web_url = platform_.url();
    o.service_token = "svc";
    o.user_id = "u1";
    o.app_version = "9.9.9";
    o.device_id = "dev";
    o.data_dir = dir_;
    o.config = [] { return std::make_shared<const config::AppConfig>(); };
    o.clock = &clock_;
    o.sleep = sleeper_.sleeper();
    return o;
  }

  void set_last(Day d) { base::files::atomic_write_blocking(dir_ / LAST_USAGE_REPORT_FILE, format_day(d)); }
  std::optional<std::string> last() { return base::files::read_text_blocking(dir_ / LAST_USAGE_REPORT_FILE); }

  // Every body posted to the report API so far, in order, including those from earlier cases
  // sharing this platform.
  std::vector<bj::object> sent() {
    std::vector<bj::object> out;
    for (auto& r : platform_.requests_to("POST", USAGE_REPORT_API)) out.push_back(*base::json::parse_object(r.body));
    return out;
  }
  // "-" marks a counts-only body with an empty reports array.
  static std::string report_date(const bj::object& body) {
    const auto& reports = body.at("reports").as_array();
    return reports.empty() ? "-" : std::string(reports[0].at("report_date").as_string());
  }

  base::TempDir dir_;
  stats::StatsStore stats_{dir_ / "stats.db"};
  // The comma expression runs init_blocking during member initialization, after stats_ is built
  // and before entries_ takes stats_.db(); the declaration order is what keeps this sequence.
  const bool opened_ = (stats_.init_blocking(), true);
  stats::EntryStore entries_{stats_.db()};
  base::FakeClock clock_;
  FakeSleeper sleeper_{clock_};
  FakeWebPlatform platform_;
};

// Today is 2026-06-11 and there is no record, so the window is 06-04 to 06-10. Days 06-04 to 06-08
// have no rows and are skipped, 06-09 is sent, and the empty 06-10 goes out with the counts.
TEST_F(UsageReporterTest, FirstRunSendsTheDayWithRowsThenTheCounts) {
  const Day today = day(2026, 6, 11);
  set_today(today);
  stats_.insert_records_blocking({row(local(plus(today, -2), 9))});
  UsageReporter reporter(options());
  EXPECT_EQ(reporter.push_once(), 2);
  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(report_date(bodies[0]), "2026-06-09");
  EXPECT_EQ(report_date(bodies[1]), "-");
  EXPECT_EQ(last(), "2026-06-10");
}

// In "forty days old", a record of 2026-05-02 would start the window at 05-03, but it is clamped
// to 05-12, so the row 31 days back (05-11) is dropped. In "first run", the week starts at 06-04,
// so the row 8 days back (06-03) is outside. In "up to date", only the counts go out.
TEST_F(UsageReporterTest, CatchUpWindow) {
  const Day today = day(2026, 6, 11), yesterday = plus(today, -1);
  struct Case {
    const char* name;
    std::optional<int> last_days_ago;  // nullopt: no file
    std::vector<int> rows_days_ago;
    std::vector<std::string> dates;  // report dates sent ("-": counts only)
  } cases[] = {
      {"up to date", 1, {1}, {"-"}},
      {"forty days old", 40, {31, 30, 2}, {"2026-05-12", "2026-06-09", "-"}},
      {"first run covers a week", std::nullopt, {8, 7}, {"2026-06-04", "-"}},
  };
  // Each case gets its own database and data directory but shares the fake platform, so only the
  // bodies after `before` belong to the case.
  for (const auto& c : cases) {
    base::TempDir dir;
    stats::StatsStore db(dir / "stats.db");
    db.init_blocking();
    set_today(today);
    std::vector<stats::RequestRecord> rows;
    for (int ago : c.rows_days_ago) rows.push_back(row(local(plus(today, -ago), 12)));
    db.insert_records_blocking(rows);
    auto o = options();
    o.db_path = dir / "stats.db";
    o.data_dir = dir;
    if (c.last_days_ago)
      base::files::atomic_write_blocking(dir / LAST_USAGE_REPORT_FILE, format_day(plus(today, -*c.last_days_ago)));
    const auto before = platform_.requests().size();
    UsageReporter(o).push_once();
    auto all = sent();
    std::vector<std::string> dates;
    for (std::size_t i = before; i < all.size(); ++i) dates.push_back(report_date(all[i]));
    EXPECT_EQ(dates, c.dates) << c.name;
    // Every case, even the counts-only one, ends with yesterday on file.
    EXPECT_EQ(base::files::read_text_blocking(dir / LAST_USAGE_REPORT_FILE), format_day(yesterday)) << c.name;
  }
}

TEST_F(UsageReporterTest, AFailedDayStopsTheCatchUpAfterThreeAttempts) {
  const Day today = day(2026, 6, 11);
  set_today(today);
  set_last(plus(today, -6));
  std::vector<stats::RequestRecord> rows;
  for (int ago = 5; ago >= 1; --ago) rows.push_back(row(local(plus(today, -ago), 12)));
  stats_.insert_records_blocking(rows);
  // Two accepted posts cover 06-06 and 06-07. Then three 503 answers for 06-08 make the reporter
  // wait 2 s and 4 s, give up and leave 06-07 on file, so 06-09 and 06-10 are never tried.
  platform_.once("POST", USAGE_REPORT_API, PlatformReply::with_json(200, bj::object{{"upserted", 1}}));
  platform_.once("POST", USAGE_REPORT_API, PlatformReply::with_json(200, bj::object{{"upserted", 1}}));
  for (int i = 0; i < 3; ++i) platform_.once("POST", USAGE_REPORT_API, PlatformReply::with_json(503, bj::object{}));

  EXPECT_EQ(UsageReporter(options()).push_once(), 2);
  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(report_date(bodies[4]), "2026-06-08");
  EXPECT_EQ(last(), "2026-06-07");
  EXPECT_EQ(sleeper_.waits, (std::vector<double>{2, 4}));
  // Only the last day carries the counts.
  EXPECT_EQ(bodies[0].at("api_keys_count").as_int64(), 0);
}

TEST_F(UsageReporterTest, TheNinetyFifthPercentileNeedsTwentyRequests) {
  const Day d = day(2026, 6, 10);
  // Each run has n successful latencies 10, 20, ..., 10n plus one error. With 19, p50 is index 9,
  // so 100, and there is no p95. With 20, p50 is index 10, so 110, and p95 is index 19, so 200.
  // The 9999 error latency enters neither.
  for (int n : {19, 20}) {
    base::TempDir dir;
    stats::StatsStore db(dir / "stats.db");
    db.init_blocking();
    std::vector<stats::RequestRecord> rows;
    for (int i = 1; i <= n; ++i) rows.push_back(row(local(d, 3), 10.0 * i));
    rows.push_back(row(local(d, 3), 9999, "error"));  // not a successful latency
    db.insert_records_blocking(rows);
    auto o = options();
    o.db_path = dir / "stats.db";
    auto report = UsageReporter(o).build_day_report(d);
    ASSERT_TRUE(report);
    const auto& summary = report->at("summary").as_object();
    EXPECT_EQ(summary.at("latency_p95_ms").as_int64(), n == 20 ? 200 : 0) << n;
    EXPECT_EQ(summary.at("latency_p50_ms").as_int64(), 10 * (n / 2 + 1)) << n;
  }
}

TEST_F(UsageReporterTest, GoldenRequestBody) {
  const Day d = day(2026, 6, 10);
  set_today(plus(d, 1));
  // The record of the day before makes d, which is yesterday, the whole window, so it carries the
  // counts.
  set_last(plus(d, -1));
  stats::Entry one;
  one.id = "e1";
  one.name = "Entry One";
  one.type = "custom";
  one.api_key_hash = "h1";
  entries_.create_blocking(one);
  stats::Entry two = one;
  two.id = "e2";
  two.name = "Two";
  two.api_key_hash = "h2";
  two.status = "paused";
  entries_.create_blocking(two);

  auto r1 = row(local(d, 0, 10), 100);
  r1.entry_id = "e1";
  r1.target_model = "gpt-4o";
  r1.provider = "openai";
  r1.input_tokens = 10;
  r1.output_tokens = 5;
  r1.cache_read_tokens = 2;
  r1.tokens_saved_by_compress = 3;
  r1.reasoning_tokens = 1;
  r1.classification = "simple";
  auto r2 = r1;
  r2.timestamp = local(d, 0, 50);
  r2.status = "error";
  r2.latency_ms = 301;
  r2.input_tokens = 20;
  r2.output_tokens = 0;
  r2.cache_read_tokens = 0;
  r2.tokens_saved_by_compress = 0;
  r2.reasoning_tokens = 0;
  r2.classification = "cache_medium";
  auto r3 = row(local(d, 5, 30), 250.5);
  // No entries row has this id, so the report names it by its id with type custom; its 150 tokens
  // put it ahead of e1's 35.
  r3.entry_id = "gone";
  r3.target_model = "claude";
  r3.input_tokens = 100;
  r3.output_tokens = 50;
  r3.classification = "manual_pro";
  auto before = row(local(d, -1) + 0, 10);  // the previous day, 23:00
  auto after = row(local(plus(d, 1), 0, 5), 10);
  stats_.insert_records_blocking({r1, r2, r3, before, after});

  auto o = options();
  // GPT-4o and gpt-4o collapse into one pair and the empty name is skipped, so models_count is 2
  // (gpt-4o, o1); api_keys_count counts both entries, paused or not.
  o.config = [] {
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->providers = config::Providers::from_json(
        *base::json::parse_object(R"({"openai": {"models": ["GPT-4o", "gpt-4o", "o1", ""]}})"));
    return std::shared_ptr<const config::AppConfig>(cfg);
  };
  EXPECT_EQ(UsageReporter(o).push_once(), 1);
  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 1u);
  // Only r1 to r3 fall on 06-10, giving input 10 + 20 + 100 = 130 and an average latency of 651.5
  // / 3, rounded to 217. Active entries are e1 and gone, so 2; total_entries is 1 because e2 is
  // paused; prev_total_calls is 1 from the 23:00 row. Hour 0 averages 100 and 301 to 200.5, which
  // rounds half-to-even to 200.
  const auto expected = base::json::parse(R"({
    "user_id": "u1", "device_id": "dev", "app_version": "9.9.9", "api_keys_count": 2, "models_count": 2,
    "reports": [{
      "report_date": "2026-06-10",
      "summary": {"total_calls": 3, "error_count": 1, "total_tokens": 185, "total_input_tokens": 130,
        "total_output_tokens": 55, "total_cache_read_tokens": 2, "total_cache_creation_tokens": 0,
        "total_compress_saved_tokens": 3, "total_reasoning_tokens": 1, "success_rate": 0.6666666666666666,
        "avg_latency_ms": 217, "latency_p50_ms": 250, "latency_p95_ms": 0, "active_entries": 2,
        "total_entries": 1, "compression_rate": 0.022556390977443608, "prev_total_calls": 1},
      "time_series": [
        {"timestamp": "2026-06-10T00:00:00", "calls": 2, "input_tokens": 30, "output_tokens": 5,
         "cache_read_tokens": 2, "compress_saved_tokens": 3, "reasoning_tokens": 1, "error_count": 1,
         "avg_latency_ms": 200, "success_rate": 0.5},
        {"timestamp": "2026-06-10T05:00:00", "calls": 1, "input_tokens": 100, "output_tokens": 50,
         "cache_read_tokens": 0, "compress_saved_tokens": 0, "reasoning_tokens": 0, "error_count": 0,
         "avg_latency_ms": 250, "success_rate": 1.0}],
      "models": [
        {"model": "gpt-4o", "provider": "openai", "total_calls": 2, "success_calls": 1, "error_calls": 1,
         "total_input_tokens": 30, "total_output_tokens": 5, "total_cache_read_tokens": 2,
         "total_compress_saved_tokens": 3, "total_reasoning_tokens": 1, "latency_p50": 0, "latency_p95": 0,
         "avg_latency_ms": 200, "success_rate": 0.5},
        {"model": "claude", "provider": "", "total_calls": 1, "success_calls": 1, "error_calls": 0,
         "total_input_tokens": 100, "total_output_tokens": 50, "total_cache_read_tokens": 0,
         "total_compress_saved_tokens": 0, "total_reasoning_tokens": 0, "latency_p50": 0, "latency_p95": 0,
         "avg_latency_ms": 250, "success_rate": 1.0}],
      "entries": [
        {"entry_id": "gone", "entry_name": "gone", "entry_type": "custom", "total_calls": 1, "success_calls": 1,
         "error_calls": 0, "total_input_tokens": 100, "total_output_tokens": 50, "total_tokens": 150,
         "avg_latency_ms": 250, "flash_calls": 0, "medium_calls": 0, "pro_calls": 1, "success_rate": 1.0},
        {"entry_id": "e1", "entry_name": "Entry One", "entry_type": "custom", "total_calls": 2, "success_calls": 1,
         "error_calls": 1, "total_input_tokens": 30, "total_output_tokens": 5, "total_tokens": 35,
         "avg_latency_ms": 200, "flash_calls": 1, "medium_calls": 1, "pro_calls": 0, "success_rate": 0.5}],
      "classifications": {"simple": 1, "medium": 1, "complex": 1}
    }]
  })");
  EXPECT_EQ(bj::value(bodies[0]), *expected) << base::json::dump(bodies[0]);
  const auto request = platform_.requests_to("POST", USAGE_REPORT_API)[0];
  EXPECT_EQ(request.header("X-Service-Token"), "svc");
}

TEST_F(UsageReporterTest, SummerTimeDaysHaveTwentyThreeAndTwentyFiveHours) {
  struct Case {
    Day d;
    std::int64_t last_hour_calls;
    const char* last_hour;
  } cases[] = {
      {day(2026, 3, 29), 1, "2026-03-29T23:00:00"},   // hour 22 of a 23-hour day
      {day(2026, 10, 25), 1, "2026-10-25T23:00:00"},  // hour 24 of a 25-hour day
  };
  for (const auto& c : cases) {
    base::TempDir dir;
    stats::StatsStore db(dir / "stats.db");
    db.init_blocking();
    // The next day's 00:01 row falls outside the span, which leaves two calls. The 23:30 row is
    // 22.5 h after midnight on the 23-hour day and 24.5 h after it on the 25-hour one, and both
    // buckets are labelled 23:00.
    db.insert_records_blocking({row(local(c.d, 0, 30)), row(local(c.d, 23, 30)), row(local(plus(c.d, 1), 0, 1))});
    auto o = options();
    o.db_path = dir / "stats.db";
    auto report = UsageReporter(o).build_day_report(c.d);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("summary").at("total_calls").as_int64(), 2);
    const auto& series = report->at("time_series").as_array();
    ASSERT_EQ(series.size(), 2u);
    EXPECT_EQ(series[1].at("timestamp").as_string(), c.last_hour);
    EXPECT_EQ(series[1].at("calls").as_int64(), c.last_hour_calls);
  }
}

TEST_F(UsageReporterTest, DaysWithPushesOffAreNeverSentLater) {
  const Day today = day(2026, 6, 11);
  set_today(today);
  set_last(plus(today, -5));
  stats_.insert_records_blocking({row(local(plus(today, -3), 12))});
  ASSERT_TRUE(set_sync_enabled(false, dir_));
  UsageReporter reporter(options());
  // With the switch off, no request is made and 06-10 goes on file, so the row on 06-08 is skipped
  // for good. A day later the window is only 06-11, which is empty and is sent with the counts.
  EXPECT_EQ(reporter.push_once(), 0);
  EXPECT_TRUE(platform_.requests().empty());
  EXPECT_EQ(last(), "2026-06-10");

  ASSERT_TRUE(set_sync_enabled(true, dir_));
  clock_.advance(86400);
  EXPECT_EQ(reporter.push_once(), 1);
  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(report_date(bodies[0]), "-");  // the new yesterday has no rows; the off days are not sent
  EXPECT_EQ(last(), "2026-06-11");
}

TEST_F(UsageReporterTest, ScheduleFirstPushThenDailyAtOne) {
  // Started at 00:55: the first push at 00:58, then 01:00 the same night.
  const Day today = day(2026, 6, 11);
  clock_.set_wall(local(today, 0, 55));
  set_last(plus(today, -2));
  auto o = options();
  std::stop_source stop;
  int waits = 0;
  // The sleeps are 180 s to 00:58, 120 s to 01:00, then 86400 s, and the third one stops run. The
  // first push sends 06-10 with no rows plus the counts; the second finds no new day and sends
  // only the counts.
  o.sleep = [&](double seconds, std::stop_token) {
    sleeper_.waits.push_back(seconds);
    clock_.advance(seconds);
    if (++waits == 3) stop.request_stop();
    return waits < 3;
  };
  UsageReporter(o).run(stop.get_token());
  ASSERT_EQ(sleeper_.waits.size(), 3u);
  EXPECT_EQ(sleeper_.waits[0], USAGE_FIRST_PUSH_DELAY);
  EXPECT_EQ(sleeper_.waits[1], 120);  // 00:58 -> 01:00
  EXPECT_EQ(sleeper_.waits[2], 86400);
  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(report_date(bodies[1]), "-");  // counts only, the day was pushed at 00:58
}

TEST_F(UsageReporterTest, StopEndsAWaitAtOnceAndARequestAfterItsTimeout) {
  auto o = options();
  o.sleep = sleep_unless_stopped;
  base::LogCapture logs("lumaro.sync.usage_reporter");
  UsageReporterThread reporter;
  reporter.start(o);
  reporter.start(o);  // already running: nothing changes
  EXPECT_TRUE(reporter.running());
  const auto begin = std::chrono::steady_clock::now();
  // The real sleeper is waiting out the 180 s first delay; the stop must end that wait well within
  // 10 s.
  reporter.stop_blocking();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_FALSE(reporter.running());
  // A second "scheduled" line would make find and rfind differ, so the repeated start logged
  // nothing.
  EXPECT_EQ(logs.text().find("scheduled"), logs.text().rfind("scheduled"));

  // A request in flight runs to its timeout; no further attempt starts.
  platform_.set_usage_mode({IntakeMode::slow, 0, 5});
  set_today(day(2026, 6, 11));
  o.push_timeout = 1;
  std::stop_source stop;
  // The platform answers slowly while push_timeout is 1 s. The stop is requested once the first
  // post has arrived, so send makes no second attempt and no day is recorded.
  std::thread push([&] { UsageReporter(o).push_once(stop.get_token()); });
  ASSERT_TRUE(platform_.wait_for_requests("POST", USAGE_REPORT_API, 1));
  stop.request_stop();
  push.join();
  EXPECT_EQ(platform_.requests_to("POST", USAGE_REPORT_API).size(), 1u);
  EXPECT_FALSE(last());
}

TEST_F(UsageReporterTest, MissingSettingsStartNothing) {
  auto o = options();
  o.service_token = "";
  base::LogCapture logs("lumaro.sync.usage_reporter");
  UsageReporterThread reporter;
  reporter.start(o);
  EXPECT_FALSE(reporter.running());
  // For a missing service token, the start warning names where the token can come from.
  EXPECT_TRUE(logs.contains("LU_SERVICE_TOKEN"));
}

}  // namespace
}  // namespace lumaro::sync
