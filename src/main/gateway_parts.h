// The gateway's process-wide objects that requests reach, in start-up
// order: the limiter, the live metrics, the entry activity, the common
// stores, the dispatcher and the routing pipeline, and the scheduler's view
// of the configuration. Owned by the gateway's composition root (tests
// build one directly); started and used on the server's event loop, stopped
// in reverse order, and destroyed only once no work on the worker pool can
// reach them (the gateway ends the pool first): the category cache's reload
// listener calls into the dispatcher. The protocol front ends reach them
// through PartsServices below, the service endpoints through PartsStatus,
// by reference.
#pragma once

#include "base/installed.h"
#include "compress/engine.h"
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

// The agent protocols' interfaces answered by `parts` (started before the
// first call; it must outlive this): entries by the entry cache and the
// activity, routing by the pipeline and the dispatcher, scheduling by the
// limiter and the settings cache, accounting by the tracker and the quota.
// The configuration is the process's snapshot.
class PartsServices final : public proxy::Configuration,
                            public proxy::EntryGate,
                            public proxy::Routing,
                            public proxy::Scheduling,
                            public proxy::Accounting {
 public:
  explicit PartsServices(GatewayParts& parts) : parts_(parts) {}

  proxy::ConfigPtr snapshot() override;

  // Answered from the cache's snapshot; only a key it has never seen costs a
  // database read, on the worker pool.
  boost::asio::awaitable<proxy::EntryPtr> authenticate(std::string key) override;
  boost::asio::awaitable<proxy::EntryPtr> lookup(std::string key) override;
  void inc_active(const std::string& entry_id) override;
  void dec_active(const std::string& entry_id) override;

  boost::asio::awaitable<router::RoutingResult> resolve_model(const config::AppConfig& cfg,
                                                              const router::RequestView& request, http::Client& client,
                                                              const stats::Entry* entry, std::string_view model_hint,
                                                              router::RoutingContext& ctx) override;
  std::string select_healthy_provider(const config::AppConfig& cfg, std::string_view model, std::string_view preferred,
                                      const router::RoutingContext& ctx) override;
  bool is_provider_available(const config::AppConfig& cfg, std::string_view provider) override;
  router::BackupChoice backup_for(const config::AppConfig& cfg, std::string_view target, std::string_view context,
                                  std::string_view failed_provider, const router::RoutingContext& ctx) override;
  // The role's fail-over when the model has a role; else the category's, or a
  // plain cooldown of the model when its category cannot be read.
  void handle_failover(const config::AppConfig& cfg, std::string_view target, std::string_view context,
                       std::string_view message, int cooldown_seconds, std::string_view errored_provider) override;
  void handle_success(const config::AppConfig& cfg, std::string_view target, std::string_view context) override;
  void provider_cooldown(std::string_view provider, std::string_view model, int seconds) override;

  control::SchedulerSettings settings(proxy::ConfigPtr cfg) override;
  control::ConcurrencyLimiter& limiter() override { return parts_.limiter; }
  control::SlotObserver& slot_observer() override { return parts_.slot_observer; }
  boost::asio::awaitable<void> sleep(double seconds) override;

  stats::StatsTracker& tracker() override { return parts_.tracker; }
  // Counted in memory; a quota that runs out pauses the entry on the worker pool.
  boost::asio::awaitable<void> record_quota(std::string entry_id, std::int64_t tokens) override;

 private:
  GatewayParts& parts_;
};

// The agent protocols' compressor: the engine of the root's compression,
// installed once it is built and uninstalled before it stops. Without one a
// call throws "CompressEngine not initialized", and the request goes on
// uncompressed.
class EngineCompressor final : public proxy::Compressor {
 public:
  void install(compress::CompressEngine* engine) noexcept { engine_.install(engine); }
  boost::asio::awaitable<compress::CompressResult> compress(const stats::Entry& entry, std::string_view label,
                                                            const boost::json::array& messages,
                                                            std::string_view model) override;

 private:
  base::Installed<compress::CompressEngine> engine_{"CompressEngine"};
};

// The service endpoints' interfaces answered by `parts` (started before the
// first call; it must outlive this): the live figures by the tracker and the
// limiter, the entries by the entry cache and the activity, routing by the
// dispatcher under the process's configuration snapshot.
class PartsStatus final : public LiveFigures, public EntryStatus, public RoutingStatus {
 public:
  explicit PartsStatus(GatewayParts& parts) : parts_(parts) {}

  double uptime_seconds() override;
  boost::asio::awaitable<boost::json::object> live_models() override;

  void reload_cache_blocking() override;
  boost::json::object activity() override;

  boost::json::object failover_status() override;
  long context_window(const std::string& model, const std::string& provider) override;
  long max_context_window() override;

 private:
  GatewayParts& parts_;
};

}  // namespace lumaro::main
