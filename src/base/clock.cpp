#include "base/clock.h"

#include <chrono>
#include <cmath>

namespace lumaro::base {
namespace {

class SystemClock final : public Clock {
 public:
  double now() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  double monotonic() const override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

std::tm Clock::local_time(double epoch_seconds) const {
  std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

double Clock::from_local(std::tm local) const { return static_cast<double>(std::mktime(&local)); }

std::tm FakeClock::local_time(double epoch_seconds) const {
  if (calendar_ == Calendar::local) return Clock::local_time(epoch_seconds);
  std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

double FakeClock::from_local(std::tm local) const {
  if (calendar_ == Calendar::local) return Clock::from_local(local);
  return static_cast<double>(timegm(&local));
}

double utc_epoch(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<double>(timegm(&tm));
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace lumaro::base
