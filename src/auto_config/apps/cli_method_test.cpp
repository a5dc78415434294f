/*
 * Tests ConfigExecutor's CLI method against fake tools. The fixture builds a temporary home whose
 * bin folder holds symlinks to tests/fakes/fake_cli.sh named hermes, openclaw, claude and
 * othertool, adds that folder to the search path and points SHELL at a small script; its
 * destructor restores the saved search path and SHELL. Each test steers a tool by writing settings
 * such as OUT, ERR, EXIT or SLEEP to that tool's .conf file in bin, applies a script, and reads
 * back the tool's recorded calls, the stored backup records and rollback results. Every helper
 * builds a new executor over the same home, so records persist between them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "auto_config/apps/executor.h"
#include "auto_config/apps/test_support.h"
#include "base/files.h"
#include "base/json.h"
#include "base/run_coro.h"
#include "base/search_path.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "fakes/pool_teardown.h"
#include "stats/entry.h"

namespace lumaro::auto_config {
namespace {

using testing::object_of;
using testing::read_text;
using testing::write_text;

namespace fs = std::filesystem;

// Mode 0755 makes the file executable, which SHELL needs since it is run as a program.
void write_script(const fs::path& p, std::string_view text) {
  write_text(p, text);
  ::chmod(p.c_str(), 0755);
}

const char* const HERMES = R"({
  "app_id": "hermes-agent", "config_method": "cli",
  "cli_config": {
    "get_commands": [{"command": "hermes config show", "description": "读取配置", "capture_output": true}],
    "set_commands": [
      {"command": "hermes config set model.base_url {{base_url_v1}}", "description": "设置 API Base URL", "timeout": 10},
      {"command": "hermes config set model.api_key {{api_key}}", "timeout": 10},
      {"command": "hermes config set model.provider custom", "platform": "win32"}],
    "unset_commands": [{"command": "hermes config set model.base_url https://api.example.com/v1"},
                       {"command": "hermes config set model.api_key ''", "description": "清空 API Key"}]}
})";

// One set command with json_content holding placeholders, a non-ASCII key and nested values, and
// an unset command in the plain string form.
const char* const OPENCLAW = R"({
  "app_id": "openclaw", "config_method": "cli",
  "cli_config": {
    "set_commands": [{"command": "openclaw config set models.providers.kato --strict-json", "timeout": 20,
                      "description": "写入 Ondova 自定义 Provider",
                      "json_content": {"baseUrl": "{{base_url_v1}}", "apiKey": "{{api_key}}", "名": "值",
                                       "models": [{"id": "auto", "contextWindow": 400000, "input": ["text"]}]}}],
    "unset_commands": ["openclaw config unset models.providers.kato"]}
})";

using testing::Call;

class CliMethodTest : public ::testing::Test {
 protected:
  // The search path is saved before extend adds bin so the destructor can put it back.
  CliMethodTest() : saved_path_(base::search_path::value()) {
    entry_.id = "e1";
    entry_.protocol = "openai";
    entry_.api_key = "sk-lumaro-e1-0123456789abcdef";
    fs::create_directories(bin());
    for (const char* tool : {"hermes", "openclaw", "claude", "othertool"}) {
      // fs::absolute resolves against the working directory, so the tests must run from the folder
      // that holds tests/fakes.
      fs::create_symlink(fs::absolute("tests/fakes/fake_cli.sh"), bin() / tool);
    }
    // A login shell that starts at once and prints the PATH it is given.
    write_script(home_ / "shell", "#!/bin/sh\nexec /bin/sh -c \"$3\"\n");
    // An unset SHELL is saved as an empty string, and the destructor sets it back to that.
    saved_shell_ = std::getenv("SHELL") ? std::getenv("SHELL") : "";
    ::setenv("SHELL", (home_ / "shell").c_str(), 1);
    base::search_path::extend({bin().string()});
  }
  ~CliMethodTest() override {
    base::search_path::reset(saved_path_);
    ::setenv("SHELL", saved_shell_.c_str(), 1);
  }
  fs::path bin() { return home_ / "bin"; }
  ExecutorOptions options() {
    ExecutorOptions o;
    o.platform.home = home_.path();
    // Port 8788 is the one that shows in the expected base URLs.
    o.port = 8788;
    return o;
  }
  ConfigResult apply(std::string_view script, bool dry_run = false) {
    ConfigExecutor executor(options());
    return executor.apply_blocking(ConfigScript::from_dict(object_of(script)), entry_, dry_run);
  }
  std::vector<Call> calls(std::string_view tool) { return testing::tool_calls(bin(), std::string(tool)); }
  bj::array records(std::string_view app) {
    ConfigExecutor executor(options());
    return executor.get_backups_blocking(std::string(app));
  }

  base::TempDir home_;
  stats::Entry entry_;
  std::string saved_path_;
  std::string saved_shell_;
};

TEST_F(CliMethodTest, RunsCommandsAndRecordsTheirUndo) {
  // Only the show call gets output; the backup holds it without the trailing newline.
  write_text(bin() / "hermes.conf", "case \"$*\" in *show*) OUT='model: old' ;; esac\n");
  const auto result = apply(HERMES);
  ASSERT_TRUE(result.success) << base::json::dump(result.to_dict());
  EXPECT_EQ(result.config_method, "cli");
  EXPECT_EQ(result.cli_backup, object_of(R"({"读取配置": "model: old"})"));
  EXPECT_EQ(result.applied_changes, (std::vector<std::string>{"✅ CLI: 设置 API Base URL",
                                                              "✅ CLI: hermes config set model.api_key sk-l****cdef"}));
  const auto ran = calls("hermes");
  // The three calls are show and the set commands for base_url and api_key.
  ASSERT_EQ(ran.size(), 3u);  // the win32 command is skipped
  EXPECT_EQ(ran[1].argv, (std::vector<std::string>{"config", "set", "model.base_url", "http://127.0.0.1:8788/v1"}));
  EXPECT_EQ(ran[2].argv.back(), entry_.api_key);
  // hermes is not a Claude name, so no Anthropic variables reach it.
  EXPECT_FALSE(ran[2].env.contains("ANTHROPIC_AUTH_TOKEN"));

  const auto stored = records("hermes-agent");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].as_object().at("type"), "cli_backup");
  // The dumped records must not contain the api key text.
  EXPECT_EQ(base::json::dump(stored).find(entry_.api_key), std::string::npos);

  ConfigExecutor executor(options());
  const auto undone = executor.rollback_blocking("hermes-agent");
  ASSERT_TRUE(undone && undone->success);
  const auto after = calls("hermes");
  // Rollback adds the two unset calls; the shell turns '' into an empty last argument.
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[4].argv, (std::vector<std::string>{"config", "set", "model.api_key", ""}));
}

TEST_F(CliMethodTest, MissingToolIsTheOnlyError) {
  // Without the link the tool check fails first: one error, no get call and no record.
  fs::remove(bin() / "hermes");
  const auto result = apply(HERMES);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.errors, std::vector<std::string>{"❌ 未找到 CLI 工具「hermes」，请先安装并确保其在系统 PATH 中"});
  EXPECT_TRUE(records("hermes-agent").empty());
}

TEST_F(CliMethodTest, SetCommandFailures) {
  struct Case {
    const char* conf;
    std::string error;
  };
  // An empty conf gives no 'Saved' in the output; the other two exit non-zero, with and without
  // stderr.
  const Case cases[] = {
      {"", "❌ CLI 失败: 输出不包含预期内容: 'Saved'"},
      {"EXIT=2; ERR='no such key'", "❌ CLI 失败: no such key"},
      {"EXIT=5", "❌ CLI 失败: 命令返回码 5"},
  };
  for (const auto& c : cases) {
    write_text(bin() / "othertool.conf", c.conf);
    const auto result = apply(R"({"app_id": "other", "config_method": "cli",
        "cli_config": {"set_commands": [{"command": "othertool set", "expect_match": "Saved"}, "othertool never"]}})");
    EXPECT_EQ(result.errors, std::vector<std::string>{c.error}) << c.conf;
  }
  // One call per case: the first command fails each time and "othertool never" is never reached.
  EXPECT_EQ(calls("othertool").size(), 3u);  // the second command never ran
  // No set command succeeded before any failure, so no record was written.
  EXPECT_TRUE(records("other").empty());

  // Output matches regardless of case.
  write_text(bin() / "othertool.conf", "OUT='all SAVED'");
  EXPECT_TRUE(apply(R"({"app_id": "other", "config_method": "cli",
      "cli_config": {"set_commands": [{"command": "othertool set", "expect_match": "Saved"}]}})")
                  .success);
}

TEST_F(CliMethodTest, TimeOutKillsTheWholeGroup) {
  // The tool sleeps and also leaves a background child; the one-second timeout must end both.
  write_text(bin() / "othertool.conf", "SLEEP=30; BACKGROUND=30");
  const auto result = apply(R"({"app_id": "other", "config_method": "cli",
      "cli_config": {"set_commands": [{"command": "othertool slow {{api_key}}", "timeout": 1}]}})");
  // The timeout message shows the resolved command with the key masked.
  EXPECT_EQ(result.errors, std::vector<std::string>{"❌ CLI 命令超时: othertool slow sk-l****cdef"});
  const auto ran = calls("othertool");
  ASSERT_EQ(ran.size(), 1u);
  // The tool and its background child went with the group.
  EXPECT_TRUE(fs::exists(ran[0].dir / "background.pid"));
  // The fake writes its process group id to pgid; group_ended checks that this group is gone.
  EXPECT_TRUE(testing::group_ended(std::stoi(read_text(ran[0].dir / "pgid"))));
}

TEST_F(CliMethodTest, JsonContentIsTheLastArgumentWithoutAShell) {
  const auto result = apply(OPENCLAW);
  ASSERT_TRUE(result.success) << base::json::dump(result.to_dict());
  const auto ran = calls("openclaw");
  ASSERT_EQ(ran.size(), 1u);
  // The JSON is one compact argument after the split words, with key order and the non-ASCII pair
  // kept and placeholders resolved; the key appears in full since it is a real argument, not a
  // display line.
  EXPECT_EQ(ran[0].argv, (std::vector<std::string>{
                             "config", "set", "models.providers.kato", "--strict-json",
                             R"({"baseUrl":"http://127.0.0.1:8788/v1","apiKey":"sk-lumaro-e1-0123456789abcdef",)"
                             R"("名":"值","models":[{"id":"auto","contextWindow":400000,"input":["text"]}]})"}));
  // The change line shows the description rather than the command.
  EXPECT_EQ(result.applied_changes, std::vector<std::string>{"✅ CLI: 写入 Ondova 自定义 Provider"});
}

TEST_F(CliMethodTest, ClaudeGetsTheKeyInItsEnvironmentAndNoOtherTool) {
  const char* script = R"({"app_id": "claude-code", "config_method": "cli",
      "cli_config": {"set_commands": ["claude config set x", "othertool set y"]}})";
  ASSERT_TRUE(apply(script).success);
  const auto claude = calls("claude"), other = calls("othertool");
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0].env.at("ANTHROPIC_AUTH_TOKEN"), entry_.api_key);
  EXPECT_EQ(claude[0].env.at("ANTHROPIC_API_KEY"), "");
  // The base URL given to Claude has no /v1 suffix, unlike base_url_v1.
  EXPECT_EQ(claude[0].env.at("ANTHROPIC_BASE_URL"), "http://127.0.0.1:8788");
  ASSERT_EQ(other.size(), 1u);
  for (const char* name : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL"}) {
    EXPECT_FALSE(other[0].env.contains(name)) << name;
  }
  // Other tools get the plain child environment, whose PATH is the extended search path.
  EXPECT_EQ(other[0].env.at("PATH"), base::search_path::value());

  // Calls accumulate across applies, so index 1 is the second run's Claude call.
  entry_.protocol = "anthropic";
  ASSERT_TRUE(apply(script).success);
  const auto env = calls("claude")[1].env;
  EXPECT_EQ(env.at("ANTHROPIC_API_KEY"), entry_.api_key);
  EXPECT_FALSE(env.contains("ANTHROPIC_AUTH_TOKEN"));
}

TEST_F(CliMethodTest, AwaitedApplyRunsOffTheLoopWithTheBuiltInCommands) {
  auto o = options();
  std::thread::id looked_up_on;
  // Records the thread it runs on; the script has no cli_config, so the executor asks this
  // callback for one.
  o.builtin_cli_config = [&](std::string_view app_id) -> std::optional<CLIConfig> {
    looked_up_on = std::this_thread::get_id();
    if (app_id != "other") return std::nullopt;
    return CLIConfig::from_dict(object_of(R"({"set_commands": ["othertool set {{entry_id}}"]})"));
  };
  ConfigExecutor executor(o);
  const auto script = ConfigScript::from_dict(object_of(R"({"app_id": "other", "config_method": "cli"})"));
  const auto result = base::run_coro(executor.apply(script, entry_));
  EXPECT_TRUE(result.success) << base::json::dump(result.to_dict());
  // The lookup must not run on the thread driving the coroutine.
  EXPECT_NE(looked_up_on, std::this_thread::get_id());
  ASSERT_EQ(calls("othertool").size(), 1u);
  // {{entry_id}} resolved to the entry id e1.
  EXPECT_EQ(calls("othertool")[0].argv, (std::vector<std::string>{"set", "e1"}));
  EXPECT_EQ(base::run_coro(executor.get_backups(std::string("other"))).size(), 1u);
  // The built-in config has no unset commands, so rollback removes the record with a single
  // warning.
  EXPECT_TRUE(base::run_coro(executor.rollback(std::string("other")))->warnings.size() == 1u);
}

TEST_F(CliMethodTest, DryRunRunsNothing) {
  // The link is removed to show that a dry run does not check for the tool.
  fs::remove(bin() / "hermes");
  const auto result = apply(HERMES, true);
  EXPECT_TRUE(result.success);
  // The win32-only command has no preview; get and set commands both preview.
  EXPECT_EQ(result.applied_changes, (std::vector<std::string>{"🔍 预览: 读取配置", "🔍 预览: 设置 API Base URL",
                                                              "🔍 预览: hermes config set model.api_key sk-l****cdef"}));
  EXPECT_TRUE(calls("hermes").empty());
  EXPECT_TRUE(records("hermes-agent").empty());
}

TEST_F(CliMethodTest, FailureAfterASetCommandLeavesAnUndoableRecord) {
  // Only the api_key command fails, after base_url was already set.
  write_text(bin() / "hermes.conf", "case \"$*\" in *api_key*) EXIT=1; ERR=denied ;; esac\n");
  const auto result = apply(HERMES);
  EXPECT_EQ(result.errors, std::vector<std::string>{"❌ CLI 失败: denied"});
  // The base_url change ran, so a record was left for undoing it.
  ASSERT_EQ(records("hermes-agent").size(), 1u);
  // An empty conf lets the unset commands succeed.
  write_text(bin() / "hermes.conf", "");
  ConfigExecutor executor(options());
  const auto undone = executor.rollback_blocking("hermes-agent");
  ASSERT_TRUE(undone && undone->success);
  EXPECT_EQ(undone->applied_changes,
            (std::vector<std::string>{"✅ CLI 回退: hermes config set model.base_url https://api.example.com/v1",
                                      "✅ CLI 回退: 清空 API Key", "🔙 已通过 CLI 命令恢复 hermes-agent 配置"}));
}

TEST_F(CliMethodTest, RefreshTakesOnlyRealFoldersAfterTheMarker) {
  fs::create_directories(home_ / "real" / "bin");
  fs::create_directories(home_ / ".local" / "bin");
  // The shell prints banner text that looks like folder lists before running the command, and its
  // PATH mixes a relative entry, a missing folder, a real one and a duplicate of /usr/bin.
  write_script(home_ / "shell",
               "#!/bin/sh\necho 'Welcome! Tip: /etc:/usr/sbin'\nprintf 'banner:/usr/games:'\n"
               "PATH='relative:/nonexistent/bin:" +
                   (home_ / "real" / "bin").string() + ":/usr/bin' exec /bin/sh -c \"$3\"\n");
  const char* before = std::getenv("PATH");
  const std::string process_path = before ? before : "";
  // Starts from a known search path so the expected list is exact.
  base::search_path::reset("/usr/bin:/bin");
  ConfigExecutor executor(options());
  executor.refresh_search_path_blocking();
  auto entries = base::search_path::entries();
  // Kept are the existing entries, then the real folder from the shell's PATH; the relative,
  // missing and duplicate entries and the banner folders are not added. Standard folders follow
  // only when they exist; ~/.local/bin was created above.
  std::vector<std::string> expected = {"/usr/bin", "/bin", (home_ / "real" / "bin").string()};
  if (fs::is_directory("/usr/local/bin")) expected.push_back("/usr/local/bin");
  if (fs::is_directory("/opt/homebrew/bin")) expected.push_back("/opt/homebrew/bin");
  expected.push_back((home_ / ".local" / "bin").string());
  EXPECT_EQ(entries, expected);
  // The refresh changes the search-path module, not the process's own PATH variable.
  EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", process_path);

  executor.refresh_search_path_blocking();  // nothing new: nothing changes
  EXPECT_EQ(base::search_path::entries(), expected);
}

}  // namespace
}  // namespace lumaro::auto_config
