// The gateway process: its web application, the start-up of stores and
// background services in a fixed order, and their shutdown in reverse.
// Gateway is the composition root of the `--server` process; it lives on the
// main thread, which also runs the server's event loop.
#pragma once

#include "config/config.h"
#include "http/server.h"
#include "main/gateway_state.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace lumaro::main {

// The address the server binds for a configuration: `server.host`, or the
// loopback address when that is empty.
std::string bind_host(const config::AppConfig& cfg);

// The banner printed on standard output before serving. Without a provider
// it says where to add one: the dashboard, or `user_config` (the data
// directory's user_config.yaml).
std::string format_banner(const config::AppConfig& cfg, const std::filesystem::path& user_config);

// The gateway's routes in their fixed order: the agent protocols, then the
// service endpoints. No dashboard routes.
http::Router create_app(GatewayState& state, const GatewayServices& services);

// What the process entry may replace, for tests of start-up.
struct GatewayOptions {
  // The agreement consent, the first start-up stage; false ends start-up.
  std::function<bool()> ensure_eula_accepted_blocking;  // empty: the process's own consent
};

// Runs the gateway until it is stopped; returns the process exit status
// (0 after a clean shutdown, 1 when start-up failed). SIGINT, SIGTERM and
// SIGHUP stop it gracefully; during start-up, or a second time, they end the
// process at once (status 0, then 1), removing its own stop token.
int run_gateway(GatewayOptions options = {});

}  // namespace lumaro::main
