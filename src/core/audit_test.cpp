#include "core/audit.h"

#include "base/blocking.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/log_capture.h"
#include "base/run_coro.h"
#include "base/temp_dir.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace lumaro::core {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using ::testing::HasSubstr;

using base::LogCapture;

class AuditTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return dir_ / "data" / "audit.db"; }

  base::TempDir temp_{"lumaro-audit"};
  fs::path dir_ = temp_.path();
  base::FakeClock clock_{1'700'000'000.0};
  AuditLog audit_{db_path(), clock_};
};

TEST_F(AuditTest, FirstAppendCreatesAPrivateWalDatabaseWithSchema) {
  EXPECT_EQ(audit_.log_audit_blocking({.actor = "system", .action = "server.start"}), 1);

  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  SQLite::Database db(db_path().string());
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  std::set<std::string> names;
  SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type IN ('table', 'index')");
  while (q.executeStep()) names.insert(q.getColumn(0).getString());
  for (const char* name : {"audit_log", "idx_audit_timestamp", "idx_audit_action", "idx_audit_actor"})
    EXPECT_TRUE(names.contains(name)) << name;

  EXPECT_EQ(audit_.log_audit_blocking({.actor = "system", .action = "server.stop"}), 2);
}

TEST_F(AuditTest, AppendWithoutActorOrActionWritesNothing) {
  LogCapture logs("lumaro.core.audit");
  EXPECT_EQ(audit_.log_audit_blocking({.actor = "", .action = "auth.login"}), std::nullopt);
  EXPECT_EQ(audit_.log_audit_blocking({.actor = "admin", .action = ""}), std::nullopt);
  EXPECT_FALSE(fs::exists(db_path()));
  EXPECT_THAT(logs.text(), HasSubstr("audit: missing actor/action (actor='', action='auth.login')"));
}

TEST_F(AuditTest, RowsReadBackAsWritten) {
  bj::object login{{"method", "local"}, {"ip", "10.0.0.7"}};
  bj::object chinese{{"device", "岚舟 桌面"}, {"count", 3}};
  audit_.log_audit_blocking({.actor = "o'brien",  // a quote must not disturb the statement
                             .action = "auth.login",
                             .target = "17",
                             .details = login,
                             .ip = "10.0.0.7",
                             .user_agent = "curl/8.0"});
  clock_.advance(1);
  audit_.log_audit_blocking({.actor = "admin", .action = "session.create", .details = chinese});
  clock_.advance(1);
  audit_.log_audit_blocking({.actor = "admin", .action = "admin_key.revoke", .details = bj::object{}});

  std::vector<AuditRecord> rows = audit_.list_audits_blocking();
  ASSERT_EQ(rows.size(), 3u);
  // Newest first.
  EXPECT_EQ(rows[0].action, "admin_key.revoke");
  EXPECT_EQ(rows[0].details, std::nullopt);  // an empty object is stored as NULL
  EXPECT_EQ(rows[0].target, std::nullopt);
  EXPECT_EQ(rows[0].ip, std::nullopt);
  EXPECT_EQ(rows[1].details, chinese);
  const AuditRecord& first = rows[2];
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.timestamp, 1'700'000'000.0);
  EXPECT_EQ(first.actor, "o'brien");
  EXPECT_EQ(first.target, "17");
  EXPECT_EQ(first.details, login);
  EXPECT_EQ(first.ip, "10.0.0.7");
  EXPECT_EQ(first.user_agent, "curl/8.0");

  // The stored text keeps non-ASCII as written, in the common JSON spacing.
  SQLite::Database db(db_path().string());
  EXPECT_EQ(db.execAndGet("SELECT details FROM audit_log WHERE id = 2").getString(),
            R"({"device": "岚舟 桌面", "count": 3})");
  EXPECT_TRUE(db.execAndGet("SELECT details FROM audit_log WHERE id = 3").isNull());
}

TEST_F(AuditTest, ListingFiltersClampsAndPages) {
  // Rows at t0, t0+10, ..., alternating actors and actions.
  const double t0 = clock_.now();
  for (int i = 0; i < 6; ++i) {
    audit_.log_audit_blocking({.actor = i % 2 ? "bob" : "alice", .action = i % 3 ? "auth.login" : "auth.logout"});
    clock_.advance(10);
  }
  auto ids = [](const std::vector<AuditRecord>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  struct Case {
    const char* name;
    AuditQuery query;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"all, newest first", {}, {6, 5, 4, 3, 2, 1}},
      {"actor", {.actor = "bob"}, {6, 4, 2}},
      {"action", {.action = "auth.logout"}, {4, 1}},
      {"actor and action", {.actor = "bob", .action = "auth.logout"}, {4}},
      {"bounds are inclusive", {.since = t0 + 10, .until = t0 + 30}, {4, 3, 2}},
      {"limit 0 gives one row", {.limit = 0}, {6}},
      {"negative limit gives one row", {.limit = -5}, {6}},
      {"offset", {.limit = 2, .offset = 2}, {4, 3}},
      {"negative offset counts as 0", {.limit = 2, .offset = -3}, {6, 5}},
      {"no match", {.actor = "' OR 1=1 --"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(audit_.list_audits_blocking(c.query)), c.ids) << c.name;
}

TEST_F(AuditTest, ListingReturnsAtMostAThousandRows) {
  audit_.init_audit_db_blocking();
  {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(db);
    for (int i = 0; i < 1005; ++i) db.exec("INSERT INTO audit_log (timestamp, actor, action) VALUES (1, 'a', 'b')");
    tx.commit();
  }
  EXPECT_EQ(audit_.list_audits_blocking({.limit = 5000}).size(), 1000u);
}

TEST_F(AuditTest, CountAndRetention) {
  audit_.log_audit_blocking({.actor = "a", .action = "auth.login"});  // 400 days old by the end
  clock_.advance(100 * 86400);
  audit_.log_audit_blocking({.actor = "a", .action = "auth.login_failed"});  // 300 days old
  clock_.advance(299 * 86400);
  audit_.log_audit_blocking({.actor = "a", .action = "auth.login"});  // 1 day old
  clock_.advance(86400);

  EXPECT_EQ(audit_.get_audit_count_blocking(), 3);
  EXPECT_EQ(audit_.get_audit_count_blocking("auth.login"), 2);
  EXPECT_EQ(audit_.get_audit_count_blocking("auth.login", clock_.now() - 86400), 1);  // inclusive

  LogCapture logs("lumaro.core.audit");
  EXPECT_EQ(audit_.cleanup_old_audits_blocking(), 1);
  EXPECT_THAT(logs.text(), HasSubstr("audit: cleaned up 1 records older than 365 days"));
  EXPECT_EQ(audit_.cleanup_old_audits_blocking(30), 1);
  EXPECT_EQ(audit_.cleanup_old_audits_blocking(30), 0);
  EXPECT_EQ(audit_.get_audit_count_blocking(), 1);
}

TEST_F(AuditTest, ReadersLeaveAMissingDatabaseMissing) {
  EXPECT_TRUE(audit_.list_audits_blocking().empty());
  EXPECT_EQ(audit_.get_audit_count_blocking(), 0);
  EXPECT_EQ(audit_.cleanup_old_audits_blocking(), 0);
  EXPECT_FALSE(fs::exists(db_path()));
}

TEST_F(AuditTest, DatabaseErrorsAreLoggedAndAnswerEmpty) {
  fs::create_directories(db_path().parent_path());
  std::ofstream(db_path()) << "this is not an SQLite database, just some text long enough to be read";

  LogCapture logs("lumaro.core.audit");
  EXPECT_EQ(audit_.log_audit_blocking({.actor = "a", .action = "b"}), std::nullopt);
  EXPECT_TRUE(audit_.list_audits_blocking().empty());
  EXPECT_EQ(audit_.get_audit_count_blocking(), 0);
  EXPECT_EQ(audit_.cleanup_old_audits_blocking(), 0);
  std::string text = logs.text();
  for (const char* line :
       {"audit: log failed: ", "audit: list_sync failed: ", "audit: count failed: ", "audit: cleanup failed: "})
    EXPECT_THAT(text, HasSubstr(line));
}

TEST_F(AuditTest, FailedInitialisationThrowsAndAppendRetriesLater) {
  // A file where the data directory should be.
  std::ofstream(dir_ / "data") << "x";
  LogCapture logs("lumaro.core.audit");
  EXPECT_THROW(audit_.init_audit_db_blocking(), std::runtime_error);
  EXPECT_EQ(audit_.log_audit_blocking({.actor = "a", .action = "b"}), std::nullopt);
  EXPECT_THAT(logs.text(), HasSubstr("Failed to initialize audit DB: "));
  EXPECT_THAT(logs.text(), HasSubstr("audit: init failed before log: "));

  fs::remove(dir_ / "data");
  EXPECT_EQ(audit_.log_audit_blocking({.actor = "a", .action = "b"}), 1);
}

TEST_F(AuditTest, InitialisationIsIdempotentAndKeepsRows) {
  audit_.log_audit_blocking({.actor = "a", .action = "b"});
  audit_.init_audit_db_blocking();
  EXPECT_EQ(audit_.get_audit_count_blocking(), 1);
}

TEST_F(AuditTest, ProcessTrailLivesInTheDataDirectoryAndHasLoopForms) {
  ::setenv("ONDOVA_SERVER_DATA_DIR", dir_.c_str(), 1);  // before any thread starts
  EXPECT_EQ(default_audit_log().db_path(), dir_ / "audit.db");

  std::optional<std::int64_t> id;
  std::vector<AuditRecord> rows;
  std::int64_t count = -1, removed = -1;
  base::run_coro([&]() -> boost::asio::awaitable<void> {
    // Named, not braced inside co_await (base/blocking.h).
    const AuditEvent event{.actor = "system", .action = "config.reload"};
    const AuditQuery query{.action = "config.reload"};
    id = co_await log_audit(event);
    rows = co_await list_audits(query);
    count = co_await get_audit_count("config.reload");
    removed = co_await cleanup_old_audits(1);
  }());
  base::shutdown_worker_pool_blocking();

  EXPECT_EQ(id, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor, "system");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_TRUE(fs::exists(dir_ / "audit.db"));
}

}  // namespace
}  // namespace lumaro::core
