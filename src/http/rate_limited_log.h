// Lets a failure that may repeat many times a second (an accept loop out of
// file descriptors) be logged at most once per period, counting the lines it
// held back. Owned by the loop that logs; not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace lumaro::http {

class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimitedLog(Clock::duration period) : period_(period) {}

  // When a line may be written at `now`: how many were held back since the
  // last one. std::nullopt when this one is to be held back too.
  std::optional<std::size_t> allow(Clock::time_point now) {
    if (last_ && now - *last_ < period_) {
      ++held_back_;
      return std::nullopt;
    }
    last_ = now;
    const std::size_t held = held_back_;
    held_back_ = 0;
    return held;
  }

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> last_;
  std::size_t held_back_ = 0;
};

}  // namespace lumaro::http
