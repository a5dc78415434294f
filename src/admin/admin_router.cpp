#include "admin/admin_router.h"

#include "base/log.h"
#include "config/config.h"
#include "http/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;

base::Logger log() { return base::logger("lumaro.admin"); }

// The sub-routers of the admin API. They are empty until their routes land;
// the order here is the order in which their routes are tried.
http::Router status_router(bool /*is_dashboard*/) { return {}; }
http::Router config_router() { return {}; }
http::Router providers_router() { return {}; }
http::Router pages_router() { return {}; }
http::Router categories_router() { return {}; }
http::Router entries_router(bool /*is_dashboard*/) { return {}; }
http::Router compress_router() { return {}; }
http::Router feedback_router() { return {}; }
http::Router config_apps_router() { return {}; }
http::Router local_llm_router() { return {}; }

}  // namespace

http::Router build_admin_router(bool is_dashboard) {
  http::Router router;
  router.include(status_router(is_dashboard));
  router.include(config_router());
  router.include(providers_router());
  router.include(pages_router());
  router.include(categories_router());
  router.include(entries_router(is_dashboard));
  router.include(compress_router());
  router.include(feedback_router());
  router.include(config_apps_router());
  router.include(local_llm_router());
  return router;
}

asio::awaitable<void> notify_main_entry_cache_reload(double timeout) {
  int port = 0;
  try {
    port = config::get_config()->server.port;
    http::Client client(co_await asio::this_coro::executor);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/_service/entry-cache-reload";
    auto r = co_await client.request(http::ClientRequest("POST", url, {}, {}, http::Timeouts{timeout, timeout, timeout}));
    if (!r) {
      log()->warn("Failed to notify main service (port {}) of entry cache reload: {}. Auto-detection fallback will "
                  "catch up within 3s.",
                  port, r.error().message.empty() ? std::string(http::to_string(r.error().kind)) : r.error().message);
    } else if (r.value().status != 200) {
      log()->warn("Main service (port {}) answered {} to entry cache reload. Auto-detection fallback will catch up "
                  "within 3s.",
                  port, r.value().status);
    }
  } catch (const std::exception& e) {
    log()->warn("Failed to notify main service (port {}) of entry cache reload: {}. Auto-detection fallback will "
                "catch up within 3s.",
                port, e.what());
  }
}

void notify_main_entry_cache_reload_blocking(double timeout) {
  asio::io_context io;
  asio::co_spawn(io, notify_main_entry_cache_reload(timeout), asio::detached);
  io.run();
}

}  // namespace lumaro::admin
