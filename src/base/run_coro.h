// Runs an awaitable to its end on a fresh io_context of the calling thread,
// as in run_coro(client.request(...)): for tests, and for blocking code that
// makes one network call (never on an event loop). Exceptions are rethrown.
// In tests, coroutines cannot use ASSERT_*: CO_ASSERT(condition[, message]) fails the
// test and leaves the coroutine (the message is built only on failure).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#define CO_ASSERT(condition, ...)                                            \
  do {                                                                       \
    if (!(condition)) {                                                      \
      ADD_FAILURE() << "failed: " #condition " " __VA_OPT__(<< __VA_ARGS__); \
      co_return;                                                             \
    }                                                                        \
  } while (0)

namespace lumaro::base {

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T run_coro(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::exception_ptr error;
  auto done = [&](std::exception_ptr e) { error = e; };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), done);
    io.run();
    if (error) std::rethrow_exception(error);
  } else {
    // Through a void coroutine, so that T need not be default-constructible.
    std::optional<T> result;
    boost::asio::co_spawn(io, detail::store_result(std::move(task), result), done);
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace lumaro::base
