// The dashboard application as the tray serves it: DashboardServer running
// what create_dashboard_app() builds, over a fresh data directory.
#include "app/dashboard_server.h"
#include "main/dashboard_app.h"

#include "auth/permission.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "fakes/dashboard_under_test.h"
#include "fakes/eventually.h"
#include "fakes/fake_web_platform.h"
#include "fakes/pool_teardown.h"
#include "fakes/run_coro.h"
#include "fakes/test_client.h"
#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstring>
#include <thread>

namespace lumaro::main {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using fakes::DashboardUnderTest;
using fakes::DashboardUnderTestOptions;
using fakes::PlatformReply;
using Clock = std::chrono::steady_clock;

http::ClientResponse get(int port, const std::string& target, http::Headers headers = {}) {
  return fakes::call_local(static_cast<std::uint16_t>(port), "GET", target, std::move(headers));
}

http::ClientResponse post(int port, const std::string& target, const std::string& body, http::Headers headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return fakes::call_local(static_cast<std::uint16_t>(port), "POST", target, std::move(headers), body);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// "name=value" of the cookie a sign-in answer sets.
std::string cookie_of(const http::ClientResponse& r) {
  std::string cookie(r.header("set-cookie").value_or(""));
  return cookie.substr(0, cookie.find(';'));
}

const std::string CREDENTIALS = R"({"username": "Admin", "password": "correct horse battery"})";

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
  // No local administrator yet: the user chose the platform's sign-in.
  auto to_platform = get(dashboard.port(), "/admin/auth/login?web=1");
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

// A first start says where to create the local administrator and until
// when; the sign-in page offers it.
TEST(DashboardServer, FirstStartSaysWhereAndUntilWhenToCreateTheAdministrator) {
  base::LogCapture log("lumaro.dashboard");
  DashboardUnderTest dashboard;
  EXPECT_TRUE(log.wait_for("First-run setup: create the local administrator at http://127.0.0.1:" +
                           std::to_string(dashboard.port()) + "/admin/auth/setup until "));
  auto choice = get(dashboard.port(), "/admin/auth/login");
  EXPECT_EQ(choice.status, 200);
  EXPECT_NE(choice.body.find("href=\"/admin/auth/setup\""), std::string::npos);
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

// A platform that answers the saved sign-in late: the dashboard serves
// within the start-up deadline, the local administrator works meanwhile, and
// the account is restored when the answer comes.
TEST(DashboardServer, ASlowPlatformNeitherDelaysNorBlocksTheDashboard) {
  fakes::FakeWebPlatform platform;
  auto slow = PlatformReply::with_json(200, bj::object{{"user", fakes::platform_user("u7", "慢用户")}});
  slow.delay = 8;
  platform.on("GET", "/api/user", slow);
  DashboardUnderTestOptions options;
  options.web_url = platform.url();
  options.start = false;
  options.account_deadline = 1;
  DashboardUnderTest dashboard(options);
  auth::save_cached_session_blocking(dashboard.data_dir(), "tok-saved", bj::object{{"id", "u7"}}, std::nullopt,
                                     std::nullopt);

  // The stores' start-up, then at most the account start-up's deadline;
  // waiting for the platform would take 8 s.
  const auto started = Clock::now();
  ASSERT_TRUE(dashboard.server().start_blocking().first);
  EXPECT_LT(seconds_since(started), slow.delay - 4);
  EXPECT_TRUE(dashboard.server().is_running());
  EXPECT_TRUE(platform.wait_for_requests("GET", "/api/user", 1));

  ASSERT_EQ(post(dashboard.port(), "/admin/auth/setup", CREDENTIALS).status, 200);
  auto signed_in = post(dashboard.port(), "/admin/auth/local-login", CREDENTIALS);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const http::Headers with_cookie{{"Cookie", cookie_of(signed_in)}};
  auto restored = [&] {
    return get(dashboard.port(), "/admin/auth/check", with_cookie).body.find("慢用户") != std::string::npos;
  };
  // (A loaded machine may take that long for the sign-in itself.)
  if (seconds_since(started) < slow.delay - 2) {
    EXPECT_FALSE(restored()) << "before the platform answered";
  }

  EXPECT_TRUE(fakes::eventually([&] { return restored(); }, slow.delay + 15 - seconds_since(started)));
}

// A stop does not wait for a platform call still running in the background.
TEST(DashboardServer, StopEndsAnAccountStartUpStillRunning) {
  fakes::FakeWebPlatform platform;
  auto never = PlatformReply::with_json(200, bj::object{{"user", fakes::platform_user("u7")}});
  DashboardUnderTestOptions options;
  options.account_deadline = 1;
  never.delay = *options.account_deadline + 3;  // outlasts the stop below; the fake waits for it at its end
  platform.on("GET", "/api/user", never);
  options.web_url = platform.url();
  options.start = false;
  DashboardUnderTest dashboard(options);
  auth::save_cached_session_blocking(dashboard.data_dir(), "tok-saved", bj::object{{"id", "u7"}}, std::nullopt,
                                     std::nullopt);
  ASSERT_TRUE(dashboard.server().start_blocking().first);
  const auto stopping = Clock::now();
  dashboard.server().stop_blocking();
  EXPECT_LT(seconds_since(stopping), 2.0);
}

// Every HTML answer of the dashboard forbids framing and sniffing and sends
// no referrer.
TEST(DashboardServer, EveryPageCarriesTheFramingAndReferrerHeaders) {
  fakes::FakeWebPlatform platform;
  platform.add_account("tok-1", fakes::platform_user("u1"));
  DashboardUnderTestOptions options;
  options.web_url = platform.url();
  DashboardUnderTest dashboard(options);
  struct Page {
    const char* name;
    const char* target;
    int status;
  };
  const Page pages[] = {
      {"sign-in failure", "/admin/auth/login?local=1&error=x", 200},
      {"first-run choice", "/admin/auth/login", 200},
      {"setup", "/admin/auth/setup", 200},
      {"sign-in confirmation", "/admin/auth/web-login?session_token=tok-1", 200},
  };
  auto expect_headers = [](const http::ClientResponse& r) {
    EXPECT_NE(r.header("content-type").value_or("").find("text/html"), std::string_view::npos);
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    auto r = get(dashboard.port(), page.target);
    ASSERT_EQ(r.status, page.status) << r.body;
    expect_headers(r);
  }
  // The confirmation page takes the token out of the address bar on load.
  auto confirm = get(dashboard.port(), "/admin/auth/web-login?session_token=tok-1");
  EXPECT_NE(confirm.body.find("<script src=\"/admin/auth/auth.js\""), std::string::npos);
  auto js = get(dashboard.port(), "/admin/auth/auth.js");
  ASSERT_EQ(js.status, 200);
  auto script = js.body.find("history.replaceState(null, '', location.pathname);");
  EXPECT_NE(script, std::string::npos);
  EXPECT_LT(script, js.body.find("confirmButton.addEventListener"));

  // Without a platform address: the notice page.
  auto cfg = std::make_shared<config::AppConfig>(*config::get_config());
  cfg->web_url.clear();
  config::set_config_blocking(cfg);
  if (!std::getenv("LU_WEB_URL")) {
    SCOPED_TRACE("missing platform address");
    auto r = get(dashboard.port(), "/admin/auth/login?web=1");
    ASSERT_EQ(r.status, 200);
    expect_headers(r);
  }
}

// The status of one request sent from a child process running as `uid`.
int status_as_user(uid_t uid, std::uint16_t port, const std::string& method, const std::string& target,
                   const std::string& body) {
  const std::string text =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here: the parent has threads.
    ::close(out[0]);
    int status = 0;
    if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      char answer[16] = {};
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
          ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::read(fd, answer, 12) == 12)
        status = (answer[9] - '0') * 100 + (answer[10] - '0') * 10 + (answer[11] - '0');
    }
    (void)!::write(out[1], &status, sizeof status);
    ::_exit(0);
  }
  ::close(out[1]);
  int status = -1;
  if (::read(out[0], &status, sizeof status) != sizeof status) status = -1;
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return status;
}

// Another user of this machine can neither create the owner's administrator,
// nor sign in, nor switch the owner's platform account.
TEST(DashboardServer, OtherUsersOfTheMachineAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  fakes::FakeWebPlatform platform;
  platform.add_account("tok-1", fakes::platform_user("u1"));
  DashboardUnderTestOptions options;
  options.web_url = platform.url();
  DashboardUnderTest dashboard(options);
  const uid_t nobody = 65534;
  const std::string web_login = R"({"login_type": "session", "session_token": "tok-1"})";
  struct Case {
    const char* target;
    const std::string& body;
  } cases[] = {{"/admin/auth/setup", CREDENTIALS},
               {"/admin/auth/local-login", CREDENTIALS},
               {"/admin/auth/web-login", web_login}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(status_as_user(nobody, dashboard.port(), "POST", c.target, c.body), 403);
  }
  EXPECT_TRUE(platform.requests_to("GET", "/api/user").empty());
  // The owner's own requests pass, the administrator being still uncreated.
  EXPECT_EQ(post(dashboard.port(), "/admin/auth/setup", CREDENTIALS).status, 200);
  EXPECT_EQ(post(dashboard.port(), "/admin/auth/local-login", CREDENTIALS).status, 200);
  EXPECT_EQ(post(dashboard.port(), "/admin/auth/web-login", web_login).status, 200);
  EXPECT_EQ(status_as_user(::geteuid(), dashboard.port(), "POST", "/admin/auth/local-login", CREDENTIALS), 200);
}

}  // namespace
}  // namespace lumaro::main

namespace lumaro::main {
namespace {

// Feedback through the served dashboard: kept while the platform is down,
// delivered by a retry once it is up, and a pass against a slow platform
// holds up no other route.
TEST(DashboardServer, FeedbackWaitsForThePlatformAndARetryDeliversIt) {
  fakes::FakeWebPlatform platform;
  platform.set_feedback_mode({fakes::IntakeMode::unavailable});
  DashboardUnderTestOptions options;
  options.web_url = platform.url();
  options.service_token = "svc-dash";
  DashboardUnderTest dashboard(options);
  const http::Headers token{{"X-Service-Token", "svc-dash"}};
  auto pending = [&] {
    return base::json::parse(get(dashboard.port(), "/admin/feedback/pending", token).body)->at("count").as_int64();
  };

  auto queued = post(dashboard.port(), "/admin/feedback", R"({"title": "t", "content": "坏了"})", token);
  EXPECT_EQ(queued.status, 202) << queued.body;
  EXPECT_EQ(pending(), 1);

  platform.set_feedback_mode({fakes::IntakeMode::slow, 0, 3});
  std::thread retry([&] { EXPECT_EQ(post(dashboard.port(), "/admin/feedback/retry", "{}", token).status, 200); });
  ASSERT_TRUE(platform.wait_for_requests("POST", "/api/feedback", 2));
  const auto during = Clock::now();
  EXPECT_EQ(get(dashboard.port(), "/admin/auth/check").status, 200);
  EXPECT_LT(seconds_since(during), 2.5);  // answered while the pass waits on the platform
  retry.join();
  EXPECT_EQ(pending(), 0);
}

}  // namespace
}  // namespace lumaro::main
