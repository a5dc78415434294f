// PeriodicThread: a named std::jthread that runs a task every interval,
// waiting interruptibly so stop_blocking() returns at once. Owned by the object
// whose background work it runs (reporter, quota tracker); start and stop
// from the owner's thread; the task runs on the periodic thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace lumaro::stats {

class PeriodicThread {
 public:
  PeriodicThread() = default;
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;
  ~PeriodicThread() { stop_blocking(); }

  // Starts the thread: wait `interval_seconds`, run `task`, repeat. The task
  // catches its own errors. False (nothing started) when already running.
  bool start(std::string name, double interval_seconds, std::function<void()> task);
  // Requests stop and joins; a task already running finishes first.
  void stop_blocking();
  bool running() const;

 private:
  void run(std::stop_token stop, std::string name, double interval_seconds, std::function<void()> task);

  mutable std::mutex mutex_;
  std::jthread thread_;
};

}  // namespace lumaro::stats
