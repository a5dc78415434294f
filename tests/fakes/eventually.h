// Waiting in a test for an event nothing announces: a state another thread
// or process reaches, a file a child writes, a process's end. Polls up to a
// deadline. Only for what does happen: a test never waits out a time to see
// that something did not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace lumaro::fakes {

// Whether `condition` holds within `seconds`; its last answer.
template <class F>
bool eventually(F condition, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Ended: gone, or a zombie its parent has not reaped yet.
bool process_ended(pid_t pid);

// Whether someone waits for the flock on `lock_file` (/proc/locks lists the
// blocked request).
bool lock_waited_on(const std::filesystem::path& lock_file);

}  // namespace lumaro::fakes
