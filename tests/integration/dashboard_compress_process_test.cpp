// The dashboard (in this process) and the gateway (a child) on one data
// directory: a compression setting changed through the dashboard's route
// reaches the running gateway's requests through the shared statistics file.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "compress/compress_store.h"
#include "config/config.h"
#include "fakes/dashboard_under_test.h"
#include "fakes/fake_upstream.h"
#include "fakes/pool_teardown.h"
#include "fakes/server_under_test.h"
#include "fakes/test_client.h"
#include "proxy_seed.h"
#include "stats/stats_store.h"

namespace lumaro::proxytest {
namespace {

namespace bj = boost::json;

// The key of the entry seeded in SetUp; every gateway request here authenticates with it as
// x-api-key, so it runs through entry e-dashcomp.
constexpr const char* KEY = "lu-dashcomp-000000000001";
constexpr const char* TOKEN = "svc-token";

// An agent's turn with a large pretty-printed tool result outside the
// protected recent messages: what compression shrinks.
bj::object agent_turn() {
  // 300 rows, pretty-printed with an indent of 4 below, make the large tool result that
  // compression has room to shrink.
  bj::array files;
  for (int i = 0; i < 300; ++i)
    files.push_back(bj::object{{"path", "src/file_" + std::to_string(i) + ".cpp"}, {"size", 1000 + i}});
  bj::array messages{
      bj::object{{"role", "user"}, {"content", "List the sources."}},
      bj::object{{"role", "assistant"},
                 {"content", bj::array{bj::object{
                                 {"type", "tool_use"}, {"id", "toolu_1"}, {"name", "list"}, {"input", bj::object()}}}}},
      bj::object{{"role", "user"},
                 {"content", bj::array{bj::object{{"type", "tool_result"},
                                                  {"tool_use_id", "toolu_1"},
                                                  {"content", base::json::dump_indented(files, 4)}}}}},
      bj::object{{"role", "assistant"}, {"content", "Listed."}},
      bj::object{{"role", "user"}, {"content", "Now build."}},
      bj::object{{"role", "assistant"}, {"content", "Built."}},
      bj::object{{"role", "user"}, {"content", "Explain the layout."}},
  };
  // m-anth is the only model the provider anth lists in default.yaml, so the gateway forwards this
  // turn to up_.
  return bj::object{{"model", "m-anth"}, {"max_tokens", 64}, {"messages", messages}};
}

class DashboardCompressProcess : public ::testing::Test {
 protected:
  // The order matters: the dashboard is built unstarted so its data directory exists, the files
  // and database are written and closed before the gateway starts, and the dashboard's server
  // starts only once the gateway has finished compression start-up.
  void SetUp() override {
    // Picked first because default.yaml and the gateway's LU_PORT must name the same port, and
    // options.gateway_port points the dashboard at it.
    port_ = fakes::free_port();
    fakes::DashboardUnderTestOptions options;
    options.service_token = TOKEN;
    options.gateway_port = port_;
    options.start = false;
    dash_ = std::make_unique<fakes::DashboardUnderTest>(options);
    const fs::path data = dash_->data_dir();
    std::ofstream(data / "default.yaml") << "server: {host: 127.0.0.1, port: " << port_ << "}\n"
                                         << "providers:\n  anth: {anthropic_url: '" << up_.url()
                                         << "', api_key: '', models: [m-anth]}\n";
    // default.yaml leaves the key empty; this file supplies k-anth.
    std::ofstream(data / "user_config.yaml") << "providers:\n  anth: {api_key: k-anth}\n";
    {
      stats::StatsStore stats(data / "stats.db");
      stats.init_blocking();
      stats::EntryStore entries(stats.db());
      entries.init_table_blocking();
      auto entry = seed_entry("e-dashcomp", KEY, "anth", "m-anth");
      // The entry opts in, so only the global switch decides whether its turns are compressed.
      entry.compress_enabled = 1;
      entries.create_blocking(entry);
      compress::CompressStore(stats.db()).init_blocking(false);  // compression off
      // Closed before the gateway child opens the same file.
      stats.close_blocking();
    }
    fakes::ServerUnderTestOptions gw;
    gw.env = {{"ONDOVA_SERVER_DATA_DIR", data.string()},
              {"ONDOVA_SERVER_CONFIG_DIR", data.string()},
              {"LU_PORT", std::to_string(port_)},
              {"LU_LOG_LEVEL", "INFO"}};
    gw_ = std::make_unique<fakes::ServerUnderTest>(LUMARO_GATEWAY_BINARY, gw);
    // Polls the gateway's standard error up to 100 times, 50 ms apart, so about 5 s, before the
    // assertion below.
    for (int i = 0; i < 100 && !logged("Compression start-up finished"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(logged("Compression start-up finished")) << gw_->stderr_text();
    config::reload_config_blocking();
    auto [ok, message] = dash_->server().start_blocking();
    ASSERT_TRUE(ok) << message;
  }
  void TearDown() override {
    // The child's output is printed only when the test failed, before both servers are torn down.
    if (HasFailure() && gw_) std::cerr << "--- gateway output ---\n" << gw_->stderr_text();
    dash_.reset();
    gw_.reset();
  }

  bool logged(const std::string& text) const { return gw_->stderr_text().find(text) != std::string::npos; }
  // The messages the upstream received for one turn sent through the gateway.
  bj::value forwarded(const bj::object& body) {
    up_.reset();
    auto answer = fakes::call_local(static_cast<std::uint16_t>(port_), "POST", "/v1/messages",
                                    {{"x-api-key", KEY}, {"Content-Type", "application/json"}}, base::json::dump(body));
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Anything but exactly one upstream request yields null, so the caller's comparison fails
    // instead of reading a request that is absent or stale.
    if (up_.request_count() != 1) return nullptr;
    return up_.last_request().json().at("messages");
  }
  int dashboard_post(const std::string& path, const bj::object& body) {
    return fakes::call_local(dash_->port(), "POST", path,
                             {{"X-Service-Token", TOKEN}, {"Content-Type", "application/json"}}, base::json::dump(body))
        .status;
  }

  int port_ = 0;
  fakes::FakeUpstream up_;
  std::unique_ptr<fakes::DashboardUnderTest> dash_;
  std::unique_ptr<fakes::ServerUnderTest> gw_;
};

TEST_F(DashboardCompressProcess, ASettingChangedThroughTheRouteAppliesWithinThreeSeconds) {
  const bj::object body = agent_turn();
  // With the global switch off the upstream must receive the messages unchanged, and the log names
  // the reason.
  ASSERT_EQ(forwarded(body), body.at("messages")) << "compression is off";
  EXPECT_TRUE(logged("Compress skipped via [e-dashcomp] (reason=global_off)")) << gw_->stderr_text();

  // Taken before the post, so the three seconds below count from the edit itself.
  const auto edited = std::chrono::steady_clock::now();
  ASSERT_EQ(dashboard_post("/admin/compress/settings", {{"enabled", true}}), 200);
  // The turn is sent once three seconds have passed since the edit, with no retry, so a gateway
  // that has not picked up the setting by then fails the assertions below.
  std::this_thread::sleep_until(edited + std::chrono::seconds(3));
  const bj::value sent = forwarded(body);
  ASSERT_TRUE(sent.is_array());
  EXPECT_NE(sent, body.at("messages"));
  // Compression must shrink the serialised messages, not only change them.
  EXPECT_LT(base::json::dump(sent).size(), base::json::dump(body.at("messages")).size());
  EXPECT_TRUE(logged("Compress [standard] via [e-dashcomp]")) << gw_->stderr_text();
}

}  // namespace
}  // namespace lumaro::proxytest
