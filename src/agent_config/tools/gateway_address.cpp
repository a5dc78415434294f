/*
 * Builds the single gateway address the agent may reach and write, from the configured listen host
 * and port, and tells whether a URL names exactly that address.
 */
#include "agent_config/tools/gateway_address.h"

#include "base/text.h"
#include "config/config.h"

namespace lumaro::agent_config::tools {

GatewayAddress GatewayAddress::listening_on(std::string_view listen_host, int port) {
  std::string host(listen_host);
  // Hosts that listen on every interface become 127.0.0.1. A bare IPv6 host is bracketed as in a
  // URL, so "::1" becomes "[::1]".
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") host = "127.0.0.1";
  else if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return GatewayAddress{std::move(host), port};
}

GatewayAddress GatewayAddress::configured() {
  const auto config = config::get_config();
  return listening_on(config->server.host, config->server.port);
}

std::string GatewayAddress::origin() const { return "http://" + host + ":" + std::to_string(port); }

bool GatewayAddress::is_at(std::string_view url) const {
  constexpr std::string_view SCHEME = "http://";
  if (!url.starts_with(SCHEME) || url.find('\\') != std::string_view::npos) return false;
  const std::string_view rest = url.substr(SCHEME.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return base::text::ascii_lower(authority) == base::text::ascii_lower(host + ":" + std::to_string(port));
}

}  // namespace lumaro::agent_config::tools
