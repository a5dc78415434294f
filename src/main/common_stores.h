// The stores every server process shares (the gateway, and the dashboard of
// the tray process): the statistics connection, the entries with their
// cache and quota tracker, and the categories with their cache. Owned by the
// process's composition root as one member: open() builds them in that
// order, its SQLite work on the worker pool; close_blocking() stops the quota check
// and closes the connection; the members are destroyed in reverse order.
// The caches are held through shared_ptr because work they hand to the
// worker pool holds them until it ends; the root destroys this object only
// once that work can no longer reach the others.
#pragma once

#include "config/config.h"
#include "control/limiter.h"
#include "stats/category_store.h"
#include "stats/entry_auth_cache.h"
#include "stats/entry_store.h"
#include "stats/quota.h"
#include "stats/stats_store.h"
#include "stats/stats_tracker.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <string>

namespace lumaro::main {

// The limiter's view of a configuration snapshot (kept alive by the lookup).
control::LimiterConfig limiter_config(std::shared_ptr<const config::AppConfig> cfg);

// "{'model': 5, 'p::m': 2}", as the start-up log shows the limits.
std::string format_limits(const config::OrderedMap<int>& per_model);

class CommonStores {
 public:
  // Opens and prepares the stores in their fixed order and installs the
  // category cache for the compression engine. A store that cannot be opened
  // throws: the process must not serve without it. `notifier` tells another
  // process about entries the quota tracker paused or resumed (may be
  // empty; no default: base/blocking.h on arguments of awaited calls).
  static boost::asio::awaitable<std::unique_ptr<CommonStores>> open(std::shared_ptr<const config::AppConfig> cfg,
                                                                    stats::ReloadNotifier notifier);
  // The same, blocking, for a caller off any event loop (tests).
  static std::unique_ptr<CommonStores> open_blocking(const std::filesystem::path& db_path,
                                                     stats::ReloadNotifier notifier = {});
  ~CommonStores();
  CommonStores(const CommonStores&) = delete;
  CommonStores& operator=(const CommonStores&) = delete;

  stats::StatsStore& stats() { return *stats_; }
  stats::EntryStore& entry_store() { return *entry_store_; }
  stats::EntryAuthCache& entry_cache() { return *entry_cache_; }
  stats::EntryQuotaTracker& quota() { return *quota_; }
  stats::CategoryStore& category_store() { return *category_store_; }
  stats::CategoryCache& category_cache() { return *category_cache_; }

  // In reverse start-up order: stops the quota check, uninstalls the category
  // cache and closes the connection for every store on it. Idempotent; never throws.
  void close_blocking();

 private:
  CommonStores() = default;

  std::unique_ptr<stats::StatsStore> stats_;
  std::shared_ptr<stats::EntryStore> entry_store_;
  std::shared_ptr<stats::EntryAuthCache> entry_cache_;
  // Shared so that the entry cache's reload listener can tell when it is gone.
  std::shared_ptr<stats::EntryQuotaTracker> quota_;
  std::shared_ptr<stats::CategoryStore> category_store_;
  std::shared_ptr<stats::CategoryCache> category_cache_;
};

// Start-up of the live slots, on the loop: the limiter configured from the
// snapshot, and a live-metrics entry for every per_model key.
boost::asio::awaitable<void> configure_live_slots(control::ConcurrencyLimiter& limiter, stats::StatsTracker& tracker,
                                                  std::shared_ptr<const config::AppConfig> cfg);

// The live figures of every limiter slot (`/_service/stats` "models"): the
// limiter brought in line with `limits`, each slot's metrics entry made sure
// of, and the active count capped at the slot's limit.
boost::asio::awaitable<boost::json::object> live_model_metrics(control::ConcurrencyLimiter& limiter,
                                                               stats::StatsTracker& tracker,
                                                               std::shared_ptr<const control::LimiterConfig> limits);

}  // namespace lumaro::main
