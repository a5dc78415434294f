/*
 * Tests for the local /admin/auth routes, each run against a real test server on a fake clock so
 * that time-based rules can be stepped exactly. The fixture builds the router and a Bootstrap over
 * a temporary data directory. serve() rebuilds them to act as a dashboard restart, which reopens
 * the setup window. Requests go out over the loopback, some from other 127.x peers, and results
 * are checked by status, JSON error code, headers and the rows in the audit database. The cases
 * cover the setup window, setup validation and its single winner, origin and peer checks, sign-in,
 * server sessions, and the sign-in throttle.
 */
#include "admin/local_routes.h"

#include "admin/admin_testing.h"
#include "auth/local_admin.h"
#include "auth/server_session.h"
#include "base/temp_dir.h"
#include "core/audit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

namespace lumaro::admin {
namespace {

namespace bj = boost::json;
using namespace testing_support;

constexpr const char* GOOD = "correct horse battery";

// Returns "<not json>" when the body does not parse, and an empty string when the object has no
// "error" member, so tests can tell a success from a non-JSON answer.
std::string error_code(const std::string& body) {
  auto o = base::json::parse_object(body);
  if (!o) return "<not json>";
  const auto* e = base::json::get_object(*o, "error");
  return e ? base::json::get_string(*e, "code") : "";
}

// A header of a raw answer (lower-case name), or empty.
std::string header_of(const RawAnswer& answer, const std::string& name) {
  // Lower-cases a copy only to find the name whatever its case, then cuts the value from the
  // original head so its case is kept. The +4 skips the "\r\n" and ": " around the name; for
  // "\r\nRetry-After: 8\r\n" the value is "8".
  std::string head = answer.head;
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return answer.head.substr(at, answer.head.find("\r\n", at) - at);
}

// Each test gets a fresh data directory, clock and throttle state, with a local administrator not
// yet created.
class LocalRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    install_config("");
    serve();
  }
  // The dashboard (re)started: the setup window opens now.
  void serve(std::optional<std::string> allow_setup = std::nullopt) {
    // The old server goes first, since its router was built from the bootstrap about to be
    // replaced.
    server_.reset();
    bootstrap_ = std::make_unique<server::Bootstrap>(dir_.path(), clock_, std::move(allow_setup));
    server_ = std::make_unique<fakes::TestServer>(build_local_auth_router(state_, *bootstrap_),
                                                  std::vector<http::Middleware>{auth_middleware(state_)});
  }
  std::uint16_t port() const { return server_->port(); }
  http::ClientResponse setup(const bj::value& body) { return post_json(port(), "/admin/auth/setup", body); }
  http::ClientResponse login(const std::string& user, const std::string& password) {
    return post_json(port(), "/admin/auth/local-login", bj::object{{"username", user}, {"password", password}});
  }
  // Asks whether a token still authenticates: 200 while its session lives, 401 once it is forged,
  // expired or revoked.
  int sessions_status(const std::string& token) {
    return call(port(), "GET", "/admin/auth/sessions", {{"Cookie", "lu_admin_session=" + token}}).status;
  }
  // Reads the audit database straight from the data directory, so a count here is what the
  // handlers committed.
  std::vector<core::AuditRecord> audits(const std::string& action) const {
    return core::AuditLog(dir_ / core::AUDIT_DB_FILE).list_audits_blocking({.action = action});
  }

  // Declaration order matters: state_ is built from clock_ and dir_, and server_ is declared last
  // so it is destroyed before the bootstrap and the state it borrows.
  base::TempDir dir_{"local_routes"};
  base::FakeClock clock_;
  AuthState state_{clock_, "", dir_.path()};
  std::unique_ptr<server::Bootstrap> bootstrap_;
  std::unique_ptr<fakes::TestServer> server_;
};

// The window is 900 seconds and inclusive. An elapsed 900 still succeeds and 901 fails. An allow
// value of " Off " shuts the window even at zero, and "yes" keeps it open.
TEST_F(LocalRoutesTest, SetupWindowOnTheInjectedClock) {
  struct Case {
    double elapsed;
    std::optional<std::string> allow;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {899, std::nullopt, 200, ""},
      {900, std::nullopt, 200, ""},
      {901, std::nullopt, 403, "SETUP_UNAVAILABLE"},
      {0, " Off ", 403, "SETUP_UNAVAILABLE"},
      {0, "yes", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed);
    // Removing the admin file and the setup marker makes setup possible again. serve() then
    // restarts the window at the current clock.
    std::filesystem::remove(dir_ / auth::LOCAL_ADMIN_FILE);
    std::filesystem::remove(dir_ / server::SETUP_MARKER_FILE);
    serve(c.allow);
    clock_.advance(c.elapsed);
    auto r = setup(bj::object{{"password", GOOD}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(error_code(r.body), c.code);
      auto page = call(port(), "GET", "/admin/auth/setup");
      EXPECT_EQ(page.status, 403);
      EXPECT_NE(page.body.find("Setup unavailable"), std::string::npos);
    }
  }
}

TEST_F(LocalRoutesTest, SetupCreatesTheAdministratorOnce) {
  auto page = call(port(), "GET", "/admin/auth/setup");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("创建管理员"), std::string::npos);

  // Eleven characters is refused as too_short, while the 21-character GOOD passes, so the minimum
  // length lies between them.
  auto weak = setup(bj::object{{"password", "abcdefghijk"}});
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(error_code(weak.body), "too_short");
  // A username of only spaces counts as missing, while leaving the field out entirely defaults to
  // "admin" (see below).
  EXPECT_EQ(error_code(setup(bj::object{{"username", "  "}, {"password", GOOD}}).body), "MISSING_FIELDS");
  EXPECT_EQ(call(port(), "POST", "/admin/auth/setup", {{"Content-Type", "application/json"}}, "{oops").status, 400);

  auto made = setup(bj::object{{"password", GOOD}});  // no name: admin
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(base::json::parse_object(made.body)->at("data").as_object().at("username").as_string(), "admin");
  EXPECT_TRUE(std::filesystem::exists(dir_ / server::SETUP_MARKER_FILE));

  // Once the marker exists, a second submit is refused. Long after the window has closed, the page
  // redirects to sign-in rather than answering 403.
  auto again = setup(bj::object{{"password", GOOD}});
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(error_code(again.body), "SETUP_ALREADY_DONE");
  clock_.advance(5000);
  auto later = call(port(), "GET", "/admin/auth/setup");
  EXPECT_EQ(later.status, 302);
  EXPECT_EQ(http::find_header(later.headers, "location").value_or(""), "/admin/auth/login");
}

// Six setups race, and exactly one may create the administrator. The losers see either 409 or 403
// SETUP_ALREADY_DONE, depending on whether they raced the write or arrived after the marker.
TEST_F(LocalRoutesTest, ConcurrentSetupsHaveOneWinner) {
  constexpr int N = 6;
  std::atomic<int> created{0}, refused{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto r = setup(bj::object{{"username", "admin" + std::to_string(i)}, {"password", GOOD}});
      if (r.status == 200) ++created;
      if (r.status == 409 || (r.status == 403 && error_code(r.body) == "SETUP_ALREADY_DONE")) ++refused;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), N - 1);
}

TEST_F(LocalRoutesTest, SetupRefusesOtherPeersAndForeignRequests) {
  // 127.0.0.2 is not this machine's own address, whatever a header claims.
  auto page = raw_call_from("127.0.0.2", port(), "GET", "/admin/auth/setup", {{"X-Forwarded-For", "127.0.0.1"}});
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(error_code(page.body), "SETUP_LOCALHOST_ONLY");
  auto post = raw_call_from("127.0.0.2", port(), "POST", "/admin/auth/setup",
                            {{"Content-Type", "application/json"}, {"X-Forwarded-For", "127.0.0.1"}},
                            R"({"password": "correct horse battery"})");
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(error_code(post.body), "SETUP_LOCALHOST_ONLY");

  const std::string body = R"({"password": "correct horse battery"})";
  // A setup post must declare JSON: text/plain and a missing Content-Type both get 415 before the
  // body is read.
  EXPECT_EQ(call(port(), "POST", "/admin/auth/setup", {{"Content-Type", "text/plain"}}, body).status, 415);
  EXPECT_EQ(call(port(), "POST", "/admin/auth/setup", {}, "").status, 415);
  // A foreign Origin is refused even from the loopback peer.
  EXPECT_EQ(call(port(), "POST", "/admin/auth/setup",
                 {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, body)
                .status,
            403);
  // A sign-in that names a foreign host is refused too.
  EXPECT_EQ(raw_status(port(), "POST", "/admin/auth/local-login", "evil.example"), 403);
  // None of the refused requests may have written the administrator file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / auth::LOCAL_ADMIN_FILE));
}

TEST_F(LocalRoutesTest, LocalLoginOpensTheDashboardUntilRevoked) {
  // Sign-in before setup reports NO_LOCAL_ADMIN rather than bad credentials.
  EXPECT_EQ(error_code(login("admin", GOOD).body), "NO_LOCAL_ADMIN");
  ASSERT_EQ(setup(bj::object{{"username", "Admin"}, {"password", GOOD}}).status, 200);

  auto wrong = login("admin", "wrong password!!");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(error_code(wrong.body), "INVALID_CREDENTIALS");
  // A wrong password writes exactly one auth.login_failed row.
  EXPECT_EQ(audits("auth.login_failed").size(), 1u);

  auto ok = login("admin", GOOD);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The cookie's Max-Age is the header's SERVER_SESSION_COOKIE_MAX_AGE (604800 seconds, seven
  // days), and HttpOnly keeps it from page scripts.
  const std::string cookie(http::find_header(ok.headers, "set-cookie").value_or(""));
  EXPECT_NE(cookie.find("Max-Age=604800"), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  const std::string token = session_cookie_of(ok);
  auto data = base::json::parse_object(ok.body)->at("data").as_object();
  EXPECT_EQ(data.at("username").as_string(), "admin");  // as typed
  EXPECT_EQ(audits("auth.login").size(), 1u);
  EXPECT_EQ(audits("session.create").size(), 1u);

  // An unknown token is rejected with 401, not treated as anonymous.
  EXPECT_EQ(sessions_status("forged"), 401);
  auto listed = call(port(), "GET", "/admin/auth/sessions", {{"Cookie", "lu_admin_session=" + token}});
  ASSERT_EQ(listed.status, 200);
  auto items = base::json::parse_object(listed.body)->at("data").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].as_object().at("user_id").as_string(), "Admin");  // the stored spelling
  // The session list never exposes the stored token hash.
  EXPECT_FALSE(items[0].as_object().contains("token_hash"));

  const std::string id = std::to_string(data.at("session_id").as_int64());
  auto bearer = http::Headers{{"Authorization", "Bearer " + token}};
  // A non-numeric id is rejected with 422. The Bearer header authenticates just as the cookie
  // does.
  EXPECT_EQ(call(port(), "DELETE", "/admin/auth/sessions/x1", bearer).status, 422);
  EXPECT_EQ(call(port(), "DELETE", "/admin/auth/sessions/" + id, bearer).status, 200);
  // After deletion, the same token no longer authenticates.
  EXPECT_EQ(sessions_status(token), 401);
}

// A client may write any X-Forwarded-For; sessions and audit rows keep the
// address the connection came from.
TEST_F(LocalRoutesTest, RecordsKeepTheSocketPeerNotAForwardedHeader) {
  // Both the failed and the successful sign-in carry a forged X-Forwarded-For header.
  ASSERT_EQ(setup(bj::object{{"password", GOOD}}).status, 200);
  const http::Headers forged{{"X-Forwarded-For", "203.0.113.9"}};
  EXPECT_EQ(
      post_json(port(), "/admin/auth/local-login", bj::object{{"username", "admin"}, {"password", "wrong!"}}, forged)
          .status,
      401);
  auto ok = post_json(port(), "/admin/auth/local-login", bj::object{{"username", "admin"}, {"password", GOOD}}, forged);
  ASSERT_EQ(ok.status, 200) << ok.body;
  for (const char* action : {"auth.login_failed", "auth.login"}) {
    auto rows = audits(action);
    ASSERT_EQ(rows.size(), 1u) << action;
    // The address appears twice per row, in the ip column and inside details, and both must be the
    // socket peer.
    EXPECT_EQ(rows[0].ip.value_or(""), "127.0.0.1") << action;
    EXPECT_EQ(rows[0].details->at("ip").as_string(), "127.0.0.1") << action;
  }
  auto listed = call(port(), "GET", "/admin/auth/sessions", {{"Cookie", "lu_admin_session=" + session_cookie_of(ok)}});
  auto items = base::json::parse_object(listed.body)->at("data").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].as_object().at("ip").as_string(), "127.0.0.1");
}

// Stepping to ten seconds before SERVER_SESSION_MAX_AGE and then twenty more crosses the expiry by
// ten seconds.
TEST_F(LocalRoutesTest, ServerSessionExpiresAfterSevenDays) {
  ASSERT_EQ(setup(bj::object{{"password", GOOD}}).status, 200);
  const std::string token = session_cookie_of(login("admin", GOOD));
  clock_.advance(auth::SERVER_SESSION_MAX_AGE - 10);
  EXPECT_EQ(sessions_status(token), 200);
  clock_.advance(20);
  EXPECT_EQ(sessions_status(token), 401);
}

// Sign-in matches the name without regard to case, so "admin" and "ADMIN" each open a session for
// the stored "Admin".
TEST_F(LocalRoutesTest, RevokeAllReachesSessionsOpenedUnderAnyCase) {
  ASSERT_EQ(setup(bj::object{{"username", "Admin"}, {"password", GOOD}}).status, 200);
  const std::string a = session_cookie_of(login("admin", GOOD));
  const std::string b = session_cookie_of(login("ADMIN", GOOD));
  ASSERT_EQ(sessions_status(a), 200);
  auto r = call(port(), "POST", "/admin/auth/sessions/revoke-all", {{"Cookie", "lu_admin_session=" + b}});
  ASSERT_EQ(r.status, 200);
  // Both sessions belong to one user, so a single revoke-all ends both, including the caller's
  // own.
  EXPECT_EQ(base::json::parse_object(r.body)->at("data").as_object().at("revoked_count").as_int64(), 2);
  EXPECT_EQ(sessions_status(a), 401);
  EXPECT_EQ(sessions_status(b), 401);
}

// Five quick failures from one peer block that peer. Advancing SIGN_IN_MAX_WAIT first separates
// this block from the process-wide pause.
TEST_F(LocalRoutesTest, FailedSignInsBlockAPeerOutsideTheAllowList) {
  ASSERT_EQ(setup(bj::object{{"password", GOOD}}).status, 200);
  auto attempt = [&](const char* from, const std::string& password) {
    return raw_call_from(from, port(), "POST", "/admin/auth/local-login", {{"Content-Type", "application/json"}},
                         base::json::dump(bj::object{{"username", "admin"}, {"password", password}}));
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("127.0.0.2", "wrong password!!").status, 401) << i;
  const auto failed_before = audits("auth.login_failed").size();
  clock_.advance(SIGN_IN_MAX_WAIT);  // past the process's own pause
  auto blocked = attempt("127.0.0.2", GOOD);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(error_code(blocked.body), "TOO_MANY_ATTEMPTS");
  EXPECT_EQ(audits("auth.login_failed").size(), failed_before);  // nothing verified

  // The allow list (127.0.0.1) is not blocked by that peer's count.
  EXPECT_EQ(login("admin", GOOD).status, 200);

  // The peer's block is over 3601 seconds later, when the right password succeeds again.
  clock_.advance(3600 + 1);
  EXPECT_EQ(attempt("127.0.0.2", GOOD).status, 200);
}

TEST_F(LocalRoutesTest, FailuresSpreadBeyondTheWindowDoNotBlock) {
  ASSERT_EQ(setup(bj::object{{"password", GOOD}}).status, 200);
  auto attempt = [&](const std::string& password) {
    return raw_call_from("127.0.0.2", port(), "POST", "/admin/auth/local-login", {{"Content-Type", "application/json"}},
                         base::json::dump(bj::object{{"username", "admin"}, {"password", password}}))
        .status;
  };
  // Eight failures spaced 100 seconds apart never put five within the per-peer window, so the peer
  // is never blocked.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(attempt("wrong password!!"), 401) << i;
    clock_.advance(100);  // four failures at most within any five minutes
  }
  EXPECT_EQ(attempt(GOOD), 200);
}

// The process's budget holds whatever the peer: failures spread over
// 127.0.0.0/8 (each peer far below its own limit) spend it all the same.
TEST_F(LocalRoutesTest, FailuresFromAnyPeerSpendTheProcessBudget) {
  // Every attempt comes from a new 127.0.0.N peer, so no single peer's count comes near its own
  // limit.
  ASSERT_EQ(setup(bj::object{{"password", GOOD}}).status, 200);
  int next_peer = 2;
  auto attempt = [&](const std::string& password) {
    const std::string from = "127.0.0." + std::to_string(next_peer++);
    return raw_call_from(from.c_str(), port(), "POST", "/admin/auth/local-login",
                         {{"Content-Type", "application/json"}},
                         base::json::dump(bj::object{{"username", "admin"}, {"password", password}}));
  };
  for (int i = 0; i < SIGN_IN_FREE_FAILURES; ++i) ASSERT_EQ(attempt("wrong password!!").status, 401) << i;

  // Each further failure doubles the pause after it, up to a minute; the
  // right password is refused, unverified, until the pause is over.
  const int pauses[] = {1, 2, 4, 8, 16, 32, 60, 60};
  // Each round makes three refused attempts (two at once, one half a second early) and then one
  // verified failure, which starts the next, longer pause.
  for (int pause : pauses) {
    SCOPED_TRACE(pause);
    auto refused = attempt(GOOD);
    ASSERT_EQ(refused.status, 429);
    EXPECT_EQ(header_of(refused, "retry-after"), std::to_string(pause));
    EXPECT_EQ(attempt(GOOD).status, 429);  // and again
    // Half a second before the pause ends is still refused, and the exact end admits a verified
    // attempt.
    clock_.advance(pause - 0.5);
    EXPECT_EQ(attempt(GOOD).status, 429);
    clock_.advance(0.5);
    EXPECT_EQ(attempt("wrong password!!").status, 401);
  }
  // One row per verified failure; the refusals between are counted on it.
  auto failed = audits("auth.login_failed");
  // Refused attempts are never verified, so the rows are the SIGN_IN_FREE_FAILURES free failures
  // plus one per round.
  ASSERT_EQ(failed.size(), static_cast<std::size_t>(SIGN_IN_FREE_FAILURES) + std::size(pauses));
  for (const auto& row : failed) {
    const auto* refused = row.details ? row.details->if_contains("refused_attempts") : nullptr;
    if (refused) {
      // Each paused round made three refusals before its failure, so any row that records
      // refused_attempts records 3.
      EXPECT_EQ(refused->as_int64(), 3) << base::json::dump(*row.details);
    }
  }

  // Waiting out the last 60-second pause lets the right password through.
  clock_.advance(60);
  EXPECT_EQ(attempt(GOOD).status, 200);
  EXPECT_EQ(attempt("wrong password!!").status, 401) << "a success resets the budget";
  EXPECT_EQ(attempt(GOOD).status, 200);
}

}  // namespace
}  // namespace lumaro::admin
