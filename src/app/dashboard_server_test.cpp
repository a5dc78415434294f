#include "main/dashboard_server.h"

#include "base/log_capture.h"
#include "fakes/dashboard_under_test.h"
#include "fakes/fake_web_platform.h"
#include "fakes/pool_teardown.h"
#include "fakes/run_coro.h"
#include "fakes/test_client.h"
#include "http/client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <random>

namespace lumaro::main {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using fakes::DashboardUnderTest;
using fakes::DashboardUnderTestOptions;

http::ClientResponse get(int port, const std::string& target) {
  return fakes::call_local(static_cast<std::uint16_t>(port), "GET", target);
}

// Listeners on `count` consecutive ports from a random base; held while alive.
// The base lies below the kernel's ephemeral range, so neither the outgoing
// connections of tests running beside this one nor their port-0 listeners can
// take the free port next to it between the server's probe and its bind.
struct TakenPorts {
  explicit TakenPorts(int count) {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 50 && acceptors.empty(); ++attempt) {
      base = 10000 + static_cast<int>(rng() % 20000);
      try {
        for (int i = 0; i < count; ++i)
          acceptors.emplace_back(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                             static_cast<unsigned short>(base + i)));
      } catch (const std::exception&) {
        acceptors.clear();
      }
    }
  }
  asio::io_context io;
  std::vector<asio::ip::tcp::acceptor> acceptors;
  int base = 0;
};

// An application whose start-up waits until released, and that may fail to build.
struct SlowApp final : DashboardApplication {
  explicit SlowApp(std::atomic<bool>& release) : release_(release) {}
  http::Router router() override { return {}; }
  std::vector<http::Middleware> middleware() override { return {}; }
  asio::awaitable<void> start_up() override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!release_) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  void shut_down() override {}
  std::atomic<bool>& release_;
};

std::atomic<bool> RELEASED{true};

TEST(DashboardServer, StartsOnceServesTheDashboardAndStops) {
  DashboardUnderTest dashboard;
  int port = dashboard.port();
  EXPECT_TRUE(dashboard.server().is_running());
  EXPECT_EQ(dashboard.server().start(),
            std::make_pair(true, "Dashboard already running on port " + std::to_string(port)));
  EXPECT_EQ(get(port, "/admin/auth/check").status, 200);
  EXPECT_EQ(get(port, "/admin/entries").status, 401);
  auto redirect = get(port, "/auth/login?session_token=a%26b");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("location"), "/admin/auth/web-login?session_token=a%26b");
  EXPECT_EQ(get(port, "/auth/login").header("location"), "/admin/auth/login");
  EXPECT_EQ(get(port, "/auth/web-login").header("location"), "/admin/auth/web-login");

  dashboard.server().stop();
  EXPECT_FALSE(dashboard.server().is_running());
  EXPECT_FALSE(dashboard.server().port());
  EXPECT_FALSE(port_accepts(port, 0.3));
}

TEST(DashboardServer, PortChoiceSkipsTakenPortsAndGivesUpAfterTwenty) {
  {
    TakenPorts all(DASHBOARD_PORT_RANGE);
    ASSERT_FALSE(all.acceptors.empty());
    DashboardServer server(all.base, [] { return std::make_unique<SlowApp>(RELEASED); });
    EXPECT_EQ(server.start(), std::make_pair(false, std::string("No available port for dashboard")));
    EXPECT_FALSE(server.port());
  }
  TakenPorts first(1);
  ASSERT_FALSE(first.acceptors.empty());
  DashboardServer server(first.base, [] { return std::make_unique<SlowApp>(RELEASED); });
  auto [ok, message] = server.start();
  EXPECT_TRUE(ok) << message;
  EXPECT_EQ(server.port(), first.base + 1);
  server.stop();
}

TEST(DashboardServer, AStartDuringASlowStartUpReportsItInsteadOfStartingAnother) {
  static std::atomic<bool> release{false};
  std::atomic<int> built{0};
  DashboardServer::Timing quick;
  quick.ready_timeout = 0.2;
  DashboardServer server(fakes::free_port(), [&] {
    ++built;
    return std::make_unique<SlowApp>(release);
  }, quick);
  EXPECT_EQ(server.start(), std::make_pair(false, std::string("Dashboard start timeout")));
  EXPECT_EQ(server.start(),
            std::make_pair(false, std::string("Dashboard is starting in background (lifespan init in progress)")));
  release = true;
  for (int i = 0; i < 500 && !server.is_running(); ++i) port_accepts(*server.port(), 0.01);
  EXPECT_TRUE(server.is_running());
  EXPECT_TRUE(server.start().first);
  EXPECT_EQ(built, 1);
  server.stop();
}

TEST(DashboardServer, AFailedStartUpEndsTheThreadAndTheNextStartTriesAgain) {
  std::atomic<int> builds{0};
  DashboardServer::Timing quick;
  quick.connect_tries = 2;
  quick.retry_pause = 0.01;
  DashboardServer server(fakes::free_port(), [&]() -> std::unique_ptr<DashboardApplication> {
    if (++builds == 1) throw std::runtime_error("cannot build");
    return std::make_unique<SlowApp>(RELEASED);
  }, quick);
  base::LogCapture log("lumaro.app.dashboard");
  auto [ok, message] = server.start();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(message.starts_with("Dashboard port ") && message.ends_with(" not accessible")) << message;
  EXPECT_TRUE(log.contains("Dashboard server error: cannot build"));
  EXPECT_FALSE(server.is_running());
  EXPECT_TRUE(server.start().first);
  EXPECT_EQ(builds, 2);
  server.stop();
}

TEST(DashboardServer, StopWithoutStartIsHarmless) {
  DashboardServer server(fakes::free_port());
  server.stop();
  EXPECT_FALSE(server.port());
  EXPECT_FALSE(server.is_running());
}

TEST(DashboardServer, ADashboardWhoseStoresFailStillAnswers) {
  base::LogCapture log("lumaro.dashboard");
  DashboardUnderTestOptions options;
  options.stats_db_path = "/proc/lumaro-no-such-dir/stats.db";
  DashboardUnderTest dashboard(options);
  EXPECT_TRUE(log.contains("dashboard_lifespan: init failed: "));
  EXPECT_EQ(get(dashboard.port(), "/admin/auth/check").status, 200);
}

// The browser road end to end: the sign-in page, the platform, the callback.
TEST(DashboardServer, BrowserSignInThroughTheServedDashboard) {
  fakes::FakeWebPlatform platform;
  platform.add_account("tok-1", fakes::platform_user("u1"));
  DashboardUnderTestOptions options;
  options.web_url = platform.url();
  DashboardUnderTest dashboard(options);
  auto to_platform = get(dashboard.port(), "/admin/auth/login");
  ASSERT_EQ(to_platform.status, 302);
  std::string location(to_platform.header("location").value());
  auto state_at = location.find("state%3D");
  ASSERT_NE(state_at, std::string::npos) << location;
  std::string state = location.substr(state_at + 8);
  // An old platform returns to /auth/login; the state travels on.
  auto hop = get(dashboard.port(), "/auth/login?session_token=tok-1&state=" + state);
  ASSERT_EQ(hop.status, 307);
  auto back = get(dashboard.port(), std::string(hop.header("location").value()));
  EXPECT_EQ(back.status, 303);
  EXPECT_EQ(back.header("location"), "/admin/dashboard");
}

// The local administrator's road: setup, local sign-in, a guarded route,
// logout; the copied cookie stops working with the logout.
TEST(DashboardServer, LocalAdministratorSignsInAndOut) {
  DashboardUnderTest dashboard;
  auto post = [&](const std::string& target, const std::string& body, http::Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return fakes::call_local(dashboard.port(), "POST", target, std::move(headers), body);
  };
  const std::string credentials = R"({"username": "Admin", "password": "correct horse battery"})";
  ASSERT_EQ(post("/admin/auth/setup", credentials).status, 200);
  auto signed_in = post("/admin/auth/local-login", credentials);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  std::string cookie(signed_in.header("set-cookie").value_or(""));
  cookie = cookie.substr(0, cookie.find(';'));
  const http::Headers with_cookie{{"Cookie", cookie}};
  auto sessions = fakes::call_local(dashboard.port(), "GET", "/admin/auth/sessions", with_cookie);
  EXPECT_EQ(sessions.status, 200);
  auto check = fakes::call_local(dashboard.port(), "GET", "/admin/auth/check", with_cookie);
  EXPECT_NE(check.body.find("\"authenticated\":true"), std::string::npos) << check.body;

  EXPECT_EQ(fakes::call_local(dashboard.port(), "POST", "/admin/auth/logout", with_cookie).status, 200);
  EXPECT_EQ(fakes::call_local(dashboard.port(), "GET", "/admin/auth/sessions", with_cookie).status, 401);
}

}  // namespace
}  // namespace lumaro::main
