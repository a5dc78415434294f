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

namespace lumaro::stats::testing_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "stats_test_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Wall and monotonic time move together with advance(); local time is UTC.
class UtcClock final : public base::Clock {
 public:
  explicit UtcClock(double wall = 1'700'000'000.0) : wall_(wall), mono_(1000.0) {}
  double now() const override { return wall_.load(); }
  double monotonic() const override { return mono_.load(); }
  std::tm local_time(double epoch_seconds) const override {
    std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
  }
  double from_local(std::tm local) const override { return static_cast<double>(timegm(&local)); }
  void advance(double seconds) {
    wall_.store(wall_.load() + seconds);
    mono_.store(mono_.load() + seconds);
  }
  void set_wall(double wall) { wall_.store(wall); }

 private:
  std::atomic<double> wall_;
  std::atomic<double> mono_;
};

// Epoch seconds of a UTC calendar time.
inline double utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<double>(timegm(&tm));
}

}  // namespace lumaro::stats::testing_support
