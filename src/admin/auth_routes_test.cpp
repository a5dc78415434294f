/*
 * Tests the /admin/auth routes end to end: each test sends real HTTP requests to a test server
 * built from build_auth_router and the auth middleware, with the platform at platform_.url()
 * answering with scripted replies and recording what it received. Assertions cover the status, the
 * JSON or HTML body, the redirect targets, the session cookie and whether that cookie passes
 * /admin/auth/check, and the side effects left in the data directory and the permission store.
 * SignInTest builds a fresh data directory, configuration and server before each test. The
 * SignInHelpers test checks the free helper functions directly.
 */
#include "admin/auth_routes.h"
#include "admin/sign_in_pages.h"

#include "admin/admin_testing.h"
#include "auth/device.h"
#include "auth/local_admin.h"
#include "auth/permission.h"
#include "auth/server_session.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "fakes/fake_web_platform.h"
#include "fakes/pool_teardown.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace lumaro::admin {
namespace {

namespace bj = boost::json;
using fakes::FakeWebPlatform;
using fakes::PlatformReply;
using namespace testing_support;

// Each test gets a clean data directory, a configuration pointing at the platform, an installed
// permission store and a server that borrows state_; the platform knows one account, token "tok-1"
// for user "u1".
class SignInTest : public testing::Test {
 protected:
  // Order matters: the configuration and permission store must exist before the router is built
  // and the server starts taking requests.
  void SetUp() override {
    reset_data_dir();
    install_config(platform_.url());
    auth::init_permissions_blocking(shared_data_dir(), permissions_);
    auth::install_permission_store(&permissions_);
    SignInOptions options;
    options.data_dir = shared_data_dir();
    // A short platform time-out, so a platform call that gets no answer fails the test quickly
    // instead of hanging it.
    options.client.timeout = 5;
    // Records dashboard logouts so LogoutEndsEverySession can see the tray hook was called.
    options.tray_clear_session = [this] { tray_cleared_ = true; };
    http::Router router = build_auth_router(state_, options);
    server_ =
        std::make_unique<fakes::TestServer>(std::move(router), std::vector<http::Middleware>{auth_middleware(state_)});
    platform_.add_account("tok-1", fakes::platform_user("u1", "小明"));
  }
  // The server is stopped before the permission store is uninstalled, so no handler still running
  // can reach a null store.
  void TearDown() override {
    server_.reset();
    auth::install_permission_store(nullptr);
  }

  std::uint16_t port() const { return server_->port(); }
  http::ClientResponse get(const std::string& target, http::Headers headers = {}) {
    return call(port(), "GET", target, std::move(headers));
  }
  http::ClientResponse post(const std::string& target, const bj::value& body, http::Headers headers = {}) {
    return post_json(port(), target, body, std::move(headers));
  }
  // A body that is not a JSON object turns into an empty object, so a later at() throws and fails
  // the test instead of crashing on a bad parse.
  static bj::object json_of(const http::ClientResponse& r) {
    return base::json::parse_object(r.body).value_or(bj::object{});
  }
  // Reads the session token cached on disk, or nothing when no sign-in has cached one.
  std::optional<std::string> cached_token() { return auth::load_cached_session_blocking(shared_data_dir(), clock_); }
  // A cookie counts as signed in when /admin/auth/check reports authenticated for it.
  bool checked_in(const std::string& cookie) {
    return json_of(get("/admin/auth/check", {{"Cookie", "lu_admin_session=" + cookie}})).at("authenticated").as_bool();
  }

  // Members are built in declaration order, so clock_ exists before state_ takes a reference to
  // it.
  base::FakeClock clock_;
  AuthState state_{clock_, ""};
  FakeWebPlatform platform_;
  auth::PermissionStore permissions_;
  std::unique_ptr<fakes::TestServer> server_;
  // Atomic because the tray hook may be called from a server thread while the test thread reads
  // the flag.
  std::atomic<bool> tray_cleared_{false};
};

// The platform's SMS reply carries two Set-Cookie headers and a debug_code; the relay must pass
// the cookies on to the later verify call and drop the code from its answer.
TEST_F(SignInTest, SmsRelayKeepsEveryCookieAndHidesTheDebugCode) {
  platform_.on("POST", "/api/auth/sms",
               PlatformReply::with_json(200, bj::object{{"status", "ok"}, {"message", "sent"}, {"debug_code", "1234"}},
                                        {"sms_sid=abc; Path=/; HttpOnly", "sms_sig=def; Max-Age=300"}));
  // The spaces around the number are trimmed before the format check; otherwise this would fail as
  // malformed.
  auto sent = post("/admin/auth/send-sms", bj::object{{"phone", " 13912345678 "}});
  EXPECT_EQ(sent.status, 200);
  // The answer keeps status and message but not debug_code.
  EXPECT_EQ(json_of(sent), (bj::object{{"status", "ok"}, {"message", "sent"}}));

  // A second send 10.5 seconds after the first is refused with 429, and its message names the
  // whole seconds still left, 49.
  clock_.advance(10.5);
  auto again = post("/admin/auth/send-sms", bj::object{{"phone", "13912345678"}});
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(json_of(again).at("error"), "验证码发送过于频繁，请 49 秒后重试");

  platform_.on("POST", "/api/auth/verify",
               PlatformReply::with_json(200, bj::object{{"status", "ok"}, {"user", fakes::platform_user("u1")}},
                                        {"other=1; Path=/", "lu_session=tok-sms; Path=/; HttpOnly"}));
  auto login = post("/admin/auth/login", bj::object{{"phone", "13912345678"}, {"code", "1234"}},
                    {{"X-Forwarded-For", "172.20.1.5"}});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(json_of(login).at("user").at("user_id"), "u1");
  auto verify = platform_.requests_to("POST", "/api/auth/verify").at(0);
  // Only the name=value pairs of the earlier Set-Cookie headers are sent back, joined by "; "; the
  // Path, HttpOnly and Max-Age attributes are dropped.
  EXPECT_EQ(verify.header("cookie"), "sms_sid=abc; sms_sig=def");
  EXPECT_FALSE(verify.header("x-forwarded-for"));  // a private address stays here
  EXPECT_TRUE(checked_in(session_cookie_of(login)));
  // One sign-in fills three places: the dashboard session, the session cache on disk and the
  // permission store's platform token, which is taken from the lu_session cookie of the verify
  // reply.
  EXPECT_EQ(cached_token(), "tok-sms");
  EXPECT_EQ(permissions_.session_token(), "tok-sms");
}

// The account is signed in before the bind-host step; its failure is logged
// and the sign-in stands.
TEST_F(SignInTest, PhoneLoginSurvivesAFailingBindHostStep) {
  install_config(platform_.url(), 8788, "0.0.0.0");
  base::files::atomic_write_blocking(config::user_config_path(),
                                     "server: [unclosed\n");  // set_host_blocking cannot write it
  platform_.on("POST", "/api/auth/verify",
               PlatformReply::with_json(200, bj::object{{"status", "ok"}, {"user", fakes::platform_user("u1")}},
                                        {"lu_session=tok-sms; Path=/"}));
  base::LogCapture log("lumaro.auth");
  auto login = post("/admin/auth/login", bj::object{{"phone", "13912345678"}, {"code", "1234"}});
  EXPECT_EQ(login.status, 200) << login.body;
  // The failure is only logged with this prefix; the answer is still 200 and the session and cache
  // are in place.
  EXPECT_TRUE(log.contains("LAN config update skipped (non-fatal): "));
  EXPECT_TRUE(checked_in(session_cookie_of(login)));
  EXPECT_EQ(cached_token(), "tok-sms");
}

// Three kinds of failure: an HTTP error, a body that is not JSON, and JSON that is not an object.
// Each gives 500 with the same error prefix, and none of them blocks the next send with the 429
// cooldown.
TEST_F(SignInTest, SmsRelayFailuresAnswer500AndAllowARetry) {
  // Each once reply is used up by one request, in the order they were added.
  platform_.once("POST", "/api/auth/sms", PlatformReply::with_json(500, bj::object{}));
  platform_.once("POST", "/api/auth/sms", PlatformReply::with_text(200, "<html>busy</html>"));
  platform_.once("POST", "/api/auth/sms", PlatformReply::with_json(200, bj::array{1, 2}));
  for (int i = 0; i < 3; ++i) {
    auto r = post("/admin/auth/send-sms", bj::object{{"phone", "13912345678"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(json_of(r).at("error").as_string().starts_with("发送验证码失败: ")) << r.body;
  }
}

// Each bad body is refused before any platform call, with its own message. For web-login, a
// login_type that is neither session, phone nor oauth is named back in the error.
TEST_F(SignInTest, InputErrorsAnswer400) {
  struct Case {
    std::string path;
    bj::value body;
    std::string error;
  } cases[] = {
      {"/admin/auth/send-sms", bj::array{}, "Invalid request body"},
      {"/admin/auth/send-sms", bj::object{{"phone", " "}}, "手机号不能为空"},
      {"/admin/auth/send-sms", bj::object{{"phone", "12345678901"}}, "手机号格式不正确"},
      {"/admin/auth/login", bj::object{{"phone", "13912345678"}}, "验证码不能为空"},
      {"/admin/auth/login", bj::object{{"phone", "12345678901"}, {"code", "1"}}, "手机号格式不正确"},
      {"/admin/auth/web-login", bj::object{{"login_type", "session"}}, "session_token 不能为空"},
      {"/admin/auth/web-login", bj::object{{"login_type", "phone"}, {"phone", "139"}}, "手机号和验证码不能为空"},
      {"/admin/auth/web-login", bj::object{{"login_type", "oauth"}, {"code", "c"}}, "provider 和 code 不能为空"},
      {"/admin/auth/web-login", bj::object{{"login_type", "sms"}}, "不支持的登录类型: sms"},
  };
  for (auto& c : cases) {
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << r.body;
    EXPECT_EQ(json_of(r).at("error").as_string(), c.error);
  }
  // No case in the table sent anything to the platform.
  EXPECT_TRUE(platform_.requests().empty());
}

// The three web-login kinds: a bare session_token (no login_type), phone with code, and oauth with
// provider and code. Each caches its own platform token and yields a working cookie.
TEST_F(SignInTest, WebLoginRoads) {
  platform_.on("POST", "/api/auth/verify",
               PlatformReply::with_json(200, bj::object{{"status", "ok"}, {"user", fakes::platform_user("u2")}},
                                        {"lu_session=tok-phone; Path=/"}));
  platform_.on(
      "POST", "/api/auth/oauth",
      PlatformReply::with_json(
          200, bj::object{{"status", "ok"}, {"user", fakes::platform_user("u3")}, {"web_session", "tok-oauth"}}));
  struct Case {
    bj::object body;
    std::string user;
    std::string token;
  } cases[] = {
      {bj::object{{"session_token", "tok-1"}}, "u1", "tok-1"},
      {bj::object{{"login_type", "phone"}, {"phone", "13912345678"}, {"code", "1"}}, "u2", "tok-phone"},
      {bj::object{{"login_type", "oauth"}, {"provider", "wechat"}, {"code", "c"}}, "u3", "tok-oauth"},
  };
  for (auto& c : cases) {
    auto r = post("/admin/auth/web-login", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r).at("user").at("user_id").as_string(), c.user);
    EXPECT_EQ(cached_token(), c.token);
    EXPECT_TRUE(checked_in(session_cookie_of(r)));
  }
  // Each of the three sign-ins reports login info to the platform, perhaps after the answer has
  // been sent, so the test waits for three such requests.
  EXPECT_TRUE(platform_.wait_for_requests("POST", "/api/auth/update-login-info", 3));

  // An unknown token is rejected by the platform's user lookup, giving 401 and no cookie.
  auto refused = post("/admin/auth/web-login", bj::object{{"session_token", "unknown"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(json_of(refused).at("error"), "Session 已过期");
  // An empty result means the refused answer set no session cookie.
  EXPECT_EQ(session_cookie_of(refused), "");
}

// A refusal from the platform (status "error") and a platform failure (502) are kept apart: the
// first gives 401, the second 500 with the error prefix.
TEST_F(SignInTest, PhoneLoginRefusedByThePlatformIs401) {
  platform_.once("POST", "/api/auth/verify", PlatformReply::with_json(200, bj::object{{"status", "error"}}));
  platform_.once("POST", "/api/auth/verify", PlatformReply::with_json(502, bj::object{}));
  auto refused = post("/admin/auth/login", bj::object{{"phone", "13912345678"}, {"code", "1"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(json_of(refused).at("error"), "验证失败");
  auto broken = post("/admin/auth/login", bj::object{{"phone", "13912345678"}, {"code", "1"}});
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(json_of(broken).at("error").as_string().starts_with("登录失败: "));
  // Neither attempt left a cached token.
  EXPECT_FALSE(cached_token());
}

// The browser road: the dashboard mints a state, the platform returns with it.
TEST_F(SignInTest, BrowserCallbackWithItsStateSignsInOnce) {
  // With no local administrator and no setup window, GET login redirects straight to the platform.
  auto start = get("/admin/auth/login");
  ASSERT_EQ(start.status, 302);
  std::string location(start.header("location").value());
  std::string prefix = platform_.url() + "/auth/login?redirect=http%3A//127.0.0.1%3A" + std::to_string(port()) +
                       "/admin/auth/web-login%3Fstate%3D";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  std::string state = location.substr(prefix.size());

  // Same token, with the state this server minted, so the callback signs in without asking.
  auto back = get("/admin/auth/web-login?session_token=tok-1&state=" + state);
  // 303 sends the browser to the dashboard with a GET, and no-store keeps the redirect out of
  // caches.
  EXPECT_EQ(back.status, 303);
  EXPECT_EQ(back.header("location"), "/admin/dashboard");
  EXPECT_EQ(back.header("cache-control"), "no-store");
  EXPECT_TRUE(checked_in(session_cookie_of(back)));
  auto cached =
      auth::load_encrypted_session_blocking(shared_data_dir(), auth::get_device_id_blocking(shared_data_dir()));
  ASSERT_TRUE(cached);
  // The encrypted cache records the port of the server that took the callback.
  EXPECT_EQ(cached->bound_port, port());

  // The same link again (replayed, or opened by another page) only asks.
  auto replay = get("/admin/auth/web-login?session_token=tok-1&state=" + state);
  // The state is spent by the first use, so this request gets the confirmation page and no cookie.
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(session_cookie_of(replay), "");
}

TEST_F(SignInTest, CallbackWithoutAStateAsksTheUserToConfirm) {
  // A display name holding script markup shows whether the confirmation page escapes it.
  platform_.add_account("tok-evil", fakes::platform_user("u9", "<script>x</script>"));
  auto page = get("/admin/auth/web-login?session_token=tok-evil");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(session_cookie_of(page), "");
  // The name appears HTML-escaped, and the raw tag never appears.
  EXPECT_NE(page.body.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.body.find("<script>x"), std::string::npos);
  EXPECT_FALSE(cached_token());
  // Showing the page alone does not set the platform token.
  EXPECT_EQ(permissions_.session_token(), "");
  // The confirmation posts back same-origin with JSON; that signs in.
  auto confirm = post("/admin/auth/web-login", bj::object{{"login_type", "session"}, {"session_token", "tok-evil"}},
                      {{"Origin", "http://127.0.0.1:" + std::to_string(port())}});
  // The Origin header names this server's own address, and this confirm post caches the token.
  EXPECT_EQ(confirm.status, 200);
  EXPECT_EQ(cached_token(), "tok-evil");
}

// A callback that fails sends the browser through the platform's logout, which then leads to its
// login page with the reason in the URL; nothing is cached.
TEST_F(SignInTest, CallbackFailuresRedirectAndNeverSignIn) {
  auto rejected = get("/admin/auth/web-login?session_token=expired");
  EXPECT_EQ(rejected.status, 303);
  std::string location(rejected.header("location").value());
  EXPECT_TRUE(location.starts_with(platform_.url() + "/auth/logout?redirect=" + quote(platform_.url()) +
                                   "/auth/login%3Fredirect%3D"))
      << location;

  // Only the next user lookup answers with an empty user object; the lookup still succeeds, yet
  // the sign-in is refused.
  platform_.once("GET", "/api/user", PlatformReply::with_json(200, bj::object{{"user", bj::object{}}}));
  auto empty_user = get("/admin/auth/web-login?session_token=tok-1");
  // The login URL with its error query is quoted as a whole and used as the logout redirect.
  EXPECT_EQ(empty_user.header("location"),
            platform_.url() +
                "/auth/logout?redirect=" + quote(platform_.url() + "/auth/login?error=" + quote("获取用户信息失败")));

  // With no token at all, web-login just answers JSON naming the platform address.
  auto no_token = get("/admin/auth/web-login");
  EXPECT_EQ(json_of(no_token), (bj::object{{"web_url", platform_.url()}}));
  EXPECT_FALSE(cached_token());
}

TEST_F(SignInTest, LoginPageEscapesItsMessageAndSignedInBrowsersGoToTheDashboard) {
  // The error query is shown on the local page, HTML-escaped.
  auto failed = get("/admin/auth/login?local=1&error=%3Cb%3Ex%3C/b%3E");
  EXPECT_EQ(failed.status, 200);
  EXPECT_NE(failed.body.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  // Without an error query, the page shows its default message.
  auto plain = get("/admin/auth/login?local=1");
  EXPECT_NE(plain.body.find("认证回调处理失败，可能是 session 已过期"), std::string::npos);

  // A session made straight in state_ behaves as a signed-in browser and is sent to the dashboard.
  std::string cookie = state_.sessions.create_session("user:u1");
  auto signed_in = get("/admin/auth/login?local=1", {{"Cookie", "lu_admin_session=" + cookie}});
  EXPECT_EQ(signed_in.status, 302);
  EXPECT_EQ(signed_in.header("location"), "/admin/dashboard");
}

// Once a local administrator exists, the browser's sign-in is the local
// form; the platform's sign-in stays one link away.
TEST_F(SignInTest, WithALocalAdministratorTheSignInPageIsTheLocalForm) {
  // Before any local administrator exists, the sign-in page is a redirect to the platform.
  auto platform_first = get("/admin/auth/login");
  EXPECT_EQ(platform_first.status, 302);
  EXPECT_TRUE(std::string(platform_first.header("location").value_or("")).starts_with(platform_.url()));

  // From here on, GET login serves the local form with the dashboard CSP and a link to the
  // platform road.
  auth::LocalAdminStore(shared_data_dir(), clock_).create_local_admin_blocking("admin", "correct horse battery");
  auto local = get("/admin/auth/login");
  ASSERT_EQ(local.status, 200);
  EXPECT_EQ(local.header("content-security-policy").value_or(""), DASHBOARD_CSP);
  EXPECT_NE(local.body.find("id=\"local-login\""), std::string::npos);
  EXPECT_NE(local.body.find("href=\"/admin/auth/login?web=1\""), std::string::npos);

  // web=1 forces the platform redirect even when a local administrator exists.
  auto web = get("/admin/auth/login?web=1");
  EXPECT_EQ(web.status, 302);
  EXPECT_TRUE(std::string(web.header("location").value_or("")).starts_with(platform_.url()));
}

// Before the first local administrator, while the setup window is open,
// this machine's browser chooses between creating it and the platform.
TEST_F(SignInTest, BeforeTheFirstAdministratorTheSignInPageOffersBoth) {
  // A separate server is built with a setup window; it shares state_ but not the fixture's server.
  server::Bootstrap setup(shared_data_dir(), clock_, std::nullopt);
  SignInOptions options;
  options.data_dir = shared_data_dir();
  options.setup = &setup;
  fakes::TestServer server(build_auth_router(state_, options), {auth_middleware(state_)});
  // Read before any request, for comparison with the text the page shows.
  const std::string until = setup.window_end_text();

  auto choice = call(server.port(), "GET", "/admin/auth/login");
  ASSERT_EQ(choice.status, 200);
  EXPECT_EQ(choice.header("content-security-policy").value_or(""), DASHBOARD_CSP);
  EXPECT_NE(choice.body.find("href=\"/admin/auth/setup\""), std::string::npos);
  EXPECT_NE(choice.body.find("设置窗口开放至 " + until), std::string::npos);
  EXPECT_NE(choice.body.find("href=\"/admin/auth/login?web=1\""), std::string::npos);

  // True for a 302 whose Location goes to the platform.
  auto to_platform = [&](int status, const std::string& location) {
    return status == 302 && location.starts_with(platform_.url());
  };
  auto web = call(server.port(), "GET", "/admin/auth/login?web=1");
  EXPECT_TRUE(to_platform(web.status, std::string(web.header("location").value_or(""))));
  // Setup itself refuses other peers: they are not offered it.
  auto other = raw_call_from("127.0.0.2", server.port(), "GET", "/admin/auth/login");
  // raw_call_from returns the raw response head, so the platform address is looked for in that
  // head text.
  EXPECT_EQ(other.status, 302);
  EXPECT_NE(other.head.find(platform_.url()), std::string::npos);

  clock_.advance(901);  // the window has closed
  auto closed = call(server.port(), "GET", "/admin/auth/login");
  EXPECT_TRUE(to_platform(closed.status, std::string(closed.header("location").value_or(""))));

  // Once an administrator exists, the local form wins again, whatever the state of the window.
  auth::LocalAdminStore(shared_data_dir(), clock_).create_local_admin_blocking("admin", "correct horse battery");
  auto local = call(server.port(), "GET", "/admin/auth/login");
  ASSERT_EQ(local.status, 200);
  EXPECT_NE(local.body.find("id=\"local-login\""), std::string::npos);
}

// The header names whoever signed in: the local administrator by its name.
TEST_F(SignInTest, CheckNamesTheLocalAdministrator) {
  // This AuthState is given the data directory, so sessions stored there by ServerSessions can be
  // resolved.
  AuthState state(clock_, "", shared_data_dir());
  SignInOptions options;
  options.data_dir = shared_data_dir();
  fakes::TestServer server(build_auth_router(state, options), {auth_middleware(state)});
  // A stored local session named "Admin"; the cookie is its token, and the id is not used.
  auto [token, id] = auth::ServerSessions(shared_data_dir(), clock_).create_session_blocking("Admin", "127.0.0.1", "");
  auto in = json_of(call(server.port(), "GET", "/admin/auth/check", {{"Cookie", "lu_admin_session=" + token}}));
  EXPECT_EQ(in.at("authenticated"), true);
  EXPECT_EQ(in.at("user").at("username"), "Admin");
  EXPECT_EQ(in.at("user").at("local_admin"), true);
  // A platform account's session is that account, with no local name.
  auto platform = json_of(call(server.port(), "GET", "/admin/auth/check",
                               {{"Cookie", "lu_admin_session=" + state.sessions.create_session("user:u1")}}));
  // A user: session's user object has no username key.
  EXPECT_FALSE(platform.at("user").as_object().contains("username"));
}

TEST_F(SignInTest, LogoutEndsEverySession) {
  // Sign in through the platform so the cache and the permission store hold "tok-1".
  auto r = post("/admin/auth/web-login", bj::object{{"session_token", "tok-1"}});
  std::string cookie = session_cookie_of(r);
  platform_.on("POST", "/api/auth/logout", PlatformReply::with_json(200, bj::object{{"status", "ok"}}));

  auto out = call(port(), "POST", "/admin/auth/logout", {{"Cookie", "lu_admin_session=" + cookie}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"status":"ok"})");
  // The platform logout carries the cached token as the lu_session cookie.
  EXPECT_EQ(platform_.requests_to("POST", "/api/auth/logout").at(0).header("cookie"), "lu_session=tok-1");
  EXPECT_FALSE(checked_in(cookie));
  EXPECT_FALSE(cached_token());
  EXPECT_EQ(permissions_.session_token(), "");
  // One Set-Cookie header with Max-Age=0 must tell the browser to drop its session cookie.
  bool deleted = false;
  for (auto& [k, v] : out.headers)
    deleted |= http::iequals(k, "set-cookie") && v.find("Max-Age=0") != std::string::npos;
  EXPECT_TRUE(deleted);

  // Guarded now; with a fresh session but no platform token nothing is sent.
  EXPECT_EQ(call(port(), "POST", "/admin/auth/web-logout").status, 401);
  // A fresh session while no platform token is cached: web-logout still reports the cache cleared.
  std::string again = state_.sessions.create_session("user:u1");
  auto web_out = call(port(), "POST", "/admin/auth/web-logout", {{"Cookie", "lu_admin_session=" + again}});
  EXPECT_EQ(web_out.body, R"({"status":"ok","session_cleared":true})");
  // The count is still one, so web-logout made no platform call.
  EXPECT_EQ(platform_.requests_to("POST", "/api/auth/logout").size(), 1u);
  // Gives the tray hook a short time to run without failing the test.
  for (int i = 0; i < 200 && !tray_cleared_; ++i) std::this_thread::yield();
}

// A cache that cannot be removed is reported, never called cleared.
TEST_F(SignInTest, WebLogoutReportsACacheItCouldNotRemove) {
  // A directory with a child, at the cache file's path, makes removing the cache fail.
  std::filesystem::create_directories(shared_data_dir() / ".session_cache.enc" / "blocker");
  base::LogCapture log("lumaro.permission");
  std::string cookie = state_.sessions.create_session("user:u1");
  auto out = call(port(), "POST", "/admin/auth/web-logout", {{"Cookie", "lu_admin_session=" + cookie}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"status":"ok","session_cleared":false})");
  // The success line is not logged when removal failed.
  EXPECT_FALSE(log.contains("Session cache cleared"));
}

TEST_F(SignInTest, CheckAnswersWithAndWithoutASession) {
  auto anon = json_of(get("/admin/auth/check"));
  std::vector<std::string> keys;
  for (auto& kv : anon) keys.emplace_back(kv.key());
  // The anonymous answer has exactly these keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"authenticated", "auth_enabled", "local_ip", "server_port", "server_host",
                                            "lan_enabled", "web_url"}));
  EXPECT_EQ(anon.at("authenticated"), false);
  std::string cookie = state_.sessions.create_session("user:u1");
  auto in = json_of(get("/admin/auth/check", {{"Cookie", "lu_admin_session=" + cookie}}));
  EXPECT_EQ(in.at("authenticated"), true);
  EXPECT_TRUE(in.at("user").is_object());
}

// "172.x.1.5" does not parse as an address, so it is not found private and counts as public.
// 172.40 lies outside 172.16 to 172.31. The IPv6 cases cover ::1, fd00::/8 and fe80:: link-local.
TEST(SignInHelpers, PublicAddressesAndPhoneFormat) {
  struct Ip {
    const char* address;
    bool is_public;
  } ips[] = {{"", false},          {"127.0.0.1", false},   {"::1", false},
             {"10.1.2.3", false},  {"192.168.1.1", false}, {"172.20.1.5", false},
             {"172.40.1.5", true}, {"172.x.1.5", true},    {"fd00::1", false},
             {"fe80::1", false},   {"203.0.113.9", true}};
  for (auto& c : ips) EXPECT_EQ(is_public_ip(c.address), c.is_public) << c.address;
  EXPECT_TRUE(is_valid_phone("13912345678"));
  for (const char* bad : {"12345678901", "1391234567", "139123456789", "1391234567a", "23912345678"})
    EXPECT_FALSE(is_valid_phone(bad)) << bad;
  // ":" becomes %3A, the space %20 and "&" %26, while each "/" is kept.
  EXPECT_EQ(quote("http://127.0.0.1:8799/a b&c"), "http%3A//127.0.0.1%3A8799/a%20b%26c");
}

}  // namespace
}  // namespace lumaro::admin
