// Header lists shared by the server and the client. Names keep the case they
// were sent with; lookups ignore case, as HTTP does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaro::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

bool iequals(std::string_view a, std::string_view b);

// The first header named `name`, ignoring case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Replaces every header named `name` by one with `value` (appended when absent).
void set_header(Headers& headers, std::string_view name, std::string_view value);

// The value of cookie `name` in the request's Cookie headers (the first one
// sent), blanks around names and values removed.
std::optional<std::string> find_cookie(const Headers& headers, std::string_view name);

// The cookies a response's Set-Cookie fields set, in order: each field split
// at ';', every segment holding '=' split at its first '=', name and value
// stripped of blanks; empty names and the attributes (Path, Domain, Expires,
// Max-Age, HttpOnly, Secure, SameSite, exact case) left out.
std::vector<std::pair<std::string, std::string>> set_cookies(const Headers& headers);
// The value of the first cookie called `name` that set_cookies lists.
std::optional<std::string> find_set_cookie(const Headers& headers, std::string_view name);

}  // namespace lumaro::http
