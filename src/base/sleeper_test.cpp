#include "base/sleeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lumaro::base {
namespace {

// A sleep on a FakeSleeper ends when advance() reaches its time, not before,
// and at once when stopped; wait_for_sleepers() counts only the sleepers
// whose time is still to come.
TEST(FakeSleeper, ASleepEndsWhenTheClockReachesItsTime) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  std::atomic<int> woken{0};
  std::jthread waiting([&](std::stop_token stop) {
    if (sleeper.sleep_for(stop, 5)) ++woken;
  });
  ASSERT_TRUE(sleeper.wait_for_sleepers(1));
  sleeper.advance(4.5);
  ASSERT_TRUE(sleeper.wait_for_sleepers(1));
  EXPECT_EQ(woken, 0);
  sleeper.advance(0.5);
  waiting.join();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(clock.monotonic(), 1005.0);

  std::atomic<int> stopped{0};
  std::jthread interrupted([&](std::stop_token stop) {
    if (!sleeper.sleep_for(stop, 5)) ++stopped;
  });
  ASSERT_TRUE(sleeper.wait_for_sleepers(1));
  interrupted.request_stop();
  interrupted.join();
  EXPECT_EQ(stopped, 1);
  EXPECT_TRUE(sleeper.wait_for_sleepers(0));
}

TEST(RealSleeper, ASleepEndsAtItsTimeOrAtTheStopRequest) {
  const Sleeper& sleeper = real_sleeper();
  EXPECT_TRUE(sleeper.sleep_for({}, 0.01));
  std::stop_source source;
  std::jthread stopper([&] { source.request_stop(); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleeper.sleep_for(source.get_token(), 60));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace lumaro::base
