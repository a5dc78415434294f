#include "auth/permission_client.h"

#include "base/log_capture.h"
#include "fakes/fake_web_platform.h"
#include "fakes/run_coro.h"
#include "fakes/test_server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace lumaro::auth {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using fakes::FakeWebPlatform;
using fakes::PlatformReply;

// Runs one client call against `base` on a fresh loop.
template <class F>
auto with_client(const std::string& base, F call, PermissionClient::Options options = {}) {
  return fakes::run_coro([&]() -> asio::awaitable<typename std::invoke_result_t<F, PermissionClient&>::value_type> {
    PermissionClient client(co_await asio::this_coro::executor, base, options);
    co_return co_await call(client);
  }());
}

// The error text a call raised, with its kind in front; "ok" when it did not.
std::string outcome(const std::string& base, std::function<asio::awaitable<bj::object>(PermissionClient&)> call,
                    PermissionClient::Options options = {}) {
  try {
    with_client(base, call, options);
    return "ok";
  } catch (const AuthError& e) {
    return std::string("AuthError: ") + e.what();
  } catch (const HttpStatusError& e) {
    return "HttpStatusError: " + std::to_string(e.status);
  } catch (const PlatformError& e) {
    return "PlatformError";
  }
}

TEST(PermissionClient, CommonPathMapsStatusesToErrors) {
  FakeWebPlatform platform;
  auto list = [](PermissionClient& c) { return c.list_api_keys("tok"); };
  struct Case {
    PlatformReply reply;
    std::string expected;
  } cases[] = {
      {PlatformReply::with_json(200, bj::object{{"keys", bj::array{}}}), "ok"},
      {PlatformReply::with_json(401, bj::object{}), "AuthError: 登录已过期，请重新登录"},
      {PlatformReply::with_json(429, bj::object{}), "AuthError: 操作过于频繁，请稍后重试"},
      {PlatformReply::with_json(403, bj::object{}), "HttpStatusError: 403"},
      {PlatformReply::with_json(500, bj::object{}), "HttpStatusError: 500"},
      {PlatformReply::with_text(200, "<html>maintenance</html>"), "PlatformError"},
  };
  for (auto& c : cases) {
    platform.once("GET", "/api/api-keys", c.reply);
    EXPECT_EQ(outcome(platform.url(), list), c.expected) << c.reply.status;
  }
  auto sent = platform.requests_to("GET", "/api/api-keys");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("cookie"), "lu_session=tok");
}

TEST(PermissionClient, SignInOperationsHaveTheirOwnRefusals) {
  FakeWebPlatform platform;
  platform.once("POST", "/api/auth/verify", PlatformReply::with_json(200, bj::object{{"status", "error"}}));
  platform.once("POST", "/api/auth/verify", PlatformReply::with_json(401, bj::object{}));
  platform.once("GET", "/api/user", PlatformReply::with_json(403, bj::object{}));
  platform.once("GET", "/api/user", PlatformReply::with_json(200, bj::object{{"status", "ok"}}));
  platform.once("POST", "/api/auth/oauth",
                PlatformReply::with_json(200, bj::object{{"status", "no"}, {"error", "bad code"}}));
  platform.once("POST", "/api/auth/refresh", PlatformReply::with_json(200, bj::object{{"status", "no"}}));
  auto login = [](PermissionClient& c) -> asio::awaitable<bj::object> {
    co_return (co_await c.login("13800000000", "1234")).body;
  };
  auto user = [](PermissionClient& c) { return c.get_permissions("t"); };
  EXPECT_EQ(outcome(platform.url(), login), "AuthError: 登录失败");
  EXPECT_EQ(outcome(platform.url(), login), "HttpStatusError: 401");  // not an AuthError here
  EXPECT_EQ(outcome(platform.url(), user), "AuthError: 账户已被禁用");
  EXPECT_EQ(outcome(platform.url(), user), "AuthError: 无效的权限响应");
  EXPECT_EQ(outcome(platform.url(), user), "AuthError: Session 已过期");  // unknown token
  EXPECT_EQ(outcome(platform.url(), [](PermissionClient& c) { return c.oauth_login("wx", "c"); }),
            "AuthError: bad code");
  EXPECT_EQ(outcome(platform.url(), [](PermissionClient& c) { return c.refresh_session("t"); }),
            "AuthError: Session 刷新失败");
}

TEST(PermissionClient, LoginReadsTheTokenFromEverySetCookieField) {
  FakeWebPlatform platform;
  platform.on("POST", "/api/auth/verify",
              PlatformReply::with_json(200, bj::object{{"status", "ok"}, {"user", fakes::platform_user("u1")}},
                                       {"sid=abc; Path=/; HttpOnly", "lu_session=tok-9; Path=/; Max-Age=600"}));
  auto result = with_client(platform.url(), [](PermissionClient& c) { return c.login("13800000000", "1234"); });
  EXPECT_EQ(result.session_token, "tok-9");
  EXPECT_EQ(result.body.at("user").at("id"), "u1");
  EXPECT_EQ(platform.requests_to("POST", "/api/auth/verify").at(0).json(),
            (bj::object{{"phone", "13800000000"}, {"code", "1234"}}));
}

TEST(PermissionClient, LogoutNeverRaises) {
  FakeWebPlatform platform;
  auto logout = [&](std::string base, std::string token) {
    return with_client(base, [&](PermissionClient& c) { return c.logout(token); });
  };
  EXPECT_FALSE(logout(platform.url(), ""));
  EXPECT_TRUE(platform.requests().empty());
  platform.once("POST", "/api/auth/logout", PlatformReply::with_json(401, bj::object{}));
  platform.once("POST", "/api/auth/logout", PlatformReply::with_json(500, bj::object{}));
  platform.once("POST", "/api/auth/logout", PlatformReply::with_json(200, bj::object{{"status", "ok"}}));
  EXPECT_TRUE(logout(platform.url(), "t"));
  EXPECT_FALSE(logout(platform.url(), "t"));
  EXPECT_TRUE(logout(platform.url(), "t"));
  std::string gone = platform.url();
  platform.stop();
  base::LogCapture log("lumaro.permission");
  EXPECT_FALSE(logout(gone, "t"));
  EXPECT_TRUE(log.contains("Failed to notify WEB logout: "));
}

TEST(PermissionClient, BaseUrlLosesTrailingSlashesAndIdsAreEncoded) {
  FakeWebPlatform platform;
  platform.on("DELETE", "/api/api-keys", PlatformReply::with_json(200, bj::object{{"status", "ok"}}));
  auto body = with_client(platform.url() + "//", [](PermissionClient& c) { return c.delete_api_key("t", "a&b=c d"); });
  EXPECT_EQ(body.at("status"), "ok");
  EXPECT_EQ(platform.requests_to("DELETE", "/api/api-keys").at(0).query, "id=a%26b%3Dc%20d");
  PermissionClient c(asio::system_executor(), platform.url() + "//");
  EXPECT_EQ(c.web_url(), platform.url());
}

TEST(PermissionClient, SlowPlatformTimesOut) {
  FakeWebPlatform platform;
  PlatformReply slow = PlatformReply::with_json(200, bj::object{{"platform", bj::object{{"name", "x"}}}});
  slow.delay = 2;
  platform.on("GET", "/api/platform", slow);
  PermissionClient::Options quick;
  quick.timeout = 0.2;
  EXPECT_EQ(outcome(
                platform.url(), [](PermissionClient& c) { return c.get_platform_info(); }, quick),
            "PlatformError");
}

// A platform that keeps sending a byte now and then never trips a read's
// deadline; the call's overall deadline still ends it, so a sign-out never
// hangs on it.
TEST(PermissionClient, ATricklingPlatformCannotHoldACallOpen) {
  http::Router router;
  router.set_fallback([](http::Request&) -> asio::awaitable<http::Reply> {
    http::StreamResponse trickle;
    trickle.headers = {{"Content-Type", "application/json"}};
    trickle.producer = [](http::StreamWriter& out) -> asio::awaitable<void> {
      for (;;) {
        const bool written = co_await out.write(" ");
        if (!written) break;
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
      }
    };
    co_return trickle;
  });
  http::ServerOptions no_grace;
  no_grace.shutdown_grace = 0;
  fakes::TestServer platform(std::move(router), {}, no_grace);
  PermissionClient::Options quick;
  quick.timeout = 0.5;
  quick.logout_timeout = 0.5;
  const std::string base = "http://127.0.0.1:" + std::to_string(platform.port());
  struct Case {
    const char* name;
    std::function<asio::awaitable<bool>(PermissionClient&)> call;
  } cases[] = {
      {"logout", [](PermissionClient& c) { return c.logout("t"); }},
      {"a data call",
       [](PermissionClient& c) -> asio::awaitable<bool> {
         try {
           co_await c.get_platform_info();
         } catch (const PlatformError&) {
           co_return false;
         }
         co_return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(with_client(base, c.call, quick));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1.5);
  }
}

}  // namespace
}  // namespace lumaro::auth
