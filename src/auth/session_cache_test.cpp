#include "auth/session_cache.h"
#include "auth/permission.h"

#include "base/files.h"
#include "base/log_capture.h"
#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace lumaro::auth {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

class SessionCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("session_cache_" + std::to_string(::getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  fs::path dir_;
  base::FakeClock clock_;
  const std::string device_ = "0123456789abcdef0123456789abcdef";
};

TEST_F(SessionCacheTest, SavedRecordReadsBackAndTheFilesAreOwnerOnly) {
  auto record = make_session_data("tok-1", bj::object{{"id", "u1"}, {"nickname", "小明"}, {"extra", 1}}, device_, 8788,
                                  std::string("127.0.0.1"), clock_);
  ASSERT_TRUE(save_encrypted_session_blocking(dir_, record, device_));
  auto back = load_encrypted_session_blocking(dir_, device_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session_token, "tok-1");
  EXPECT_EQ(back->user.nickname, "小明");
  EXPECT_EQ(back->user.phone, "");
  EXPECT_EQ(back->bound_port, 8788);
  EXPECT_EQ(back->expires_at, clock_.now() + SESSION_EXPIRY_SECONDS);
  EXPECT_EQ(back->service_instance_id.size(), 36u);
  EXPECT_EQ(back->service_instance_id[14], '4');
  EXPECT_EQ(mode_of(dir_ / ".session_cache.enc"), 0600u);
  EXPECT_EQ(mode_of(dir_ / ".session_salt"), 0600u);
  EXPECT_EQ(fs::file_size(dir_ / ".session_salt"), SALT_LENGTH);
  auto text = base::files::read_text_blocking(dir_ / ".session_cache.enc").value();
  EXPECT_EQ(text.find("tok-1"), std::string::npos);
  EXPECT_EQ(text.substr(0, 4), "gAAA");  // a Fernet token
}

TEST_F(SessionCacheTest, RecordJsonKeepsTheKeyOrderAndNulls) {
  auto record = make_session_data("t", bj::object{{"id", "u1"}}, device_, std::nullopt, std::nullopt, clock_);
  std::vector<std::string> keys;
  for (auto& kv : record.to_json()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_token", "user", "device_hash", "bound_port", "bound_host",
                                            "service_instance_id", "created_at", "last_refreshed_at", "expires_at"}));
  EXPECT_TRUE(record.to_json().at("bound_port").is_null());
  EXPECT_EQ(record.user.to_json(), (bj::object{{"id", "u1"}, {"phone", ""}, {"nickname", ""}, {"avatar_url", ""}}));
}

TEST_F(SessionCacheTest, ACacheCopiedToAnotherDeviceCountsAsSignedOut) {
  ASSERT_TRUE(save_encrypted_session_blocking(dir_, make_session_data("tok", {}, device_, {}, {}, clock_), device_));
  fs::path other = dir_ / "other";
  fs::create_directories(other);
  fs::copy_file(dir_ / ".session_cache.enc", other / ".session_cache.enc");
  base::LogCapture log("lumaro.session");
  EXPECT_FALSE(load_encrypted_session_blocking(other, device_));  // another salt: another key
  EXPECT_TRUE(log.contains("Failed to decrypt session — device key mismatch (cloned or HW changed)"));
  EXPECT_TRUE(fs::exists(other / ".session_cache.enc"));

  // With the salt copied too, a different device id still derives another key.
  fs::copy_file(dir_ / ".session_salt", other / ".session_salt", fs::copy_options::overwrite_existing);
  EXPECT_FALSE(load_encrypted_session_blocking(other, "ffffffffffffffffffffffffffffffff"));
  EXPECT_TRUE(load_encrypted_session_blocking(other, device_));
}

TEST_F(SessionCacheTest, DeviceHashDecidesOnlyWhenRecorded) {
  base::LogCapture log("lumaro.session");
  ASSERT_TRUE(
      save_encrypted_session_blocking(dir_, make_session_data("tok", {}, "someone-else", {}, {}, clock_), device_));
  EXPECT_FALSE(load_encrypted_session_blocking(dir_, device_));
  EXPECT_TRUE(log.contains("Device hash mismatch — session belongs to different device"));
  ASSERT_TRUE(save_encrypted_session_blocking(dir_, make_session_data("tok", {}, "", {}, {}, clock_), device_));
  EXPECT_TRUE(load_encrypted_session_blocking(dir_, device_));
}

TEST_F(SessionCacheTest, UnusableSaltMeansNothingSavedCanBeReadBack) {
  fs::create_directories(dir_ / ".session_salt");  // in the way of the salt file
  ASSERT_TRUE(save_encrypted_session_blocking(dir_, make_session_data("tok", {}, device_, {}, {}, clock_), device_));
  EXPECT_FALSE(load_encrypted_session_blocking(dir_, device_));
}

TEST_F(SessionCacheTest, ExpiredCacheIsDeletedOnceWithOneWarning) {
  save_cached_session_blocking(dir_, "tok", bj::object{{"id", "u1"}}, std::nullopt, std::nullopt, clock_);
  EXPECT_EQ(load_cached_session_blocking(dir_, clock_), "tok");
  EXPECT_EQ(load_cached_user_info_blocking(dir_, clock_)->at("id"), "u1");
  clock_.advance(SESSION_EXPIRY_SECONDS + 1);
  base::LogCapture log("lumaro.permission");
  EXPECT_FALSE(load_cached_session_blocking(dir_, clock_));
  EXPECT_FALSE(fs::exists(dir_ / ".session_cache.enc"));
  EXPECT_FALSE(load_cached_session_blocking(dir_, clock_));
  int warnings = 0;
  for (auto& m : log.messages()) warnings += m == "Cached session expired (7 days without refresh)";
  EXPECT_EQ(warnings, 1);
}

TEST_F(SessionCacheTest, RefreshExtendsFromNowAndZeroNeverExpires) {
  auto record = make_session_data("tok", {}, device_, {}, {}, clock_);
  clock_.advance(6 * 24 * 3600.0);
  refresh_session_expiry(record, clock_);
  EXPECT_EQ(record.last_refreshed_at, clock_.now());
  clock_.advance(6 * 24 * 3600.0);
  EXPECT_FALSE(is_session_expired(record, clock_));
  record.expires_at = 0;
  clock_.advance(1e9);
  EXPECT_FALSE(is_session_expired(record, clock_));
}

TEST(SessionBinding, RecordedPortAndHostMustMatch) {
  struct Case {
    std::optional<int> port;
    std::optional<std::string> host;
    bool expected;
  } cases[] = {{std::nullopt, std::nullopt, true},
               {8788, std::nullopt, true},
               {8799, std::nullopt, false},
               {std::nullopt, "0.0.0.0", false},
               {8788, "127.0.0.1", true}};
  for (const auto& c : cases) {
    SessionData d;
    d.bound_port = c.port;
    d.bound_host = c.host;
    EXPECT_EQ(verify_service_binding(d, 8788, "127.0.0.1"), c.expected) << c.port.value_or(0) << c.host.value_or("-");
  }
}

// Another process (a forked child, as the gateway would be) reads what this
// one wrote, and the salt both derive their key from is the same file.
// The reading side of the next test, run in a process of its own (this test
// binary again, started with an environment that names the folder).
TEST(SessionCacheOtherProcess, PrintsTheTokenItReads) {
  const char* dir = std::getenv("LUMARO_SESSION_READER_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the reader of AnotherProcessReadsWhatThisOneWrote";
  auto r = load_encrypted_session_blocking(dir, std::getenv("LUMARO_SESSION_READER_DEVICE"));
  std::printf("token=%s\n", r ? r->session_token.c_str() : "<none>");
}

TEST_F(SessionCacheTest, AnotherProcessReadsWhatThisOneWrote) {
  ASSERT_TRUE(
      save_encrypted_session_blocking(dir_, make_session_data("tok-shared", {}, device_, {}, {}, clock_), device_));
  std::map<std::string, std::string> env{{"LUMARO_SESSION_READER_DIR", dir_.string()},
                                         {"LUMARO_SESSION_READER_DEVICE", device_}};
  auto r = base::process::run_blocking(
      {.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SessionCacheOther*"},
       .env = env,
       .timeout_seconds = 30});
  ASSERT_TRUE(r.ok()) << r.out;
  EXPECT_NE(r.out.find("token=tok-shared\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace lumaro::auth
