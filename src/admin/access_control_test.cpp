/*
 * Drives the dashboard's guard through a real server on a fake clock. auth_middleware sits in
 * front of a small router, and the status each request gets shows what decided it: a session, the
 * service token, the Host, the Origin or the body's type. The remaining tests call the pieces
 * directly: get_client_ip, the one-time LoginStates and their cap, SignInBudget's count of
 * attempts in flight, and same_user_guard with an injected user lookup instead of the kernel's
 * tables.
 */
#include "admin/access_control.h"

#include "admin/admin_testing.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumaro::admin {
namespace {

namespace bj = boost::json;
using namespace testing_support;

// Every route answers 200 with its own text, so a 200 means the middleware let the request reach a
// route; any other status is the guard's answer or the router's 404. The text is captured by
// value, so the handler outlives the argument.
http::Handler answer(std::string text) {
  return [text](http::Request&) -> boost::asio::awaitable<http::Reply> { co_return http::Response::text(200, text); };
}

// A guarded route, the bare prefix, two public routes and a state-changing one.
http::Router guarded_app() {
  http::Router r;
  r.add("GET", "/admin/entries", answer("entries"));
  r.add("GET", "/admin", answer("admin"));
  r.add("GET", "/admin/auth/login", answer("login"));
  r.add("GET", "/admin/auth/check", answer("check"));
  r.add("GET", "/admin/auth/auth.js", answer("sign-in script"));
  r.add("GET", "/admin/assets/app.js", answer("page script"));
  // The only POST route is a public one, so the Origin and JSON cases below are decided by those
  // checks alone and never by a missing session.
  r.add("POST", "/admin/auth/web-login", answer("posted"));
  return r;
}

class AccessControlTest : public testing::Test {
 protected:
  base::FakeClock clock_;
  AuthState state_{clock_, "svc-token"};
  // Declared after clock_ and state_, which it uses by reference. Members are built in order and
  // destroyed in reverse, so the server stops before the state it guards goes away.
  fakes::TestServer server_{guarded_app(), {auth_middleware(state_)}};

  int status(std::string method, std::string target, http::Headers headers = {}, std::string body = {}) {
    return call(server_.port(), std::move(method), std::move(target), std::move(headers), std::move(body)).status;
  }
  // Made between requests, while the server's loop is idle.
  std::string session() { return state_.sessions.create_session("user:u1"); }
};

TEST_F(AccessControlTest, DecidesOnTheDispatchedPath) {
  // A fresh, valid token under the session cookie's name, reused by several cases below.
  std::string cookie = "lu_admin_session=" + session();
  const http::Headers html{{"Accept", "text/html,application/xhtml+xml"}};
  // Either a valid session cookie or the exact service token admits a request. A wrong token
  // beside a good cookie still passes, while a token that only begins with the right one does not.
  struct Case {
    std::string target;
    http::Headers headers;
    int expected;
  } cases[] = {
      {"/admin/entries", {}, 401},
      {"/admin/entries", html, 302},
      {"/admin/entries", {{"Cookie", cookie}}, 200},
      {"/admin/entries", {{"Cookie", "a=b; " + cookie}}, 200},
      {"/admin/entries", {{"X-Service-Token", "svc-token"}}, 200},
      {"/admin/entries", {{"X-Service-Token", "wrong"}, {"Cookie", cookie}}, 200},
      {"/admin/entries", {{"X-Service-Token", "svc-token-longer"}}, 401},
      {"/admin/entries", {{"Cookie", "lu_admin_session=forged"}}, 401},
      {"/admin", {}, 200},
      {"/admin/auth/login", {}, 200},
      {"/admin/auth/check", {}, 200},
      {"/admin/auth/auth.js", {}, 200},  // the sign-in page's own script
      {"/admin/assets/app.js", {}, 401},
      {"/admin/assets/app.js", {{"Cookie", cookie}}, 200},
      {"/admin/auth/%6cogin", {}, 200},  // decoded once: the same public route
      {"/admin/auth/login/", {}, 401},   // not folded into the public path
      {"/admin/auth/login/../../entries", {}, 401},
      {"/admin/./entries", {}, 401},
      {"/admin%2Fentries", {}, 401},
      {"//admin/entries", {}, 404},  // passes the guard, reaches no route
      {"/Admin/entries", {}, 404},
  };
  // The guard decides on the decoded path the router sees. So %6c reaches the public login route,
  // while dot segments, an encoded slash and a trailing slash never borrow a public path. Targets
  // outside the /admin/ prefix (bare /admin, //admin/..., /Admin/...) are not guarded and end at a
  // route or a 404.
  for (auto& c : cases) EXPECT_EQ(status("GET", c.target, c.headers), c.expected) << c.target;
  auto redirected = call(server_.port(), "GET", "/admin/entries", html);
  EXPECT_EQ(redirected.header("location"), "/admin/auth/login");
  // A refused program gets a JSON error body, not a redirect.
  EXPECT_EQ(call(server_.port(), "GET", "/admin/entries").body, R"({"error":"unauthorized"})");
}

TEST_F(AccessControlTest, HostMustNameTheLoopback) {
  struct Case {
    std::string host;
    int expected;
  } cases[] = {{"127.0.0.1:8799", 200},      {"localhost:8799", 200},        {"[::1]:8799", 200},
               {"evil.example:8799", 403},   {"attacker.test", 403},         {"", 403},
               {"127.0.0.1.evil.test", 403}, {"localhost:evil.example", 403}};
  // raw_status writes the Host header exactly as given. Only loopback names with a port pass; an
  // empty Host, or a name that merely begins with a loopback name, gets 403 even on a public path.
  for (auto& c : cases) EXPECT_EQ(raw_status(server_.port(), "GET", "/admin/auth/login", c.host), c.expected) << c.host;
}

TEST_F(AccessControlTest, StateChangesNeedTheOwnOriginAndJson) {
  // The Origin a browser sends for the dashboard itself. Any other Origin, the literal null
  // included, gets 403, and a request without Origin passes. A non-empty body must be typed
  // application/json, parameters allowed, or it gets 415 whatever it holds; an empty body needs no
  // type.
  std::string own = "http://127.0.0.1:" + std::to_string(server_.port());
  const http::Headers json{{"Content-Type", "application/json"}};
  struct Case {
    http::Headers headers;
    std::string body;
    int expected;
  } cases[] = {
      {{{"Content-Type", "application/json"}}, "{}", 200},
      {{{"Content-Type", "application/json; charset=utf-8"}, {"Origin", own}}, "{}", 200},
      {{{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, "{}", 403},
      {{{"Content-Type", "application/json"}, {"Origin", "null"}}, "{}", 403},
      {{{"Content-Type", "text/plain"}}, "{\"login_type\":\"session\"}", 415},
      {{{"Content-Type", "application/x-www-form-urlencoded"}}, "a=b", 415},
      {{}, "", 200},  // no body, nothing to type
  };
  for (auto& c : cases) EXPECT_EQ(status("POST", "/admin/auth/web-login", c.headers, c.body), c.expected) << c.body;
}

TEST_F(AccessControlTest, SessionsExpireAfterADayAndAreRemoved) {
  std::string token = session();
  clock_.advance(SESSION_TTL);
  // Still valid at exactly SESSION_TTL after creation; half a second later it is refused.
  EXPECT_EQ(status("GET", "/admin/entries", {{"Cookie", "lu_admin_session=" + token}}), 200);
  clock_.advance(0.5);
  EXPECT_EQ(status("GET", "/admin/entries", {{"Cookie", "lu_admin_session=" + token}}), 401);
  // Stopping the server first leaves no loop thread touching state_, so size() is read without a
  // race. The 0 shows the refused lookup also removed the expired session.
  server_.stop();
  EXPECT_EQ(state_.sessions.size(), 0u);
}

TEST(AccessControl, WithoutAServiceTokenAnEmptyHeaderDoesNotPass) {
  AuthState state(base::system_clock(), "");
  fakes::TestServer server(guarded_app(), {auth_middleware(state)});
  // An empty configured token means no token admits, so an empty header does not count as a match.
  EXPECT_EQ(call(server.port(), "GET", "/admin/entries", {{"X-Service-Token", ""}}).status, 401);
}

TEST(AccessControl, AbsoluteFormTargetsAreRefused) {
  AuthState state;
  http::Request request;
  request.method = "GET";
  request.target = "http://127.0.0.1:8799/admin/entries";
  request.path = "/admin/entries";
  request.host = "127.0.0.1:8799";
  // Run straight through the middleware without a server. A target in absolute form gets 400 even
  // though request.path holds an ordinary guarded path.
  auto answer = fakes::run_coro(auth_middleware(state)(request));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
}

// Nothing stands in front of the dashboard: a forwarded header is the
// client's own word and never replaces the socket's peer.
TEST(AccessControl, ClientAddressIsTheSocketPeer) {
  http::Request request;
  request.peer_address = "::1";
  EXPECT_EQ(get_client_ip(request), "::1");
  request.headers.emplace_back("X-Forwarded-For", " 203.0.113.9, 10.0.0.1");
  EXPECT_EQ(get_client_ip(request), "::1");
  EXPECT_EQ(get_client_ip(http::Request{}), "127.0.0.1");
}

TEST(AccessControl, LoginStatesAreOneTimeAndExpire) {
  base::FakeClock clock;
  LoginStates states(clock);
  std::string a = states.mint(), b = states.mint();
  EXPECT_NE(a, b);
  EXPECT_TRUE(states.consume(a));
  EXPECT_FALSE(states.consume(a));
  // The empty string was never minted, so it is refused like any unknown state.
  EXPECT_FALSE(states.consume(""));
  clock.advance(LOGIN_STATE_TTL + 1);
  // b was minted before the clock moved past LOGIN_STATE_TTL, so it is refused although it was
  // never used.
  EXPECT_FALSE(states.consume(b));
}

TEST(AccessControl, LoginStatesKeepTheNewestWithinTheCap) {
  base::FakeClock clock;
  LoginStates states(clock);
  std::string first = states.mint(), second = states.mint();
  std::vector<std::string> later;
  // Together with first and second, this mints MAX_LOGIN_STATES + 1 states in all, one over the
  // cap, so exactly the oldest is dropped.
  for (std::size_t i = 2; i < MAX_LOGIN_STATES + 1; ++i) later.push_back(states.mint());
  EXPECT_EQ(states.size(), MAX_LOGIN_STATES);
  EXPECT_FALSE(states.consume(first));  // the oldest went
  EXPECT_TRUE(states.consume(second));
  EXPECT_TRUE(states.consume(later.back()));
  // Expired ones make room before the cap does.
  clock.advance(LOGIN_STATE_TTL + 1);
  std::string fresh = states.mint();
  // Every earlier state is past its lifetime now, so minting clears them first and only the fresh
  // one is left.
  EXPECT_EQ(states.size(), 1u);
  EXPECT_TRUE(states.consume(fresh));
}

// Attempts being verified count as failures: guesses sent at once cannot
// all pass through one opening.
TEST(AccessControl, SignInBudgetAdmitsOneAttemptAtATimeOnceSpent) {
  base::FakeClock clock;
  SignInBudget budget(clock);
  for (int i = 0; i < SIGN_IN_FREE_FAILURES; ++i) ASSERT_EQ(budget.admit(), 0) << i;
  // The five admitted attempts are still in flight and count as failures, so a sixth is refused
  // (refused count 1).
  EXPECT_GT(budget.admit(), 0);  // five in flight
  for (int i = 0; i < SIGN_IN_FREE_FAILURES; ++i) budget.record_failure();
  // Five failures were recorded at one instant, giving a wait of 2^(5-5) = 1 second after the last
  // of them, so 1 is returned (refused count 2).
  EXPECT_EQ(budget.admit(), 1);
  clock.advance(1);
  EXPECT_EQ(budget.admit(), 0);
  // Five failures plus the one in flight make six, giving a wait of 2^(6-5) = 2 seconds after the
  // last failure. One second has passed, so this attempt is refused (count 3).
  EXPECT_GT(budget.admit(), 0);  // the first is still being verified
  budget.abandon();
  EXPECT_EQ(budget.admit(), 0);
  budget.record_success();
  // The success ends the pending attempt and clears the window, so five new attempts fit again.
  for (int i = 0; i < SIGN_IN_FREE_FAILURES; ++i) EXPECT_EQ(budget.admit(), 0) << "reset by the success";
  EXPECT_EQ(budget.take_refused(), 3);
  EXPECT_EQ(budget.take_refused(), 0);
}

// Loopback peers are asked for their user; one that is not the owner, or
// whose user cannot be found, is refused. Peers from the network are not asked.
TEST(AccessControl, SameUserGuardRefusesOtherAndUnknownUsers) {
  struct Case {
    const char* name;
    const char* peer;
    std::optional<uid_t> uid;
    bool refused;
    bool asked;
  } cases[] = {
      {"the owner", "127.0.0.1", 1000, false, true},
      {"another user", "127.0.0.1", 65534, true, true},
      {"another user over IPv6", "::1", 0, true, true},
      {"a user that cannot be found", "127.0.0.5", std::nullopt, true, true},
      {"a peer from the network", "192.168.1.20", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    auto guard = same_user_guard(1000, [&](const http::Request&) {
      asked = true;
      return c.uid;
    });
    http::Request request;
    request.peer_address = c.peer;
    auto answer = fakes::run_coro(guard(request));
    EXPECT_EQ(answer.has_value(), c.refused);
    if (answer) {
      EXPECT_EQ(answer->status, 403);
    }
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace lumaro::admin
