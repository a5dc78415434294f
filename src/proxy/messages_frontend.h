// The Anthropic Messages front end: POST /v1/messages (in one piece or
// streamed) and POST /v1/messages/count_tokens. A message request is
// authenticated, routed, scheduled, compressed, forwarded in its provider's
// protocol with retries and one backup switch, relayed and accounted for.
// The routes borrow the services table, which must outlive the router; they
// run on the gateway's event loop and keep no state between requests.
#pragma once

#include "http/server.h"
#include "proxy/services.h"

#include <string>
#include <string_view>

namespace lumaro::proxy {

// Seconds for the count_tokens call.
inline constexpr double COUNT_TIMEOUT = 30;
// The default provider of count_tokens is the one whose anthropic_url lies
// under this API domain (after the two names it is known by).
inline constexpr std::string_view DEFAULT_PROVIDER_DOMAIN = "volces.com";

// Mounts POST /v1/messages and POST /v1/messages/count_tokens.
void add_messages_routes(http::Router& router, const ProxyServices& services);

// The forwarding key: x-api-key, or when that is absent or empty the key of
// an "Authorization: Bearer" header.
std::string forwarding_key(const http::Request& request);

// count_tokens' upstream: the volcano section's base URL and key, replaced
// by those of the default provider where it sets them.
struct CountUpstream {
  std::string base_url;
  std::string api_key;
};
CountUpstream count_tokens_upstream(const config::AppConfig& cfg);

}  // namespace lumaro::proxy
