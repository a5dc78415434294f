// Test fixtures of the stats tests: a private temporary folder and a clock
// whose local calendar is UTC, so period boundaries do not depend on the
// machine's zone. Test-only; one test thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/temp_dir.h"
#include "stats/entry.h"
#include "stats/records.h"

namespace lumaro::stats::testing_support {

using base::TempDir;

// Local time is UTC, so quota periods fall on the same dates everywhere.
class UtcClock final : public base::Clock {
 public:
  explicit UtcClock(double wall = 1'700'000'000.0) : fake_(wall, 1000.0, base::FakeClock::Calendar::utc) {}
  double now() const override { return fake_.now(); }
  double monotonic() const override { return fake_.monotonic(); }
  std::tm local_time(double epoch_seconds) const override { return fake_.local_time(epoch_seconds); }
  double from_local(std::tm local) const override { return fake_.from_local(local); }
  void advance(double seconds) { fake_.advance(seconds); }
  void set_wall(double wall) { fake_.set_wall(wall); }

 private:
  base::FakeClock fake_;
};

inline double utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return base::utc_epoch(year, month, day, hour, minute, second);
}

// A successful request record at `ts`.
inline RequestRecord rec(double ts) {
  RequestRecord r;
  r.timestamp = ts;
  r.client = "c";
  r.target_model = "m";
  r.status = "success";
  return r;
}

}  // namespace lumaro::stats::testing_support
