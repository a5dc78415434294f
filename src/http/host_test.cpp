#include "http/host.h"

#include <gtest/gtest.h>

namespace lumaro::http {
namespace {

TEST(Host, LoopbackIsParsedExactly) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:8788", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.0.0.5:1", true},
      {"127.255.255.254:65535", true},
      {"[::1]", true},
      {"[::1]:8788", true},
      {"[0:0:0:0:0:0:0:1]:80", true},
      // rebinding tricks and near misses
      {"localhost:evil.com", false},
      {"localhost:8788:1", false},
      {"localhost:", false},
      {"localhost:65536", false},
      {"localhost.evil.com", false},
      {"evil.localhost", false},
      {"127.0.0.1.evil.com", false},
      {"127.0.0.1:80.evil.com", false},
      {"127.1", false},
      {"128.0.0.1", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[::1", false},
      {"[::2]:8788", false},
      {"::1", false},
      {"", false},
      {"gateway.lan:8788", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_is_loopback(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace lumaro::http
