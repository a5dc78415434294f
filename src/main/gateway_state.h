// Process state of the gateway and the hooks through which its endpoints
// reach the subsystems. Owned by the gateway's composition root; read and
// written on the server's event-loop thread (the flags are atomic so that
// any path that accepts a stop may clear readiness at once).
#pragma once

#include "base/clock.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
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
  // Sends SIGTERM to this process; replaced in tests.
  std::function<void()> request_shutdown;

  // Readiness is cleared for good once a stop is accepted. True for the
  // first stop only.
  bool accept_stop() {
    main_server_ready = false;
    return !stop_accepted.exchange(true);
  }
};

// What the service endpoints need from other subsystems. The composition
// root fills what this build has; an empty hook answers with an empty value.
struct GatewayServices {
  std::function<double()> tracker_uptime;                                    // live metrics uptime, seconds
  std::function<boost::asio::awaitable<boost::json::object>()> live_models;  // /_service/stats "models"
  std::function<boost::json::object()> failover_status;                      // per role
  std::function<void()> reload_entry_cache;                                  // blocking: run off the loop
  std::function<boost::json::object()> entry_activity;                       // entry id -> requests in flight
  std::function<boost::json::array()> downloads;                             // download task records
  std::function<long(const std::string& model, const std::string& provider)> context_window;
  std::function<long()> max_context_window;
  const proxy::ProxyServices* proxy = nullptr;  // the agent protocols; none: not mounted
};

}  // namespace lumaro::main
