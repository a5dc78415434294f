#include "main/account_startup.h"

#include "auth/device.h"
#include "auth/permission.h"
#include "base/files.h"
#include "base/log_capture.h"
#include "config/settings.h"
#include "core/notify.h"
#include "fakes/dashboard_under_test.h"
#include "fakes/fake_web_platform.h"
#include "fakes/run_coro.h"
#include "stats/stats_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace lumaro::main {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using fakes::FakeWebPlatform;
using fakes::PlatformReply;

struct RecordingNotifier final : core::NotifierProtocol {
  void show(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mu);
    shown.push_back(title + "|" + message);
  }
  std::mutex mu;
  std::vector<std::string> shown;
};

class AccountStartupTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fakes::dashboard_test_data_dir();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->web_url = platform_.url();
    config::set_config_blocking(cfg);
    core::install_notifier(notifier_.get());
    platform_.add_account("tok-1", fakes::platform_user("u1", "小明"));
    platform_.on("GET", "/api/platform",
                 PlatformReply::with_json(200, bj::object{{"platform", bj::object{{"name", "lumaro-web"}}}}));
  }
  void TearDown() override { core::install_notifier(nullptr); }

  void run() {
    AccountStartupOptions options;
    options.data_dir = dir_;
    fakes::run_coro(init_permissions_system(store_, nullptr, options));
  }
  void cache(const std::string& token, double created_ago = 0) {
    base::FakeClock clock(base::system_clock().now() - created_ago);
    auth::save_cached_session_blocking(dir_, token, bj::object{{"id", "old"}}, std::nullopt, std::nullopt, clock);
  }

  fs::path dir_;
  auth::PermissionStore store_;
  FakeWebPlatform platform_;
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  base::LogCapture log_{"lumaro.permission"};
};

TEST_F(AccountStartupTest, WithoutACachedSessionNothingIsAsked) {
  run();
  EXPECT_TRUE(log_.contains("No cached session found — user login required"));
  EXPECT_TRUE(platform_.requests().empty());
  EXPECT_EQ(config::get_config()->server.host, "127.0.0.1");
}

// The platform link's pulls, as both roots pass them: the tokens and
// categories land in the stores and the category cache sees the enabled one.
TEST_F(AccountStartupTest, PlatformPullsFillTheStoresAndTheCategoryCache) {
  stats::StatsStore db(dir_ / "stats.db");
  db.init_blocking();
  stats::EntryStore entries(db.db());
  entries.init_table_blocking();
  auto categories = std::make_shared<stats::CategoryStore>(db.db());
  categories->init_table_blocking();
  auto category_cache = std::make_shared<stats::CategoryCache>(categories);
  category_cache->load_blocking();
  platform_.set_api_keys("tok-1", bj::array{bj::object{{"entry_id", "web-key"}}});
  platform_.set_categories("tok-1",
                           bj::array{bj::object{{"id", "web-on"}, {"enabled", true}}, bj::object{{"id", "web-off"}}});
  cache("tok-1");
  AccountStartupOptions options;
  options.data_dir = dir_;
  options.pulls = platform_pulls(store_, entries, *categories, category_cache.get());
  fakes::run_coro(init_permissions_system(store_, nullptr, options));

  EXPECT_TRUE(entries.get_blocking("web-key"));
  EXPECT_TRUE(categories->get_blocking("web-off"));
  auto enabled = category_cache->enabled_categories();
  EXPECT_TRUE(std::any_of(enabled->begin(), enabled->end(), [](const auto& c) { return c.id == "web-on"; }));
  EXPECT_TRUE(std::none_of(enabled->begin(), enabled->end(), [](const auto& c) { return c.id == "web-off"; }));
  EXPECT_TRUE(log_.contains("Synced 1 API keys from server"));
}

TEST_F(AccountStartupTest, ARefusedSessionPullsNothingAndKeepsTheBindHost) {
  config::set_lan_user_enabled_blocking(true);
  cache("tok-revoked");
  run();
  EXPECT_TRUE(log_.contains("Auto-login failed (will show login screen): Session 已过期"));
  EXPECT_TRUE(platform_.requests_to("GET", "/api/platform").empty());
  EXPECT_EQ(config::get_config()->server.host, "127.0.0.1");
  EXPECT_FALSE(store_.is_logged_in());
}

TEST_F(AccountStartupTest, AnAcceptedSessionIsRefreshedPulledAndBindsAsPreferred) {
  config::set_lan_user_enabled_blocking(true);
  cache("tok-1", /*created_ago=*/6 * 24 * 3600.0);
  run();
  EXPECT_TRUE(log_.contains("Auto-login successful: 小明"));
  EXPECT_TRUE(log_.contains("Encrypted session refreshed (7 days)"));
  EXPECT_TRUE(log_.contains("Platform: lumaro-web"));
  EXPECT_TRUE(log_.contains("Startup LAN bind adjusted → 0.0.0.0"));
  EXPECT_TRUE(store_.is_logged_in());

  auto record = auth::load_encrypted_session_blocking(dir_, auth::get_device_id_blocking(dir_));
  ASSERT_TRUE(record);
  EXPECT_GT(record->expires_at, base::system_clock().now() + 6.9 * 24 * 3600);
  EXPECT_EQ(record->user.id, "u1");
  EXPECT_EQ(record->user.nickname, "小明");

  EXPECT_EQ(config::get_config()->server.host, "0.0.0.0");
  EXPECT_NE(base::files::read_text_blocking(config::user_config_path()).value_or("").find("0.0.0.0"),
            std::string::npos);
  std::lock_guard lock(notifier_->mu);
  EXPECT_EQ(notifier_->shown, std::vector<std::string>{"岚舟|🌐 局域网分发已启用，服务重启后生效"});
}

TEST_F(AccountStartupTest, AFailingBindHostStepIsASyncFailure) {
  cache("tok-1");
  config::set_config_blocking([] {
    auto cfg = std::make_shared<config::AppConfig>(*config::get_config());
    cfg->server.host = "0.0.0.0";
    return cfg;
  }());
  base::files::atomic_write_blocking(config::user_config_path(), "server: [unclosed\n");
  run();
  EXPECT_TRUE(log_.contains("Auto-login successful: 小明"));
  EXPECT_TRUE(log_.contains("Startup sync failed (continuing with local data): "));
}

TEST_F(AccountStartupTest, AnUnreachablePlatformIsAnAutoLoginFailure) {
  cache("tok-1");
  std::string gone = platform_.url();
  platform_.stop();
  run();
  EXPECT_TRUE(log_.contains("Auto-login failed (will show login screen): "));
}

}  // namespace
}  // namespace lumaro::main
