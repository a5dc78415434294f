// Start-up of the stores every server process shares (the gateway now, the
// dashboard later): the statistics database, the concurrency limits, the
// entries with their quotas, and the categories. Runs on the server's event
// loop before it serves, its SQLite work on the worker pool; the caller owns
// and closes the returned store.
#pragma once

#include "config/config.h"
#include "control/limiter.h"
#include "stats/stats_store.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <string>

namespace lumaro::main {

// The limiter's view of a configuration snapshot (kept alive by the lookup).
control::LimiterConfig limiter_config(std::shared_ptr<const config::AppConfig> cfg);

// "{'model': 5, 'p::m': 2}", as the start-up log shows the limits.
std::string format_limits(const config::OrderedMap<int>& per_model);

// Opens and prepares the shared stores in their fixed order. A store that
// cannot be opened throws: the process must not serve without it.
boost::asio::awaitable<std::unique_ptr<stats::StatsStore>> init_common_stores(
    std::shared_ptr<const config::AppConfig> cfg);

// The live figures of every limiter slot (`/_service/stats` "models"): the
// limiter brought in line with the configuration, each slot's metrics
// entry made sure of, and the active count capped at the slot's limit.
boost::asio::awaitable<boost::json::object> live_model_metrics();

}  // namespace lumaro::main
