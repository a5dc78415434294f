/*
 * Implements the real sleeper as a timed wait on a private condition variable that only a stop
 * request can cut short. The fake sleeper waits on one shared condition variable against the fake
 * clock. advance, sleep_for and wait_for_sleepers all notify or wait on cv_ under mu_, so a test
 * can move the clock and then wait until the loops it woke are sleeping again.
 */
#include "base/sleeper.h"

#include <algorithm>
#include <chrono>

namespace lumaro::base {
namespace {

class RealSleeper final : public Sleeper {
 public:
  bool sleep_for(std::stop_token stop, double seconds) const override {
    std::mutex mu;
    std::condition_variable_any woken;  // by the stop request only
    std::unique_lock lock(mu);
    // The predicate never holds, so the wait ends only at the timeout or the stop request; a
    // negative duration is clamped to zero.
    woken.wait_for(lock, stop, std::chrono::duration<double>(std::max(0.0, seconds)), [] { return false; });
    // The result depends only on the stop request, so a stop arriving just after the timeout still
    // reports false.
    return !stop.stop_requested();
  }
};

}  // namespace

const Sleeper& real_sleeper() {
  static const RealSleeper sleeper;
  return sleeper;
}

void FakeSleeper::advance(double seconds) {
  {
    // The clock moves under mu_, so a sleeper cannot check its deadline between the move and the
    // notification and then miss the wake-up.
    std::lock_guard lock(mu_);
    clock_.advance(seconds);
  }
  cv_.notify_all();
}

bool FakeSleeper::sleep_for(std::stop_token stop, double seconds) const {
  std::unique_lock lock(mu_);
  // With the clock at 1000 and seconds 5 the deadline is 1005; advancing by 4.5 leaves the sleeper
  // waiting, and another 0.5 ends it.
  const double wake_time = clock_.monotonic() + std::max(0.0, seconds);
  // A multiset, so sleepers with equal deadlines are each counted.
  const auto entry = wake_times_.insert(wake_time);
  cv_.notify_all();  // one more sleeper, for wait_for_sleepers()
  cv_.wait(lock, stop, [&] { return clock_.monotonic() >= wake_time; });
  // The entry is erased on either way of waking, so wait_for_sleepers stops counting it.
  wake_times_.erase(entry);
  return !stop.stop_requested();
}

bool FakeSleeper::wait_for_sleepers(int count, double limit_seconds) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(limit_seconds), [&] {
    const double now = clock_.monotonic();
    // A sleeper whose deadline has passed but which has not yet erased its entry is not counted,
    // and the count must match exactly, not at least.
    return std::count_if(wake_times_.begin(), wake_times_.end(), [&](double t) { return t > now; }) == count;
  });
}

}  // namespace lumaro::base
