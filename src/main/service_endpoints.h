// The gateway's own endpoints besides the agent protocols: the model list,
// health and readiness, and the loopback-only /_service/* endpoints used by
// the tray, the dashboard and the CLI. Handlers run on the server's loop and
// borrow the state and services of the gateway's composition root.
#pragma once

#include "http/server.h"
#include "main/gateway_state.h"

namespace lumaro::main {

// Only loopback clients that also name a loopback Host reach /_service/*.
http::Middleware service_endpoint_whitelist();

// Adds GET /v1/models, GET /v1/models/{model_id}, GET /health, GET /ready and
// the eight /_service/* endpoints to `router`.
void add_service_endpoints(http::Router& router, GatewayState& state, const GatewayServices& services);

// The names an agent may ask for instead of a concrete model.
inline constexpr const char* VIRTUAL_MODEL_AUTO = "ondova-auto";

}  // namespace lumaro::main
