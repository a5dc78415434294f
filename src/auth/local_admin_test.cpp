#include "auth/local_admin.h"

#include "base/files.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "core/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lumaro::auth {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

constexpr const char* GOOD = "correct horse battery";

TEST(PasswordRules, EachRuleGivesItsCode) {
  struct Case {
    std::string password;
    std::string code;  // empty: accepted
  };
  const Case cases[] = {
      {"", "empty"},
      {"abcdefghijk", "too_short"},             // 11 characters
      {"密码密码密码密码密码密", "too_short"},  // 11 characters, 33 bytes
      {"PassWord1234", "too_weak"},             // on the list in another case
      {"ADMINISTRATOR", "too_weak"},
      {"abcdefghijkl", ""},  // 12 characters
      {"密码密码密码密码密码密码", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    if (c.code.empty()) {
      EXPECT_NO_THROW(validate_password_strength(c.password));
      continue;
    }
    try {
      validate_password_strength(c.password);
      ADD_FAILURE() << "accepted";
    } catch (const PasswordValidationError& e) {
      EXPECT_EQ(e.code, c.code);
    }
  }
}

TEST(PasswordHash, MalformedStoredHashesNeverVerifyNorThrow) {
  const std::string good = hash_password(GOOD, 1000);
  ASSERT_TRUE(verify_password_hash(GOOD, good));  // another iteration count still verifies
  EXPECT_FALSE(verify_password_hash("wrong password!", good));
  const std::string salt = good.substr(good.find('$', 14) + 1, 32);
  const std::string key = good.substr(good.rfind('$') + 1);
  const std::string bad[] = {
      "pbkdf2_sha256$1000$" + salt,              // three fields
      "pbkdf2_sha1$1000$" + salt + "$" + key,    // other scheme
      "pbkdf2_sha256$many$" + salt + "$" + key,  // not a number
      "pbkdf2_sha256$0$" + salt + "$" + key,     // no iterations
      "pbkdf2_sha256$-5$" + salt + "$" + key,
      "pbkdf2_sha256$99999999999$" + salt + "$" + key,       // would tie a worker up
      "pbkdf2_sha256$1000$zz" + salt.substr(2) + "$" + key,  // bad hex
      "pbkdf2_sha256$1000$" + salt + "$",                    // no key
      "",
  };
  for (const auto& stored : bad) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(verify_password_hash(GOOD, stored));
  }
}

class LocalAdminTest : public testing::Test {
 protected:
  base::TempDir dir_{"local_admin"};
  base::FakeClock clock_;
  LocalAdminStore store_{dir_.path(), clock_};
};

TEST_F(LocalAdminTest, CreationWritesAPrivateFileOnceAndAuditsIt) {
  EXPECT_FALSE(store_.has_local_admin_blocking());
  auto a = store_.create_local_admin_blocking("Admin", GOOD, true);
  EXPECT_EQ(a.username, "Admin");
  EXPECT_EQ(mode_of(store_.path()), 0600u);
  const std::string text = *base::files::read_text_blocking(store_.path());
  // Members in their fixed order, indented by two.
  const auto pos = [&](const char* m) { return text.find(std::string("\n  \"") + m + "\""); };
  ASSERT_NE(pos("username"), std::string::npos);
  EXPECT_LT(pos("username"), pos("password_hash"));
  EXPECT_LT(pos("password_hash"), pos("created_at"));
  EXPECT_LT(pos("created_at"), pos("updated_at"));
  EXPECT_LT(pos("updated_at"), pos("must_change_password"));

  EXPECT_THROW(store_.create_local_admin_blocking("other", "another good password"), LocalAdminExists);
  EXPECT_EQ(*base::files::read_text_blocking(store_.path()), text);

  auto rows = core::AuditLog(dir_ / core::AUDIT_DB_FILE).list_audits_blocking({.action = "auth.setup_completed"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor, "Admin");
  EXPECT_TRUE(base::json::get_bool(*rows[0].details, "must_change_password"));
}

TEST_F(LocalAdminTest, ConcurrentCreationsHaveExactlyOneWinner) {
  constexpr int N = 8;
  std::atomic<int> wins{0}, exists{0};
  std::vector<std::string> winner(N);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      try {
        store_.create_local_admin_blocking("admin" + std::to_string(i), GOOD);
        winner[i] = "admin" + std::to_string(i);
        ++wins;
      } catch (const LocalAdminExists&) {
        ++exists;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(exists.load(), N - 1);
  std::string won;
  for (const auto& w : winner)
    if (!w.empty()) won = w;
  auto stored = store_.get_local_admin_blocking();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->username, won);
  EXPECT_TRUE(store_.verify_local_admin_password_blocking(won, GOOD));
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with(".local_admin")) ++files;
  EXPECT_EQ(files, 0);
}

TEST_F(LocalAdminTest, NamesMatchWithoutRegardToCaseInAnyScript) {
  store_.create_local_admin_blocking("Admin", GOOD);
  EXPECT_TRUE(store_.verify_local_admin_password_blocking("admin", GOOD));
  EXPECT_TRUE(store_.verify_local_admin_password_blocking("ADMIN", GOOD));
  EXPECT_FALSE(store_.verify_local_admin_password_blocking("admin2", GOOD));
  EXPECT_FALSE(store_.verify_local_admin_password_blocking("admin", "correct horse battery!"));

  base::TempDir other("local_admin_cjk");
  LocalAdminStore cjk(other.path(), clock_);
  cjk.create_local_admin_blocking("管理员Ä", GOOD);
  EXPECT_TRUE(cjk.verify_local_admin_password_blocking("管理员ä", GOOD));
}

TEST_F(LocalAdminTest, DamagedFileReadsAsAbsentButBlocksCreation) {
  base::files::atomic_write_blocking(store_.path(), "{\"username\": \"admin\"");
  EXPECT_TRUE(store_.has_local_admin_blocking());
  EXPECT_FALSE(store_.get_local_admin_blocking());
  EXPECT_FALSE(store_.verify_local_admin_password_blocking("admin", GOOD));
  EXPECT_FALSE(store_.change_local_admin_password_blocking("admin", GOOD, "another good password"));
  EXPECT_THROW(store_.create_local_admin_blocking("admin", GOOD), LocalAdminExists);

  base::files::atomic_write_blocking(store_.path(), R"({"username": "admin", "password_hash": "pbkdf2_sha256$x$y"})");
  ASSERT_TRUE(store_.get_local_admin_blocking());
  EXPECT_FALSE(store_.verify_local_admin_password_blocking("admin", GOOD));
}

TEST_F(LocalAdminTest, ChangeAndResetReplaceTheFileAsAWhole) {
  store_.create_local_admin_blocking("admin", GOOD, true);
  clock_.advance(100);
  EXPECT_FALSE(store_.change_local_admin_password_blocking("admin", "not the password", "brand new password"));
  EXPECT_FALSE(store_.change_local_admin_password_blocking("root", GOOD, "brand new password"));
  EXPECT_THROW(store_.change_local_admin_password_blocking("admin", GOOD, "short"), PasswordValidationError);
  EXPECT_TRUE(store_.verify_local_admin_password_blocking("admin", GOOD));

  ASSERT_TRUE(store_.change_local_admin_password_blocking("ADMIN", GOOD, "brand new password"));
  auto a = store_.get_local_admin_blocking();
  EXPECT_FALSE(a->must_change_password);
  EXPECT_EQ(a->updated_at, a->created_at + 100);
  EXPECT_EQ(a->username, "admin");
  EXPECT_EQ(mode_of(store_.path()), 0600u);
  EXPECT_FALSE(store_.verify_local_admin_password_blocking("admin", GOOD));
  EXPECT_TRUE(store_.verify_local_admin_password_blocking("admin", "brand new password"));

  clock_.advance(1);
  ASSERT_TRUE(store_.force_reset_password_blocking("admin", "third good password"));
  EXPECT_TRUE(store_.verify_local_admin_password_blocking("admin", "third good password"));
  auto rows = core::AuditLog(dir_ / core::AUDIT_DB_FILE).list_audits_blocking();
  std::vector<std::string> actions;
  for (const auto& r : rows) actions.push_back(r.action);
  EXPECT_EQ(actions,
            (std::vector<std::string>{"auth.password_force_reset", "auth.password_changed", "auth.setup_completed"}));
}

}  // namespace
}  // namespace lumaro::auth
