// Which addresses may receive a request that carries an account's or the
// service's credentials: https always, plain http only to this machine's
// loopback (127.0.0.1, ::1, localhost), for local test platforms. A refused
// request is never sent; callers fail it as an unreachable platform with
// NOT_HTTPS_MESSAGE. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace lumaro::http {

inline constexpr const char* NOT_HTTPS_MESSAGE = "web_url 未使用 HTTPS";

// True for an absolute https URL, or an http URL whose host is a loopback
// address; false for anything else (another scheme, a relative or malformed
// URL, "127.0.0.1.example.com").
bool https_or_loopback(std::string_view url);

// Where an absolute URL connects, as people read it: scheme, host and port
// ("http://127.0.0.1:9"; the scheme's own port added when none is written),
// without user information, path or query. Empty for anything else.
std::string address_of(std::string_view url);

}  // namespace lumaro::http
