/*
 * Tests of EntryQuotaTracker: period bounds, which request uses a quota up and pauses its entry,
 * the usage report, rechecks after a limit change, counters as the clock moves, the periodic
 * resume, rebuilding counters from request_log and following edits made by another process.
 * Process wires a stats store, entry store, entry cache and tracker on one temporary file, with
 * the cache's reloads feeding sync_from_entries, so pauses and resumes can be checked in the store
 * and through authentication. Time comes only from a settable UtcClock, and count drives the
 * tracker's coroutine to completion on the calling thread.
 */
#include "stats/quota.h"

#include <gtest/gtest.h>

#include "base/run_coro.h"

#include <vector>

#include "fakes/entry_rows.h"
#include "stats/entry_auth_cache.h"
#include "stats/entry_store.h"
#include "stats/stats_store.h"
#include "stats/test_support.h"

namespace lumaro::stats {
namespace {

namespace bj = boost::json;
using testing_support::TempDir;
using testing_support::utc;
using testing_support::UtcClock;

// An ordinary fake entry row with only its quota fields replaced; the period defaults to daily.
Entry quota_entry(const std::string& id, const std::string& type, std::int64_t token_limit, std::int64_t call_limit,
                  const std::string& period = "daily") {
  Entry e = fakes::entry_row(id);
  e.quota_type = type;
  e.quota_period = period;
  e.quota_token_limit = token_limit;
  e.quota_call_limit = call_limit;
  return e;
}

// The stats store is initialised first, and the entry store is then built on that store's
// connection and creates its table there.
std::shared_ptr<EntryStore> open_entries(StatsStore& stats, UtcClock& clock) {
  stats.init_blocking();
  auto store = std::make_shared<EntryStore>(stats.db(), clock);
  store->init_table_blocking();
  return store;
}

// One process's stores, cache and tracker on the shared file, built as the
// composition root builds them: the cache's reloads keep the tracker's
// limits in step, and the tracker pauses through the store and cache.
struct Process {
  // Members are built in declaration order, so store and cache already exist when the tracker
  // borrows them by reference.
  Process(const std::filesystem::path& path, UtcClock& clock, ReloadNotifier notifier = {})
      : stats(path, true, clock),
        store(open_entries(stats, clock)),
        cache(std::make_shared<EntryAuthCache>(store, clock)),
        tracker(*store, *cache, std::move(notifier), clock) {
    // The listener is added before the first load so that load already gives the tracker every
    // entry's limits. It captures this, so a Process must stay where it was built.
    cache->add_reload_listener([this](const std::vector<Entry>& entries) { tracker.sync_from_entries(entries); });
    cache->load_all_blocking();
  }
  StatsStore stats;
  std::shared_ptr<EntryStore> store;
  std::shared_ptr<EntryAuthCache> cache;
  EntryQuotaTracker tracker;
};

// One successful request of `tokens` against the entry's quota.
bool count(EntryQuotaTracker& tracker, const std::string& entry_id, std::int64_t tokens = 0) {
  // The tokens default to 0, so tests of call limits count calls alone.
  return base::run_coro(tracker.record_and_check(entry_id, tokens));
}

class QuotaTest : public ::testing::Test {
 protected:
  // Wednesday 13 March 2024 at 10:00: the daily period began on the 13th and the weekly one on
  // Monday the 11th.
  void SetUp() override { clock_.set_wall(utc(2024, 3, 13, 10, 0)); }  // a Wednesday
  TempDir dir_;
  UtcClock clock_;
};

// Weeks start on Monday, so Sunday the 3rd falls back to Monday 26 February. A when of 0 takes the
// clock's 15:30 on the 13th.
TEST(PeriodStartTest, PeriodsStartAtLocalMidnight) {
  UtcClock clock(utc(2024, 3, 13, 15, 30));
  struct Case {
    const char* period;
    double when;
    double start;
  };
  for (const auto& c : {
           Case{"daily", utc(2024, 3, 13, 15, 30), utc(2024, 3, 13)},
           Case{"weekly", utc(2024, 3, 13, 15, 30), utc(2024, 3, 11)},  // Wednesday → Monday
           Case{"weekly", utc(2024, 3, 17, 23, 59), utc(2024, 3, 11)},  // Sunday → six days before
           Case{"weekly", utc(2024, 3, 11, 0, 0), utc(2024, 3, 11)},
           Case{"weekly", utc(2024, 3, 3, 12, 0), utc(2024, 2, 26)},  // across a month
           Case{"monthly", utc(2024, 3, 13, 15, 30), utc(2024, 3, 1)},
           Case{"yearly", utc(2024, 3, 13, 15, 30), utc(2024, 3, 13)},  // unknown counts as daily
           Case{"daily", 0, utc(2024, 3, 13)},                          // 0 means now
       })
    EXPECT_EQ(period_start(c.period, c.when, clock), c.start) << c.period << " " << c.when;
}

// Successive successful requests against one quota: which of them uses it
// up and pauses the entry.
TEST_F(QuotaTest, TheRequestThatReachesALimitPausesTheEntry) {
  struct Case {
    const char* name;
    const char* type;
    std::int64_t token_limit;
    std::int64_t call_limit;
    std::vector<std::int64_t> tokens;
    int pausing_request;  // 1-based; 0 = never
  };
  // Reaching a limit counts as using it up: three calls against a call limit of 3 pause on the
  // third. 400 + 599 = 999 tokens stay under 1000. A limit of 0 means no limit, so "both" with a
  // token limit of 0 is judged by calls alone. "unlimited" and unknown types never pause, whatever
  // their limits.
  const Case cases[] = {
      {"calls", "calls", -1, 3, {1, 1, 1}, 3},
      {"tokens", "tokens", 1000, -1, {1500}, 1},
      {"tokens-below", "tokens", 1000, -1, {400, 599}, 0},
      {"tokens-zero-limit", "tokens", 0, -1, {5000, 5000}, 0},
      {"both-calls", "both", 0, 5, {9999, 9999, 9999, 9999, 9999}, 5},
      {"both-tokens", "both", 100, 5, {60, 60}, 2},
      {"unlimited", "unlimited", 10, 1, {100, 100}, 0},
      {"odd-type", "monthly-ish", 10, 1, {100, 100}, 0},
  };
  // Every case shares one process. Each entry is created and then the cache reloaded, so the
  // tracker has its limits before the first count.
  Process gw(dir_ / "stats.db", clock_);
  for (const auto& c : cases) {
    gw.store->create_blocking(quota_entry(c.name, c.type, c.token_limit, c.call_limit));
    gw.cache->reload_blocking();
    int paused_at = 0;
    for (std::size_t i = 0; i < c.tokens.size(); ++i)
      if (count(gw.tracker, c.name, c.tokens[i]) && !paused_at) paused_at = static_cast<int>(i + 1);
    EXPECT_EQ(paused_at, c.pausing_request) << c.name;
    auto stored = gw.store->get_blocking(c.name);
    EXPECT_EQ(stored->status, c.pausing_request ? "paused" : "active") << c.name;
    // The clock does not move in this test, so the pause time equals now.
    EXPECT_EQ(stored->quota_paused_at, c.pausing_request ? clock_.now() : 0.0) << c.name;
    if (c.pausing_request) {
      // The pause reloaded the cache, so the paused entry's key no longer authenticates.
      EXPECT_EQ(gw.cache->authenticate_blocking(stored->api_key), nullptr) << c.name;
    }
  }
  // The single 1500-token request against a 1000 limit leaves 1000 - 1500 = -500.
  EXPECT_EQ(gw.tracker.get_usage("tokens").remaining_tokens, -500);
}

TEST_F(QuotaTest, UsageReportsLimitsAndRemaining) {
  // Built without a store, so it only counts and reports.
  EntryQuotaTracker t(clock_);
  // An entry the tracker has never seen reports all defaults.
  EXPECT_EQ(t.get_usage("nobody").to_json(), (bj::object{{"quota_type", "unlimited"},
                                                         {"quota_period", "daily"},
                                                         {"tokens_used", 0},
                                                         {"calls_used", 0},
                                                         {"token_limit", -1},
                                                         {"call_limit", -1},
                                                         {"remaining_tokens", -1},
                                                         {"remaining_calls", -1}}));
  // With a call limit of 0, calls are counted but remaining_calls stays -1. The 30 tokens leave
  // 100 - 30 = 70.
  t.sync_entry_limits("e", "both", "weekly", 100, 0);
  EXPECT_FALSE(count(t, "e", 30));
  auto u = t.get_usage("e");
  EXPECT_EQ(u.quota_period, "weekly");
  EXPECT_EQ(u.tokens_used, 30);
  EXPECT_EQ(u.calls_used, 1);
  EXPECT_EQ(u.remaining_tokens, 70);
  EXPECT_EQ(u.remaining_calls, -1);  // no call limit
}

TEST_F(QuotaTest, RecheckAfterLimitChange) {
  EntryQuotaTracker t(clock_);
  // An entry without limits counts as under its quota.
  EXPECT_TRUE(t.recheck_after_limit_change("unknown"));
  struct Case {
    const char* type;
    std::int64_t token_limit;
    std::int64_t call_limit;
    bool under;
  };
  // Use so far: 100 tokens in 2 calls.
  for (const auto& c : {Case{"tokens", 100, -1, false}, Case{"tokens", 101, -1, true}, Case{"tokens", 0, -1, true},
                        Case{"calls", -1, 2, false}, Case{"calls", -1, 3, true}, Case{"both", 200, 2, false},
                        Case{"both", 200, 3, true}, Case{"unlimited", 1, 1, true}, Case{"other", 1, 1, true}}) {
    // High limits first so that the two counts below are recorded without using anything up.
    // reset_usage then clears what the previous case left.
    t.sync_entry_limits("e", c.type, "daily", 1000, 1000);
    t.reset_usage("e");
    count(t, "e", 60);
    count(t, "e", 40);
    // Only the limits change here; the 100 tokens and 2 calls stay. Against a token limit of 100
    // that is used up, against 101 it is not, and 0 removes the limit.
    t.sync_entry_limits("e", c.type, "daily", c.token_limit, c.call_limit);
    EXPECT_EQ(t.recheck_after_limit_change("e"), c.under) << c.type << " " << c.token_limit << " " << c.call_limit;
  }
}

TEST_F(QuotaTest, DailyCounterStartsAfreshAfterMidnight) {
  EntryQuotaTracker t(clock_);
  t.sync_entry_limits("e", "calls", "daily", -1, 2);
  // One minute before midnight, so the second call uses the two-call limit up.
  clock_.set_wall(utc(2024, 3, 13, 23, 59));
  count(t, "e");
  EXPECT_TRUE(count(t, "e"));
  EXPECT_TRUE(t.check_exceeded("e"));
  // At 00:01 the counter belongs to an ended period and is begun afresh, so nothing is exceeded.
  clock_.set_wall(utc(2024, 3, 14, 0, 1));
  EXPECT_FALSE(t.check_exceeded("e"));
  EXPECT_EQ(t.get_usage("e").calls_used, 0);

  t.sync_entry_limits("w", "calls", "weekly", -1, 2);
  count(t, "w");
  clock_.set_wall(utc(2024, 3, 18, 0, 0));  // next Monday
  // The weekly counter began in the week of the 11th and the daily one on the 14th; on Monday the
  // 18th both periods have ended.
  EXPECT_EQ(t.reset_if_period_ended(), 2);  // the daily one too
  EXPECT_EQ(t.get_usage("w").calls_used, 0);
}

// The tracker keeps the bounds of the current period; a clock that jumps
// back into an earlier period or over a month's end must still land each
// call in the period it belongs to.
TEST_F(QuotaTest, CountersFollowTheClockAcrossPeriodsBothWays) {
  struct Step {
    double wall;
    bool exceeded;  // after recording one call there
  };
  struct Case {
    const char* period;
    std::vector<Step> steps;
  } cases[] = {
      {"daily",
       {{utc(2024, 3, 14, 10, 0), false},
        {utc(2024, 3, 13, 23, 0), true},  // back a day: the counter of the later day goes on
        {utc(2024, 3, 14, 12, 0), true},
        {utc(2024, 3, 15, 0, 0), false}}},
      {"monthly",
       {{utc(2024, 1, 31, 23, 0), false},
        {utc(2024, 2, 1, 0, 10), false},
        {utc(2024, 2, 29, 23, 59), true},
        {utc(2024, 3, 1, 0, 0), false}}},
      {"weekly",
       {{utc(2024, 3, 17, 23, 59), false},  // Sunday
        {utc(2024, 3, 18, 0, 0), false},    // Monday
        {utc(2024, 3, 24, 12, 0), true}}},
  };
  // Each case uses its own tracker, so neither counters nor remembered period bounds carry over
  // between cases.
  for (const auto& c : cases) {
    EntryQuotaTracker t(clock_);
    t.sync_entry_limits("e", "calls", c.period, -1, 2);
    for (const auto& step : c.steps) {
      clock_.set_wall(step.wall);
      // Monthly: 31 January and 1 February count in different months, while the 1 February and 29
      // February calls make two in the leap February. Weekly: Sunday the 17th ends one week, and
      // Monday the 18th and Sunday the 24th are two calls in the next.
      EXPECT_EQ(count(t, "e"), step.exceeded) << c.period << " at " << step.wall;
      // check_exceeded must agree with what count returned at each step.
      EXPECT_EQ(t.check_exceeded("e"), step.exceeded) << c.period << " at " << step.wall;
    }
  }
}

TEST_F(QuotaTest, PeriodicCheckResumesQuotaPausesAfterTheirPeriodOnly) {
  int notified = 0;
  // The notifier is called once after each pause and each resume, so the counter shows how many
  // took place.
  Process gw(dir_ / "stats.db", clock_, [&] { ++notified; });
  gw.store->create_blocking(quota_entry("quota", "calls", -1, 1));
  Entry manual = quota_entry("manual", "calls", -1, 1);
  // Paused by hand, with no quota_paused_at, so the periodic check must leave it paused.
  manual.status = "paused";
  gw.store->create_blocking(manual);
  gw.cache->reload_blocking();
  // A limit of one call: the first request pauses the entry and calls the notifier.
  EXPECT_TRUE(count(gw.tracker, "quota", 10));  // paused at 10:00
  EXPECT_EQ(notified, 1);

  // Still the day of the pause, so its period has not ended and nothing is resumed.
  clock_.set_wall(utc(2024, 3, 13, 23, 59, 30));
  gw.tracker.periodic_check_once_blocking();
  EXPECT_EQ(gw.store->get_blocking("quota")->status, "paused");
  EXPECT_EQ(notified, 1);

  // The daily period of the pause ended at midnight. The resume clears the pause time, reloads the
  // cache so the key authenticates again, calls the notifier and starts the counter at zero.
  clock_.set_wall(utc(2024, 3, 14, 0, 0, 30));  // the first check after midnight
  gw.tracker.periodic_check_once_blocking();
  auto resumed = gw.store->get_blocking("quota");
  EXPECT_EQ(resumed->status, "active");
  EXPECT_EQ(resumed->quota_paused_at, 0.0);
  EXPECT_EQ(notified, 2);
  EXPECT_NE(gw.cache->authenticate_blocking(resumed->api_key), nullptr);
  EXPECT_EQ(gw.tracker.get_usage("quota").calls_used, 0);
  EXPECT_EQ(gw.store->get_blocking("manual")->status, "paused");
}

TEST_F(QuotaTest, RestoreCountsOnlySuccessesOfTheCurrentPeriod) {
  Process gw(dir_ / "stats.db", clock_);
  gw.store->create_blocking(quota_entry("e", "tokens", 1000, -1));
  gw.store->create_blocking(quota_entry("free", "unlimited", -1, -1));
  auto rec = [&](const std::string& entry, double ts, const std::string& status, std::int64_t in, std::int64_t out) {
    RequestRecord r;
    r.timestamp = ts;
    r.client = entry;
    r.entry_id = entry;
    r.target_model = "m";
    r.status = status;
    r.input_tokens = in;
    r.output_tokens = out;
    return r;
  };
  // Only today's successes of "e" count: (100 + 20) + (30 + 0) = 150 tokens in 2 calls. The error
  // row and yesterday's 700 are left out.
  gw.stats.insert_records_blocking({
      rec("e", utc(2024, 3, 13, 1, 0), "success", 100, 20),
      rec("e", utc(2024, 3, 13, 9, 0), "success", 30, 0),
      rec("e", utc(2024, 3, 13, 9, 30), "error", 500, 0),
      rec("e", utc(2024, 3, 12, 23, 0), "success", 700, 0),  // yesterday
      rec("free", utc(2024, 3, 13, 9, 0), "success", 50, 50),
  });
  // A new tracker on the same store, with no cache listener, stands for a restarted process whose
  // counters must come from request_log.
  EntryQuotaTracker fresh(*gw.store, *gw.cache, {}, clock_);
  fresh.restore_from_store_blocking();
  auto u = fresh.get_usage("e");
  EXPECT_EQ(u.tokens_used, 150);
  EXPECT_EQ(u.calls_used, 2);
  // "free" has no limits, so its 100 tokens are not counted, though its limits are still loaded.
  EXPECT_EQ(fresh.get_usage("free").tokens_used, 0);
  EXPECT_EQ(fresh.limits("free")->quota_type, "unlimited");
}

// The dashboard (another process) edits quotas and resumes entries; the
// gateway's tracker follows through its entry-cache reloads.
TEST_F(QuotaTest, GatewayTrackerFollowsQuotaChangesMadeElsewhere) {
  // Two processes on the same database file; the gateway counts traffic and the dashboard makes
  // the edits.
  Process gw(dir_ / "stats.db", clock_);
  Process dash(dir_ / "stats.db", clock_);

  // Created after the gateway started: limited at once.
  const Entry e = dash.store->create_blocking(quota_entry("late", "calls", -1, 2));
  // The clock is moved on before each authentication so the gateway's cache reloads and, through
  // its listener, hands the dashboard's change to the tracker.
  clock_.advance(3);
  ASSERT_NE(gw.cache->authenticate_blocking(e.api_key), nullptr);
  EXPECT_FALSE(count(gw.tracker, "late", 1));
  // The call limit is 2, so the second request pauses the entry.
  EXPECT_TRUE(count(gw.tracker, "late", 1));
  EXPECT_TRUE(gw.store->get_blocking("late")->is_quota_paused());

  // A manual resume in the dashboard resets the gateway's counter, so the
  // next request does not pause the entry again.
  clock_.advance(1);
  // Active with a pause time of 0 is the resume made elsewhere that sync_from_entries watches for.
  dash.store->update_blocking("late", bj::object{{"status", "active"}, {"quota_paused_at", 0.0}});
  clock_.advance(3);
  ASSERT_NE(gw.cache->authenticate_blocking(e.api_key), nullptr);
  EXPECT_EQ(gw.tracker.get_usage("late").calls_used, 0);
  EXPECT_FALSE(count(gw.tracker, "late", 1));

  // A raised limit reaches the gateway with the next reload.
  clock_.advance(1);
  dash.store->update_blocking("late", bj::object{{"quota_call_limit", 10}});
  clock_.advance(3);
  // The result is ignored; the call only makes the gateway's cache reload.
  gw.cache->authenticate_blocking(e.api_key);
  EXPECT_EQ(gw.tracker.limits("late")->call_limit, 10);

  // An entry deleted elsewhere is forgotten.
  dash.store->delete_entry_blocking("late");
  clock_.advance(3);
  gw.cache->authenticate_blocking(e.api_key);
  EXPECT_FALSE(gw.tracker.limits("late"));
}

TEST_F(QuotaTest, TrackerWithoutStoresStillReportsTheQuotaUsedUp) {
  EntryQuotaTracker t(clock_);
  t.sync_entry_limits("e", "calls", "daily", -1, 1);
  EXPECT_TRUE(count(t, "e", 1));
  // The clock stays on the same day, so the counter stays in its period and the quota remains used
  // up.
  t.periodic_check_once_blocking();  // no store to resume through: nothing happens
  EXPECT_TRUE(t.check_exceeded("e"));
}

TEST_F(QuotaTest, PeriodicCheckThreadStartsOnceAndStopsAtOnce) {
  Process gw(dir_ / "stats.db", clock_);
  EntryQuotaTracker& t = gw.tracker;
  t.start_periodic_check(60);
  EXPECT_TRUE(t.periodic_check_running());
  t.start_periodic_check(60);        // no second thread
  // Joining must wake the thread out of its 60 s wait rather than wait it out.
  t.stop_periodic_check_blocking();  // returns without waiting 60 s
  EXPECT_FALSE(t.periodic_check_running());
}

}  // namespace
}  // namespace lumaro::stats
