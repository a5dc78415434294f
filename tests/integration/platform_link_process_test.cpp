// The gateway binary with the web platform: a cached sign-in pulls the
// account's tokens and categories into the shared database, queued feedback
// goes out from the retry thread, and a SIGTERM stops the platform threads
// with the rest.
#include "auth/permission.h"
#include "base/files.h"
#include "base/json.h"
#include "fakes/fake_web_platform.h"
#include "fakes/server_under_test.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace lumaro {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Polls `done` about 20 times per second, using the 50 ms wait on the child as the pause between
// checks, so 20 seconds gives 400 tries; one last check after the loop catches a result that lands
// during the final wait.
bool eventually(fakes::ServerUnderTest& gw, double seconds, const std::function<bool()>& done) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    gw.wait_for_exit(0.05);
  }
  return done();
}

// Returns -1 on any exception, such as a database file or table the gateway has not created yet,
// so polling callers keep waiting instead of failing; the 2000 ms busy timeout lets a read wait
// out a gateway write.
std::int64_t count(const fs::path& db, const std::string& sql) {
  try {
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    d.setBusyTimeout(2000);
    return d.execAndGet(sql).getInt64();
  } catch (const std::exception&) {
    return -1;
  }
}

TEST(PlatformLinkProcess, PullsDeliversQueuedFeedbackAndStopsOnSigterm) {
  fakes::FakeWebPlatform platform;
  platform.add_account("tok-saved", fakes::platform_user("u7"));
  platform.set_api_keys("tok-saved", *base::json::parse(R"([{"entry_id": "web-key", "name": "Web"}])")->if_array());
  // The second category has only an id, yet both count toward the "2 from server" log line checked
  // below.
  platform.set_categories("tok-saved",
                          *base::json::parse(R"([{"id": "web-cat", "display_name": "网页", "enabled": true},
                                                              {"id": "web-off"}])")
                               ->if_array());
  fakes::ServerUnderTestOptions options;
  options.env = {{"LU_WEB_URL", platform.url()}, {"LU_SERVICE_TOKEN", "svc-1"}, {"LU_LOG_LEVEL", "INFO"}};
  // Runs before the binary starts, so the gateway finds a cached session for the account's token
  // and one queued item (2 of 10 retries used) at startup.
  options.prepare = [](const fs::path& dir) {
    auth::save_cached_session_blocking(dir, "tok-saved", bj::object{{"id", "u7"}});
    base::files::atomic_write_blocking(dir / "pending_feedbacks.json", R"([{"id": "q-1", "payload": {"title": "t"},
      "retry_count": 2, "max_retries": 10, "last_error": "offline", "created_at": 1.0}])");
  };
  fakes::ServerUnderTest gw(LUMARO_GATEWAY_BINARY, options);
  const fs::path db = gw.data_dir() / "stats.db";

  ASSERT_TRUE(eventually(gw, 20, [&] { return count(db, "SELECT COUNT(*) FROM entries WHERE id = 'web-key'") == 1; }))
      << gw.stderr_text();
  // Categories sync after the keys: their rows are read once the log says so.
  ASSERT_TRUE(eventually(gw, 20, [&] {
    return gw.stderr_text().find("Categories synced: 2 from server") != std::string::npos;
  })) << gw.stderr_text();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM categories WHERE id IN ('web-cat', 'web-off')"), 2);
  // The JSON `true` is stored as the integer 1.
  EXPECT_EQ(count(db, "SELECT enabled FROM categories WHERE id = 'web-cat'"), 1);

  // The first pass of the retry thread delivers the queued item.
  ASSERT_TRUE(platform.wait_for_requests("POST", "/api/feedback", 1, 20)) << gw.stderr_text();
  auto sent = platform.requests_to("POST", "/api/feedback")[0];
  EXPECT_EQ(sent.header("X-Service-Token"), "svc-1");
  EXPECT_EQ(sent.json().at("title"), "t");
  // Delivery is confirmed by the queue file being rewritten to exactly an empty JSON array.
  EXPECT_TRUE(eventually(gw, 10, [&] {
    return base::files::read_text_blocking(gw.data_dir() / "pending_feedbacks.json") ==
           std::optional<std::string>("[]");
  }));
  EXPECT_NE(gw.stderr_text().find("Usage reporter scheduled"), std::string::npos) << gw.stderr_text();

  // The exit wait allows 15 seconds, but the check below still requires shutdown within 10.
  const auto stopping = std::chrono::steady_clock::now();
  gw.signal_child(SIGTERM);
  ASSERT_TRUE(gw.wait_for_exit(15)) << gw.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
  // Safe to dereference because the wait above returned true.
  EXPECT_EQ(gw.exit_status()->exit_code, 0);
  EXPECT_NE(gw.stderr_text().find("Lumaro shutdown complete"), std::string::npos);
}

}  // namespace
}  // namespace lumaro
