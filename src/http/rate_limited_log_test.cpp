#include "http/rate_limited_log.h"

#include <gtest/gtest.h>

namespace lumaro::http {
namespace {

TEST(RateLimitedLog, OneLineAPeriodCountingWhatWasHeldBack) {
  using std::chrono::milliseconds;
  RateLimitedLog log(std::chrono::seconds(1));
  const RateLimitedLog::Clock::time_point start{};
  struct Step {
    int at_ms;
    std::optional<std::size_t> allowed;
  };
  // A failing accept loop retries every 100 ms.
  const Step steps[] = {
      {0, 0},    {100, std::nullopt},  {200, std::nullopt}, {999, std::nullopt},
      {1000, 3}, {1100, std::nullopt}, {5000, 1},           {5001, std::nullopt},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(log.allow(start + milliseconds(step.at_ms)), step.allowed) << step.at_ms << " ms";
  }
}

}  // namespace
}  // namespace lumaro::http
