#include "auth/server_session.h"

#include "base/crypto.h"
#include "base/temp_dir.h"
#include "core/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace lumaro::auth {
namespace {

namespace fs = std::filesystem;

class ServerSessionsTest : public testing::Test {
 protected:
  std::vector<std::string> audit_actions() const {
    std::vector<std::string> out;
    for (const auto& r : core::AuditLog(dir_ / core::AUDIT_DB_FILE).list_audits_blocking()) out.push_back(r.action);
    return out;
  }

  base::TempDir dir_{"server_sessions"};
  base::FakeClock clock_;
  ServerSessions sessions_{dir_.path(), clock_};
};

TEST_F(ServerSessionsTest, FreshDirectoryListsNothingThenNumbersFromOne) {
  EXPECT_TRUE(sessions_.list_sessions_blocking().empty());
  ASSERT_TRUE(fs::exists(sessions_.db_path()));
  struct stat st {};
  ASSERT_EQ(::stat(sessions_.db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto [token, id] = sessions_.create_session_blocking("admin", "127.0.0.1", "curl/8.0");
  EXPECT_EQ(id, 1);
  EXPECT_EQ(token.size(), 43u);
  auto record = sessions_.verify_session_token_blocking(token);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->token_hash, base::crypto::sha256_hex(token));
  EXPECT_EQ(record->device_name, "curl");
  EXPECT_EQ(record->ip, "127.0.0.1");
  EXPECT_THROW(sessions_.create_session_blocking(""), std::invalid_argument);
  EXPECT_EQ(sessions_.list_sessions_blocking().size(), 1u);
}

TEST_F(ServerSessionsTest, TouchedSessionIsListedFirst) {
  auto [t1, id1] = sessions_.create_session_blocking("admin");
  clock_.advance(5);
  auto [t2, id2] = sessions_.create_session_blocking("admin");
  EXPECT_NE(t1, t2);
  EXPECT_EQ(sessions_.list_sessions_blocking().front().id, id2);
  clock_.advance(5);
  sessions_.touch_session_blocking(id1);
  EXPECT_EQ(sessions_.list_sessions_blocking().front().id, id1);
  EXPECT_EQ(sessions_.list_sessions_blocking("Admin").size(), 0u);
}

TEST_F(ServerSessionsTest, RevokeOnceAuditsOnce) {
  auto [token, id] = sessions_.create_session_blocking("admin");
  clock_.advance(1);
  EXPECT_TRUE(sessions_.revoke_session_blocking(id, "127.0.0.1"));
  EXPECT_FALSE(sessions_.revoke_session_blocking(id, "127.0.0.1"));
  EXPECT_FALSE(sessions_.revoke_session_blocking(999));
  EXPECT_FALSE(sessions_.verify_session_token_blocking(token));
  EXPECT_TRUE(sessions_.list_sessions_blocking().front().revoked);
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{"session.revoke", "session.create"}));
}

TEST_F(ServerSessionsTest, RevokeAllMatchesTheUserExactly) {
  sessions_.create_session_blocking("admin");
  sessions_.create_session_blocking("admin");
  auto [other, other_id] = sessions_.create_session_blocking("Admin");
  EXPECT_EQ(sessions_.revoke_all_sessions_blocking("admin"), 2);
  EXPECT_TRUE(sessions_.verify_session_token_blocking(other));
  EXPECT_EQ(sessions_.revoke_all_sessions_blocking("admin"), 0);
  auto actions = audit_actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "session.revoke_all"), 1);
}

TEST_F(ServerSessionsTest, ValidationEnforcesLifetimeAndIdleLimit) {
  auto [token, id] = sessions_.create_session_blocking("admin");
  ASSERT_TRUE(sessions_.validate_session_blocking(token));
  clock_.advance(SERVER_SESSION_MAX_AGE - 1);
  ASSERT_TRUE(sessions_.validate_session_blocking(token));
  EXPECT_GT(sessions_.list_sessions_blocking().front().last_active_at,
            sessions_.list_sessions_blocking().front().created_at);
  clock_.advance(2);
  EXPECT_FALSE(sessions_.validate_session_blocking(token));
  EXPECT_TRUE(sessions_.verify_session_token_blocking(token));  // the record itself is still there
  EXPECT_FALSE(sessions_.validate_session_blocking(""));
}

TEST_F(ServerSessionsTest, CleanupDeletesIdleSessionsRevokedOrNot) {
  auto [old_token, old_id] = sessions_.create_session_blocking("admin");
  auto [revoked_token, revoked_id] = sessions_.create_session_blocking("admin");
  sessions_.revoke_session_blocking(revoked_id);
  clock_.advance(2 * 86400);
  auto [recent_token, recent_id] = sessions_.create_session_blocking("admin");
  clock_.advance(89 * 86400);  // the first two are 91 days idle, the third 89
  EXPECT_EQ(sessions_.cleanup_idle_sessions_blocking(90), 2);
  auto left = sessions_.list_sessions_blocking();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, recent_id);
  EXPECT_EQ(sessions_.cleanup_idle_sessions_blocking(90), 0);
}

TEST(DeviceName, FirstMatchingRuleWins) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Unknown"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "iPhone"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "iPad"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8)", "Android"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Mac"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Windows"},
      {"Mozilla/5.0 (X11; Linux x86_64)", "Linux"},
      {"curl/8.4.0", "curl"},
      {"python-requests/2.31", "Python"},
      {"httpx-client/0.27", "Python"},
      {"claude-cli/1.0", "Claude"},
      {"SomeVeryLongAgentName/1.2.3 (compatible; X)", "SomeVeryLongAgentName/1.2.3 (c"},
  };
  for (const auto& [ua, device] : cases) EXPECT_EQ(device_name_from_user_agent(ua), device) << ua;
}

TEST(ExtractToken, CookieThenBearerThenHeader) {
  struct Case {
    http::Headers headers;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {{{"Cookie", "a=1; lu_admin_session=fromcookie"}, {"Authorization", "Bearer frombearer"}}, "fromcookie"},
      {{{"Cookie", "lu_admin_session="}, {"Authorization", "BEARER  frombearer "}}, "frombearer"},
      {{{"Authorization", "Basic abc"}, {"X-Session-Token", "fromheader"}}, "fromheader"},
      {{{"Authorization", "Bearer "}}, ""},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.headers = c.headers;
    EXPECT_EQ(extract_token_from_request(r), c.token);
  }
}

}  // namespace
}  // namespace lumaro::auth
