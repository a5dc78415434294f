// The shared worker pool for blocking work (files, SQLite writes, child
// processes) started from an event loop. The pool is process-wide, created
// on first use and joined by shutdown_worker_pool_blocking() at process end.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace lumaro::base {

// The pool: max(4, hardware threads) workers, started on first use.
boost::asio::thread_pool& worker_pool();

// Waits for queued work to finish and joins the workers. Idempotent; call
// once the loops that post work have stopped. Work posted afterwards throws.
void shutdown_worker_pool_blocking();

namespace detail {
// Throws std::logic_error once the pool has been shut down.
void check_pool_open();
}  // namespace detail

// Runs fn() on `pool` (a subsystem's own threads) and resumes the calling
// coroutine on its own executor with fn's result, or rethrows fn's exception
// there. The caller's executor is kept busy meanwhile, so its io_context
// does not run dry. A thrown exception is handed over whole: the worker
// keeps no reference to it, so it is read and freed on the caller's side
// only (its count lives in the uninstrumented C++ runtime, where
// ThreadSanitizer would not see a free on the worker as ordered).
//
// The GCC 12 coroutine rule, for every awaitable in this code base: no
// temporary class object inside a co_await expression. GCC 12 destroys such
// temporaries (a lambda with owning captures, a braced aggregate, a defaulted
// argument of class type) while the awaited operation still uses them. Name
// them first:
//   auto open = [cfg] { ... };
//   co_await run_blocking(std::move(open));
// Lambdas that capture only references or `this` may stay inline.
template <class F>
auto run_blocking_on(boost::asio::thread_pool& pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto caller = co_await boost::asio::this_coro::executor;

  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [caller, &pool](auto handler, F work) {
          auto guard = boost::asio::make_work_guard(caller);
          boost::asio::post(
              pool, [handler = std::move(handler), work = std::move(work), guard = std::move(guard)]() mutable {
                std::exception_ptr error;
                try {
                  // Taken out of the closure so that its captures are
                  // released here, before the caller resumes.
                  F job = std::move(work);
                  job();
                } catch (...) {
                  error = std::current_exception();
                }
                auto ex = boost::asio::get_associated_executor(handler, guard.get_executor());
                boost::asio::post(
                    ex, [handler = std::move(handler), error = std::move(error)]() mutable { handler(error); });
              });
        },
        boost::asio::use_awaitable, std::move(fn));
  } else {
    // std::optional so that results without a default constructor pass too.
    std::optional<R> result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                                   void(std::exception_ptr, std::optional<R>)>(
        [caller, &pool](auto handler, F work) {
          auto guard = boost::asio::make_work_guard(caller);
          boost::asio::post(
              pool, [handler = std::move(handler), work = std::move(work), guard = std::move(guard)]() mutable {
                std::exception_ptr error;
                std::optional<R> value;
                try {
                  F job = std::move(work);
                  value.emplace(job());
                } catch (...) {
                  error = std::current_exception();
                }
                auto ex = boost::asio::get_associated_executor(handler, guard.get_executor());
                boost::asio::post(ex, [handler = std::move(handler), error = std::move(error),
                                       value = std::move(value)]() mutable { handler(error, std::move(value)); });
              });
        },
        boost::asio::use_awaitable, std::move(fn));
    co_return std::move(*result);
  }
}

// run_blocking_on the shared worker pool.
template <class F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  detail::check_pool_open();
  co_return co_await run_blocking_on(worker_pool(), std::move(fn));
}

}  // namespace lumaro::base
