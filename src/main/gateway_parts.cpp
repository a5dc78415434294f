/*
 * Builds the gateway's process-wide parts and the adapters that the protocol front ends and
 * service endpoints call. start takes the common stores, sizes the limiter's live slots, builds
 * the dispatcher over the stores' category cache and the pipeline over the dispatcher, then
 * connects category reloads to the dispatcher and starts the cross-process change checks. stop
 * undoes these in reverse without destroying anything. PartsServices and PartsStatus keep a
 * reference to the parts and pass each call to the store, dispatcher, pipeline, limiter or tracker
 * that answers it. Where a call takes no configuration, they read the process snapshot.
 */
#include "main/gateway_parts.h"

#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "router/provider_choice.h"
#include "router/role_targets.h"
#include "router/slot_load.h"

namespace lumaro::main {
namespace {

namespace asio = boost::asio;
using proxy::ConfigPtr;
using proxy::EntryPtr;

// Checks in order and stops at the first match. A model with a role takes the role's fail-over
// with the caller's cooldown. Otherwise, with a context, a category that can be read takes the
// category fail-over with the category's own cooldown. With an empty context nothing is recorded.
// A missing category, or a lookup that throws, falls through to a model cooldown. For example, the
// test's "fm" is the flash model, so its error raises the flash role's fail_count to 1.
void failover_after_error(router::Dispatcher& dispatcher, const config::AppConfig& cfg, std::string_view target,
                          std::string_view context, std::string_view message, int cooldown,
                          std::string_view errored_provider) {
  if (auto role = router::get_role_for_model(cfg, target)) {
    dispatcher.roles().activate_failover(cfg, *role, message, target, cooldown, errored_provider);
    return;
  }
  if (context.empty()) return;
  try {
    if (auto category = dispatcher.categories().get_category(context)) {
      dispatcher.category_targets().activate_category_failover(*category, message, target,
                                                               static_cast<int>(category->cooldown));
      return;
    }
  } catch (const std::exception& e) {
    // The lookup error is only logged at debug level and then dropped, so fail-over still reaches
    // the model cooldown below.
    base::logger("lumaro.anthropic")->debug("Category lookup for fail-over of {} failed: {}", context, e.what());
  }
  // The fixed 600 s is used here, not the caller's cooldown, and it is tied to the provider that
  // failed.
  dispatcher.cooldowns().activate_model_cooldown(target, 600, errored_provider);
}

// A success clears fail-over only when the model that succeeded is the role's or category's main
// model. A backup's success leaves the fail-over in place. A model with a role never looks at the
// category.
void failover_after_success(router::Dispatcher& dispatcher, const config::AppConfig& cfg, std::string_view target,
                            std::string_view context) {
  if (auto role = router::get_role_for_model(cfg, target)) {
    if (router::get_main_model_for_role(cfg, *role) == target) dispatcher.roles().reset_failover(*role);
    return;
  }
  if (context.empty()) return;
  try {
    auto category = dispatcher.categories().get_category(context);
    if (category && category->model_main == target) dispatcher.category_targets().reset_category_failover(context);
  } catch (const std::exception&) {
    // A success never fails because the category cannot be read.
  }
}

}  // namespace

const control::SchedulerSettings& SchedulerSettingsCache::for_config(
    const std::shared_ptr<const config::AppConfig>& cfg) {
  // Compares pointer identity, not contents. Equal values in a new snapshot still cause a rebuild,
  // which is why the test sees different limits for a copied and edited configuration. Holding
  // cfg_ keeps that snapshot alive until the next change.
  if (cfg != cfg_) {
    settings_ = scheduler_settings(cfg, categories_);
    cfg_ = cfg;
  }
  return settings_;
}

GatewayParts::GatewayParts(const base::Clock& clock, control::PropsFetch props_fetch)
    : clock(clock), limiter(std::move(props_fetch), clock) {}

GatewayParts::~GatewayParts() { stop(); }

asio::awaitable<void> GatewayParts::start(std::shared_ptr<const config::AppConfig> cfg) {
  stats::ReloadNotifier no_other_process;  // the gateway is the one the dashboard tells
  // A store that cannot be opened throws here, before any other part is built.
  auto opened = co_await CommonStores::open(cfg, std::move(no_other_process));
  co_await start(std::move(cfg), std::move(opened));
}

asio::awaitable<void> GatewayParts::start(std::shared_ptr<const config::AppConfig> cfg,
                                          std::unique_ptr<CommonStores> opened) {
  stores = std::move(opened);
  // The slots are configured before the dispatcher is built, so its slot-load view sees the
  // configured limiter from the first request.
  co_await configure_live_slots(limiter, tracker, cfg);
  dispatcher = std::make_unique<router::Dispatcher>(clock, std::make_unique<LimiterSlotLoad>(limiter, tracker),
                                                    router::cache_categories(stores->category_cache()));
  pipeline = std::make_unique<router::RoutingPipeline>(*dispatcher, tracker);
  // Holds a pointer into the stores, so it is valid only while stores is set.
  scheduler_settings = std::make_unique<SchedulerSettingsCache>(&stores->category_cache());
  // Categories edited by the dashboard or pulled from the platform reach
  // routing when the cache notices the change. The cache reloads on other
  // threads; the invalidation resizes the limiter's slots, so it runs on
  // this loop.
  category_listener = stores->category_cache().add_reload_listener(co_await asio::this_coro::executor,
                                                                   [this] { dispatcher->invalidate_category_cache(); });
  // Called once directly, so the categories already loaded reach routing without waiting for the
  // cache to reload.
  dispatcher->invalidate_category_cache();
  // Other processes' edits of entries and categories are noticed on a thread
  // of their own every 3 s, whether or not requests come.
  change_checks.start("cache-changes", stats::CategoryCache::CHECK_INTERVAL,
                      [&entries = stores->entry_cache(), &categories = stores->category_cache()] {
                        entries.check_for_changes_blocking();
                        categories.check_for_changes_blocking();
                      });
}

void GatewayParts::stop() {
  // The order is the reverse of start. The checks stop first, then the listener is closed so no
  // invalidation is posted to the loop. The stores are closed last.
  change_checks.stop_blocking();
  category_listener.close();
  // Stopping before start, or from the destructor of parts that never started, finds no stores to
  // close.
  if (stores) stores->close_blocking();
}

proxy::ConfigPtr PartsServices::snapshot() { return config::get_config(); }

asio::awaitable<EntryPtr> PartsServices::authenticate(std::string key) {
  // Needs start to have set the stores, as do all calls through parts_.
  co_return co_await parts_.stores->entry_cache().authenticate(std::move(key));
}

asio::awaitable<EntryPtr> PartsServices::lookup(std::string key) {
  co_return co_await parts_.stores->entry_cache().lookup(std::move(key));
}

void PartsServices::inc_active(const std::string& entry_id) { parts_.activity.inc_active(entry_id); }

void PartsServices::dec_active(const std::string& entry_id) { parts_.activity.dec_active(entry_id); }

asio::awaitable<router::RoutingResult> PartsServices::resolve_model(const config::AppConfig& cfg,
                                                                    const router::RequestView& request,
                                                                    http::Client& client, const stats::Entry* entry,
                                                                    std::string_view model_hint,
                                                                    router::RoutingContext& ctx) {
  co_return co_await parts_.pipeline->resolve_model(cfg, request, client, entry, model_hint, ctx);
}

std::string PartsServices::select_healthy_provider(const config::AppConfig& cfg, std::string_view model,
                                                   std::string_view preferred, const router::RoutingContext& ctx) {
  return parts_.dispatcher->select_healthy_provider(cfg, model, preferred, ctx);
}

bool PartsServices::is_provider_available(const config::AppConfig& cfg, std::string_view provider) {
  return parts_.dispatcher->is_provider_available(cfg, provider);
}

router::BackupChoice PartsServices::backup_for(const config::AppConfig& cfg, std::string_view target,
                                               std::string_view context, std::string_view failed_provider,
                                               const router::RoutingContext& ctx) {
  return parts_.dispatcher->get_backup_entry_for_request(cfg, target, context, failed_provider, ctx);
}

void PartsServices::handle_failover(const config::AppConfig& cfg, std::string_view target, std::string_view context,
                                    std::string_view message, int cooldown_seconds, std::string_view errored_provider) {
  failover_after_error(*parts_.dispatcher, cfg, target, context, message, cooldown_seconds, errored_provider);
}

void PartsServices::handle_success(const config::AppConfig& cfg, std::string_view target, std::string_view context) {
  failover_after_success(*parts_.dispatcher, cfg, target, context);
}

void PartsServices::provider_cooldown(std::string_view provider, std::string_view model, int seconds) {
  parts_.dispatcher->cooldowns().activate_provider_cooldown(provider, model, seconds);
}

// Returns a copy of the cached settings. Calls with the same snapshot share one limits object.
control::SchedulerSettings PartsServices::settings(proxy::ConfigPtr cfg) {
  return parts_.scheduler_settings->for_config(cfg);
}

asio::awaitable<void> PartsServices::sleep(double seconds) { co_await proxy::sleep_for(seconds); }

asio::awaitable<void> PartsServices::record_quota(std::string entry_id, std::int64_t tokens) {
  co_await parts_.stores->quota().record_and_check(std::move(entry_id), tokens);
}

asio::awaitable<compress::CompressResult> EngineCompressor::compress(const stats::Entry& entry, std::string_view label,
                                                                     const boost::json::array& messages,
                                                                     std::string_view model) {
  auto& engine = engine_.get();  // throws before the engine is installed
  co_return co_await engine.compress(entry, label, messages, model);
}

double PartsStatus::uptime_seconds() { return parts_.tracker.get_uptime(); }

asio::awaitable<boost::json::object> PartsStatus::live_models() {
  // Uses the settings of the current process snapshot. Live figures and the requests under that
  // snapshot therefore read the same limits.
  co_return co_await live_model_metrics(parts_.limiter, parts_.tracker,
                                        parts_.scheduler_settings->for_config(config::get_config()).limits);
}

void PartsStatus::reload_cache_blocking() { parts_.stores->entry_cache().reload_blocking(); }

boost::json::object PartsStatus::activity() { return parts_.activity.to_json(); }

boost::json::object PartsStatus::failover_status() {
  // Reads the process snapshot at each call, so the report follows configuration reloads.
  return parts_.dispatcher->get_failover_status(*config::get_config());
}

long PartsStatus::context_window(const std::string& model, const std::string& provider) {
  return parts_.dispatcher->context_windows().get_model_context_window(*config::get_config(), model, provider);
}

// A static lookup over the configuration that does not go through the dispatcher.
long PartsStatus::max_context_window() { return router::ContextWindows::get_max_context_window(*config::get_config()); }

}  // namespace lumaro::main
