// Exact parsing of "name[:port]" as sent in a Host header.
#include "http/host.h"

#include "http/headers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

namespace lumaro::http {

namespace {

bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoul(std::string(text)) <= 65535;
}

bool is_loopback_name(std::string_view name) {
  // A fully qualified "localhost." names the same host.
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  if (iequals(name, "localhost")) return true;
  // inet_pton takes only the strict dotted quad, so "127.1" or
  // "127.0.0.1.evil.com" are names, not addresses.
  in_addr address{};
  const std::string text(name);
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

bool host_is_loopback(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string text(host.substr(1, close - 1));
    in6_addr address{};
    if (::inet_pton(AF_INET6, text.c_str(), &address) != 1 || !IN6_ARE_ADDR_EQUAL(&address, &in6addr_loopback)) {
      return false;
    }
    rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && is_port(rest.substr(1));
  }
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    if (!is_port(host.substr(colon + 1))) return false;
  }
  return is_loopback_name(name);
}

}  // namespace lumaro::http
