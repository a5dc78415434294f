// The wake-up hook of code that waits between rounds (a watchdog's
// interval, a readiness poll, a delay before a step): it sleeps through a
// Sleeper instead of the thread's own sleep, so that a test's FakeSleeper
// decides when the time has passed. Deadlines are read from the matching
// Clock (system_clock() with real_sleeper(); the FakeClock a FakeSleeper
// advances).
#pragma once

#include "base/clock.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

namespace lumaro::base {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks until `seconds` have passed or `stop` is requested; false when
  // stopped. Any thread.
  virtual bool sleep_for(std::stop_token stop, double seconds) const = 0;
};

// Waits in real time.
const Sleeper& real_sleeper();

// For tests: a sleep ends when advance() has moved the clock far enough on
// (or at once for none), or at the stop request.
class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
  // Moves the clock on and wakes the sleepers whose time has come.
  void advance(double seconds);
  bool sleep_for(std::stop_token stop, double seconds) const override;
  // Blocks until exactly `count` threads sleep here with their time still
  // to come, for up to `limit_seconds` of real time; false when they do
  // not. After an advance(), it tells a test that the loops it woke have
  // done their round and wait again (or, with 0, that none waits).
  bool wait_for_sleepers(int count, double limit_seconds = 30) const;

 private:
  FakeClock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable std::multiset<double> wake_times_;  // of the sleepers, on the clock's monotonic time
};

}  // namespace lumaro::base
