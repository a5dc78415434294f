// The admin API's mount point in the dashboard application, and the notice
// that tells the running gateway to reload its entry cache.
#pragma once

#include "http/server.h"

#include <boost/asio/awaitable.hpp>

namespace lumaro::admin {

// The admin API: status, configuration, providers, pages, categories,
// entries, compression, feedback, configuration-apps and local-runner
// routers, in this order. With `is_dashboard`, status and entries take live
// figures from the gateway over loopback. Each router brings its own routes.
http::Router build_admin_router(bool is_dashboard = false);

// POST /_service/entry-cache-reload on the gateway (127.0.0.1, the configured
// port), waiting at most `timeout` seconds; failures are one warning. Never raises.
boost::asio::awaitable<void> notify_main_entry_cache_reload(double timeout = 2.0);
// The same from a thread without a loop (the quota check's thread); blocks
// that thread for at most about `timeout`.
void notify_main_entry_cache_reload_blocking(double timeout = 2.0);

}  // namespace lumaro::admin
