#include "main/slot_metrics.h"

#include "control/limiter.h"
#include "stats/stats_tracker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace lumaro::main {
namespace {

namespace asio = boost::asio;

// Two requests for a one-slot model: the live metrics show one active and
// one queued, then the second active once the first has released.
TEST(SlotMetrics, SchedulerCountsReachTheTracker) {
  auto cfg = std::make_shared<config::AppConfig>();
  cfg->concurrency.per_model = {{"solo", 1}};
  stats::StatsTracker tracker;
  TrackerSlotObserver observer(tracker);
  control::ConcurrencyLimiter limiter(
      [](std::string, double) -> asio::awaitable<control::PropsAnswer> { co_return control::PropsAnswer{}; });
  auto settings = scheduler_settings(cfg);
  asio::io_context io;
  asio::co_spawn(io, limiter.configure(*settings.limits), asio::detached);
  io.run();
  io.restart();

  control::RequestScheduler first(limiter, observer), second(limiter, observer);
  control::SchedulerResult r1, r2;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { r1 = co_await first.schedule("solo", "simple", "", "", settings); },
      asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { r2 = co_await second.schedule("solo", "simple", "", "", settings); },
      asio::detached);
  io.poll();
  const stats::MetricsKey key{"", "", "solo"};
  auto metrics = tracker.metrics_by_key();
  ASSERT_TRUE(r1.acquired);
  EXPECT_EQ(metrics.at(key).at("active_requests"), 1);
  EXPECT_EQ(tracker.queued_requests(key), 1);

  first.release();
  io.poll();
  EXPECT_TRUE(r2.acquired);
  EXPECT_EQ(tracker.queued_requests(key), 0);
  EXPECT_EQ(tracker.metrics_by_key().at(key).at("active_requests"), 1);
  second.release();
  EXPECT_EQ(tracker.metrics_by_key().at(key).at("active_requests"), 0);
}

}  // namespace
}  // namespace lumaro::main
