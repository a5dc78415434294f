#include "core/gateway_client.h"

#include "base/log.h"
#include "config/config.h"
#include "http/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

namespace lumaro::core {
namespace {

namespace asio = boost::asio;

base::Logger log() { return base::logger("lumaro.gateway_client"); }

}  // namespace

asio::awaitable<void> notify_main_entry_cache_reload(double timeout) {
  int port = 0;
  try {
    port = config::get_config()->server.port;
    http::Client client(co_await asio::this_coro::executor);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/_service/entry-cache-reload";
    auto r =
        co_await client.request(http::ClientRequest("POST", url, {}, {}, http::Timeouts{timeout, timeout, timeout}));
    if (!r) {
      log()->warn("Main service IPC notify failed: {} (port={}). Auto-detection fallback will catch up within 3s.",
                  r.error().message.empty() ? std::string(http::to_string(r.error().kind)) : r.error().message, port);
    } else if (r.value().status != 200) {
      log()->warn(
          "Main service entry-cache-reload returned HTTP {} (port={}). Auto-detection fallback will catch up within "
          "3s.",
          r.value().status, port);
    }
  } catch (const std::exception& e) {
    log()->warn("Main service IPC notify failed: {} (port={}). Auto-detection fallback will catch up within 3s.",
                e.what(), port);
  }
}

void notify_main_entry_cache_reload_blocking(double timeout) {
  asio::io_context io;
  asio::co_spawn(io, notify_main_entry_cache_reload(timeout), asio::detached);
  io.run();
}

}  // namespace lumaro::core
