// Process state of the gateway and the interfaces through which its
// endpoints reach the subsystems. Owned by the gateway's composition root;
// read and written on the server's event-loop thread (the flags are atomic
// so that any path that accepts a stop may clear readiness at once).
#pragma once

#include "base/clock.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <filesystem>
#include <string>

namespace lumaro::proxy {
struct ProxyServices;
}

namespace lumaro::main {

inline constexpr const char* APP_TITLE = "Lumaro";
inline constexpr const char* APP_DESCRIPTION = "PAXO模型调用管理控制系统";

struct GatewayState {
  const base::Clock* clock = &base::system_clock();
  double server_start_time = 0;  // wall time the gateway came up: origin of uptimes
  std::atomic<bool> main_server_ready{false};
  std::atomic<bool> stop_accepted{false};  // a stop was asked for: never ready again
  // The address and port the server actually listens on (set once bound),
  // shown instead of a configured host that is empty or a port that is 0.
  std::string bound_host;
  int bound_port = 0;
  std::string stop_token;  // empty until start-up wrote .stop_token
  // The data directory this gateway serves, as an absolute path: named by
  // /_service/status so that a tray adopts only a gateway of its own
  // directory. Set before the server listens.
  std::string data_dir;
  std::filesystem::path stop_token_file;

  // Readiness is cleared for good once a stop is accepted. True for the
  // first stop only.
  bool accept_stop() {
    main_server_ready = false;
    return !stop_accepted.exchange(true);
  }
};

// What the service endpoints need from the rest of the gateway, as a few
// small interfaces by concept. The composition root implements them with the
// objects it owns (PartsStatus over its parts, the root itself for the
// process); tests implement their own. Every method is called on the
// gateway's event loop and must not block it, except where its name says so
// (the endpoint then runs it on the worker pool).

// The live metrics: their uptime and the records per model slot.
class LiveFigures {
 public:
  virtual ~LiveFigures() = default;
  virtual double uptime_seconds() = 0;
  // The records of /_service/stats, with the limiter's slots in them.
  virtual boost::asio::awaitable<boost::json::object> live_models() = 0;
};

// The entries' authentication cache and the requests in flight per entry.
class EntryStatus {
 public:
  virtual ~EntryStatus() = default;
  // Reads the database.
  virtual void reload_cache_blocking() = 0;
  // Entry id -> requests in flight, for the entries that have any.
  virtual boost::json::object activity() = 0;
};

// Routing as the model list and the health report show it.
class RoutingStatus {
 public:
  virtual ~RoutingStatus() = default;
  // Per role.
  virtual boost::json::object failover_status() = 0;
  virtual long context_window(const std::string& model, const std::string& provider) = 0;
  virtual long max_context_window() = 0;
};

// The process itself: its download tasks, and its end.
class GatewayProcess {
 public:
  virtual ~GatewayProcess() = default;
  // The records of every download task of this process.
  virtual boost::json::array download_tasks() = 0;
  // Starts the graceful shutdown (SIGTERM to this process).
  virtual void request_shutdown() = 0;
};

struct GatewayServices {
  LiveFigures& figures;
  EntryStatus& entries;
  RoutingStatus& routing;
  GatewayProcess& process;
  const proxy::ProxyServices* proxy = nullptr;  // the agent protocols; none: not mounted
};

}  // namespace lumaro::main
