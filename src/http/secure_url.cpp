#include "http/secure_url.h"

#include "base/text.h"
#include "http/host.h"

#include <boost/url/parse.hpp>

#include <string>

namespace lumaro::http {

bool https_or_loopback(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  // Boost.URL 1.81 ends a host that starts like an IPv4 address after the
  // address ("127.0.0.1.example.com" reads as 127.0.0.1 and a path
  // ".example.com"); a path that does not start with "/" is such a misreading.
  if (!parsed || !(parsed->encoded_path().empty() || parsed->encoded_path().starts_with('/'))) return false;
  const std::string scheme = base::text::ascii_lower(parsed->scheme());
  if (scheme == "https") return !parsed->encoded_host().empty();
  return scheme == "http" && http::host_is_loopback(parsed->encoded_host_and_port());
}

std::string address_of(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->encoded_host().empty()) return {};
  const std::string scheme = base::text::ascii_lower(parsed->scheme());
  std::string port(parsed->port());
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  std::string out = scheme + "://" + std::string(parsed->encoded_host());
  if (!port.empty()) out += ":" + port;
  return out;
}

}  // namespace lumaro::http
