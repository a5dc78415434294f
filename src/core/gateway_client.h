// The dashboard's and the tray's side of the gateway's loopback endpoints:
// the notice that tells the running gateway to reload its entry cache. Free
// functions; each call opens its own connection to 127.0.0.1 on the
// configured port and keeps nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace lumaro::core {

// POST /_service/entry-cache-reload on the gateway (127.0.0.1, the configured
// port), waiting at most `timeout` seconds; failures are one warning. Never raises.
boost::asio::awaitable<void> notify_main_entry_cache_reload(double timeout = 2.0);
// The same from a thread without a loop (the quota check's thread); blocks
// that thread for at most about `timeout`.
void notify_main_entry_cache_reload_blocking(double timeout = 2.0);

// GET /_service/stats: the gateway's live figures when it answers 200 with
// JSON, else std::nullopt (a debug line when the call failed).
boost::asio::awaitable<std::optional<boost::json::value>> fetch_stats_from_service(double timeout = 2.0);
// GET /health: fail-over status and uptime of the gateway, as above.
boost::asio::awaitable<std::optional<boost::json::value>> fetch_health_from_service(double timeout = 2.0);
// GET /_service/entry-activity: the in-flight count per entry id (an empty
// map when the answer has no `activity`), or std::nullopt as above.
boost::asio::awaitable<std::optional<boost::json::object>> fetch_entry_activity_from_service(double timeout = 2.0);
// POST /_service/ping: true when the gateway answers 200.
boost::asio::awaitable<bool> ping_service(double timeout = 2.0);
// POST /_service/stop with X-Stop-Token (left out when `stop_token` is
// empty), from a thread without a loop. True when any answer came.
bool post_service_stop_blocking(const std::string& stop_token, double timeout = 5.0);
// The desktop shell's polite stop of the gateway, from a thread without a
// loop: POST /_service/stop with the stop token read from `data_dir`
// (3 s), then, when it was accepted, a ping every 0.1 s until the gateway
// no longer answers, at most `wait` seconds. True when the gateway is gone.
bool stop_service_and_wait_blocking(const std::filesystem::path& data_dir, double wait = 10.0);

}  // namespace lumaro::core
