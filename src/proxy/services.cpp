#include "proxy/services.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace lumaro::proxy {
namespace asio = boost::asio;

asio::awaitable<void> sleep_for(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace lumaro::proxy
