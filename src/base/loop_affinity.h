// LoopAffinity: the thread rule of a loop-only object, checked instead of
// only written down. The object holds one as a member and calls check() at
// the top of its methods; the first check binds it to the calling thread,
// which is the thread running the object's event loop, and a later check on
// any other thread prints the object's name and both threads and aborts.
// Debug and sanitized builds check; release builds (NDEBUG) compile the
// checks away and keep no state.
#pragma once

#ifndef NDEBUG
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#endif

namespace lumaro::base {

class LoopAffinity {
 public:
  // `what` names the object in the failure message; a string literal.
  explicit constexpr LoopAffinity(const char* what) noexcept
#ifndef NDEBUG
      : what_(what)
#endif
  {
    (void)what;
  }
  LoopAffinity(const LoopAffinity&) = delete;
  LoopAffinity& operator=(const LoopAffinity&) = delete;

#ifdef NDEBUG
  void check() const noexcept {}
#else
  void check() const noexcept {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id bound = owner_.load(std::memory_order_relaxed);
    if (bound == self) return;
    if (bound == std::thread::id() && owner_.compare_exchange_strong(bound, self, std::memory_order_relaxed)) return;
    if (bound == self) return;
    std::fprintf(stderr, "%s is loop-only: bound to thread %zu, called on thread %zu\n", what_,
                 std::hash<std::thread::id>{}(bound), std::hash<std::thread::id>{}(self));
    std::fflush(stderr);
    std::abort();
  }
#endif

 private:
#ifndef NDEBUG
  const char* what_;
  mutable std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace lumaro::base
