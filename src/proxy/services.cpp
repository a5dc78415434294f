#include "proxy/services.h"

#include "compress/engine.h"

#include "base/blocking.h"
#include "base/log.h"
#include "router/dispatcher.h"
#include "router/pipeline.h"
#include "router/role_targets.h"
#include "stats/entry_auth_cache.h"
#include "stats/quota.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace lumaro::proxy {
namespace {

namespace asio = boost::asio;

base::Logger log() { return base::logger("lumaro.anthropic"); }

// The role's fail-over when the model has a role; else the category's, or a
// plain cooldown of the model when its category cannot be read.
void failover_after_error(const config::AppConfig& cfg, std::string_view target, std::string_view context,
                          std::string_view message, int cooldown, std::string_view errored_provider) {
  auto& dispatcher = router::get_dispatcher();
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
    log()->debug("Category lookup for fail-over of {} failed: {}", context, e.what());
  }
  dispatcher.cooldowns().activate_model_cooldown(target, 600, errored_provider);
}

void failover_after_success(const config::AppConfig& cfg, std::string_view target, std::string_view context) {
  auto& dispatcher = router::get_dispatcher();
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

asio::awaitable<void> sleep_for(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
  co_await timer.async_wait(asio::use_awaitable);
}

ProxyServices process_services(control::SlotObserver& observer,
                               std::function<control::SchedulerSettings(ConfigPtr)> scheduler_settings) {
  ProxyServices s;
  s.config = [] { return config::get_config(); };
  // Answered from the cache's snapshot; only a key it has never seen costs a
  // database read, on the worker pool.
  s.authenticate = [](std::string key) -> asio::awaitable<EntryPtr> {
    co_return co_await stats::get_entry_auth_cache()->authenticate(std::move(key));
  };
  s.lookup = [](std::string key) -> asio::awaitable<EntryPtr> {
    co_return co_await stats::get_entry_auth_cache()->lookup(std::move(key));
  };
  s.inc_active = [](const std::string& id) { stats::get_entry_activity_tracker().inc_active(id); };
  s.dec_active = [](const std::string& id) { stats::get_entry_activity_tracker().dec_active(id); };
  s.resolve_model = [](const config::AppConfig& cfg, const boost::json::array& messages, http::Client& client,
                       const stats::Entry* entry, std::string_view hint,
                       router::RoutingContext& ctx) -> asio::awaitable<router::RoutingResult> {
    co_return co_await router::get_pipeline().resolve_model(cfg, messages, client, entry, hint, ctx);
  };
  s.select_healthy_provider = [](const config::AppConfig& cfg, std::string_view model, std::string_view preferred,
                                 const router::RoutingContext& ctx) {
    return router::get_dispatcher().select_healthy_provider(cfg, model, preferred, ctx);
  };
  s.is_provider_available = [](const config::AppConfig& cfg, std::string_view provider) {
    return router::get_dispatcher().is_provider_available(cfg, provider);
  };
  s.backup_for = [](const config::AppConfig& cfg, std::string_view target, std::string_view context,
                    std::string_view failed, const router::RoutingContext& ctx) {
    return router::get_dispatcher().get_backup_entry_for_request(cfg, target, context, failed, ctx);
  };
  s.handle_failover = failover_after_error;
  s.handle_success = failover_after_success;
  s.provider_cooldown = [](std::string_view provider, std::string_view model, int seconds) {
    router::get_dispatcher().cooldowns().activate_provider_cooldown(provider, model, seconds);
  };
  s.limiter = &control::get_limiter();
  s.slot_observer = &observer;
  s.scheduler_settings = std::move(scheduler_settings);
  s.compress = [](const stats::Entry& entry, std::string_view label, const boost::json::array& messages,
                  std::string_view model) -> asio::awaitable<compress::CompressResult> {
    auto& engine = compress::get_engine();  // throws before the engine is installed
    co_return co_await engine.compress(entry, label, messages, model);
  };
  s.tracker = &stats::get_tracker();
  // Counted in memory; a quota that runs out pauses the entry on the worker pool.
  s.record_quota = [](std::string id, std::int64_t tokens) -> asio::awaitable<void> {
    co_await stats::record_and_check_quota_async(std::move(id), tokens);
  };
  s.sleep = sleep_for;
  return s;
}

}  // namespace lumaro::proxy
