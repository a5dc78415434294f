// A first-in-first-out counting semaphore for coroutines, whose limit can
// change while permits are out. Growing wakes waiters at once; shrinking
// below the permits in use admits nobody until enough holders have returned
// theirs, so the excess drains instead of being handed out again.
// Owned by its ModelSlot. It lives on one event-loop thread and takes no
// locks: every call must come from that thread (checked in debug builds,
// see base/loop_affinity.h; the first call binds it).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include "base/loop_affinity.h"

#include <cstddef>
#include <list>
#include <utility>

namespace lumaro::control {

class AsyncSemaphore {
 public:
  // Set by the semaphore at the moment it hands a waiter its permit. Once
  // `granted` is true the waiter owns that permit, even when its wait was
  // cancelled or timed out before the waiting coroutine could resume; the
  // permit is then the waiter's to return.
  struct Grant {
    bool granted = false;
  };

  explicit AsyncSemaphore(int limit);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  int limit() const {
    loop_.check();
    return limit_;
  }
  // Permits handed out and not yet returned; above the limit after a shrink.
  int held() const {
    loop_.check();
    return held_;
  }
  // Free permits: the limit less those held, never below 0.
  int available() const {
    loop_.check();
    return held_ >= limit_ ? 0 : limit_ - held_;
  }
  std::size_t waiting() const {
    loop_.check();
    return waiters_.size();
  }

  // Completes with success once a permit is granted (grant.granted is then
  // true), in arrival order: nobody takes a free permit while others wait.
  // Cancelling the operation before the grant removes the waiter and
  // completes it with operation_aborted; a cancellation after the grant is
  // too late and changes nothing. The completion always runs through the
  // handler's executor, never inside this call.
  template <class CompletionToken>
  auto async_acquire(Grant& grant, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this](auto handler, Grant* grant) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          // The waiter's own executor, kept busy while it waits here so its
          // loop does not run dry; completions are posted to it.
          auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
          Completion done = [handler = std::move(handler), work](boost::system::error_code ec) mutable {
            boost::asio::post(work, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
          };
          start_wait(std::move(done), slot, grant);
        },
        token, &grant);
  }

  // Takes a free permit at once when nobody waits; false, and nothing
  // changes, otherwise.
  bool try_acquire() {
    loop_.check();
    if (!waiters_.empty() || held_ >= limit_) return false;
    ++held_;
    return true;
  }

  // Returns one permit and wakes the longest waiter when there is room.
  // False, and nothing changes, when no permit is held.
  bool release();

  // Changes the limit in place; waiters keep their places.
  void set_limit(int limit);

 private:
  // Posts the waiter's completion to its executor when called.
  using Completion = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    Completion done;
    boost::asio::cancellation_slot slot;
    Grant* grant;  // lives in the waiting coroutine, which `done` keeps alive
  };

  void start_wait(Completion done, boost::asio::cancellation_slot slot, Grant* grant);
  void grant_waiters();
  void abort_waiter(std::list<Waiter>::iterator it);

  base::LoopAffinity loop_{"AsyncSemaphore"};
  int limit_;
  int held_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace lumaro::control
