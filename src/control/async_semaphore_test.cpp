#include "control/async_semaphore.h"

#include "control/control_testing.h"

#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace lumaro::control {
namespace {

namespace asio = boost::asio;
using testing::settle;
using testing::spawn;

struct Fixture : ::testing::Test {
  asio::io_context io;
  std::vector<int> order;
  std::array<AsyncSemaphore::Grant, 8> grants{};

  // A request that takes a permit and notes when it got it.
  std::shared_ptr<testing::Task<void>> take(AsyncSemaphore& sem, int id) {
    return spawn(io,
                 [](AsyncSemaphore& s, AsyncSemaphore::Grant& g, std::vector<int>& o, int i) -> asio::awaitable<void> {
                   co_await s.async_acquire(g, asio::use_awaitable);
                   o.push_back(i);
                 }(sem, grants[id], order, id));
  }
};

bool aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

TEST_F(Fixture, GrantsInArrivalOrderAndNeverLetsANewcomerPass) {
  AsyncSemaphore sem(1);
  take(sem, 0);
  settle(io);
  for (int id : {1, 2, 3}) take(sem, id);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0}));
  EXPECT_EQ(sem.waiting(), 3u);

  // The returned permit goes to the longest waiter at once, so a request
  // arriving in the same instant queues behind the others.
  ASSERT_TRUE(sem.release());
  take(sem, 4);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sem.release());
    settle(io);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.held(), 1);
}

TEST_F(Fixture, ReleaseWithoutAHeldPermitIsRefused) {
  AsyncSemaphore sem(2);
  EXPECT_FALSE(sem.release());
  EXPECT_EQ(sem.available(), 2);
  take(sem, 0);
  settle(io);
  EXPECT_TRUE(sem.release());
  EXPECT_FALSE(sem.release());
  EXPECT_EQ(sem.available(), 2);
  EXPECT_EQ(sem.held(), 0);
}

TEST_F(Fixture, CancelledWaiterLeavesTheQueueAndHoldsNothing) {
  AsyncSemaphore sem(1);
  take(sem, 0);
  auto cancelled = take(sem, 1);
  take(sem, 2);
  settle(io);

  cancelled->cancel();
  settle(io);
  ASSERT_TRUE(cancelled->failed());
  EXPECT_TRUE(aborted(cancelled->error));
  EXPECT_FALSE(grants[1].granted);
  EXPECT_EQ(sem.waiting(), 1u);

  ASSERT_TRUE(sem.release());
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  EXPECT_EQ(sem.held(), 1);
}

TEST_F(Fixture, CancellationAfterTheGrantIsTooLateAndTheWaiterOwnsThePermit) {
  AsyncSemaphore sem(1);
  take(sem, 0);
  auto waiter = take(sem, 1);
  settle(io);

  // The permit is handed over, then the cancellation arrives before the
  // waiter has had a chance to run.
  ASSERT_TRUE(sem.release());
  waiter->cancel();
  settle(io);
  EXPECT_TRUE(waiter->done && !waiter->error);
  EXPECT_TRUE(grants[1].granted);
  EXPECT_EQ(sem.held(), 1);
}

TEST_F(Fixture, GrowingWakesWaitersInOrderUpToTheNewLimit) {
  AsyncSemaphore sem(2);
  for (int id = 0; id < 5; ++id) take(sem, id);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));

  sem.set_limit(4);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem.waiting(), 1u);
  EXPECT_EQ(sem.available(), 0);
}

TEST_F(Fixture, ShrinkingBelowTheHeldPermitsLetsTheExcessDrain) {
  AsyncSemaphore sem(4);
  for (int id = 0; id < 5; ++id) take(sem, id);
  settle(io);
  sem.set_limit(2);
  EXPECT_EQ(sem.available(), 0);
  EXPECT_EQ(sem.held(), 4);

  // Two returns bring the count down to the new limit without admitting the
  // waiter; the third makes room for it.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sem.release());
    settle(io);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem.held(), 2);
  ASSERT_TRUE(sem.release());
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.held(), 2);
}

TEST_F(Fixture, ZeroLimitAdmitsNobodyUntilRaised) {
  AsyncSemaphore sem(0);
  take(sem, 0);
  settle(io);
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(sem.release());
  sem.set_limit(1);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0}));
}

TEST_F(Fixture, DestroyingTheSemaphoreAbortsItsWaiters) {
  std::shared_ptr<testing::Task<void>> waiter;
  {
    AsyncSemaphore sem(0);
    waiter = take(sem, 0);
    settle(io);
    EXPECT_FALSE(waiter->done);
  }
  settle(io);
  ASSERT_TRUE(waiter->failed());
  EXPECT_TRUE(aborted(waiter->error));
}

}  // namespace
}  // namespace lumaro::control
