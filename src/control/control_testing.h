// Test helpers for the control tests: coroutines started on an io_context
// and driven step by step with poll(), each with its own cancellation
// signal, and a capture of what a logger wrote. Test code only.
#pragma once

#include "base/log.h"
#include "base/log_capture.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace lumaro::control::testing {

struct Unit {};

template <class T>
struct Task {
  using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;
  bool done = false;
  std::optional<Value> value;
  std::exception_ptr error;
  boost::asio::cancellation_signal signal;

  void cancel() { signal.emit(boost::asio::cancellation_type::terminal); }
  bool failed() const { return done && error; }
};

// Starts `work` on `io`; nothing runs until the test polls the context.
template <class T>
std::shared_ptr<Task<T>> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto task = std::make_shared<Task<T>>();
  auto slot = task->signal.slot();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(work), boost::asio::bind_cancellation_slot(slot, [task](std::exception_ptr e) {
                            task->done = true;
                            if (e) task->error = e;
                            else task->value.emplace();
                          }));
  } else {
    boost::asio::co_spawn(io, std::move(work),
                          boost::asio::bind_cancellation_slot(slot, [task](std::exception_ptr e, T v) {
                            task->done = true;
                            if (e) task->error = e;
                            else task->value.emplace(std::move(v));
                          }));
  }
  return task;
}

// Runs everything that is ready, without waiting for timers.
inline void settle(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// Collects the messages a logger writes while it lives.
using LogCapture = base::LogCapture;

}  // namespace lumaro::control::testing
