// The local-runner wizard's routes in the dashboard (in this process), and a
// whole run: wizard start, the server saved as a provider, the gateway (a
// child on the same data directory) answering from it, the provider deleted
// and the server gone.

#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "config/config.h"
#include "fakes/dashboard_under_test.h"
#include "fakes/mac_tools_on_linux.h"
#include "fakes/pool_teardown.h"
#include "fakes/server_under_test.h"
#include "fakes/test_client.h"
#include "local_llm/local_servers_fixture.h"
#include "local_llm/progress.h"
#include "main/local_servers.h"
#include "proxy_seed.h"
#include "stats/stats_store.h"

namespace lumaro::proxytest {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using local_llm::testing::LocalServersFixture;

// Service token that the dashboard under test is built with; `call` and the provider routes send
// it in X-Service-Token on every request.
constexpr const char* TOKEN = "svc-token";
// Gateway key of the "e-local" entry that LocalLlmEndToEnd seeds; the gateway child is asked with
// it as a Bearer token.
constexpr const char* KEY = "lu-local-00000000001";

using fakes::MacToolsOnLinux;

// Runs a dashboard in this process with a LocalServers object lent to it, so tests can drive the
// HTTP routes and also inspect the servers' state directly through `local_`.
class LocalLlmRoutes : public LocalServersFixture {
 protected:
  void SetUp() override { start_dashboard("mac"); }
  // Order matters: gateway output is printed only on failure, every local server is stopped while
  // `local_` still exists so no runner process outlives the test, then the dashboard goes before
  // the servers it borrowed.
  void TearDown() override {
    if (HasFailure() && gw_) std::cerr << "--- gateway output ---\n" << gw_->stderr_text();
    if (local_) local_->stop_all_blocking();
    dash_.reset();
    gw_.reset();
    local_.reset();
  }
  // Builds the servers with the fake tools and the given platform, then the dashboard unstarted,
  // so `prepare_data` can write files and the config can be reloaded before any route is served.
  void start_dashboard(const std::string& platform, int gateway_port = 0) {
    // A second call, as in LinuxIsRefusedAtTheFirstStep, drops the dashboard SetUp made before
    // building its replacement.
    dash_.reset();
    main::LocalServersOptions o;
    o.binaries.platform = platform;
    o.binaries.store_dir = store_;
    o.servers = options();
    o.servers.data_dir = fakes::dashboard_test_data_dir();
    o.servers.platform = platform;
    o.servers.system = &tools_;
    // Start-up waits at most this long for a runner to become ready.
    o.servers.readiness_wait = 5;
    o.processes.load_config = [] { return config::get_config(); };
    // LAN is always off here, which is why a started server reports lan_enabled false and
    // bind_host 127.0.0.1.
    o.processes.lan_enabled = [] { return false; };
    local_ = std::make_shared<main::LocalServers>(std::move(o));
    fakes::DashboardUnderTestOptions d;
    d.service_token = TOKEN;
    d.local_servers = local_;
    d.gateway_port = gateway_port;
    d.start = false;
    dash_ = std::make_unique<fakes::DashboardUnderTest>(d);
    // The servers' records live beside the dashboard's data.
    fs::create_directories(dash_->data_dir());
    prepare_data(dash_->data_dir());
    // Reloaded after `prepare_data`, so the config the routes read includes any default.yaml
    // written there.
    config::reload_config_blocking();
    auto [ok, message] = dash_->server().start_blocking();
    ASSERT_TRUE(ok) << message;
  }
  // Hook for subclasses to seed the data directory before the dashboard starts; the base writes
  // nothing.
  virtual void prepare_data(const fs::path&) {}

  // Every path is relative to the local-LLM admin prefix; an empty body is sent when none is
  // given.
  http::ClientResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    return fakes::call_local(dash_->port(), method, "/admin/providers/local-llm/" + path,
                             {{"X-Service-Token", TOKEN}, {"Content-Type", "application/json"}}, body);
  }
  // An unparsable or non-object body becomes an empty object, so the comparisons fail instead of
  // throwing.
  bj::object json_of(const http::ClientResponse& r) { return base::json::parse_object(r.body).value_or(bj::object{}); }

  // Passed as the servers' system tools; declared before `local_`, so it is destroyed after it.
  MacToolsOnLinux tools_;
  std::shared_ptr<main::LocalServers> local_;
  std::unique_ptr<fakes::DashboardUnderTest> dash_;
  std::unique_ptr<fakes::ServerUnderTest> gw_;
};

// Each malformed or missing field is refused with 400 and a body holding exactly status and
// message, nothing more.
TEST_F(LocalLlmRoutes, BadRequestsAndIdleAnswers) {
  const struct {
    std::string path, body;
    int status;
    std::string message;
  } refused[] = {
      {"stop-port", "not json", 400, "Invalid JSON"},
      {"stop-port", R"({"port": 0})", 400, "port 参数无效"},
      {"stop-port", R"({"port": -3})", 400, "port 参数无效"},
      {"stop-port", R"({"port": "8080"})", 400, "port 参数无效"},
      {"stop-port", R"({"port": true})", 400, "port 参数无效"},
      {"stop-port", R"({})", 400, "port 参数无效"},
      {"wizard/start-server", "[", 400, "Invalid JSON"},
      {"wizard/start-server", R"({"runner_path": "  "})", 400, "runner_path 不能为空"},
      {"wizard/download-runner", R"({"target": " "})", 400, "target 参数不能为空"},
  };
  for (const auto& r : refused) {
    const auto answer = call("POST", r.path, r.body);
    EXPECT_EQ(answer.status, r.status) << r.path << " " << r.body;
    EXPECT_EQ(json_of(answer), (bj::object{{"status", "error"}, {"message", r.message}})) << r.body;
  }
  // A runner outside the store is never started.
  const fs::path stray = tmp_ / "stray" / "orvex-mac-mps";
  local_llm::testing::write_file(stray, fakes::orvex_runner_script(), fs::perms::owner_all);
  const auto outside = call("POST", "wizard/start-server", bj::serialize(bj::object{{"runner_path", stray.string()}}));
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(json_of(outside).at("message"), "runner_path 必须是已下载的模型服务程序");
  EXPECT_FALSE(fs::exists(home_ / ".orvex"));

  // With nothing started, status reports "stopped" and every other field as null.
  EXPECT_EQ(json_of(call("GET", "status")), (bj::object{{"status", "stopped"},
                                                        {"port", nullptr},
                                                        {"model_name", nullptr},
                                                        {"uptime_seconds", nullptr},
                                                        {"runner_path", nullptr}}));
  // The routes read and clear the record of the servers they were lent.
  local_->progress().update_progress("hwdetect", 50, "running", "x");
  // The progress route returns the step recorded directly on `local_`, its percent as a double.
  EXPECT_EQ(json_of(call("POST", "wizard/download-progress")).at("progress"),
            (bj::object{{"hwdetect", bj::object{{"percent", 50.0}, {"status", "running"}, {"detail", "x"}}}}));
  // Cancel with no server running still clears the progress record, as the next check shows.
  EXPECT_EQ(json_of(call("POST", "wizard/cancel")),
            (bj::object{{"status", "ok"}, {"stopped", false}, {"was_running", false}}));
  EXPECT_TRUE(json_of(call("POST", "wizard/download-progress")).at("progress").as_object().empty());
  // No one listens on a fresh free port, so stop-port succeeds but reports stopped false.
  const int port = fakes::free_port();
  EXPECT_EQ(json_of(call("POST", "stop-port", "{\"port\": " + std::to_string(port) + "}")),
            (bj::object{{"status", "ok"}, {"stopped", false}, {"port", port}}));
  EXPECT_EQ(json_of(call("GET", "instances")), (bj::object{{"status", "ok"}, {"instances", bj::array{}}}));
}

// The platform is checked on the first wizard step, and the message names the platform.
TEST_F(LocalLlmRoutes, LinuxIsRefusedAtTheFirstStep) {
  start_dashboard("linux");
  const auto answer = call("POST", "wizard/download-hwdetect");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(json_of(answer).at("message"), "Local LLM 暂不支持当前操作系统: linux");
}

// The requested port moves past those of saved states and local providers.
TEST_F(LocalLlmRoutes, StartServerSkipsPortsInUseAndStopsByPort) {
  // Port P is held by a saved state, even one in error, and P+1 by a local provider, so a start
  // asked for P lands on P+2.
  const int port = fakes::free_port();
  local_->servers().save_state_blocking(bj::object{{"port", port}, {"status", "error"}}, "2");
  {
    std::ofstream(dash_->data_dir() / "default.yaml")
        << "providers:\n  mine: {openai_url: 'http://127.0.0.1:" << port + 1
        << "/v1', api_key: 'x', models: [qwen3-4b], local_llm: true, local_llm_label: '3'}\n";
    config::reload_config_blocking();
  }
  // Lists the models of providers marked local_llm, here the one just written to default.yaml.
  EXPECT_EQ(json_of(call("POST", "wizard/used-models")),
            (bj::object{{"status", "ok"}, {"used_models", bj::array{"qwen3-4b"}}}));
  const auto started =
      call("POST", "wizard/start-server",
           bj::serialize(bj::object{
               {"runner_path", runner_.string()}, {"port", port}, {"model_name", "m.gguf"}, {"label", "4"}}));
  ASSERT_EQ(started.status, 200) << started.body;
  const bj::object result = json_of(started);
  EXPECT_EQ(result.at("port"), port + 2);
  EXPECT_EQ(result.at("status"), "ok");
  EXPECT_EQ(result.at("lan_enabled"), false);
  EXPECT_EQ(result.at("bind_host"), "127.0.0.1");
  // The start's steps are in the record the progress route reads.
  const auto steps = json_of(call("POST", "wizard/download-progress")).at("progress").as_object();
  // The start records its own step, at least 90 percent done by the time the route answers.
  EXPECT_GE(steps.at("start-server").at("percent").to_number<double>(), 90);
  // The pid file kept under label "4" gives the runner's process id.
  const pid_t pid = pid_file_pid("4");
  ASSERT_GT(pid, 0);
  const auto listed = json_of(call("GET", "instances")).at("instances").as_array();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0].at("alive"), true);

  // Stopping by the chosen port ends that process and clears the saved state of label "4".
  const auto stopped = call("POST", "stop-port", "{\"port\": " + std::to_string(port + 2) + "}");
  EXPECT_EQ(json_of(stopped), (bj::object{{"status", "ok"}, {"stopped", true}, {"port", port + 2}}));
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(local_->servers().get_state("4").empty());
}

// Wizard start, the provider saved through the provider routes, a gateway
// on the same data directory answering from the server, the provider
// deleted and the server gone.
class LocalLlmEndToEnd : public LocalLlmRoutes {
 protected:
  // The gateway port is chosen before the dashboard starts, so `prepare_data` can write it into
  // default.yaml and the dashboard can be told of it.
  void SetUp() override {
    gateway_port_ = fakes::free_port();
    start_dashboard("mac", gateway_port_);
  }
  // Seeds the shared stats database with an entry for KEY pinned to provider "local-qwen" and
  // model m.gguf, and closes it before the gateway child opens the same file.
  void prepare_data(const fs::path& data) override {
    std::ofstream(data / "default.yaml") << "server: {host: 127.0.0.1, port: " << gateway_port_ << "}\n";
    stats::StatsStore stats(data / "stats.db");
    stats.init_blocking();
    stats::EntryStore store(stats.db());
    store.init_table_blocking();
    store.create_blocking(seed_entry("e-local", KEY, "local-qwen", "m.gguf", "active", "openai"));
    stats.close_blocking();
  }
  int gateway_port_ = 0;
};

TEST_F(LocalLlmEndToEnd, WizardServerBecomesAProviderAndGoesWithIt) {
  const int port = fakes::free_port();
  const auto started =
      call("POST", "wizard/start-server",
           bj::serialize(bj::object{
               {"runner_path", runner_.string()}, {"port", port}, {"model_name", "m.gguf"}, {"context_length", 4096}}));
  ASSERT_EQ(started.status, 200) << started.body;
  const bj::object result = json_of(started);
  // With no label given, the unlabelled server's pid file is read, matching the empty
  // local_llm_label below.
  const pid_t pid = pid_file_pid();
  ASSERT_GT(pid, 0);

  // The provider points at the openai_url the start returned, so the gateway's requests go to the
  // wizard's server.
  const bj::object provider{{"name", "local-qwen"}, {"openai_url", result.at("openai_url")},
                            {"api_key", "local"},   {"models", bj::array{"m.gguf"}},
                            {"local_llm", true},    {"local_llm_label", ""}};
  const auto added =
      fakes::call_local(dash_->port(), "POST", "/admin/providers/add",
                        {{"X-Service-Token", TOKEN}, {"Content-Type", "application/json"}}, bj::serialize(provider));
  ASSERT_EQ(added.status, 200) << added.body;

  fakes::ServerUnderTestOptions gw;
  // The child reads config and data from the dashboard's directory and listens on the port written
  // in default.yaml.
  gw.env = {{"ONDOVA_SERVER_DATA_DIR", dash_->data_dir().string()},
            {"ONDOVA_SERVER_CONFIG_DIR", dash_->data_dir().string()},
            {"LU_PORT", std::to_string(gateway_port_)}};
  gw_ = std::make_unique<fakes::ServerUnderTest>(LUMARO_GATEWAY_BINARY, gw);
  const bj::object chat{{"model", "m.gguf"}, {"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi"}}}}};
  const auto answer = fakes::call_local(
      static_cast<std::uint16_t>(gateway_port_), "POST", "/v1/chat/completions",
      {{"Authorization", std::string("Bearer ") + KEY}, {"Content-Type", "application/json"}}, bj::serialize(chat));
  ASSERT_EQ(answer.status, 200) << answer.body;
  // A Chat completion body in the answer shows the gateway reached the local server through the
  // saved provider.
  EXPECT_NE(answer.body.find("chat.completion"), std::string::npos) << answer.body;

  // Deleting a local_llm provider also stops its server: the process is gone, the state file
  // removed and the registry empty.
  const auto deleted = fakes::call_local(dash_->port(), "POST", "/admin/providers/delete",
                                         {{"X-Service-Token", TOKEN}, {"Content-Type", "application/json"}},
                                         bj::serialize(bj::object{{"name", "local-qwen"}}));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(fs::exists(dash_->data_dir() / "local_llm_state.yaml"));
  EXPECT_TRUE(local_->servers().load_registry_blocking().empty());
}

}  // namespace
}  // namespace lumaro::proxytest
