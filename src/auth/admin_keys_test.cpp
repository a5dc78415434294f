#include "auth/admin_keys.h"

#include "base/temp_dir.h"
#include "core/audit.h"

#include <gtest/gtest.h>

namespace lumaro::auth {
namespace {

namespace fs = std::filesystem;
using Scopes = std::vector<std::string>;

class AdminKeysTest : public testing::Test {
 protected:
  base::TempDir dir_{"admin_keys"};
  base::FakeClock clock_;
  AdminKeys keys_{dir_.path(), clock_};
};

TEST_F(AdminKeysTest, ScopesAreValidatedAndNormalised) {
  struct Case {
    std::optional<Scopes> given;
    Scopes stored;
  };
  const Case cases[] = {
      {std::nullopt, {"*"}},
      {Scopes{}, {"*"}},
      {Scopes{" ", ""}, {"*"}},
      {Scopes{"stats.read", " stats.read ", "config.read"}, {"stats.read", "config.read"}},
      {Scopes{"*", "no.such"}, {"*"}},
  };
  for (const auto& c : cases) {
    auto [key, record] = keys_.create_admin_key_blocking("k", c.given);
    EXPECT_EQ(record.scopes, c.stored);
    auto read = keys_.verify_admin_key_blocking(key);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->scopes, c.stored);
  }
  try {
    keys_.create_admin_key_blocking("k", Scopes{"no.such", "*"});
    ADD_FAILURE() << "unknown scope accepted";
  } catch (const AdminKeyArgumentError& e) {
    EXPECT_STREQ(e.what(),
                 "Unknown scope: 'no.such'. Valid: ['admin.manage', 'config.read', 'config.write', 'entry.read', "
                 "'entry.write', 'session.manage', 'stats.read', 'stats.write']");
  }
  EXPECT_THROW(keys_.create_admin_key_blocking("   "), AdminKeyArgumentError);
}

TEST_F(AdminKeysTest, KeysShareNamesButNotHashesAndCarryTheirMarker) {
  auto [k1, r1] = keys_.create_admin_key_blocking(" ci ", std::nullopt, std::nullopt, "web");
  clock_.advance(1);
  auto [k2, r2] = keys_.create_admin_key_blocking("ci");
  EXPECT_EQ(r1.name, "ci");
  EXPECT_EQ(k1.size(), 69u);
  EXPECT_TRUE(k1.starts_with(ADMIN_KEY_MARKER));
  EXPECT_EQ(r1.key_prefix, k1.substr(0, 8) + "...");
  EXPECT_NE(r1.key_hash, r2.key_hash);
  EXPECT_EQ(keys_.list_admin_keys_blocking().size(), 2u);
  auto rows = core::AuditLog(dir_ / core::AUDIT_DB_FILE).list_audits_blocking({.action = "admin_key.create"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].actor, "web");  // oldest last
  EXPECT_EQ(rows[0].actor, "system");
}

TEST_F(AdminKeysTest, VerificationChecksScopeAndExpiry) {
  auto [forever, r0] = keys_.create_admin_key_blocking("zero", Scopes{"stats.read"}, 0.0);
  auto [minute, r1] = keys_.create_admin_key_blocking("minute", Scopes{"*"}, 60.0);
  EXPECT_FALSE(r0.expires_at);
  EXPECT_TRUE(keys_.verify_admin_key_blocking(forever, "stats.read"));
  EXPECT_FALSE(keys_.verify_admin_key_blocking(forever, "stats.write"));
  EXPECT_TRUE(keys_.verify_admin_key_blocking(minute, "admin.manage"));
  EXPECT_FALSE(keys_.verify_admin_key_blocking(minute + "x"));
  EXPECT_FALSE(keys_.verify_admin_key_blocking(""));
  clock_.advance(60);
  EXPECT_TRUE(keys_.verify_admin_key_blocking(minute));
  clock_.advance(1);
  EXPECT_FALSE(keys_.verify_admin_key_blocking(minute));
  EXPECT_TRUE(keys_.verify_admin_key_blocking(forever));
  // Expired keys are still listed.
  EXPECT_EQ(keys_.list_admin_keys_blocking().size(), 2u);
}

TEST_F(AdminKeysTest, UseIsRecordedAtMostEveryFiveMinutes) {
  auto [key, record] = keys_.create_admin_key_blocking("k");
  auto first = keys_.verify_admin_key_blocking(key);
  EXPECT_FALSE(first->last_used_at);  // the record as it was read
  const double t0 = clock_.now();
  clock_.advance(200);
  auto second = keys_.verify_admin_key_blocking(key);
  EXPECT_EQ(second->last_used_at, t0);
  clock_.advance(101);
  keys_.verify_admin_key_blocking(key);
  EXPECT_EQ(keys_.list_admin_keys_blocking().front().last_used_at, t0 + 301);
}

TEST_F(AdminKeysTest, RevocationOnFreshAndUsedStores) {
  EXPECT_FALSE(keys_.revoke_admin_key_blocking(42));
  EXPECT_TRUE(fs::exists(keys_.db_path()));
  auto [a, ra] = keys_.create_admin_key_blocking("dup");
  clock_.advance(1);
  auto [b, rb] = keys_.create_admin_key_blocking("dup");
  EXPECT_TRUE(keys_.revoke_admin_key_by_name_blocking("dup", "web"));
  EXPECT_FALSE(keys_.verify_admin_key_blocking(a));  // the lowest id went first
  EXPECT_TRUE(keys_.verify_admin_key_blocking(b));
  EXPECT_TRUE(keys_.revoke_admin_key_blocking(rb.id));
  EXPECT_FALSE(keys_.revoke_admin_key_blocking(rb.id));
  EXPECT_FALSE(keys_.revoke_admin_key_by_name_blocking("dup"));
  EXPECT_TRUE(keys_.list_admin_keys_blocking().empty());
  EXPECT_EQ(keys_.list_admin_keys_blocking(true).size(), 2u);
  EXPECT_EQ(core::AuditLog(dir_ / core::AUDIT_DB_FILE).list_audits_blocking({.action = "admin_key.revoke"}).size(), 2u);
}

}  // namespace
}  // namespace lumaro::auth
