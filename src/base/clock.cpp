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

double Clock::from_local(std::tm local) const {
  return static_cast<double>(std::mktime(&local));
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace lumaro::base
