#include "http/secure_url.h"

#include <gtest/gtest.h>

namespace lumaro::http {
namespace {

TEST(SecureUrl, HttpsAlwaysPlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://cloud.lumaro.app", true},
      {"HTTPS://cloud.lumaro.app:8443/x", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080/api", true},
      {"http://localhost:8080", true},
      {"http://LOCALHOST", true},
      {"http://cloud.lumaro.app", false},
      {"http://127.0.0.1.evil.example:80", false},
      {"http://localhost.evil.example", false},
      {"http://10.0.0.5:8080", false},
      {"ftp://127.0.0.1", false},
      {"https://", false},
      {"cloud.lumaro.app/api", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(https_or_loopback(c.url), c.allowed) << c.url;
}

// What a user is shown of an address: never the credentials, path or query
// a URL may carry.
TEST(SecureUrl, AddressOfKeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* address;
  } cases[] = {
      {"http://127.0.0.1:9/v1", "http://127.0.0.1:9"},
      {"https://user:secret@api.example.com/v1?key=k", "https://api.example.com:443"},
      {"HTTP://[::1]/anthropic", "http://[::1]:80"},
      {"api.example.com/v1", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(address_of(c.url), c.address) << c.url;
}

}  // namespace
}  // namespace lumaro::http
