#include "base/blocking.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lumaro::base {
namespace {

std::mutex g_pool_mutex;
std::unique_ptr<boost::asio::thread_pool> g_pool;
std::atomic<bool> g_shut_down{false};

}  // namespace

boost::asio::thread_pool& worker_pool() {
  detail::check_pool_open();
  std::lock_guard lock(g_pool_mutex);
  if (!g_pool) {
    const unsigned cores = std::thread::hardware_concurrency();
    g_pool = std::make_unique<boost::asio::thread_pool>(std::max(4u, cores));
  }
  return *g_pool;
}

void shutdown_worker_pool_blocking() {
  std::unique_ptr<boost::asio::thread_pool> pool;
  {
    std::lock_guard lock(g_pool_mutex);
    g_shut_down = true;
    pool = std::move(g_pool);
  }
  // Joined outside the lock: queued work may still call worker_pool() and
  // must see the closed flag rather than deadlock.
  if (pool) pool->join();
}

namespace detail {
void check_pool_open() {
  if (g_shut_down) throw std::logic_error("worker pool used after shutdown_worker_pool()");
}
}  // namespace detail

}  // namespace lumaro::base
