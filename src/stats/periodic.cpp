#include "stats/periodic.h"

#include <pthread.h>

#include <chrono>

namespace lumaro::stats {

bool PeriodicThread::start(std::string name, double interval_seconds, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return false;
  thread_ = std::jthread(
      [this, name = std::move(name), interval_seconds, task = std::move(task)](std::stop_token stop) mutable {
        run(stop, std::move(name), interval_seconds, std::move(task));
      });
  return true;
}

void PeriodicThread::stop_blocking() {
  std::jthread finished;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    finished = std::move(thread_);
  }
  finished.join();
}

bool PeriodicThread::running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

void PeriodicThread::run(std::stop_token stop, std::string name, double interval_seconds, std::function<void()> task) {
  // Linux limits thread names to 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  const auto interval = std::chrono::duration<double>(interval_seconds);
  std::mutex wait_mutex;
  std::condition_variable_any wake;  // woken only by the stop request
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wait_mutex);
      wake.wait_for(lock, stop, interval, [] { return false; });
    }
    if (stop.stop_requested()) break;
    task();
  }
}

}  // namespace lumaro::stats
