#include "auto_config/apps/app_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "auto_config/apps/executor.h"
#include "auto_config/apps/test_support.h"
#include "base/files.h"
#include "base/json.h"
#include "base/search_path.h"
#include "base/temp_dir.h"
#include "stats/entry.h"

namespace lumaro::auto_config {
namespace {

using testing::object_of;
using testing::read_text;
using testing::write_text;

namespace fs = std::filesystem;

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ",") + w;
  return out;
}

// The hints of a row in one line: "kind value[platforms]" items, platforms
// left out when they are all three.
std::string hints_line(const bj::object& hints) {
  std::string out;
  for (const auto& [kind, items] : hints) {
    for (const auto& item : items.as_array()) {
      const auto& map = item.as_object();
      std::string value;
      for (const char* key : {"cmd", "path", "name", "id"}) {
        if (const auto* v = map.if_contains(key)) value = std::string(v->as_string());
      }
      if (const auto* bundle = map.if_contains("bundle_id")) value += "/" + std::string(bundle->as_string());
      std::vector<std::string> platforms;
      for (const auto& p : map.at("platforms").as_array()) platforms.emplace_back(p.as_string());
      const std::string where = platforms.size() == 3 ? "" : "[" + join(platforms) + "]";
      out += (out.empty() ? "" : "; ") + std::string(kind) + " " + value + where;
    }
  }
  return out;
}

TEST(AppRegistry, CatalogueRowsInOrder) {
  struct Row {
    const char* id;
    const char* method;
    const char* protocols;
    const char* platforms;
    const char* hints;
  };
  const Row expected[] = {
      {"claude-code", "file", "anthropic,openai", "macos,windows,linux", "commands claude"},
      {"hermes-agent", "cli", "openai,anthropic", "macos,windows,linux", "commands hermes"},
      {"cursor", "file", "anthropic,openai", "macos,windows,linux",
       "files ~/.cursor/settings.json; apps Cursor[macos]"},
      {"aider", "file", "openai", "macos,windows,linux", "commands aider"},
      {"claude-desktop", "file", "anthropic", "macos,windows",
       "apps Claude[macos]; files ~/AppData/Roaming/Claude/claude_desktop_config.json[windows]"},
      {"codex-cli", "file", "responses,openai", "macos,windows,linux", "commands codex"},
      {"openclaw", "cli", "openai", "macos,windows,linux", "commands openclaw; files ~/.openclaw/openclaw.json"},
      {"cherry-studio", "file", "openai", "macos,windows,linux",
       "files ~/Library/Application Support/CherryStudio/[macos]"},
      {"boltai", "file", "openai", "macos", "files ~/Library/Application Support/BoltAI/[macos]"},
      {"lobechat", "env", "openai", "macos,windows,linux", "commands lobe-chat; files ~/lobe-chat/.env"},
      {"open-webui", "env", "openai", "macos,windows,linux", "commands open-webui"},
      {"typingmind", "web_ui", "openai", "macos,windows,linux", ""},
      {"windsurf", "file", "openai", "macos,windows,linux", "files ~/.codeium/windsurf/"},
      {"copilot-chat", "file", "openai,anthropic", "macos,windows,linux",
       "extensions GitHub.copilot-chat; apps Visual Studio Code/com.microsoft.VSCode[macos]; "
       "app_windows %LOCALAPPDATA%\\Programs\\Microsoft VS Code\\Code.exe[windows]; commands code[linux]"},
      {"tabby", "file", "openai", "macos,windows,linux", "commands tabby; files ~/.tabby/config.toml"},
      {"llm", "cli", "openai", "macos,windows,linux", "commands llm"},
      {"opencode", "file", "openai", "macos,windows,linux", "commands opencode"},
      {"gemini-cli", "env", "", "macos,windows,linux", "commands gemini"},
      {"dsh", "file", "openai", "macos,windows,linux", "commands dsh; files ~/.dsh/settings.yaml"},
      {"workbuddy", "file", "openai", "macos,windows,linux",
       "commands workbuddy; files ~/.workbuddy/models.json[macos,linux]; "
       "files %USERPROFILE%\\.workbuddy\\models.json[windows]; apps WorkBuddy[macos]"},
      {"codebuddy", "file", "openai", "macos,windows,linux",
       "commands codebuddy; files ~/.codebuddy/models.json[macos,linux]; "
       "files %USERPROFILE%\\.codebuddy\\models.json[windows]; apps CodeBuddy[macos]"},
  };
  const auto rows = get_builtin_apps();
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto app = AppInfo::from_dict(*rows[i]);
    const auto& want = expected[i];
    EXPECT_EQ(app.id, want.id);
    EXPECT_EQ(app.config_method, want.method) << want.id;
    EXPECT_EQ(join(app.protocols), want.protocols) << want.id;
    EXPECT_EQ(join(app.platforms), want.platforms) << want.id;
    EXPECT_EQ(hints_line(app.detection_hints), want.hints) << want.id;
    EXPECT_FALSE(app.name.empty() || app.icon_url.empty() || app.category.empty() || app.description.empty() ||
                 app.tags.empty())
        << want.id;
    EXPECT_TRUE(app.homepage.starts_with("https://")) << want.id;
    EXPECT_EQ(get_builtin_app(want.id), rows[i]);
  }
  EXPECT_EQ(get_builtin_app("nope"), nullptr);
}

TEST(AppRegistry, EveryScriptReadsAndBelongsToACatalogueRow) {
  const std::vector<std::string> with_script = {"hermes-agent", "claude-code",    "codex-cli",   "cursor",
                                                "aider",        "claude-desktop", "openclaw",    "dsh",
                                                "workbuddy",    "codebuddy",      "copilot-chat"};
  std::vector<std::string> keys;
  for (const auto& [id, script] : builtin_config_scripts()) {
    keys.emplace_back(id);
    const auto read = ConfigScript::from_dict(script.as_object());
    const auto* row = get_builtin_app(id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(read.app_id, std::string(id));
    EXPECT_EQ(read.name, row->at("name").as_string()) << id;
    EXPECT_EQ(read.config_method, row->at("config_method").as_string()) << id;
    EXPECT_TRUE(read.notes && !read.notes->empty()) << id;
    EXPECT_FALSE(read.verify.empty()) << id;
    for (const auto& rule : read.config_files) EXPECT_TRUE(rule.create_if_missing) << id << " " << rule.path;
  }
  EXPECT_EQ(keys, with_script);
  for (const char* none : {"typingmind", "gemini-cli", "llm"}) EXPECT_EQ(get_builtin_config_script(none), nullptr);
  EXPECT_EQ(builtin_cli_config("hermes-agent")->unset_commands.size(), 4u);
  EXPECT_FALSE(builtin_cli_config("claude-code"));
  EXPECT_FALSE(builtin_cli_config("nope"));
}

// The built-in scripts applied by the executor on a temporary home, with
// fake command-line tools first on the search path.
class BuiltinScriptTest : public ::testing::Test {
 protected:
  BuiltinScriptTest() : saved_path_(base::search_path::value()) {
    entry_.id = "e1";
    entry_.name = "entry";
    entry_.protocol = "openai";
    entry_.api_key = "sk-lumaro-e1-0123456789abcdef";
    fs::create_directories(bin());
    for (const char* tool : {"hermes", "openclaw", "codex"}) {
      fs::create_symlink(fs::absolute("tests/fakes/fake_cli.sh"), bin() / tool);
    }
    // A login shell that starts at once and runs what it is given.
    write_text(home_ / "shell", "#!/bin/sh\nexec /bin/sh -c \"$3\"\n");
    fs::permissions(home_ / "shell", fs::perms::owner_all);
    saved_shell_ = std::getenv("SHELL") ? std::getenv("SHELL") : "";
    ::setenv("SHELL", (home_ / "shell").c_str(), 1);
    base::search_path::extend({bin().string()});
  }
  ~BuiltinScriptTest() override {
    base::search_path::reset(saved_path_);
    ::setenv("SHELL", saved_shell_.c_str(), 1);
  }

  fs::path bin() { return home_ / "bin"; }
  ExecutorOptions options() {
    ExecutorOptions o;
    o.platform.home = home_.path();
    o.port = 8788;
    return o;
  }
  ConfigResult apply(std::string_view app_id, std::string_view protocol) {
    entry_.protocol = std::string(protocol);
    ConfigExecutor executor(options());
    return executor.apply_blocking(ConfigScript::from_dict(*get_builtin_config_script(app_id)), entry_);
  }
  bj::object json_file(const fs::path& p) { return bj::parse(read_text(p)).as_object(); }

  base::TempDir home_;
  stats::Entry entry_;
  std::string saved_path_;
  std::string saved_shell_;
};

TEST_F(BuiltinScriptTest, ClaudeCodeTakesTheKeyVariableOfTheProtocol) {
  const auto settings = home_ / ".claude" / "settings.json";
  ASSERT_TRUE(apply("claude-code", "anthropic").success);
  EXPECT_EQ(json_file(settings), object_of(R"({"env": {"ANTHROPIC_API_KEY": "sk-lumaro-e1-0123456789abcdef",
      "ANTHROPIC_BASE_URL": "http://127.0.0.1:8788", "ANTHROPIC_MODEL": "ondova-auto"},
      "apiKey": "sk-lumaro-e1-0123456789abcdef"})"));

  fs::remove(settings);
  const auto result = apply("claude-code", "openai");
  ASSERT_TRUE(result.success) << base::json::dump(result.to_dict());
  EXPECT_EQ(result.verification, true);
  EXPECT_EQ(json_file(settings), object_of(R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-lumaro-e1-0123456789abcdef",
      "ANTHROPIC_BASE_URL": "http://127.0.0.1:8788", "ANTHROPIC_MODEL": "ondova-auto", "ANTHROPIC_API_KEY": ""},
      "apiKey": "sk-lumaro-e1-0123456789abcdef"})"));
}

TEST_F(BuiltinScriptTest, ListEditorsKeepTheUsersItemsAndAddOursOnce) {
  struct Case {
    const char* app;
    fs::path file;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"copilot-chat", home_ / ".config/Code/User/chatLanguageModels.json", R"([{"name": "Mine", "vendor": "x"}])",
       R"([{"name": "Mine", "vendor": "x"},
           {"name": "Ondova", "vendor": "customendpoint", "apiKey": "sk-lumaro-e1-0123456789abcdef",
            "apiType": "chat-completions", "url": "http://127.0.0.1:8788/v1/chat/completions",
            "models": [{"id": "ondova-auto", "name": "Ondova Auto Route", "toolCalling": true, "vision": true,
                        "maxInputTokens": 200000, "maxOutputTokens": 8192}]}])"},
      {"workbuddy", home_ / ".workbuddy/models.json", R"({"models": [{"id": "mine"}], "availableModels": ["mine"]})",
       R"({"models": [{"id": "mine"},
           {"id": "ondova-auto", "name": "Ondova Auto Route", "vendor": "OpenAI",
            "url": "http://127.0.0.1:8788/v1/chat/completions", "apiKey": "sk-lumaro-e1-0123456789abcdef",
            "maxInputTokens": 200000, "maxOutputTokens": 8192, "supportsToolCall": true, "supportsImages": true}],
           "availableModels": ["mine", "ondova-auto"]})"},
      {"codebuddy", home_ / ".codebuddy/models.json", R"({"models": [{"id": "mine"}]})",
       R"({"models": [{"id": "mine"},
           {"id": "ondova-auto", "name": "Ondova Auto Route", "vendor": "OpenAI",
            "url": "http://127.0.0.1:8788/v1/chat/completions", "apiKey": "sk-lumaro-e1-0123456789abcdef",
            "maxInputTokens": 200000, "maxOutputTokens": 8192, "supportsToolCall": true, "supportsImages": true}],
           "availableModels": ["ondova-auto"]})"},
  };
  for (const auto& c : cases) {
    write_text(c.file, c.before);
    for (int round = 0; round < 2; ++round) {
      const auto result = apply(c.app, "openai");
      EXPECT_TRUE(result.success) << c.app << base::json::dump(result.to_dict());
    }
    EXPECT_EQ(bj::parse(read_text(c.file)), bj::parse(c.after)) << c.app;
  }
  // The Anthropic variant of Copilot Chat updates the same provider in place.
  ASSERT_TRUE(apply("copilot-chat", "anthropic").success);
  const auto list = bj::parse(read_text(cases[0].file)).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].at("apiType"), "anthropic-messages");
  EXPECT_EQ(list[1].at("url"), "http://127.0.0.1:8788/v1/messages");
}

TEST_F(BuiltinScriptTest, HermesRecordsUnsetCommandsOnlyForTheOpenAiVariant) {
  ASSERT_TRUE(apply("hermes-agent", "openai").success);
  auto ran = testing::tool_calls(bin(), "hermes");
  ASSERT_GE(ran.size(), 4u);
  EXPECT_EQ(ran[2].argv, (std::vector<std::string>{"config", "set", "model.api_mode", "chat_completion"}));
  ConfigExecutor executor(options());
  auto records = executor.get_backups_blocking(std::string("hermes-agent"));
  ASSERT_EQ(records.size(), 1u);
  const auto& unset = records[0].at("unset_commands").as_array();
  ASSERT_EQ(unset.size(), 4u);
  EXPECT_EQ(unset[0].at("command"), "hermes config set model.base_url https://api.openai.com/v1");
  EXPECT_EQ(unset[3].at("command"), "hermes config set model.provider ''");

  fs::remove_all(bin() / "hermes.calls");
  fs::remove_all(home_ / ".kato");
  ASSERT_TRUE(apply("hermes-agent", "anthropic").success);
  ran = testing::tool_calls(bin(), "hermes");
  ASSERT_GE(ran.size(), 4u);
  EXPECT_EQ(ran[0].argv, (std::vector<std::string>{"config", "set", "model.base_url", "http://127.0.0.1:8788"}));
  EXPECT_EQ(ran[2].argv, (std::vector<std::string>{"config", "set", "model.api_mode", "anthropic_message"}));
  records = executor.get_backups_blocking(std::string("hermes-agent"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].at("unset_commands").as_array().empty());
  const auto undone = executor.rollback_blocking("hermes-agent");
  ASSERT_TRUE(undone);
  ASSERT_FALSE(undone->warnings.empty());
  EXPECT_EQ(undone->warnings.back(), "⚠️ 无 unset 命令，无法回退 CLI 配置");
}

TEST_F(BuiltinScriptTest, ACliScriptWithoutCommandsTakesTheBuiltInSet) {
  ConfigExecutor executor(options());
  const auto script = ConfigScript::from_dict(object_of(R"({"app_id": "openclaw", "config_method": "cli"})"));
  const auto result = executor.apply_blocking(script, entry_);
  ASSERT_TRUE(result.success) << base::json::dump(result.to_dict());
  const auto ran = testing::tool_calls(bin(), "openclaw");
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].argv.size(), 5u);
  EXPECT_EQ(ran[0].argv[2], "models.providers.kato");
}

TEST_F(BuiltinScriptTest, OpenClawPassesItsProviderAsTheLastArgument) {
  ASSERT_TRUE(apply("openclaw", "openai").success);
  const auto ran = testing::tool_calls(bin(), "openclaw");
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(std::vector<std::string>(ran[0].argv.begin(), ran[0].argv.end() - 1),
            (std::vector<std::string>{"config", "set", "models.providers.kato", "--strict-json"}));
  EXPECT_EQ(ran[0].argv.back(),
            R"({"baseUrl":"http://127.0.0.1:8788/v1","apiKey":"sk-lumaro-e1-0123456789abcdef",)"
            R"("api":"openai-completions","models":[{"id":"auto","name":"Ondova Auto Route","contextWindow":400000,)"
            R"("maxTokens":4096,"input":["text"],"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0}}]})");
}

TEST_F(BuiltinScriptTest, WrittenFilesWhole) {
  const auto env_file = [&](const char* app, const char* line) {
    const auto path = (home_ / ".kato" / "env" / (std::string(app) + ".env")).string();
    return "# Ondova 自动生成的环境变量配置 — " + std::string(app) + "\n# 使用方法: source " + path + "\n\n" + line;
  };
  struct Case {
    fs::path file;
    std::string text;
  };
  const Case cases[] = {
      {home_ / ".codex/config.toml",
       "model_provider = \"ondova\"\nmodel = \"ondova-auto\"\n\n[model_providers.ondova]\n"
       "name = \"Ondova Auto Route\"\nbase_url = \"http://127.0.0.1:8788/v1\"\nenv_key = \"KATO_CODEX_API_KEY\"\n"
       "wire_api = \"responses\"\nrequires_openai_auth = false\n"},
      {home_ / ".codex/.env", "KATO_CODEX_API_KEY=sk-lumaro-e1-0123456789abcdef\n"},
      {home_ / ".kato/env/codex-cli.env",
       env_file("codex-cli", "export KATO_CODEX_API_KEY=sk-lumaro-e1-0123456789abcdef\n")},
      {home_ / ".dsh/settings.yaml",
       "llm-pi-ai:\n  providers:\n    kato:\n      apiKeyEnv: DSH_KATO_API_KEY\n      api: openai-completions\n"
       "      baseURL: http://127.0.0.1:8788/v1\n      models:\n        - id: auto\n"
       "          name: Ondova Auto Route\n"},
      {home_ / ".kato/env/dsh.env", env_file("dsh", "export DSH_KATO_API_KEY=sk-lumaro-e1-0123456789abcdef\n")},
      {home_ / ".aider.conf.yml", "api-base: http://127.0.0.1:8788/v1\napi-key: sk-lumaro-e1-0123456789abcdef\n"},
  };
  for (const char* app : {"codex-cli", "dsh", "aider"}) {
    const auto result = apply(app, "openai");
    EXPECT_TRUE(result.success) << app << base::json::dump(result.to_dict());
    EXPECT_EQ(result.verification, true) << app;
  }
  ASSERT_EQ(testing::tool_calls(bin(), "codex").size(), 1u);  // the verify step
  for (const auto& c : cases) EXPECT_EQ(read_text(c.file), c.text) << c.file;
}

}  // namespace
}  // namespace lumaro::auto_config
