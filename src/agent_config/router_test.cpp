/*
 * Tests ConfigAgentRouter against a fake web platform that serves two registry rows for a cached
 * session, together with a fake clock and fake agent seams. The fixture builds a fresh router for
 * each call, with a prompt loader backed by a map that throws for one id, and an agent factory
 * that can be made to throw. route() sends one fixed entry in dry-run mode. The cases check the
 * protocol refusal in every mode, which strategy each mode picks by counting agent runs, the exact
 * failure answers, and get_config_mode's availability report.
 */
#include "agent_config/router.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "auth/permission.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/run_coro.h"
#include "base/temp_dir.h"
#include "config/config.h"
#include "fakes/config_agent_fakes.h"
#include "fakes/fake_web_platform.h"

namespace lumaro::agent_config {
namespace {

namespace fs = std::filesystem;
using base::json::get_string;

// The registry's rows: one app for openai only, one without protocols.
bj::array registry_rows() {
  // The second row's empty protocols list exercises the router's default protocol list.
  return bj::parse(R"([
    {"id": "only-openai", "name": "Only OpenAI", "protocols": ["openai"], "config_method": "file"},
    {"id": "no-protocols", "name": "No protocols", "protocols": [], "config_method": "file"}
  ])")
      .as_array();
}

class RouterTest : public ::testing::Test {
 protected:
  // Rows and session share the token, so the router's registry client can list these rows.
  RouterTest() {
    platform_.set_registry_apps("tok", registry_rows());
    auth::save_cached_session_blocking(tmp_ / "data", "tok", {}, std::nullopt, std::nullopt, clock_);
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->models.pro = "pro-model";
    // The config is global; gtest builds a new fixture for each test, so this resets a pro model
    // cleared by an earlier test.
    config::set_config_blocking(cfg);
  }

  ConfigAgentRouter router() {
    RouterOptions o;
    o.registry.registry_url = platform_.url();
    o.registry.platform.home = tmp_ / "home";
    o.registry.session_dir = tmp_ / "data";
    o.registry.public_keys = std::vector<std::string>{platform_.registry_key().public_key};
    o.registry.clock = &clock_;
    o.registry.timeout = 2;
    o.executor.platform.home = tmp_ / "home";
    o.executor.port = 8788;
    // Throws for one id to drive agent_available's catch path; other ids answer from prompts_, or
    // nullopt when absent.
    o.load_prompt = [this](std::string app_id) -> boost::asio::awaitable<std::optional<std::string>> {
      if (app_id == "broken") throw std::runtime_error("registry down");
      auto it = prompts_.find(app_id);
      co_return it == prompts_.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // Setting agent_error_ makes the factory throw, which exercises agent_mode's exception answer.
    o.make_agent = [this]() -> std::unique_ptr<ConfigAgent> {
      if (agent_error_) throw std::runtime_error(*agent_error_);
      return agents_.config_agent();
    };
    return ConfigAgentRouter(std::move(o));
  }

  // Always a dry run, so no test writes into the temporary home; the router is closed after each
  // call.
  bj::object route(const std::string& app_id, const std::string& protocol, const std::string& mode) {
    stats::Entry entry;
    entry.id = "e1";
    entry.name = "one";
    entry.protocol = protocol;
    entry.api_key = "sk-ondova-entry-key-1234";
    ConfigAgentRouter r = router();
    bj::object answer = base::run_coro(r.route(app_id, entry, true, mode));
    r.close();
    return answer;
  }

  base::TempDir tmp_{"router"};
  base::FakeClock clock_{base::utc_epoch(2026, 3, 1, 12, 0, 0), 1000, base::FakeClock::Calendar::utc};
  fakes::FakeWebPlatform platform_;
  fakes::FakeConfigAgentSeams agents_;
  // Only these two apps have prompts, so only they can take the agent strategy.
  std::map<std::string, std::string> prompts_{{"claude-code", "prompt"}, {"only-openai", "prompt"}};
  std::optional<std::string> agent_error_;
};

// Every refusal must be identical in all three modes, because the protocol check runs before the
// mode is looked at.
TEST_F(RouterTest, RefusesAnEntryWhoseProtocolTheAppLacksInEveryMode) {
  struct Case {
    const char* app;
    const char* protocol;
    const char* supported;  // nullptr: the check passes
  } cases[] = {
      {"only-openai", "anthropic", "openai"},    {"no-protocols", "anthropic", "openai"},
      {"claude-desktop", "openai", "anthropic"},  // a built-in row
      {"no-protocols", "openai", nullptr},       {"not-listed", "anthropic", nullptr},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"auto", "agent", "declarative"}) {
      SCOPED_TRACE(std::string(c.app) + " " + c.protocol + " " + mode);
      // Recorded so each refusal can be shown to start no agent run.
      const std::size_t runs = agents_.agent_calls().size();
      bj::object answer = route(c.app, c.protocol, mode);
      if (!c.supported) {
        // Uses if_contains because the answer for an app with no strategy has no config_method at
        // all.
        EXPECT_NE(answer.if_contains("config_method") ? get_string(answer, "config_method") : "", "none");
        continue;
      }
      EXPECT_EQ(
          answer,
          (bj::object{{"app_id", c.app},
                      {"entry_id", "e1"},
                      {"success", false},
                      {"config_method", "none"},
                      {"errors", bj::array{"Entry 'e1' 的协议为 " + std::string(c.protocol) + "，但 App '" + c.app +
                                           "' 仅支持 " + c.supported + " 协议。请更换为兼容的 Entry，或为该 App 添加 " +
                                           c.protocol + " 协议支持。"}}}));
      EXPECT_EQ(agents_.agent_calls().size(), runs);
    }
  }
}

// Traces the mode rules: the first app has both a built-in script and a prompt, so only "agent"
// runs the agent, while "declarative", "auto" and an unknown mode all use the script; the
// prompt-only app under "auto" takes the agent.
TEST_F(RouterTest, ModesChooseTheStrategy) {
  // claude-code has a built-in script and a prompt; only-openai a prompt only.
  struct Case {
    const char* app;
    const char* mode;
    bool agent;
  } cases[] = {
      {"claude-code", "agent", true},     {"claude-code", "declarative", false}, {"claude-code", "auto", false},
      {"claude-code", "whatever", false}, {"only-openai", "auto", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + c.mode);
    const std::size_t before = agents_.agent_calls().size();
    bj::object answer = route(c.app, "openai", c.mode);
    // The count of agent runs grows by exactly one in agent cases and stays the same otherwise.
    EXPECT_EQ(agents_.agent_calls().size(), before + (c.agent ? 1 : 0));
    if (c.agent) {
      EXPECT_EQ(answer.at("config_method"), "agent");
      EXPECT_TRUE(agents_.agent_calls().back().dry_run);
    } else {
      // The executor's result has backup_path; the agent's does not.
      EXPECT_TRUE(answer.contains("backup_path")) << base::json::dump(answer);  // the executor's result
      EXPECT_EQ(answer.at("app_id"), "claude-code");
    }
  }
  // Confirms the dry runs left the temporary home untouched.
  EXPECT_FALSE(fs::exists(tmp_ / "home/.claude"));  // dry runs
}

// Covers four failures: an app with no script and no prompt, a declarative request with no script
// anywhere, a throwing agent factory, and a missing pro model.
TEST_F(RouterTest, FailureAnswers) {
  EXPECT_EQ(route("no-protocols", "openai", "auto"),
            (bj::object{{"success", false},
                        {"errors", bj::array{"App 'no-protocols' 既无声明式配置脚本，也无 Agent prompt"}}}));
  EXPECT_EQ(route("not-listed", "openai", "declarative"),
            (bj::object{{"app_id", "not-listed"},
                        {"entry_id", "e1"},
                        {"success", false},
                        {"config_method", "declarative"},
                        {"errors", bj::array{"未找到 not-listed 的配置方案"}},
                        {"suggestion", "请提交 prompt 到 Registry（参考 claude-code.md 模板）"}}));

  agent_error_ = "no memory";
  EXPECT_EQ(route("only-openai", "openai", "agent").at("errors"), bj::array{"Agent 执行异常: no memory"});

  // Changes the global config for the rest of this test only; the next fixture sets the model
  // again.
  config::update_config_blocking([](config::AppConfig& cfg) { cfg.models.pro.clear(); });
  bj::object no_pro = route("only-openai", "openai", "agent");
  EXPECT_EQ(no_pro.at("config_method"), "agent");
  EXPECT_EQ(no_pro.at("errors"),
            bj::array{"未配置复杂问题模型（cfg.models.pro），无法使用 Agent 智能配置。请先在 Provider "
                      "设置中配置复杂问题模型，或使用快速配置（声明式脚本）"});
  // Neither the throwing factory nor the missing pro model records an agent run.
  EXPECT_TRUE(agents_.agent_calls().empty());
}

// The third case's loader throws and it has no built-in script, so both availabilities are false
// and the mode is "none".
TEST_F(RouterTest, ConfigModeReportsBothAvailabilities) {
  struct Case {
    const char* app;
    bj::object report;
  } cases[] = {
      {"claude-code",
       {{"mode", "agent"},
        {"agent_available", true},
        {"declarative_available", true},
        {"reason", "有 Agent prompt，使用 LLM 自适应配置"}}},
      {"cursor",
       {{"mode", "declarative"},
        {"agent_available", false},
        {"declarative_available", true},
        {"reason", "无 Agent prompt，使用声明式脚本配置"}}},
      {"broken",
       {{"mode", "none"},
        {"agent_available", false},
        {"declarative_available", false},
        {"reason", "未找到 broken 的配置方案（无 prompt 且无声明式脚本）"}}},
  };
  for (const auto& c : cases) {
    ConfigAgentRouter r = router();
    EXPECT_EQ(base::run_coro(r.get_config_mode(c.app)), c.report) << c.app;
  }
}

}  // namespace
}  // namespace lumaro::agent_config
