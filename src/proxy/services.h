// What the protocol front ends need from the rest of the gateway, as one
// table of hooks: configuration, entries, routing and fail-over, the
// scheduler, compression, live metrics and quotas. The gateway's composition
// root binds them to the objects it owns (src/main); tests bind their own.
// The table is owned by the composition root and borrowed by the routes it
// mounts; every hook is called on the gateway's event loop and must not
// block it.
#pragma once

#include "compress/compress_result.h"
#include "config/config.h"
#include "control/limiter.h"
#include "control/scheduler.h"
#include "http/client.h"
#include "http/connection_pool.h"
#include "router/labels.h"
#include "router/provider_choice.h"
#include "router/request_view.h"
#include "router/routing_context.h"
#include "stats/entry.h"
#include "stats/stats_tracker.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lumaro::proxy {

using EntryPtr = std::shared_ptr<const stats::Entry>;
using ConfigPtr = std::shared_ptr<const config::AppConfig>;

struct ProxyServices {
  std::function<ConfigPtr()> config;

  // The active entry of a key / the entry in any status; null when none.
  std::function<boost::asio::awaitable<EntryPtr>(std::string key)> authenticate;
  std::function<boost::asio::awaitable<EntryPtr>(std::string key)> lookup;
  // Requests in flight per entry.
  std::function<void(const std::string& entry_id)> inc_active;
  std::function<void(const std::string& entry_id)> dec_active;

  // Routing reads the messages through `request`, which the caller made and
  // keeps alive until the await ends.
  std::function<boost::asio::awaitable<router::RoutingResult>(
      const config::AppConfig& cfg, const router::RequestView& request, http::Client& client, const stats::Entry* entry,
      std::string_view model_hint, router::RoutingContext& ctx)>
      resolve_model;
  std::function<std::string(const config::AppConfig& cfg, std::string_view model, std::string_view preferred,
                            const router::RoutingContext& ctx)>
      select_healthy_provider;
  std::function<bool(const config::AppConfig& cfg, std::string_view provider)> is_provider_available;
  std::function<router::BackupChoice(const config::AppConfig& cfg, std::string_view target, std::string_view context,
                                     std::string_view failed_provider, const router::RoutingContext& ctx)>
      backup_for;
  // Fail-over bookkeeping after a failure / a success of the target model
  // (a cooldown of 0 means the role's or category's own).
  std::function<void(const config::AppConfig& cfg, std::string_view target, std::string_view context,
                     std::string_view message, int cooldown_seconds, std::string_view errored_provider)>
      handle_failover;
  std::function<void(const config::AppConfig& cfg, std::string_view target, std::string_view context)> handle_success;
  std::function<void(std::string_view provider, std::string_view model, int seconds)> provider_cooldown;

  control::ConcurrencyLimiter* limiter = nullptr;
  control::SlotObserver* slot_observer = nullptr;
  std::function<control::SchedulerSettings(ConfigPtr cfg)> scheduler_settings;

  // The compression engine's call; may throw (the request then goes on
  // uncompressed). Borrowed arguments live until the await ends.
  std::function<boost::asio::awaitable<compress::CompressResult>(
      const stats::Entry& entry, std::string_view label, const boost::json::array& messages, std::string_view model)>
      compress;

  stats::StatsTracker* tracker = nullptr;
  // Counts a successful request's tokens against the entry's quota.
  std::function<boost::asio::awaitable<void>(std::string entry_id, std::int64_t tokens)> record_quota;

  // Kept-alive connections to the providers and the classifier, owned by the
  // composition root on the gateway's loop; none: a connection per call.
  http::ConnectionPool* upstream_pool = nullptr;

  // Waits between upstream retries.
  std::function<boost::asio::awaitable<void>(double seconds)> sleep;
  const base::Clock* clock = &base::system_clock();
};

// A steady-timer wait on the current executor.
boost::asio::awaitable<void> sleep_for(double seconds);

}  // namespace lumaro::proxy
