#include "base/blocking.h"
#include "base/run_coro.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace lumaro::base {
namespace {

namespace asio = boost::asio;

TEST(RunBlocking, RunsOnAWorkerAndResumesOnTheCallersLoop) {
  const auto loop_thread = std::this_thread::get_id();
  auto ids = run_coro([&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    const auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair{worker, std::this_thread::get_id()};
  }());
  EXPECT_NE(ids.first, loop_thread);
  EXPECT_EQ(ids.second, loop_thread);
}

// The form blocking.h asks for: work that owns something is named before
// the co_await. Its captures reach the work intact and are destroyed once.
// (The same lambdas written inside the co_await expression fail here under
// GCC 12 with a use after free.)
TEST(RunBlocking, NamedWorkKeepsItsCapturesUntilItRan) {
  auto owned = std::make_shared<std::string>("stats.db");
  auto seen = run_coro([&]() -> asio::awaitable<std::string> {
    auto read = [copy = owned] { return *copy; };
    std::string path = co_await run_blocking(std::move(read));
    auto suffix = [own = std::make_shared<std::string>(*owned)] { return *own + "-wal"; };
    std::string again = co_await run_blocking(std::move(suffix));
    co_return path + " " + again;
  }());
  EXPECT_EQ(seen, "stats.db stats.db-wal");
  EXPECT_EQ(owned.use_count(), 1);
}

TEST(RunBlocking, ExceptionsReachTheCaller) {
  EXPECT_THROW(run_coro([]() -> asio::awaitable<int> {
                 co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk full"); });
               }()),
               std::runtime_error);
  bool caught_after_resume = false;
  run_coro([&]() -> asio::awaitable<int> {
    try {
      co_await run_blocking([] { throw std::invalid_argument("bad"); });
    } catch (const std::invalid_argument&) {
      caught_after_resume = true;
    }
    co_return 0;
  }());
  EXPECT_TRUE(caught_after_resume);
}

// The worker gives up its hold on a thrown exception before the caller
// resumes: the caller reads the message and the last holder frees it on the
// caller's side, where ThreadSanitizer sees the two in order.
TEST(RunBlocking, AThrownMessageIsReadOnTheCallersSideOnly) {
  int caught = 0;
  run_coro([&]() -> asio::awaitable<int> {
    for (int i = 0; i < 200; ++i) {
      try {
        co_await run_blocking([i] { throw std::runtime_error("cannot replace .stop_token " + std::to_string(i)); });
      } catch (const std::exception& e) {
        if (std::string(e.what()).ends_with(" " + std::to_string(i))) ++caught;
      }
      try {
        co_await run_blocking([]() -> int { throw std::runtime_error("stats.db is locked by another writer"); });
      } catch (const std::exception& e) {
        if (std::string(e.what()).starts_with("stats.db")) ++caught;
      }
    }
    co_return 0;
  }());
  EXPECT_EQ(caught, 400);
}

TEST(RunBlocking, VoidAndMoveOnlyResults) {
  struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
  };
  int side_effect = 0;
  const int total = run_coro([&]() -> asio::awaitable<int> {
    co_await run_blocking([&] { side_effect = 5; });
    std::unique_ptr<int> p = co_await run_blocking([] { return std::make_unique<int>(7); });
    NoDefault n = co_await run_blocking([] { return NoDefault(30); });
    co_return side_effect + *p + n.value;
  }());
  EXPECT_EQ(total, 42);
}

TEST(RunBlocking, ManyCallsInFlightFromOneLoop) {
  const int sum = run_coro([]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    int done = 0;
    int total = 0;
    asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
    for (int i = 1; i <= 20; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            // Loop-owned counters need no lock: every resumption is on the loop.
            total += co_await run_blocking([i] { return i; });
            if (++done == 20) all_done.cancel();
          },
          asio::detached);
    }
    co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return total;
  }());
  EXPECT_EQ(sum, 210);
}

}  // namespace
}  // namespace lumaro::base
