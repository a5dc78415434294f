// The dashboard's and the tray's side of the gateway's loopback endpoints:
// the notice that tells the running gateway to reload its entry cache. Free
// functions; each call opens its own connection to 127.0.0.1 on the
// configured port and keeps nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace lumaro::core {

// POST /_service/entry-cache-reload on the gateway (127.0.0.1, the configured
// port), waiting at most `timeout` seconds; failures are one warning. Never raises.
boost::asio::awaitable<void> notify_main_entry_cache_reload(double timeout = 2.0);
// The same from a thread without a loop (the quota check's thread); blocks
// that thread for at most about `timeout`.
void notify_main_entry_cache_reload_blocking(double timeout = 2.0);

}  // namespace lumaro::core
