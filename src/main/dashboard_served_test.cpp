// The dashboard application as the tray serves it: DashboardServer running
// what create_dashboard_app() builds, over a fresh data directory.
#include "app/dashboard_server.h"
#include "main/dashboard_app.h"

#include "base/log_capture.h"
#include "fakes/dashboard_under_test.h"
#include "fakes/fake_web_platform.h"
#include "fakes/pool_teardown.h"
#include "fakes/run_coro.h"
#include "fakes/test_client.h"
#include "http/client.h"

#include <gtest/gtest.h>

namespace lumaro::main {
namespace {

using fakes::DashboardUnderTest;
using fakes::DashboardUnderTestOptions;

http::ClientResponse get(int port, const std::string& target) {
  return fakes::call_local(static_cast<std::uint16_t>(port), "GET", target);
}

TEST(DashboardServer, StartsOnceServesTheDashboardAndStops) {
  DashboardUnderTest dashboard;
  int port = dashboard.port();
  EXPECT_TRUE(dashboard.server().is_running());
  EXPECT_EQ(dashboard.server().start_blocking(),
            std::make_pair(true, "Dashboard already running on port " + std::to_string(port)));
  EXPECT_EQ(get(port, "/admin/auth/check").status, 200);
  EXPECT_EQ(get(port, "/admin/entries").status, 401);
  auto redirect = get(port, "/auth/login?session_token=a%26b");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("location"), "/admin/auth/web-login?session_token=a%26b");
  EXPECT_EQ(get(port, "/auth/login").header("location"), "/admin/auth/login");
  EXPECT_EQ(get(port, "/auth/web-login").header("location"), "/admin/auth/web-login");

  dashboard.server().stop_blocking();
  EXPECT_FALSE(dashboard.server().is_running());
  EXPECT_FALSE(dashboard.server().port());
  EXPECT_FALSE(app::port_accepts_blocking(port, 0.3));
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
