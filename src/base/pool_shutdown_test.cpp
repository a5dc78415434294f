// A binary of its own: shutting the shared pool down is final for the process.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>

#include "base/blocking.h"

namespace lumaro::base {
namespace {

TEST(WorkerPool, ShutdownFinishesQueuedWorkThenRefusesMore) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) boost::asio::post(worker_pool(), [&] { ++ran; });
  shutdown_worker_pool();
  EXPECT_EQ(ran.load(), 50);
  shutdown_worker_pool();  // idempotent

  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(
      io, []() -> boost::asio::awaitable<int> { co_return co_await run_blocking([] { return 1; }); },
      [&](std::exception_ptr e, int) { error = e; });
  io.run();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::logic_error);
}

}  // namespace
}  // namespace lumaro::base
