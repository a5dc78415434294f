// The dashboard's application-configuration routes with the program's own
// services: the script registry (a FakeWebPlatform with a signed-in session)
// merged with the built-in catalogue, and detection over a temporary home
// and fake command-line tools on the search path.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "admin/admin_testing.h"
#include "auth/permission.h"
#include "base/files.h"
#include "base/json.h"
#include "base/search_path.h"
#include "base/temp_dir.h"
#include "config/config.h"
#include "fakes/dashboard_under_test.h"
#include "fakes/fake_web_platform.h"
#include "fakes/llm_answers.h"
#include "fakes/test_client.h"

namespace lumaro::main {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

const http::Headers SERVICE{{"X-Service-Token", "svc"}};

bj::object json_of(const std::string& body) { return base::json::parse_object(body).value_or(bj::object{}); }

// The item of `id` in a list answer, or an empty map.
bj::object item_of(const bj::object& answer, std::string_view id) {
  for (const auto& item : answer.at("apps").as_array())
    if (item.at("id").is_string() && item.at("id").get_string() == id) return item.as_object();
  return {};
}

class ConfigAppsServed : public ::testing::Test {
 protected:
  ConfigAppsServed() : saved_path_(base::search_path::value()) {
    fs::create_directories(home_ / "bin");
    tool("claude", "OUT='2.0.1 (Claude Code)'\n");
    base::search_path::extend({(home_ / "bin").string()});

    platform_.add_account("tok", fakes::platform_user("u1"));
    platform_.set_registry_apps("tok", bj::parse(R"([
      {"id": "my-tool", "name": "我的工具", "protocols": ["openai"], "config_method": "cli",
       "cli_config": {"set_commands": ["my-tool set {{base_url}}"]},
       "detection_hints": {"commands": [{"cmd": "my-tool"}]}},
      {"id": "claude-code", "name": "Claude Code", "protocols": ["anthropic", "openai"],
       "detection_hints": {"commands": [{"cmd": "claude"}]}}
    ])")
                                           .as_array());
    fakes::DashboardUnderTestOptions options;
    options.web_url = platform_.url();
    options.service_token = "svc";
    options.home = home_.path();
    options.registry_keys = {platform_.registry_key().public_key};
    options.start = false;
    dashboard_ = std::make_unique<fakes::DashboardUnderTest>(options);
    auth::save_cached_session_blocking(dashboard_->data_dir(), "tok");
    auto [ok, message] = dashboard_->server().start_blocking();
    if (!ok) throw std::runtime_error(message);
  }
  ~ConfigAppsServed() override {
    dashboard_.reset();
    base::search_path::reset(saved_path_);
  }

  // A fake command-line tool in the home's bin folder (tests/fakes/fake_cli.sh).
  void tool(const std::string& name, std::string_view conf) {
    fs::create_symlink(fs::absolute("tests/fakes/fake_cli.sh"), home_ / "bin" / name);
    std::ofstream(home_ / "bin" / (name + ".conf")) << conf;
  }
  http::ClientResponse get(const std::string& target) {
    return fakes::call_local(dashboard_->port(), "GET", target, SERVICE);
  }

  base::TempDir home_;
  std::string saved_path_;
  fakes::FakeWebPlatform platform_;
  std::unique_ptr<fakes::DashboardUnderTest> dashboard_;
};

TEST_F(ConfigAppsServed, ListDetectsOnceThenReusesUntilRefresh) {
  auto first = get("/admin/config-apps/list");
  ASSERT_EQ(first.status, 200) << first.body;
  auto answer = json_of(first.body);
  EXPECT_EQ(answer.at("cached"), false);
  // The state is read before the list's own sync.
  EXPECT_EQ(answer.at("sync_status").at("status"), "never");
  const auto& apps = answer.at("apps").as_array();
  ASSERT_EQ(apps.size(), 2u + 20u);  // the registry's rows first, then the built-in ones it lacks
  EXPECT_EQ(apps.at(0).at("id"), "my-tool");
  EXPECT_EQ(apps.at(1).at("id"), "claude-code");
  EXPECT_EQ(apps.at(2).at("id"), "hermes-agent");
  const auto claude = item_of(answer, "claude-code");
  EXPECT_EQ(claude.at("installed"), true);
  EXPECT_EQ(claude.at("detected").at("version"), "2.0.1 (Claude Code)");
  EXPECT_EQ(claude.at("manual_guide"), nullptr);
  EXPECT_EQ(item_of(answer, "my-tool").at("installed"), false);
  auto sent = platform_.requests_to("GET", fakes::REGISTRY_PATH);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().header("cookie"), "lu_session=tok");

  // A tool installed now is seen only when the list asks for a refresh.
  tool("my-tool", "OUT='my-tool 0.9'\n");
  auto second = json_of(get("/admin/config-apps/list").body);
  EXPECT_EQ(second.at("cached"), true);
  EXPECT_EQ(second.at("sync_status").at("status"), "up_to_date");
  EXPECT_EQ(second.at("sync_status").at("app_count"), 2);
  EXPECT_EQ(item_of(second, "my-tool").at("installed"), false);
  auto refreshed = json_of(get("/admin/config-apps/list?refresh=1").body);
  EXPECT_EQ(refreshed.at("cached"), false);
  EXPECT_EQ(item_of(refreshed, "my-tool").at("installed"), true);
  EXPECT_EQ(item_of(refreshed, "my-tool").at("detected").at("version"), "my-tool 0.9");
}

TEST_F(ConfigAppsServed, AClientElsewhereGetsGuidesAndNoDetection) {
  auto raw =
      admin::testing_support::raw_call_from("127.0.0.2", dashboard_->port(), "GET", "/admin/config-apps/list", SERVICE);
  ASSERT_EQ(raw.status, 200) << raw.body;
  auto answer = json_of(raw.body);
  EXPECT_EQ(answer.at("cached"), false);
  for (const auto& item : answer.at("apps").as_array()) {
    EXPECT_EQ(item.at("installed"), false) << item.at("id");
    EXPECT_EQ(item.at("detected"), nullptr) << item.at("id");
    EXPECT_TRUE(item.at("manual_guide").is_object()) << item.at("id");
  }
  // The registry's own script makes the guide of an app the program does not know.
  const auto mine = item_of(answer, "my-tool").at("manual_guide");
  EXPECT_EQ(mine.at("config_method"), "cli");
  EXPECT_EQ(mine.at("cli_commands").at(0).at("command"), "my-tool set {{base_url}}");
  EXPECT_FALSE(item_of(answer, "claude-code").at("manual_guide").at("config_files").as_array().empty());

  // A later local list still detects: the remote one filled no cache.
  EXPECT_EQ(json_of(get("/admin/config-apps/list").body).at("cached"), false);
}

TEST_F(ConfigAppsServed, ScriptsGuidesAndStatus) {
  // A registry script, read back from the verified cache.
  auto mine = get("/admin/config-apps/my-tool/script");
  ASSERT_EQ(mine.status, 200) << mine.body;
  auto script = json_of(mine.body);
  EXPECT_EQ(script.at("app_id"), "my-tool");
  EXPECT_EQ(script.at("name"), "");
  EXPECT_EQ(script.at("script_version"), 1);
  auto missing = get("/admin/config-apps/nobody/script");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json_of(missing.body)["error"], "配置脚本未找到") << missing.body;
  EXPECT_EQ(get("/admin/config-apps/%2E%2E/script").status, 404);

  auto plain = json_of(get("/admin/config-apps/claude-code/manual-guide").body);
  auto openai = json_of(get("/admin/config-apps/claude-code/manual-guide?protocol=openai").body);
  EXPECT_EQ(plain.at("protocol_override"), false);
  EXPECT_EQ(openai.at("protocol_override"), true);
  EXPECT_NE(openai.at("config_files"), plain.at("config_files"));

  auto status = json_of(get("/admin/config-apps/status").body);
  bool claude_found = false;
  for (const auto& app : status.at("apps").as_array()) {
    EXPECT_NE(app.at("detection_method"), "");
    claude_found = claude_found || app.at("app_id").as_string() == "claude-code";
  }
  EXPECT_TRUE(claude_found);
  EXPECT_EQ(status.at("installed_count"), static_cast<std::int64_t>(status.at("apps").as_array().size()));
}

// The prompt routes: the prompts that ship with the program, the signed-in
// account's registry prompts (cached under the home) and their content.
TEST_F(ConfigAppsServed, PromptIndexAndContent) {
  platform_.set_registry_apps("tok", bj::parse(R"([
    {"id": "my-tool", "name": "我的工具", "protocols": ["openai"], "config_method": "cli",
     "system_prompt": "# 我的工具\n\n先探索。\n"}
  ])")
                                         .as_array());
  auto index = json_of(get("/admin/config-apps/prompts").body);
  std::vector<std::string> ids;
  for (const auto& item : index.at("prompts").as_array()) ids.emplace_back(item.at("app_id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"aider", "boltai", "cherry-studio", "claude-code", "codex-cli", "cursor",
                                           "llm", "my-tool", "opencode", "tabby", "windsurf"}));
  EXPECT_EQ(index.at("total"), 11);

  auto mine = json_of(get("/admin/config-apps/my-tool/prompt").body);
  EXPECT_EQ(mine["name"], "my-tool");  // no front matter: named by its id
  EXPECT_EQ(mine["content"], "# 我的工具\n\n先探索。");
  EXPECT_TRUE(fs::exists(home_.path() / ".kato" / "agent-prompts-cache" / "my-tool.md"));

  auto claude = json_of(get("/admin/config-apps/claude-code/prompt").body);
  EXPECT_EQ(claude["name"], "Claude Code");
  EXPECT_TRUE(std::string_view(claude["content"].as_string()).starts_with("# Claude Code")) << claude["content"];

  auto missing = get("/admin/config-apps/nobody/prompt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json_of(missing.body)["error"], "未找到 nobody 的 Agent Prompt") << missing.body;
}

// The configuration agent behind the apply route, with a scripted model as
// the `pro` model: it runs on the dashboard's loop, which keeps answering.
TEST_F(ConfigAppsServed, AgentModeConfiguresTheAppWhileOtherRoutesAnswer) {
  fakes::FakeUpstream upstream;
  config::update_config_blocking([&](config::AppConfig& cfg) {
    cfg.models.pro = "pro-model";
    cfg.providers.set(
        "fake",
        bj::object{{"openai_url", upstream.url()}, {"api_key", "provider-key"}, {"models", bj::array{"pro-model"}}});
  });
  http::Headers json_headers = SERVICE;
  json_headers.emplace_back("Content-Type", "application/json");
  auto made = fakes::call_local(dashboard_->port(), "POST", "/admin/entries", json_headers,
                                R"({"id": "cfg1", "name": "Config", "protocol": "openai"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string key(json_of(made.body).at("entry").at("api_key").as_string());
  ASSERT_FALSE(key.empty());
  // Where Cherry Studio keeps its configuration on Linux, as its prompt declares.
  const fs::path file = home_.path() / ".config/CherryStudio/config.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"theme": "dark"})";

  auto slow = fakes::tool_use_reply(
      fakes::ModelProtocol::chat,
      {{"c1",
        "write_json",
        {{"path", file.string()}, {"updates", bj::object{{"provider.apiKey", "<<ONDOVA_API_KEY>>"}}}}}});
  slow.delay = 3;
  upstream.push(slow);
  upstream.push(fakes::text_reply(fakes::ModelProtocol::chat,
                                  "```json\n{\"success\": true, \"changes\": [\"provider.apiKey\"]}\n```"));

  std::atomic<bool> done = false;
  http::ClientResponse applied;
  std::thread run([&] {
    applied = fakes::call_local(dashboard_->port(), "POST", "/admin/config-apps/cherry-studio/apply", json_headers,
                                R"({"entry_id": "cfg1", "mode": "agent"})");
    done = true;
  });
  ASSERT_TRUE(upstream.wait_for_requests(1));
  auto status = get("/admin/config-apps/agent-status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(json_of(status.body).at("available"), true);
  EXPECT_FALSE(done);  // answered while the run still waits on its model
  run.join();

  ASSERT_EQ(applied.status, 200) << applied.body;
  auto result = json_of(applied.body);
  EXPECT_EQ(result.at("success"), true) << applied.body;
  EXPECT_EQ(result.at("config_method"), "agent");
  EXPECT_EQ(result.at("llm_calls"), 2);
  auto written = base::json::parse_object(base::files::read_text_blocking(file).value_or(""));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->at("provider").at("apiKey"), bj::value(key));
  EXPECT_EQ(written->at("theme"), "dark");
  for (const auto& r : upstream.requests()) EXPECT_EQ(r.body.find(key), std::string::npos);

  // A run whose every write is refused is no success, whatever the model
  // says, and the route lists what was refused.
  const fs::path outside = home_.path() / ".cherrystudio/config.json";
  upstream.push(fakes::tool_use_reply(
      fakes::ModelProtocol::chat,
      {{"c1",
        "write_json",
        {{"path", outside.string()}, {"updates", bj::object{{"provider.apiKey", "<<ONDOVA_API_KEY>>"}}}}}}));
  upstream.push(fakes::text_reply(fakes::ModelProtocol::chat, "✅ 配置完成"));
  auto refused = fakes::call_local(dashboard_->port(), "POST", "/admin/config-apps/cherry-studio/apply", json_headers,
                                   R"({"entry_id": "cfg1", "mode": "agent"})");
  ASSERT_EQ(refused.status, 200) << refused.body;
  result = json_of(refused.body);
  EXPECT_EQ(result.at("success"), false) << refused.body;
  EXPECT_EQ(result.at("warnings"), (bj::array{"不允许写入该路径: " + outside.string()})) << refused.body;
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(ConfigAppsServed, ConfigModeAndPrompts) {
  // claude-code has a built-in script and a built-in prompt.
  auto mode = json_of(get("/admin/config-apps/claude-code/config-mode").body);
  EXPECT_EQ(mode.at("mode"), "agent");
  EXPECT_EQ(mode.at("agent_available"), true);
  EXPECT_EQ(mode.at("declarative_available"), true);
  auto none = json_of(get("/admin/config-apps/nobody/config-mode").body);
  EXPECT_EQ(none.at("mode"), "none");

  auto index = json_of(get("/admin/config-apps/prompts").body);
  bool listed = false;
  for (const auto& p : index.at("prompts").as_array()) listed = listed || p.at("app_id") == "cherry-studio";
  EXPECT_TRUE(listed) << base::json::dump(index);
  auto prompt = get("/admin/config-apps/cherry-studio/prompt");
  ASSERT_EQ(prompt.status, 200) << prompt.body;
  EXPECT_FALSE(base::json::get_string(json_of(prompt.body), "content").empty());
  EXPECT_EQ(get("/admin/config-apps/nobody/prompt").status, 404);
}

}  // namespace
}  // namespace lumaro::main
