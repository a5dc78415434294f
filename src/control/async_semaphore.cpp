#include "control/async_semaphore.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <iterator>

namespace lumaro::control {

namespace asio = boost::asio;

AsyncSemaphore::AsyncSemaphore(int limit) : limit_(std::max(0, limit)) {}

AsyncSemaphore::~AsyncSemaphore() {
  // Nobody can ever release into a destroyed semaphore, so remaining waiters
  // are told now rather than left suspended.
  while (!waiters_.empty()) {
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    w.slot.clear();
    std::move(w.done)(asio::error::operation_aborted);
  }
}

void AsyncSemaphore::start_wait(Completion done, asio::cancellation_slot slot, Grant* grant) {
  loop_.check();
  if (waiters_.empty() && held_ < limit_) {
    ++held_;
    grant->granted = true;
    std::move(done)(boost::system::error_code{});
    return;
  }
  waiters_.push_back(Waiter{std::move(done), slot, grant});
  auto it = std::prev(waiters_.end());
  if (slot.is_connected()) {
    slot.assign([this, it](asio::cancellation_type) { abort_waiter(it); });
  }
}

void AsyncSemaphore::abort_waiter(std::list<Waiter>::iterator it) {
  // Runs inside the slot's own handler, so the slot must not be cleared here
  // (that would destroy the running handler). A granted waiter has already
  // left the list and its slot was cleared, so `it` is still ours.
  loop_.check();
  Waiter w = std::move(*it);
  waiters_.erase(it);
  std::move(w.done)(asio::error::operation_aborted);
}

bool AsyncSemaphore::release() {
  loop_.check();
  if (held_ == 0) return false;
  --held_;
  grant_waiters();
  return true;
}

void AsyncSemaphore::set_limit(int limit) {
  loop_.check();
  limit_ = std::max(0, limit);
  grant_waiters();
}

void AsyncSemaphore::grant_waiters() {
  while (!waiters_.empty() && held_ < limit_) {
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    // From here a cancellation is too late: the permit belongs to the waiter.
    w.slot.clear();
    ++held_;
    w.grant->granted = true;
    std::move(w.done)(boost::system::error_code{});
  }
}

}  // namespace lumaro::control
