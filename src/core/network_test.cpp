#include "core/network.h"

#include <gtest/gtest.h>

namespace lumaro::core::network {
namespace {

TEST(Network, BrowserHostAndLanFlag) {
  struct Case {
    std::optional<std::string> host;
    const char* browser;
    bool lan;
  };
  const Case cases[] = {
      {"0.0.0.0", "127.0.0.1", true},
      {std::nullopt, "127.0.0.1", false},
      {"10.0.0.7", "10.0.0.7", false},
      {"::", "::", false},
      {"", "", false},
      {"127.0.0.1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_browser_host(c.host), c.browser) << c.host.value_or("(none)");
    EXPECT_EQ(get_probe_host(c.host), c.browser);
    EXPECT_EQ(is_lan_enabled(c.host), c.lan) << c.host.value_or("(none)");
  }
}

TEST(Network, UrlsAndDisplay) {
  EXPECT_EQ(build_url("0.0.0.0", 8799, "admin/dashboard"), "http://127.0.0.1:8799/admin/dashboard");
  EXPECT_EQ(build_url("10.0.0.7", 8788), "http://10.0.0.7:8788");
  EXPECT_EQ(build_url("10.0.0.7", 8788, "/x"), "http://10.0.0.7:8788/x");
  EXPECT_EQ(format_listen_display("0.0.0.0", 8788), "127.0.0.1:8788 (LAN: 0.0.0.0)");
  EXPECT_EQ(format_listen_display("127.0.0.1", 8788), "127.0.0.1:8788");
}

TEST(Network, LocalhostAddresses) {
  EXPECT_TRUE(is_localhost("127.0.0.1"));
  EXPECT_TRUE(is_localhost("::1"));
  EXPECT_TRUE(is_localhost("localhost"));
  EXPECT_FALSE(is_localhost("10.0.0.7"));
  EXPECT_FALSE(is_localhost("127.0.0.2"));
}

TEST(Network, LocalIpNeverReportsLoopbackFromFallback) {
  auto ip = get_local_ip_blocking();
  if (ip) {
    EXPECT_FALSE(ip->empty());
  }
  auto lan = build_lan_url_blocking(8788, "x");
  if (lan) {
    EXPECT_NE(lan->find(":8788/x"), std::string::npos);
    EXPECT_EQ(lan->find("127.0.0.1"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumaro::core::network
