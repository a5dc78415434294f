#include "stats/stats_tracker.h"

#include <gtest/gtest.h>

#include "stats/test_support.h"

namespace lumaro::stats {
namespace {

namespace bj = boost::json;
using testing_support::UtcClock;

using testing_support::rec;

TEST(SlotKeyTest, OutputFormJoinsTheNonEmptyParts) {
  struct Case {
    SlotKey key;
    std::string text;
  };
  for (const auto& [key, text] :
       {Case{{"p", "c", "m"}, "p:c:m"}, Case{{"", "c", "m"}, "c:m"}, Case{{"p", "", "m"}, "p:m"},
        Case{{"", "", "m"}, "m"}, Case{{"ollama", "", "qwen2.5:7b"}, "ollama:qwen2.5:7b"}})
    EXPECT_EQ(key.str(), text);
}

TEST(StatsTrackerTest, ModelNamesWithColonsKeepTheirOwnSlots) {
  StatsTracker t;
  t.ensure_model({"ollama", "", "qwen2.5:7b"}, 4);
  t.ensure_model({"qwen2.5", "", "7b"}, 1);  // would share "qwen2.5:7b"-like text in a flat key scheme
  t.inc_queued({"ollama", "", "qwen2.5:7b"});
  EXPECT_EQ(t.queued_requests({"ollama", "", "qwen2.5:7b"}), 1);
  EXPECT_EQ(t.queued_requests({"qwen2.5", "", "7b"}), 0);
  auto by_key = t.metrics_by_key();
  EXPECT_EQ(by_key.at({"ollama", "", "qwen2.5:7b"}).at("max_concurrent").as_int64(), 4);
  EXPECT_EQ(by_key.at({"ollama", "", "qwen2.5:7b"}).at("model").as_string(), "qwen2.5:7b");
}

TEST(StatsTrackerTest, DecrementsStopAtZeroAndCreateTheSlot) {
  StatsTracker t;
  t.dec_active({"", "", "m"});
  t.dec_queued({"", "", "m"});
  auto m = t.get_metrics().at("m").as_object();
  EXPECT_EQ(m.at("active_requests").as_int64(), 0);
  EXPECT_EQ(m.at("queued_requests").as_int64(), 0);
  EXPECT_EQ(m.at("max_concurrent").as_int64(), 2);
}

TEST(StatsTrackerTest, OutcomesTokensAndSources) {
  UtcClock clock(500);
  StatsTracker t(clock);
  const SlotKey k{"p", "", "m"};
  t.record_success(k, 100, SuccessTokens{10, 20, 3, 4, 5, 6}, "upstream");
  t.record_success(k, 300, SuccessTokens{1, 2}, "estimate");
  t.record_success(k, 200, SuccessTokens{}, "guess");  // counts in no source
  t.record_error(k, "ReadTimeout", 50);
  t.record_timeout(k);
  auto m = t.get_metrics().at("p:m").as_object();
  EXPECT_EQ(m.at("total_calls").as_int64(), 5);
  EXPECT_EQ(m.at("success_calls").as_int64(), 3);
  EXPECT_EQ(m.at("error_calls").as_int64(), 1);
  EXPECT_EQ(m.at("timeout_calls").as_int64(), 1);
  EXPECT_EQ(m.at("total_input_tokens").as_int64(), 11);
  EXPECT_EQ(m.at("total_output_tokens").as_int64(), 22);
  EXPECT_EQ(m.at("total_tokens").as_int64(), 33);
  EXPECT_EQ(m.at("total_reasoning_tokens").as_int64(), 6);
  EXPECT_EQ(m.at("source_upstream_count").as_int64(), 1);
  EXPECT_EQ(m.at("source_estimate_count").as_int64(), 1);
  EXPECT_EQ(m.at("source_local_count").as_int64(), 0);
  EXPECT_DOUBLE_EQ(m.at("latency_avg").as_double(), 200.0);
  EXPECT_DOUBLE_EQ(m.at("latency_max").as_double(), 300.0);
  EXPECT_DOUBLE_EQ(m.at("latency_p50").as_double(), 200.0);
  EXPECT_EQ(m.at("recent_errors").as_array().at(0),
            (bj::object{{"timestamp", 500.0}, {"type", "ReadTimeout"}, {"latency_ms", 50.0}}));
}

// The provider's own verdicts: failures count until its next success, and
// the newest failure is kept with its cause; a record_success without a call
// (an answer from a cache) leaves them alone.
TEST(StatsTrackerTest, ProviderFailuresCountUntilItsNextSuccess) {
  UtcClock clock(500);
  StatsTracker t(clock);
  const SlotKey k{"p", "", "m"};
  auto m = [&] { return t.get_metrics().at("p:m").as_object(); };
  t.record_upstream_failure(k, {"ConnectError", "http://127.0.0.1:9", "Connection refused"});
  t.record_upstream_failure(k, {"http_401", "http://127.0.0.1:9", ""});
  t.record_success(k, 0, {}, "");
  EXPECT_EQ(m().at("failures_since_success").as_int64(), 2);
  EXPECT_EQ(m().at("last_success_at").as_double(), 0.0);
  EXPECT_EQ(
      m().at("last_failure"),
      (bj::object{{"timestamp", 500.0}, {"type", "http_401"}, {"address", "http://127.0.0.1:9"}, {"message", ""}}));
  t.record_upstream_success(k);
  EXPECT_EQ(m().at("failures_since_success").as_int64(), 0);
  EXPECT_EQ(m().at("last_success_at").as_double(), 500.0);
}

TEST(StatsTrackerTest, SamplesAndErrorsAreCapped) {
  StatsTracker t;
  const SlotKey k{"", "", "m"};
  for (int i = 1; i <= 1001; ++i) t.record_success(k, i, {}, "upstream");
  for (int i = 1; i <= 11; ++i) t.record_error(k, "E" + std::to_string(i));
  auto m = t.get_metrics().at("m").as_object();
  EXPECT_DOUBLE_EQ(m.at("latency_max").as_double(), 1001.0);
  EXPECT_DOUBLE_EQ(m.at("latency_avg").as_double(), 501.5);  // 2..1001
  const auto& errors = m.at("recent_errors").as_array();
  ASSERT_EQ(errors.size(), 10u);
  EXPECT_EQ(errors.front().at("type").as_string(), "E2");
}

TEST(StatsTrackerTest, PercentilesNeedEnoughSamples) {
  struct Case {
    int samples;
    double p95;
    double p99;
  };
  for (const auto& c : {Case{19, 0, 0}, Case{20, 20, 0}, Case{100, 96, 100}}) {
    StatsTracker t;
    for (int i = c.samples; i >= 1; --i) t.record_success({"", "", "m"}, i, {}, "local");
    auto m = t.get_metrics().at("m").as_object();
    EXPECT_DOUBLE_EQ(m.at("latency_p95").as_double(), c.p95) << c.samples;
    EXPECT_DOUBLE_EQ(m.at("latency_p99").as_double(), c.p99) << c.samples;
  }
  StatsTracker empty;
  empty.ensure_model({"", "", "m"});
  EXPECT_DOUBLE_EQ(empty.get_metrics().at("m").at("latency_p50").as_double(), 0.0);
}

TEST(StatsTrackerTest, MetricsOfOneModelPreferTheBareKey) {
  StatsTracker t;
  t.ensure_model({"p", "", "m"}, 3);
  EXPECT_EQ(t.get_metrics("m", "p").at("m").at("max_concurrent").as_int64(), 3);
  EXPECT_TRUE(t.get_metrics("m").empty());
  EXPECT_TRUE(t.get_metrics("m", "other").empty());
  t.ensure_model({"", "", "m"}, 7);
  EXPECT_EQ(t.get_metrics("m", "p").at("m").at("max_concurrent").as_int64(), 7);
}

TEST(StatsTrackerTest, RecordQueueDrainsAndKeepsItsNewestWhenFull) {
  StatsTracker t(base::system_clock(), /*queue_limit=*/3);
  for (int i = 1; i <= 4; ++i) t.add_record(rec(i));
  auto drained = t.drain_records();
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_EQ(drained.front().timestamp, 2);  // the oldest was dropped
  EXPECT_EQ(t.pending_records(), 0u);

  // A failed flush puts its (older) records back in front of newer ones.
  t.add_record(rec(10));
  t.requeue_records({rec(5), rec(6)});
  auto again = t.drain_records();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].timestamp, 5);
  EXPECT_EQ(again[2].timestamp, 10);
  t.add_record(rec(11));
  t.requeue_records({rec(1), rec(2), rec(3)});
  again = t.drain_records();
  EXPECT_EQ(again.front().timestamp, 2);  // trimmed from the oldest
  EXPECT_EQ(again.back().timestamp, 11);
}

TEST(StatsTrackerTest, PerModelKeysNameTheirProvider) {
  StatsTracker t;
  ensure_per_model_slots(t, {{"volc::m1", 5}, {"m2", 3}, {"orphan", 2}, {"ollama::qwen3:8b", 1}},
                         [](std::string_view model) { return model == "m2" ? std::string("p2") : std::string(); });
  auto metrics = t.metrics_by_key();
  EXPECT_EQ(metrics.at({"volc", "", "m1"}).at("max_concurrent").as_int64(), 5);
  EXPECT_EQ(metrics.at({"p2", "", "m2"}).at("max_concurrent").as_int64(), 3);
  EXPECT_EQ(metrics.at({"", "", "orphan"}).at("max_concurrent").as_int64(), 2);
  EXPECT_EQ(metrics.at({"ollama", "", "qwen3:8b"}).at("max_concurrent").as_int64(), 1);
  EXPECT_EQ(metrics.size(), 4u);
}

TEST(StatsTrackerTest, LiveFiguresSumTokensOverAllSlots) {
  UtcClock clock;
  StatsTracker t(clock);
  t.record_success({"", "", "a"}, 1, SuccessTokens{10, 1}, "upstream");
  t.record_success({"p", "", "b"}, 1, SuccessTokens{5, 2}, "upstream");
  clock.advance(42);
  auto body = live_figures(t.get_uptime(), t.get_metrics());
  EXPECT_DOUBLE_EQ(body.at("uptime_seconds").as_double(), 42.0);
  EXPECT_EQ(body.at("total_tokens"), (bj::object{{"input", 15}, {"output", 3}}));
  EXPECT_EQ(body.at("models").as_object().size(), 2u);
}

}  // namespace
}  // namespace lumaro::stats
