// The gateway's process-wide objects that requests reach, in start-up
// order: the limiter, the live metrics, the entry activity, the common
// stores, the dispatcher and the routing pipeline, and the scheduler's view
// of the configuration. Owned by the gateway's composition root (tests
// build one directly); started and used on the server's event loop, stopped
// in reverse order, and destroyed only once no work on the worker pool can
// reach them (the gateway ends the pool first): the category cache's reload
// listener calls into the dispatcher. The protocol front ends and the service
// endpoints reach them through the hooks bound below, by reference.
#pragma once

#include "config/config.h"
#include "control/limiter.h"
#include "control/scheduler.h"
#include "main/common_stores.h"
#include "main/gateway_state.h"
#include "main/slot_metrics.h"
#include "proxy/services.h"
#include "router/dispatcher.h"
#include "router/pipeline.h"
#include "stats/category_store.h"
#include "stats/entry_auth_cache.h"
#include "stats/periodic.h"
#include "stats/stats_tracker.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace lumaro::main {

// The scheduler's view of the configuration, rebuilt only when the
// configuration snapshot changes: the requests of one snapshot share one
// limiter mapping, which the limiter then compares once. Category queue
// time-outs are read from the category cache's current snapshot. Loop only.
class SchedulerSettingsCache {
 public:
  explicit SchedulerSettingsCache(stats::CategoryCache* categories) : categories_(categories) {}
  const control::SchedulerSettings& for_config(const std::shared_ptr<const config::AppConfig>& cfg);

 private:
  stats::CategoryCache* const categories_;
  std::shared_ptr<const config::AppConfig> cfg_;
  control::SchedulerSettings settings_;
};

struct GatewayParts {
  explicit GatewayParts(const base::Clock& clock = base::system_clock(),
                        control::PropsFetch props_fetch = control::http_props_fetch());
  GatewayParts(const GatewayParts&) = delete;
  GatewayParts& operator=(const GatewayParts&) = delete;
  ~GatewayParts();

  // On the loop: opens the common stores, configures the limiter and the
  // live slots, builds the dispatcher and pipeline, and lets category
  // changes reach routing. Throws when a store cannot be opened.
  boost::asio::awaitable<void> start(std::shared_ptr<const config::AppConfig> cfg);
  // The same with stores opened already (tests).
  boost::asio::awaitable<void> start(std::shared_ptr<const config::AppConfig> cfg,
                                     std::unique_ptr<CommonStores> stores);
  // Stops the change checks and the posting of category reloads, then the
  // quota check, and closes the stores; nothing is destroyed, so
  // work still on the worker pool meets closed stores, not freed ones.
  void stop();

  const base::Clock& clock;
  control::ConcurrencyLimiter limiter;
  stats::StatsTracker tracker;
  stats::EntryActivityTracker activity;
  TrackerSlotObserver slot_observer{tracker};
  std::unique_ptr<CommonStores> stores;
  std::unique_ptr<router::Dispatcher> dispatcher;
  std::unique_ptr<router::RoutingPipeline> pipeline;
  std::unique_ptr<SchedulerSettingsCache> scheduler_settings;
  // Posts category reloads to the loop start() ran on; closed by stop().
  stats::LoopListenerHandle category_listener;
  // The 3 s check for other processes' edits; stopped first by stop().
  stats::PeriodicThread change_checks;
};

// The agent protocols' hooks, bound to `parts` (started; it must outlive
// the hooks) and the current configuration.
proxy::ProxyServices bind_proxy_services(GatewayParts& parts);

// The service endpoints' hooks that reach `parts`.
void bind_gateway_services(GatewayServices& services, GatewayParts& parts);

}  // namespace lumaro::main
