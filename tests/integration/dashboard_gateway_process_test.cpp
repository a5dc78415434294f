// The dashboard (in this process) and the gateway (a child) on one data
// directory: what the dashboard changes reaches the running gateway through
// the shared files and database alone.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "compress_turns.h"
#include "config/config.h"
#include "core/gateway_client.h"
#include "fakes/dashboard_under_test.h"
#include "fakes/fake_upstream.h"
#include "fakes/pool_teardown.h"
#include "fakes/run_coro.h"
#include "fakes/server_under_test.h"
#include "fakes/test_client.h"
#include "proxy_seed.h"
#include "stats/entry_auth_cache.h"
#include "stats/entry_service.h"
#include "stats/quota.h"
#include "stats/stats_store.h"

namespace lumaro::proxytest {
namespace {

namespace bj = boost::json;

constexpr const char* KEY = "lu-dash-000000000001";
constexpr const char* TOKEN = "svc-token";

class DashboardGatewayProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = fakes::free_port();
    fakes::DashboardUnderTestOptions options;
    options.service_token = TOKEN;
    options.gateway_port = port_;
    options.start = false;
    dash_ = std::make_unique<fakes::DashboardUnderTest>(options);
    const fs::path data = dash_->data_dir();
    std::ofstream(data / "default.yaml") << "server: {host: 127.0.0.1, port: " << port_ << "}\n"
                                         << "providers:\n  chat: {openai_url: '" << up_.url()
                                         << "', api_key: '', models: [m-chat]}\n";
    std::ofstream(data / "user_config.yaml") << "providers:\n  chat: {api_key: k-old}\n";
    {
      fs::path db_path = data / "stats.db";
      stats::StatsStore stats(db_path);
      stats.init_blocking();
      stats::EntryStore store(stats.db());
      store.init_table_blocking();
      auto entry = seed_entry("e-dash", KEY, "chat", "m-chat", "active", "openai");
      entry.compress_enabled = 1;  // compressed once compression is switched on (off in a fresh store)
      store.create_blocking(entry);
      stats.close_blocking();
    }
    fakes::ServerUnderTestOptions gw;
    gw.env = {{"ONDOVA_SERVER_DATA_DIR", data.string()},
              {"ONDOVA_SERVER_CONFIG_DIR", data.string()},
              {"LU_PORT", std::to_string(port_)}};
    gw_ = std::make_unique<fakes::ServerUnderTest>(LUMARO_GATEWAY_BINARY, gw);
    config::reload_config_blocking();
    auto [ok, message] = dash_->server().start_blocking();
    ASSERT_TRUE(ok) << message;
  }
  void TearDown() override {
    if (HasFailure() && gw_) std::cerr << "--- gateway output ---\n" << gw_->stderr_text();
    dash_.reset();
    gw_.reset();
  }

  int chat() {
    bj::object body{{"model", "m-chat"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    return fakes::call_local(static_cast<std::uint16_t>(port_), "POST", "/v1/chat/completions",
                             {{"Authorization", std::string("Bearer ") + KEY}, {"Content-Type", "application/json"}},
                             base::json::dump(body))
        .status;
  }
  std::string upstream_key() { return std::string(up_.last_request().header("Authorization").value_or("")); }
  int dashboard_post(const std::string& path, const bj::object& body) {
    return fakes::call_local(dash_->port(), "POST", path,
                             {{"X-Service-Token", TOKEN}, {"Content-Type", "application/json"}}, base::json::dump(body))
        .status;
  }
  // Sends requests until the upstream sees `key`; false after `seconds`.
  bool eventually_key(const std::string& key, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (chat() == 200 && upstream_key() == "Bearer " + key) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  int port_ = 0;
  fakes::FakeUpstream up_;
  std::unique_ptr<fakes::DashboardUnderTest> dash_;
  std::unique_ptr<fakes::ServerUnderTest> gw_;
};

TEST_F(DashboardGatewayProcess, ProviderKeysChangedInTheDashboardReachTheGateway) {
  ASSERT_EQ(chat(), 200);
  EXPECT_EQ(upstream_key(), "Bearer k-old");
  ASSERT_EQ(dashboard_post("/admin/providers/update", {{"old_name", "chat"}, {"api_key", "k-new"}}), 200);
  EXPECT_TRUE(eventually_key("k-new", 3.0));

  // Two saves 100 ms apart: the second is the one in force.
  ASSERT_EQ(dashboard_post("/admin/providers/update", {{"old_name", "chat"}, {"api_key", "k-first"}}), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(dashboard_post("/admin/providers/update", {{"old_name", "chat"}, {"api_key", "k-second"}}), 200);
  EXPECT_TRUE(eventually_key("k-second", 3.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(chat(), 200);
  EXPECT_EQ(upstream_key(), "Bearer k-second");
}

TEST_F(DashboardGatewayProcess, LimitLoweredThroughTheEntryServiceIsEnforced) {
  ASSERT_EQ(chat(), 200);
  ASSERT_EQ(chat(), 200);
  // Another process's entry service (the command-line tool's) on the same file.
  stats::StatsStore stats(dash_->data_dir() / "stats.db");
  stats.init_blocking();
  auto store = std::make_shared<stats::EntryStore>(stats.db());
  auto cache = std::make_shared<stats::EntryAuthCache>(store);
  cache->load_all_blocking();
  stats::EntryQuotaTracker quota(*store, *cache);
  stats::EntryServiceHooks hooks;
  hooks.notify_gateway = [] { return core::notify_main_entry_cache_reload(); };
  stats::EntryService service(*store, *cache, quota, std::move(hooks));
  bj::object updated = fakes::run_coro(service.update_entry(
      "e-dash", bj::object{{"quota_type", "calls"}, {"quota_call_limit", 1}}, stats::Caller{"cli", ""}));
  EXPECT_EQ(updated.at("quota_call_limit"), 1);

  auto start = std::chrono::steady_clock::now();
  bool refused = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    if (chat() == 403) {
      refused = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refused);
  stats.close_blocking();
}

TEST_F(DashboardGatewayProcess, ACompressionSettingChangedThroughTheRouteAppliesWithinThreeSeconds) {
  for (int i = 0; i < 100 && gw_->stderr_text().find("Compression start-up finished") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(gw_->stderr_text().find("Compression start-up finished"), std::string::npos);
  const bj::object body = chat_tool_turn();
  auto forwarded = [&] {
    up_.reset();
    auto answer =
        fakes::call_local(static_cast<std::uint16_t>(port_), "POST", "/v1/chat/completions",
                          {{"Authorization", std::string("Bearer ") + KEY}, {"Content-Type", "application/json"}},
                          base::json::dump(body));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return up_.request_count() == 1 ? up_.last_request().json()["messages"] : bj::value();
  };
  ASSERT_EQ(forwarded(), body.at("messages")) << "compression is off";

  const auto edited = std::chrono::steady_clock::now();
  ASSERT_EQ(dashboard_post("/admin/compress/settings", {{"enabled", true}}), 200);
  std::this_thread::sleep_until(edited + std::chrono::seconds(3));
  const bj::value sent = forwarded();
  ASSERT_TRUE(sent.is_array());
  EXPECT_LT(base::json::dump(sent).size(), base::json::dump(body.at("messages")).size());
  EXPECT_EQ(sent.at(3).at("tool_call_id"), "call_build");
}

}  // namespace
}  // namespace lumaro::proxytest
