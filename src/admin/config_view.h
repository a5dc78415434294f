// The configuration as the dashboard shows it: every key masked, backups as
// written, and the live fail-over state (the gateway's when it answers).
// Stateless functions; the awaitable runs on the dashboard's loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "config/config.h"

namespace lumaro::admin {

// GET /admin/config without its `failover` member.
boost::json::object config_view_without_failover(const config::AppConfig& cfg);
// Every role idle (the dashboard routes no traffic of its own).
boost::json::object idle_failover_status(const config::AppConfig& cfg);
// The gateway's fail-over status from its /health (2 s), else the idle one.
boost::asio::awaitable<boost::json::object> live_failover_status(const config::AppConfig& cfg);

}  // namespace lumaro::admin
