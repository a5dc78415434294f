// The agent's network probes: whether a key is accepted (`test_api_key`)
// and whether an address answers (`test_endpoint`, GET and HEAD only).
// Both call only the gateway's own address (GatewayAddress), so neither a
// key nor a request the model words reaches another listener. Run on the caller's event loop through
// http::Client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <memory>
#include <string>

#include "agent_config/tools/context.h"
#include "agent_config/tools/registry.h"

namespace lumaro::agent_config::tools {

class ValidationTools {
 public:
  explicit ValidationTools(std::shared_ptr<ToolContext> context) : ctx_(std::move(context)) {}

  // {valid, status_code, error, latency_ms, protocol}
  boost::asio::awaitable<bj::object> test_api_key(std::string api_key, std::string base_url, std::string protocol);
  // {reachable, status_code, latency_ms, error}
  boost::asio::awaitable<bj::object> test_endpoint(std::string url, std::string method, std::int64_t timeout);

 private:
  std::shared_ptr<ToolContext> ctx_;
};

// Registers test_api_key and test_endpoint.
void register_validation_tools(ToolRegistry& registry, std::shared_ptr<ToolContext> context);

}  // namespace lumaro::agent_config::tools
