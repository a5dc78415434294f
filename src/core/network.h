// Host addresses shared by the gateway, the dashboard and the desktop shell:
// the bind host (what a server listens on) versus the browser host (what a
// browser, a probe or a displayed URL can connect to). Stateless functions,
// safe from any thread; none throws.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::core::network {

inline constexpr const char* DEFAULT_BIND_HOST = "127.0.0.1";
inline constexpr const char* WILDCARD_BIND = "0.0.0.0";
inline constexpr std::string_view LOCALHOST_ADDRESSES[] = {"127.0.0.1", "::1", "localhost"};

std::string get_browser_host(const std::optional<std::string>& host);
std::string get_probe_host(const std::optional<std::string>& host);
bool is_lan_enabled(const std::optional<std::string>& host);
bool is_localhost(std::string_view client_address);
// The machine's LAN address for display; nothing binds to it.
std::optional<std::string> get_local_ip_blocking();
std::string build_url(const std::optional<std::string>& host, int port, std::string_view path = "");
std::optional<std::string> build_lan_url_blocking(int port, std::string_view path = "");
std::string format_listen_display(std::string_view host, int port);

// The LAN address as first found ("127.0.0.1" when there is none), kept for
// the life of its owner: a network that comes up later is not seen, and no
// request waits on a lookup twice.
class LanAddress {
 public:
  std::string get_blocking();

 private:
  std::mutex mu_;
  std::optional<std::string> found_;
};

}  // namespace lumaro::core::network
