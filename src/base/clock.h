// Injectable time. Code that measures cooldowns, periods or timeouts takes a
// `const Clock&` so tests can move time without sleeping.
// system_clock() is process-wide and thread-safe; FakeClock is for tests and
// may be advanced from any thread.
#pragma once

#include <atomic>
#include <ctime>

namespace lumaro::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: float seconds since the Unix epoch (what the stores keep).
  virtual double now() const = 0;
  // Monotonic seconds from an arbitrary origin, for durations and deadlines.
  virtual double monotonic() const = 0;
  // The local calendar for an epoch time (DST-aware, the machine's zone).
  virtual std::tm local_time(double epoch_seconds) const;
  // Epoch seconds of a local calendar time (tm_isdst = -1 lets the zone decide).
  virtual double from_local(std::tm local) const;
};

const Clock& system_clock();

// Wall and monotonic time move together with advance(). The calendar is the
// machine's zone, or UTC where a test needs the same dates everywhere.
class FakeClock final : public Clock {
 public:
  enum class Calendar { local, utc };
  explicit FakeClock(double wall = 1'700'000'000.0, double mono = 1000.0, Calendar calendar = Calendar::local)
      : wall_(wall), mono_(mono), calendar_(calendar) {}
  double now() const override { return wall_.load(); }
  double monotonic() const override { return mono_.load(); }
  std::tm local_time(double epoch_seconds) const override;
  double from_local(std::tm local) const override;
  void advance(double seconds) {
    wall_.store(wall_.load() + seconds);
    mono_.store(mono_.load() + seconds);
  }
  void set_wall(double wall) { wall_.store(wall); }

 private:
  std::atomic<double> wall_;
  std::atomic<double> mono_;
  const Calendar calendar_;
};

// Epoch seconds of a UTC calendar time.
double utc_epoch(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace lumaro::base
