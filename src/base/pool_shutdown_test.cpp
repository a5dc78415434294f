// A binary of its own: shutting the shared pool down is final for the process.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>

#include "base/blocking.h"
#include "base/run_coro.h"

namespace lumaro::base {
namespace {

TEST(WorkerPool, ShutdownFinishesQueuedWorkThenRefusesMore) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) boost::asio::post(worker_pool(), [&] { ++ran; });
  shutdown_worker_pool_blocking();
  EXPECT_EQ(ran.load(), 50);
  shutdown_worker_pool_blocking();  // idempotent

  EXPECT_THROW(run_coro([]() -> boost::asio::awaitable<int> { co_return co_await run_blocking([] { return 1; }); }()),
               std::logic_error);
}

}  // namespace
}  // namespace lumaro::base
