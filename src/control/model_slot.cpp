#include "control/model_slot.h"

#include "base/log.h"

#include <boost/asio/use_awaitable.hpp>

namespace lumaro::control {

namespace {
const base::Logger& model_slot_log() {
  static const base::Logger logger = base::logger("lumaro.limiter");
  return logger;
}
}  // namespace

ModelSlot::ModelSlot(std::string name, int max_concurrent) : name_(std::move(name)), semaphore_(max_concurrent) {}

boost::asio::awaitable<void> ModelSlot::acquire(AsyncSemaphore::Grant& grant) {
  co_await semaphore_.async_acquire(grant, boost::asio::use_awaitable);
}

bool ModelSlot::release() {
  if (semaphore_.held() == 0) {
    model_slot_log()->warn("Double-release detected for {}: semaphore._value={} >= max={}, skipping", name_,
                           semaphore_.available(), semaphore_.limit());
    return false;
  }
  semaphore_.release();
  return true;
}

void ModelSlot::resize(int max_concurrent) {
  const int old = semaphore_.limit();
  if (max_concurrent == old) return;
  if (auto queued = semaphore_.waiting(); queued > 0) {
    model_slot_log()->warn("Resizing {} concurrency {} → {}: {} queued request(s) waiting for a slot{}", name_, old,
                           max_concurrent, queued,
                           max_concurrent > old ? "; will be woken immediately as slots free up"
                                                : "; will keep waiting until active requests finish");
  }
  semaphore_.set_limit(max_concurrent);
}

}  // namespace lumaro::control
