// The one address at which the configuration agent reaches the gateway and
// which it may write into an app: the host the gateway listens on (its
// configured host; 127.0.0.1 when it listens on every interface) with the
// gateway's port. Any other loopback spelling (127.0.0.2, [::1], localhost,
// which may resolve to ::1) names another socket, which another local user
// can hold: a key or a prompt sent there leaves the gateway. The member
// guard, the probe tools and the check after a run all use this one rule.
// Value type; any thread.
#pragma once

#include <string>
#include <string_view>

namespace lumaro::agent_config::tools {

struct GatewayAddress {
  std::string host;  // as a URL writes it: "127.0.0.1", "[::1]", "gw.example"
  int port = 0;

  // The address of a gateway listening on `listen_host` ("", "0.0.0.0" and
  // "::" listen everywhere; it is then reached at 127.0.0.1).
  static GatewayAddress listening_on(std::string_view listen_host, int port);
  // The configuration's.
  static GatewayAddress configured();

  // "http://127.0.0.1:8788".
  std::string origin() const;
  // True when `url` is http at exactly this host and port (the host's case
  // aside), with any path, query or fragment, but no user information and
  // no backslash.
  bool is_at(std::string_view url) const;
};

}  // namespace lumaro::agent_config::tools
