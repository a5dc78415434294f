#include "control/scheduler.h"

#include "control/control_testing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace lumaro::control {
namespace {

namespace asio = boost::asio;
using testing::settle;
using testing::spawn;

// The live metrics as StatsTracker would keep them, per output key.
struct CountingObserver : SlotObserver {
  std::map<std::string, int> queued, active, timeouts;
  void on_queued(const SlotKey& key, int delta) override { queued[key.str()] += delta; }
  void on_active(const SlotKey& key, int delta) override { active[key.str()] += delta; }
  void on_timeout(const SlotKey& key) override { ++timeouts[key.str()]; }
};

// A deadline the test fires by hand.
struct ManualDeadline {
  asio::steady_timer timer;
  explicit ManualDeadline(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec && !fired) throw boost::system::system_error(ec);
  }
  void fire() {
    fired = true;
    timer.cancel();
  }
  bool fired = false;
};

struct SchedulerTest : ::testing::Test {
  asio::io_context io;
  ConcurrencyLimiter limiter{[](std::string, double) -> asio::awaitable<PropsAnswer> { co_return PropsAnswer{}; }};
  CountingObserver observer;
  SchedulerSettings settings;

  SchedulerTest() {
    auto limits = std::make_shared<LimiterConfig>();
    limits->per_model = {{"m1", 1}};
    settings.limits = limits;
    settings.queue_timeout = [](std::string_view) { return 0.02; };  // keeps time-outs short
  }

  std::shared_ptr<testing::Task<SchedulerResult>> schedule(RequestScheduler& s, const std::string& model = "m1",
                                                           const std::string& context = "",
                                                           const std::string& provider = "") {
    auto t = spawn(io, s.schedule(model, "simple", context, provider, settings));
    settle(io);
    return t;
  }
  ModelSlot& slot(const std::string& model = "m1") { return *limiter.find(make_slot_key(model)); }
};

TEST_F(SchedulerTest, FreeSlotIsTakenAtOnceAndReleasedOnce) {
  RequestScheduler request(limiter, observer);
  auto t = schedule(request, "m1", "c7", "p1");
  ASSERT_TRUE(t->done && !t->error);
  EXPECT_TRUE(t->value->acquired);
  EXPECT_EQ(t->value->error, "");
  EXPECT_GE(t->value->queue_wait_ms, 0);
  EXPECT_EQ(observer.queued["p1:c7:m1"], 0);
  EXPECT_EQ(observer.active["p1:c7:m1"], 1);
  EXPECT_EQ(limiter.available("m1", "c7", "p1"), 0);

  request.release();
  request.release();
  EXPECT_EQ(observer.active["p1:c7:m1"], 0);
  EXPECT_EQ(limiter.available("m1", "c7", "p1"), 1);
}

TEST_F(SchedulerTest, DestroyingTheSchedulerReturnsAPermitStillHeld) {
  {
    RequestScheduler request(limiter, observer);
    ASSERT_TRUE(schedule(request)->value->acquired);
    EXPECT_EQ(slot().available(), 0);
  }
  EXPECT_EQ(slot().available(), 1);
  EXPECT_EQ(observer.active["m1"], 0);
}

TEST_F(SchedulerTest, BusySlotTimesOut) {
  RequestScheduler holder(limiter, observer);
  ASSERT_TRUE(schedule(holder)->value->acquired);

  testing::LogCapture log("lumaro.scheduler");
  RequestScheduler late(limiter, observer);
  auto t = spawn(io, late.schedule("m1", "simple", "", "", settings));
  io.restart();
  io.run_for(std::chrono::seconds(5));  // returns once the short time-out has fired
  ASSERT_TRUE(t->done && !t->error);
  EXPECT_FALSE(t->value->acquired);
  EXPECT_EQ(t->value->error, "queue_timeout");
  EXPECT_GE(t->value->queue_wait_ms, 15);
  EXPECT_EQ(observer.timeouts["m1"], 1);
  EXPECT_EQ(observer.queued["m1"], 0);
  EXPECT_EQ(observer.active["m1"], 1);
  EXPECT_FALSE(late.holds_permit());
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with("Queue timeout for m1 after "));
  EXPECT_TRUE(log.messages()[0].ends_with("ms"));
  EXPECT_EQ(slot().waiting(), 0u);
}

TEST_F(SchedulerTest, APermitGrantedAsTheDeadlineFiresIsGivenBack) {
  ModelSlot slot("m1", 1);
  AsyncSemaphore::Grant holder;
  spawn(io, slot.acquire(holder));
  ManualDeadline deadline(io);
  auto waiter = spawn(io, wait_for_permit(slot, deadline.wait()));
  settle(io);
  ASSERT_EQ(slot.waiting(), 1u);

  // Both happen before the waiter runs again: the deadline completes first,
  // then the holder's permit is handed straight to the waiter.
  deadline.fire();
  slot.release();
  settle(io);

  ASSERT_TRUE(waiter->done && !waiter->error);
  EXPECT_FALSE(*waiter->value);
  EXPECT_EQ(slot.available(), 1);
  EXPECT_EQ(slot.active(), 0);
}

TEST_F(SchedulerTest, OtherRequestsMovingMeanwhileDoNotConfuseTheGiveBack) {
  // Before the wait one permit is free; while it waits, others take and
  // return permits, so comparing free counts would misjudge what it holds.
  ModelSlot slot("m1", 2);
  AsyncSemaphore::Grant a, b;
  spawn(io, slot.acquire(a));
  settle(io);
  ManualDeadline deadline(io);
  spawn(io, slot.acquire(b));  // takes the last free permit first
  auto waiter = spawn(io, wait_for_permit(slot, deadline.wait()));
  settle(io);
  ASSERT_EQ(slot.waiting(), 1u);

  deadline.fire();
  slot.release();  // a's permit goes to the waiter in the same instant
  settle(io);
  ASSERT_TRUE(waiter->done);
  EXPECT_FALSE(*waiter->value);
  EXPECT_EQ(slot.active(), 1);  // b's, and only b's
  EXPECT_TRUE(slot.release());
  EXPECT_FALSE(slot.release());
}

TEST_F(SchedulerTest, RequestCancelledWhileWaitingLeavesNoTrace) {
  RequestScheduler holder(limiter, observer);
  ASSERT_TRUE(schedule(holder)->value->acquired);
  RequestScheduler gone(limiter, observer);
  auto t = schedule(gone);
  ASSERT_FALSE(t->done);
  EXPECT_EQ(observer.queued["m1"], 1);

  t->cancel();
  settle(io);
  ASSERT_TRUE(t->failed());
  EXPECT_EQ(observer.queued["m1"], 0);
  EXPECT_EQ(observer.timeouts["m1"], 0);
  EXPECT_EQ(slot().waiting(), 0u);
  EXPECT_FALSE(gone.holds_permit());

  holder.release();
  EXPECT_EQ(slot().available(), 1);
  EXPECT_EQ(slot().active(), 0);
}

// A client that leaves from the middle of the queue: the requests behind it
// move up, and the permit it would have had goes to the next in line.
TEST_F(SchedulerTest, AWithdrawnWaiterGivesItsPlaceToThoseBehindIt) {
  settings.queue_timeout = [](std::string_view) { return 60.0; };
  RequestScheduler holder(limiter, observer), first(limiter, observer), gone(limiter, observer),
      last(limiter, observer);
  ASSERT_TRUE(schedule(holder)->value->acquired);
  auto t1 = schedule(first);
  auto withdrawn = schedule(gone);
  auto t3 = schedule(last);
  ASSERT_EQ(slot().waiting(), 3u);

  withdrawn->cancel();
  settle(io);
  EXPECT_TRUE(withdrawn->failed());
  EXPECT_EQ(slot().waiting(), 2u);
  EXPECT_EQ(observer.queued["m1"], 2);

  holder.release();
  settle(io);
  EXPECT_TRUE(t1->done && t1->value->acquired);
  first.release();
  settle(io);
  ASSERT_TRUE(t3->done);
  EXPECT_TRUE(t3->value->acquired);
  EXPECT_FALSE(gone.holds_permit());
  EXPECT_EQ(observer.queued["m1"], 0);
  EXPECT_EQ(observer.active["m1"], 1);
  EXPECT_EQ(observer.timeouts["m1"], 0);
}

TEST_F(SchedulerTest, CancellationRacingAGrantNeverLeaksThePermit) {
  RequestScheduler holder(limiter, observer);
  ASSERT_TRUE(schedule(holder)->value->acquired);
  auto gone = std::make_unique<RequestScheduler>(limiter, observer);
  auto t = schedule(*gone);

  holder.release();  // hands the permit over...
  t->cancel();       // ...as the client disconnects
  settle(io);
  ASSERT_TRUE(t->done);
  EXPECT_EQ(observer.queued["m1"], 0);
  // Either outcome is sound as long as what is held matches what is counted.
  EXPECT_EQ(slot().active(), gone->holds_permit() ? 1 : 0);
  EXPECT_EQ(observer.active["m1"], gone->holds_permit() ? 1 : 0);
  gone.reset();
  EXPECT_EQ(slot().available(), 1);
  EXPECT_EQ(slot().active(), 0);
  EXPECT_EQ(observer.active["m1"], 0);
}

TEST_F(SchedulerTest, WaitersAreServedInArrivalOrder) {
  RequestScheduler holder(limiter, observer);
  ASSERT_TRUE(schedule(holder)->value->acquired);
  settings.queue_timeout = [](std::string_view) { return 60.0; };
  RequestScheduler first(limiter, observer), second(limiter, observer);
  auto t1 = schedule(first);
  auto t2 = schedule(second);
  EXPECT_EQ(observer.queued["m1"], 2);

  holder.release();
  settle(io);
  EXPECT_TRUE(t1->done && t1->value->acquired);
  EXPECT_FALSE(t2->done);
  first.release();
  settle(io);
  EXPECT_TRUE(t2->done && t2->value->acquired);
  EXPECT_EQ(observer.queued["m1"], 0);
  EXPECT_EQ(observer.active["m1"], 1);
}

TEST_F(SchedulerTest, FirstUseCreatesTheSlotAndMappingChangesApplyAtTheNextCall) {
  RequestScheduler a(limiter, observer);
  ASSERT_TRUE(schedule(a, "m1", "", "p9")->value->acquired);
  ModelSlot* made = limiter.find(make_slot_key("m1", "", "p9"));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name(), "m1");
  EXPECT_EQ(made->max_concurrent(), 1);  // the model's own per_model entry

  auto limits = std::make_shared<LimiterConfig>(*settings.limits);
  limits->per_model = {{"m1", 3}};
  settings.limits = limits;
  RequestScheduler b(limiter, observer);
  ASSERT_TRUE(schedule(b)->value->acquired);
  EXPECT_EQ(slot().max_concurrent(), 3);
}

TEST(SchedulerTimeout, ByLabel) {
  SchedulerSettings settings;
  settings.category_queue_timeout = [](std::string_view id) -> std::optional<int> {
    if (id == "short") return 45;
    if (id == "unset") return 0;
    if (id == "broken") throw std::runtime_error("cache not ready");
    return std::nullopt;
  };
  struct Case {
    const char* label;
    double seconds;
  };
  const Case builtin[] = {
      {"cat_short", 45},      {"cache_cat_short", 45}, {"cat_unset", 300},      {"cat_missing", 300},
      {"cat_broken", 300},    {"simple", 300},         {"medium", 600},         {"complex", 900},
      {"cache_complex", 300}, {"cache_medium", 300},   {"classification", 120}, {"semcache_cat_short", 300},
  };
  for (const auto& c : builtin) EXPECT_EQ(RequestScheduler::get_timeout(c.label, settings), c.seconds) << c.label;

  // The configuration's lookup sees the label exactly as routing gave it.
  std::vector<std::string> asked;
  settings.queue_timeout = [&](std::string_view label) {
    asked.emplace_back(label);
    return 7.0;
  };
  EXPECT_EQ(RequestScheduler::get_timeout("cat_unset", settings), 7);
  EXPECT_EQ(RequestScheduler::get_timeout("cat_short", settings), 45);
  EXPECT_EQ(asked, std::vector<std::string>{"cat_unset"});
}

}  // namespace
}  // namespace lumaro::control
