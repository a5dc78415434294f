#include "control/model_slot.h"

#include "control/control_testing.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace lumaro::control {
namespace {

namespace asio = boost::asio;
using testing::settle;
using testing::spawn;

struct ModelSlotTest : ::testing::Test {
  asio::io_context io;
  std::deque<AsyncSemaphore::Grant> grants;
  std::vector<std::shared_ptr<testing::Task<void>>> requests;

  void request(ModelSlot& slot, int n = 1) {
    for (int i = 0; i < n; ++i) {
      requests.push_back(spawn(io, slot.acquire(grants.emplace_back())));
    }
    settle(io);
  }
  int running() const {
    int n = 0;
    for (auto& r : requests) n += r->done && !r->error;
    return n;
  }
};

TEST_F(ModelSlotTest, GrowingWithWaitersAdmitsThemAtOnceAndSaysSo) {
  ModelSlot slot("p1:m1", 2);
  request(slot, 5);
  ASSERT_EQ(running(), 2);

  testing::LogCapture log("lumaro.limiter");
  slot.resize(4);
  settle(io);
  EXPECT_EQ(running(), 4);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Resizing p1:m1 concurrency 2 → 4: 3 queued request(s) waiting for a slot; "
                                     "will be woken immediately as slots free up"});
}

TEST_F(ModelSlotTest, ShrinkingBelowTheActiveCountDrainsBeforeAdmittingAgain) {
  ModelSlot slot("m1", 4);
  request(slot, 5);
  ASSERT_EQ(running(), 4);

  testing::LogCapture log("lumaro.limiter");
  slot.resize(2);
  EXPECT_TRUE(
      log.contains("Resizing m1 concurrency 4 → 2: 1 queued request(s) waiting for a slot; "
                   "will keep waiting until active requests finish"));
  EXPECT_EQ(slot.available(), 0);
  EXPECT_EQ(slot.active(), 4);

  // Every finishing request really held a permit, so none is refused; the
  // waiter gets in only once fewer than two are in flight.
  EXPECT_TRUE(slot.release());
  EXPECT_TRUE(slot.release());
  settle(io);
  EXPECT_EQ(running(), 4);
  EXPECT_EQ(slot.active(), 2);
  EXPECT_TRUE(slot.release());
  settle(io);
  EXPECT_EQ(running(), 5);
  EXPECT_TRUE(slot.release());
  EXPECT_TRUE(slot.release());
  EXPECT_EQ(slot.available(), 2);
  EXPECT_EQ(slot.active(), 0);
  EXPECT_FALSE(log.contains("Double-release"));
}

TEST_F(ModelSlotTest, ReleaseOnAnIdleSlotIsRefusedWithAWarning) {
  ModelSlot slot("m1", 2);
  testing::LogCapture log("lumaro.limiter");
  EXPECT_FALSE(slot.release());
  EXPECT_EQ(slot.available(), 2);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Double-release detected for m1: semaphore._value=2 >= max=2, skipping"});

  ModelSlot closed("m0", 0);
  EXPECT_FALSE(closed.release());
  EXPECT_EQ(closed.available(), 0);
}

TEST_F(ModelSlotTest, APermitIsReturnedExactlyOnce) {
  ModelSlot slot("m1", 2);
  request(slot, 2);
  Permit first = Permit::adopt(slot);
  Permit second = Permit::adopt(slot);

  Permit moved = std::move(first);
  first.release();  // moved-from: holds nothing
  EXPECT_EQ(slot.available(), 0);
  moved.release();
  moved.release();
  EXPECT_EQ(slot.available(), 1);

  testing::LogCapture log("lumaro.limiter");
  { Permit scoped = std::move(second); }
  EXPECT_EQ(slot.available(), 2);
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace lumaro::control
