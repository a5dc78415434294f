// What the protocol front ends need from the rest of the gateway, as a few
// small interfaces by concept: the configuration, the entry gate, routing
// and fail-over, scheduling, compression and accounting. The gateway's
// composition root implements them with the objects it owns (src/main);
// tests implement their own (call_harness.h). ProxyServices holds them by
// reference, with the clock and the upstream connections; the root owns it
// and lends it to the routes it mounts. Every method is called on the
// gateway's event loop and must not block it.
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

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace lumaro::proxy {

using EntryPtr = std::shared_ptr<const stats::Entry>;
using ConfigPtr = std::shared_ptr<const config::AppConfig>;

// The configuration snapshot a request is served under.
class Configuration {
 public:
  virtual ~Configuration() = default;
  virtual ConfigPtr snapshot() = 0;
};

// Who may call: the entries behind API keys, and the requests each has in
// flight.
class EntryGate {
 public:
  virtual ~EntryGate() = default;
  // The active entry of a key / the entry in any status; null when none.
  virtual boost::asio::awaitable<EntryPtr> authenticate(std::string key) = 0;
  virtual boost::asio::awaitable<EntryPtr> lookup(std::string key) = 0;
  // Requests in flight per entry.
  virtual void inc_active(const std::string& entry_id) = 0;
  virtual void dec_active(const std::string& entry_id) = 0;
};

// Where a request goes: the model and provider, the backups, and the
// fail-over bookkeeping and cooldowns after an answer.
class Routing {
 public:
  virtual ~Routing() = default;
  // Reads the messages through `request`, which the caller made and keeps
  // alive until the await ends.
  virtual boost::asio::awaitable<router::RoutingResult> resolve_model(const config::AppConfig& cfg,
                                                                      const router::RequestView& request,
                                                                      http::Client& client, const stats::Entry* entry,
                                                                      std::string_view model_hint,
                                                                      router::RoutingContext& ctx) = 0;
  virtual std::string select_healthy_provider(const config::AppConfig& cfg, std::string_view model,
                                              std::string_view preferred, const router::RoutingContext& ctx) = 0;
  virtual bool is_provider_available(const config::AppConfig& cfg, std::string_view provider) = 0;
  virtual router::BackupChoice backup_for(const config::AppConfig& cfg, std::string_view target,
                                          std::string_view context, std::string_view failed_provider,
                                          const router::RoutingContext& ctx) = 0;
  // Fail-over bookkeeping after a failure / a success of the target model
  // (a cooldown of 0 means the role's or category's own).
  virtual void handle_failover(const config::AppConfig& cfg, std::string_view target, std::string_view context,
                               std::string_view message, int cooldown_seconds, std::string_view errored_provider) = 0;
  virtual void handle_success(const config::AppConfig& cfg, std::string_view target, std::string_view context) = 0;
  virtual void provider_cooldown(std::string_view provider, std::string_view model, int seconds) = 0;
};

// When a request runs: its slot's limits, the limiter and its observer, and
// the waits between upstream retries.
class Scheduling {
 public:
  virtual ~Scheduling() = default;
  virtual control::SchedulerSettings settings(ConfigPtr cfg) = 0;
  virtual control::ConcurrencyLimiter& limiter() = 0;
  virtual control::SlotObserver& slot_observer() = 0;
  virtual boost::asio::awaitable<void> sleep(double seconds) = 0;
};

// The prompt compression of a request's messages.
class Compressor {
 public:
  virtual ~Compressor() = default;
  // May throw (the request then goes on uncompressed). Borrowed arguments
  // live until the await ends.
  virtual boost::asio::awaitable<compress::CompressResult> compress(const stats::Entry& entry, std::string_view label,
                                                                    const boost::json::array& messages,
                                                                    std::string_view model) = 0;
};

// What a finished request leaves behind: its record and live metrics, and
// its tokens counted against the entry's quota.
class Accounting {
 public:
  virtual ~Accounting() = default;
  virtual stats::StatsTracker& tracker() = 0;
  virtual boost::asio::awaitable<void> record_quota(std::string entry_id, std::int64_t tokens) = 0;
};

class UnknownKeyWarnings;

struct ProxyServices {
  Configuration& configuration;
  EntryGate& entries;
  Routing& routing;
  Scheduling& scheduling;
  Compressor& compressor;
  Accounting& accounting;
  const base::Clock& clock;
  // Kept-alive connections to the providers and the classifier, owned by the
  // composition root on the gateway's loop; none: a connection per call.
  http::ConnectionPool* upstream_pool = nullptr;
  // The log's warnings about keys that match no entry, owned by the root;
  // none: such refusals leave no line.
  UnknownKeyWarnings* unknown_keys = nullptr;
};

// A steady-timer wait on the current executor.
boost::asio::awaitable<void> sleep_for(double seconds);

}  // namespace lumaro::proxy
