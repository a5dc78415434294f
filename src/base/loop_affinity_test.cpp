#include "base/loop_affinity.h"

#include <gtest/gtest.h>

#include <thread>

namespace lumaro::base {
namespace {

#ifndef NDEBUG
// The first check binds the owner's thread; the owner may call again, any
// other thread is stopped at once with the object named.
TEST(LoopAffinityDeathTest, AnotherThreadAbortsNamingTheObject) {
  LoopAffinity loop("TestSemaphore");
  loop.check();
  loop.check();
  EXPECT_DEATH(std::thread([&] { loop.check(); }).join(), "TestSemaphore is loop-only");
}

TEST(LoopAffinityDeathTest, TheFirstCallerBindsEvenOffTheMainThread) {
  LoopAffinity loop("TestLimiter");
  std::thread([&] { loop.check(); }).join();
  EXPECT_DEATH(loop.check(), "TestLimiter is loop-only");
}
#endif

}  // namespace
}  // namespace lumaro::base
