// Reading the Host header of a request.
#pragma once

#include <string_view>

namespace lumaro::http {

// True when a Host header value names this machine's loopback interface:
// "localhost", an IPv4 address in 127.0.0.0/8 or "[::1]", each with an
// optional ":port". Anything else ("localhost:evil.com",
// "127.0.0.1.evil.com", "[::1]x") is not loopback, so a page served from a
// rebound name cannot reach loopback-only endpoints.
bool host_is_loopback(std::string_view host);

}  // namespace lumaro::http
