#include "core/network.h"

#include "base/log.h"
#include "base/text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace lumaro::core::network {
namespace {

// Target of the interface probe: connecting a UDP socket sends nothing, it
// only makes the kernel choose the outgoing interface.
constexpr const char* PROBE_ADDRESS = "8.8.8.8";

std::string with_path(std::string url, std::string_view path) {
  if (path.empty()) return url;
  if (path.front() != '/') url += '/';
  url += path;
  return url;
}

std::optional<std::string> probe_outgoing_address(std::string& error) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  timeval tv{0, 500'000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  ::inet_pton(AF_INET, PROBE_ADDRESS, &target.sin_addr);
  std::optional<std::string> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char buf[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
    }
  }
  if (!out) error = std::strerror(errno);
  ::close(fd);
  return out;
}

std::optional<std::string> host_name_address() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<std::string> out;
  char buf[INET_ADDRSTRLEN] = {};
  auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
  if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out = buf;
  ::freeaddrinfo(res);
  if (!out || out->empty() || *out == "127.0.0.1") return std::nullopt;
  return out;
}

}  // namespace

std::string get_browser_host(const std::optional<std::string>& host) {
  if (!host || *host == WILDCARD_BIND) return DEFAULT_BIND_HOST;
  return *host;
}

std::string get_probe_host(const std::optional<std::string>& host) { return get_browser_host(host); }

bool is_lan_enabled(const std::optional<std::string>& host) { return host && *host == WILDCARD_BIND; }

bool is_localhost(std::string_view client_address) {
  for (auto a : LOCALHOST_ADDRESSES)
    if (client_address == a) return true;
  return false;
}

std::optional<std::string> get_local_ip_blocking() {
  std::string error;
  if (auto ip = probe_outgoing_address(error)) return ip;
  base::logger("lumaro.core.network")->debug("Failed to detect local IP: {}", error);
  return host_name_address();
}

std::string build_url(const std::optional<std::string>& host, int port, std::string_view path) {
  return with_path("http://" + get_browser_host(host) + ":" + std::to_string(port), path);
}

std::optional<std::string> build_lan_url_blocking(int port, std::string_view path) {
  auto ip = get_local_ip_blocking();
  if (!ip || *ip == "127.0.0.1") return std::nullopt;
  return with_path("http://" + *ip + ":" + std::to_string(port), path);
}

std::string format_listen_display(std::string_view host, int port) {
  if (host == WILDCARD_BIND) return "127.0.0.1:" + std::to_string(port) + " (LAN: 0.0.0.0)";
  return std::string(host) + ":" + std::to_string(port);
}

std::string LanAddress::get_blocking() {
  std::lock_guard lock(mu_);
  if (!found_) found_ = get_local_ip_blocking().value_or("127.0.0.1");
  return *found_;
}

}  // namespace lumaro::core::network
