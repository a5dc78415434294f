/*
 * Runs ConfigExecutor end to end against a temporary home directory. Scripts parsed from JSON text
 * or taken from the builtin registry are applied, previewed as dry runs, verified and rolled back.
 * The tests then inspect the written files, their permissions, the backups and the ConfigResult
 * fields. The ExecutorTest fixture supplies one entry, a fake clock and options that point "~" at
 * the temp home and use port 8788. A freshly built executor can roll back an earlier apply, so no
 * test keeps one executor across both steps. CodexScriptTest also puts an executable on the search
 * path and restores the old path when it is destroyed.
 */
#include "auto_config/apps/executor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "auto_config/apps/app_registry.h"
#include "auto_config/apps/test_support.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "base/process.h"
#include "base/search_path.h"
#include "base/shell.h"
#include "base/temp_dir.h"
#include "stats/entry.h"

namespace lumaro::auto_config {
namespace {

using testing::object_of;
using testing::read_text;
using testing::write_text;

namespace fs = std::filesystem;

const char* const CLAUDE_CODE = R"({
  "app_id": "claude-code", "name": "Claude Code", "config_method": "file",
  "config_files": [{"path": "~/.claude/settings.json", "format": "json", "platforms": ["macos", "linux"],
                    "create_if_missing": true, "default_content": {"env": {}},
                    "template": {"env.ANTHROPIC_API_KEY": "{{api_key}}", "env.ANTHROPIC_BASE_URL": "{{base_url}}",
                                 "env.ANTHROPIC_MODEL": "ondova-auto", "apiKey": "{{api_key}}"}}],
  "verify": [{"type": "file_check", "file": "~/.claude/settings.json", "expect_contains": "127.0.0.1"}],
  "protocol_overrides": {"openai": {
    "config_files": [{"path": "~/.claude/settings.json", "format": "json", "create_if_missing": true,
                      "default_content": {"env": {}},
                      "template": {"env.ANTHROPIC_AUTH_TOKEN": "{{api_key}}", "env.ANTHROPIC_API_KEY": ""}}],
    "notes": "OpenAI"}}
})";

// Holds a TOML file rule plus env_vars. The dry-run test shows that the env_vars go to a file at
// ~/.kato/env/codex-cli.env.
const char* const CODEX = R"({
  "app_id": "codex-cli", "config_method": "file",
  "config_files": [{"path": "~/.codex/config.toml", "format": "toml", "create_if_missing": true,
                    "template": {"model_provider": "ondova", "model_providers.ondova.base_url": "{{base_url_v1}}"}}],
  "env_vars": {"KATO_CODEX_API_KEY": "{{api_key}}"}
})";

using testing::group_ended;

// The fixture is shared by every test here. The `home_` member is the "~" that the script paths
// resolve against.
class ExecutorTest : public ::testing::Test {
 protected:
  // The key is long enough for both masked forms the tests expect. Four characters are kept at
  // each end, giving "sk-l****cdef", and the dry-run preview keeps the first eight, giving
  // "sk-lumar...".
  ExecutorTest() {
    entry_.id = "e1";
    entry_.name = "entry";
    entry_.protocol = "anthropic";
    entry_.api_key = "sk-lumaro-e1-0123456789abcdef";
  }
  // Port 8788 and the loopback host make up base_url, which several expectations spell out in
  // full.
  ExecutorOptions options() {
    ExecutorOptions o;
    o.platform.home = home_.path();
    o.clock = &clock_;
    o.port = 8788;
    return o;
  }
  ConfigResult apply(std::string_view script, bool dry_run = false) {
    return apply_script(ConfigScript::from_dict(object_of(script)), dry_run);
  }
  // Builds a new executor on every call, so consecutive applies share only what is on disk.
  ConfigResult apply_script(const ConfigScript& script, bool dry_run = false) {
    ConfigExecutor executor(options());
    return executor.apply_blocking(script, entry_, dry_run);
  }
  fs::path settings() { return home_ / ".claude" / "settings.json"; }

  base::TempDir home_;
  base::FakeClock clock_;
  stats::Entry entry_;
};

// A file the apply created is listed in created_files, and rolling it back deletes the file rather
// than restoring anything.
TEST_F(ExecutorTest, CreatesAFileRecordsItAndRollsItBack) {
  const auto result = apply(CLAUDE_CODE);
  EXPECT_TRUE(result.success) << base::json::dump(result.to_dict());
  EXPECT_EQ(result.created_files, std::vector<std::string>{settings().string()});
  EXPECT_EQ(result.applied_changes, (std::vector<std::string>{"✅ ~/.claude/settings.json 已更新",
                                                              "   📄 新配置文件已创建: ~/.claude/settings.json"}));
  EXPECT_EQ(result.verification, true);
  // Dotted template keys such as "env.ANTHROPIC_API_KEY" merge into the "env" object seeded by
  // default_content, so the result has one nested object and no dotted keys.
  EXPECT_EQ(base::json::parse(read_text(settings())),
            bj::parse(R"({"env": {"ANTHROPIC_API_KEY": "sk-lumaro-e1-0123456789abcdef",
                         "ANTHROPIC_BASE_URL": "http://127.0.0.1:8788", "ANTHROPIC_MODEL": "ondova-auto"},
                         "apiKey": "sk-lumaro-e1-0123456789abcdef"})"));
  ConfigExecutor executor(options());
  EXPECT_TRUE(executor.rollback_blocking("claude-code")->success);
  EXPECT_FALSE(fs::exists(settings()));
}

// The settings path is a symlink into ~/dotfiles. The backup holds the link target's bytes, the
// write goes through the link, and rollback restores the target's content while the link stays in
// place.
TEST_F(ExecutorTest, ALinkedFileIsBackedUpAndRestoredAtItsTarget) {
  fs::create_directories(home_ / "dotfiles");
  fs::create_directories(settings().parent_path());
  write_text(home_ / "dotfiles" / "settings.json", R"({"theme": "dark"})");
  fs::create_symlink(home_ / "dotfiles" / "settings.json", settings());
  const auto result = apply(CLAUDE_CODE);
  ASSERT_TRUE(result.success) << base::json::dump(result.to_dict());
  EXPECT_TRUE(result.created_files.empty());
  ASSERT_TRUE(result.backup_path);
  EXPECT_EQ(read_text(*result.backup_path), R"({"theme": "dark"})");
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_NE(read_text(settings()).find("ANTHROPIC_API_KEY"), std::string::npos);

  ConfigExecutor executor(options());
  EXPECT_TRUE(executor.rollback_blocking("claude-code")->success);
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(read_text(home_ / "dotfiles" / "settings.json"), R"({"theme": "dark"})");
}

// The first apply uses the base template. Switching the entry to "openai" then selects the
// override, whose use is announced as the first change.
TEST_F(ExecutorTest, ProtocolVariantAppliesOnlyToItsProtocol) {
  apply(CLAUDE_CODE);
  EXPECT_FALSE(
      base::json::parse(read_text(settings()))->as_object().at("env").as_object().contains("ANTHROPIC_AUTH_TOKEN"));
  entry_.protocol = "openai";
  const auto result = apply(CLAUDE_CODE);
  EXPECT_EQ(result.applied_changes.front(), "✨ 已使用 openai 协议专属配置");
  const auto env = base::json::parse(read_text(settings()))->as_object().at("env").as_object();
  EXPECT_EQ(env.at("ANTHROPIC_AUTH_TOKEN"), "sk-lumaro-e1-0123456789abcdef");
  EXPECT_EQ(env.at("ANTHROPIC_API_KEY"), "");
  // The existing file was backed up first; the warning names the old address.
  EXPECT_EQ(result.warnings, std::vector<std::string>{"当前已指向 Ondova 优化器，将覆盖现有配置"});
  // The backup is the file as the first apply left it, so it cannot contain the override's auth
  // token yet.
  ASSERT_TRUE(result.backup_path);
  EXPECT_EQ(read_text(*result.backup_path).find("ANTHROPIC_AUTH_TOKEN"), std::string::npos);

  // The same apply again changes no byte and takes no backup.
  const auto again = apply(CLAUDE_CODE);
  EXPECT_EQ(again.backup_path, std::nullopt);
  ConfigExecutor executor(options());
  // Counting the records: the first apply records one creation, the second records one copy, and
  // the third changes nothing and records nothing.
  EXPECT_EQ(executor.get_backups_blocking("claude-code").size(), 2u);  // created + one copy
}

// The damaged JSON is detected before anything is written. The file keeps its exact bytes, and
// since no manifest exists afterwards, nothing was recorded.
TEST_F(ExecutorTest, BrokenJsonStopsBeforeAnyChange) {
  fs::create_directories(settings().parent_path());
  write_text(settings(), "{\"env\": ");
  const auto result = apply(CLAUDE_CODE);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.errors, std::vector<std::string>{"JSON 格式损坏: ~/.claude/settings.json，请手动修复后重试"});
  EXPECT_EQ(read_text(settings()), "{\"env\": ");
  EXPECT_FALSE(fs::exists(home_ / ".kato" / "config-backups" / "manifest.json"));

  // A missing folder without create_if_missing is refused up front as well.
  const auto missing = apply(R"({"app_id": "a", "config_files": [{"path": "~/nowhere/x.json"}]})");
  // The folder error shows the expanded absolute path, whereas the JSON error above keeps the "~/"
  // form.
  EXPECT_EQ(missing.errors, std::vector<std::string>{"父目录不存在: " + (home_ / "nowhere").string()});
}

// The manifest is unreadable ("[" alone), so the apply fails before it writes the settings file. A
// write that could not be recorded is never made.
TEST_F(ExecutorTest, BrokenManifestStopsAnApplyThatWouldRecord) {
  fs::create_directories(home_ / ".kato" / "config-backups");
  write_text(home_ / ".kato" / "config-backups" / "manifest.json", "[");
  const auto result = apply(CLAUDE_CODE);
  EXPECT_FALSE(result.success);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_NE(result.errors[0].find("manifest.json"), std::string::npos);
  EXPECT_FALSE(fs::exists(settings()));
}

// Besides listing the changes, the dry run must leave neither ~/.codex nor ~/.kato behind, so even
// their folders are not created.
TEST_F(ExecutorTest, DryRunListsAndWritesNothing) {
  const auto result = apply(CODEX, true);
  EXPECT_TRUE(result.success);
  const fs::path env_file = home_ / ".kato" / "env" / "codex-cli.env";
  EXPECT_EQ(result.applied_changes,
            (std::vector<std::string>{"🔍 预览: 将修改 ~/.codex/config.toml", "[DRY RUN] 将写入 " + env_file.string(),
                                      "[DRY RUN]   KATO_CODEX_API_KEY=sk-lumar..."}));
  EXPECT_EQ(result.config_method, "file");
  EXPECT_FALSE(fs::exists(home_ / ".codex"));
  EXPECT_FALSE(fs::exists(home_ / ".kato"));
}

// The entry name and the raw value carry shell syntax: command substitution, backticks, a single
// quote, a backslash and double quotes. Sourcing the env file must give each one back byte for
// byte and run nothing.
TEST_F(ExecutorTest, EnvironmentFileIsSourcedExactly) {
  entry_.name = "$(touch pwned)";
  const std::string tricky = "it's $(touch pwned) `id` \\ \"q\"";
  ConfigExecutor executor(options());
  auto script = ConfigScript::from_dict(object_of(R"({"app_id": "tool", "config_method": "env",
      "env_vars": {"TOOL_KEY": "{{api_key}}", "TOOL_NAME": "{{entry_name}}", "TOOL_RAW": ""}})"));
  // The value is set on the parsed script directly, after from_dict, so it reaches the writer
  // exactly as typed.
  script.env_vars["TOOL_RAW"] = tricky;
  const auto result = executor.apply_blocking(script, entry_);
  ASSERT_TRUE(result.success) << base::json::dump(result.to_dict());
  const fs::path env_file = home_ / ".kato" / "env" / "tool.env";
  EXPECT_EQ(result.config_method, "env");
  EXPECT_TRUE(result.requires_restart);
  EXPECT_EQ(result.restart_message, "请在终端执行: source " + env_file.string() + "，然后重新启动 tool");
  // The env file holds the key, so it is expected to be readable and writable by the owner alone
  // (0600).
  EXPECT_EQ(fs::status(env_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A key made only of plain characters is written unquoted.
  EXPECT_NE(read_text(env_file).find("export TOOL_KEY=sk-lumaro-e1-0123456789abcdef\n"), std::string::npos);

  base::process::ProcessOptions run;
  // "-" fills $0 and the env file path arrives as $1, so the path is passed as an argument and
  // never spliced into the script text. Had any substitution run, touch would create "pwned" in
  // the working directory, the home.
  run.argv = {"bash", "-c", "source \"$1\" && printf '%s|%s|%s' \"$TOOL_KEY\" \"$TOOL_NAME\" \"$TOOL_RAW\"", "-",
              env_file.string()};
  run.cwd = home_.path();
  const auto out = base::process::run_blocking(run);
  EXPECT_EQ(out.out, entry_.api_key + "|$(touch pwned)|" + tricky);
  EXPECT_FALSE(fs::exists(home_ / "pwned"));

  // A value that would add a line of its own fails and leaves the file alone.
  const std::string before = read_text(env_file);
  // A newline in the key would start a second export line. The write is refused with one error,
  // and the existing file keeps its previous bytes.
  entry_.api_key = "sk\nexport EVIL=1";
  const auto bad = executor.apply_blocking(script, entry_);
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_TRUE(bad.errors[0].starts_with("写入环境变量失败: ")) << bad.errors[0];
  EXPECT_EQ(read_text(env_file), before);
}

// The cases run in order: an "env" method with no variables is a warning and still succeeds, while
// a "cli" method with no command fails.
TEST_F(ExecutorTest, MethodEdgeCases) {
  const auto no_env = apply(R"({"app_id": "a", "config_method": "env"})");
  EXPECT_TRUE(no_env.success);
  EXPECT_EQ(no_env.warnings, std::vector<std::string>{"⚠️ 未定义 env_vars，无操作"});

  const auto no_cli = apply(R"({"app_id": "a", "config_method": "cli"})");
  EXPECT_FALSE(no_cli.success);
  EXPECT_EQ(no_cli.errors, std::vector<std::string>{"❌ 未配置 CLI 命令"});

  // With an empty key, the dry-run line masks it as "***" instead of showing a prefix.
  entry_.api_key = "";
  const auto no_key = apply(CODEX, true);
  EXPECT_EQ(no_key.applied_changes.back(), "[DRY RUN]   KATO_CODEX_API_KEY=***");

  // "auto": the file rules make up for a failed command; the failure is a warning.
  const auto fallback = apply(R"({"app_id": "a", "config_method": "auto",
      "cli_config": {"set_commands": ["lumaro-no-such-tool set x"]},
      "config_files": [{"path": "~/a.yaml", "format": "yaml", "create_if_missing": true, "template": {"k": "v"}}]})");
  EXPECT_TRUE(fallback.success) << base::json::dump(fallback.to_dict());
  // config_method reports which branch of "auto" did the work. The warnings list the fallback note
  // first and the command's own error after it.
  EXPECT_EQ(fallback.config_method, "auto(file)");
  EXPECT_EQ(fallback.warnings,
            (std::vector<std::string>{"ℹ️ CLI 配置失败，回退到文件配置",
                                      "❌ 未找到 CLI 工具「lumaro-no-such-tool」，请先安装并确保其在系统 PATH 中"}));
  // The YAML writer emits the single template key as "k: v" followed by a line break.
  EXPECT_EQ(read_text(home_ / "a.yaml"), "k: v\n");
}

TEST_F(ExecutorTest, VerifyAndPostScript) {
  const auto result = apply(R"({"app_id": "a", "config_method": "file",
      "post_script": "echo done {{api_key}}",
      "verify": [{"type": "command", "command": "echo {{base_url}}", "expect_match": "{{base_url}}/"},
                 {"type": "command", "command": "echo bad >&2; exit 4"},
                 {"type": "command", "command": "exit 1", "platforms": ["windows"]},
                 {"type": "file_check", "file": "~/none"},
                 {"type": "other"}]})");
  EXPECT_TRUE(result.success);
  // Failed verification sets verification to false and adds a warning, but success stays true.
  EXPECT_EQ(result.verification, false);
  // The post script's output is reported as a change, with the key masked.
  EXPECT_EQ(result.applied_changes, std::vector<std::string>{"📋 done sk-l****cdef"});
  EXPECT_EQ(result.warnings,
            std::vector<std::string>{
                "⚠️ 配置验证未通过：输出中未包含预期内容「http://127.0.0.1:8788/」；"
                "命令返回码 4: bad；配置文件不存在: ~/none"});
}

// Each script writes its shell's pid ($$) to a file, starts a background sleep, then waits on a
// foreground one. With a 0.5 s limit, both the shell and its backgrounded child must be gone
// afterwards; group_ended checks the process group of the recorded pid.
TEST_F(ExecutorTest, CommandsPastTheirLimitLeaveNoProcess) {
  auto o = options();
  o.post_script_timeout = 0.5;
  o.verify_timeout = 0.5;
  ConfigExecutor executor(o);
  const fs::path post = home_ / "post.pid", check = home_ / "verify.pid";
  auto script = ConfigScript::from_dict(object_of(R"({"app_id": "a", "config_method": "file"})"));
  script.post_script = "echo $$ > " + post.string() + "; sleep 30 & sleep 30";
  script.verify = {
      bj::object{{"type", "command"}, {"command", "echo $$ > " + check.string() + "; sleep 30 & sleep 30"}}};
  const auto result = executor.apply_blocking(script, entry_);
  EXPECT_EQ(result.verification, false);
  ASSERT_EQ(result.warnings.size(), 2u);
  EXPECT_EQ(result.warnings[0], "⚠️ 后置脚本执行异常: 后置脚本超时 (0.5 秒)");
  for (const auto& file : {post, check}) EXPECT_TRUE(group_ended(std::stoi(read_text(file)))) << file;
}

// Every file and folder under `root` with its bytes (folders as "<dir>").
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    // Paths are stored relative to the root so two snapshots of one home compare equal, and
    // "<dir>" makes empty folders count as content.
    out[fs::relative(item.path(), root).string()] = item.is_directory() ? "<dir>" : read_text(item.path());
  }
  return out;
}

ConfigScript builtin_script(std::string_view app_id) {
  // Dereferences without a check, so app_id must name a script that get_builtin_config_script
  // finds.
  return ConfigScript::from_dict(*get_builtin_config_script(app_id), "file");
}

// A step that fails stops the apply, and what it had written is put back:
// the home is as it was, and the answer names the step.
TEST_F(ExecutorTest, FailedApplyLeavesTheHomeAsItWas) {
  struct Case {
    const char* app;
    std::function<void(const fs::path& home)> prepare;
    const char* error_starts;
  };
  // Putting a regular file where a folder is needed makes creating that folder fail.
  const Case cases[] = {
      {"codex-cli", [](const fs::path& h) { write_text(h / ".codex", "a file where the folder belongs"); },
       "❌ ~/.codex/config.toml 写入失败: "},
      {"dsh", [](const fs::path& h) { write_text(h / ".dsh", "a file where the folder belongs"); },
       "❌ ~/.dsh/settings.yaml 写入失败: "},
      // The file step succeeds, the environment file cannot be written: the
      // configuration file gets its old bytes back and no backup stays.
      {"codex-cli",
       [](const fs::path& h) {
         fs::create_directories(h / ".codex");
         write_text(h / ".codex" / "config.toml", "# mine\nmodel = \"gpt-5\"\n");
         fs::create_directories(h / ".kato");
         write_text(h / ".kato" / "env", "a file where the folder belongs");
       },
       "写入环境变量失败: "},
      // Codex's .env cannot be read (a folder stands there): config.toml,
      // written just before, gets its old bytes back.
      {"codex-cli",
       [](const fs::path& h) {
         write_text(h / ".codex" / "config.toml", "# mine\nmodel = \"gpt-5\"\n");
         // A folder named .env cannot be read as a file, so this step fails after config.toml has
         // already been written.
         fs::create_directories(h / ".codex" / ".env");
       },
       "❌ ~/.codex/.env 写入失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + c.error_starts);
    // Each case gets its own TempDir, separate from `home_`, so no backups or manifest from an
    // earlier case remain.
    base::TempDir home;
    c.prepare(home.path());
    // Comparing the whole tree catches leftovers anywhere under the home: a partial file, a backup
    // folder or a manifest.
    const auto before = tree(home.path());
    auto o = options();
    o.platform.home = home.path();
    ConfigExecutor executor(o);
    const auto result = executor.apply_blocking(builtin_script(c.app), entry_);
    EXPECT_FALSE(result.success);
    ASSERT_EQ(result.errors.size(), 1u) << base::json::dump(result.to_dict());
    EXPECT_TRUE(result.errors[0].starts_with(c.error_starts)) << result.errors[0];
    EXPECT_TRUE(result.created_files.empty());
    EXPECT_FALSE(result.requires_restart);
    // A value of std::nullopt means the verify steps never started, unlike false, which means they
    // ran and failed.
    EXPECT_EQ(result.verification, std::nullopt);  // nothing ran after the failure
    EXPECT_EQ(tree(home.path()), before);
  }
}

// Comments survive an apply; an apply that changes nothing takes no backup;
// rollback without an id undoes the whole newest apply and says what it did.
// Verification needs the app's program: without it a file just written
// would pass and a version call would fail, so every such app is told the
// same, and the files are written all the same.
TEST_F(ExecutorTest, AnAppWhoseProgramIsMissingIsNotVerified) {
  // `programs` names the executables the verify steps depend on. Verification runs when at least
  // one of them is found on the search path, or when the list is empty.
  struct Case {
    const char* app;
    std::vector<std::string> programs;
    std::optional<bool> verification;
    std::vector<std::string> warnings;
  } cases[] = {
      {"claude-code", {"lumaro-absent-claude"}, std::nullopt, {"未找到 lumaro-absent-claude，无法验证；配置已写入"}},
      {"codex-cli", {"lumaro-absent-codex"}, std::nullopt, {"未找到 lumaro-absent-codex，无法验证；配置已写入"}},
      // One of several found is enough: the steps run.
      {"claude-code", {"lumaro-absent-claude", "sh"}, true, {}},
      {"claude-code", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + std::to_string(c.programs.size()));
    // Only .claude is cleared between cases, so each claude-code case starts without a settings
    // file. The single codex-cli case needs no reset.
    fs::remove_all(home_.path() / ".claude");
    auto o = options();
    o.programs = c.programs;
    ConfigExecutor executor(o);
    const auto result = executor.apply_blocking(builtin_script(c.app), entry_);
    EXPECT_TRUE(result.success) << base::json::dump(result.to_dict());
    EXPECT_EQ(result.verification, c.verification);
    EXPECT_EQ(result.warnings, c.warnings);
    EXPECT_FALSE(result.applied_changes.empty());
  }
  // Whether or not verification ran, every case wrote its files.
  EXPECT_TRUE(fs::exists(settings()));
  EXPECT_TRUE(fs::exists(home_.path() / ".codex" / "config.toml"));
}

TEST_F(ExecutorTest, CodexApplyKeepsCommentsAndRollbackRestoresTheOriginal) {
  const fs::path config = home_ / ".codex" / "config.toml";
  const fs::path env_file = home_ / ".kato" / "env" / "codex-cli.env";
  const std::string original =
      "# Codex settings\nmodel = \"gpt-5\"  # my default\n\n# work\n[profiles.fast]\nmodel = \"o4\"\n";
  fs::create_directories(config.parent_path());
  write_text(config, original);

  const auto first = apply_script(builtin_script("codex-cli"));
  ASSERT_TRUE(first.success) << base::json::dump(first.to_dict());
  const std::string configured = read_text(config);
  // The top-level model value is replaced in place, keeping its trailing comment. model_provider
  // is added after the last top-level key, before the blank line. The [profiles.fast] table and
  // its own model stay untouched.
  EXPECT_TRUE(
      configured.starts_with("# Codex settings\nmodel = \"ondova-auto\"  # my default\n"
                             "model_provider = \"ondova\"\n\n# work\n[profiles.fast]\nmodel = \"o4\"\n"))
      << configured;
  ConfigExecutor executor(options());
  const auto records = executor.get_backups_blocking("codex-cli").size();
  EXPECT_EQ(records, 3u);  // the copy of config.toml, the new .env, the new environment file

  const auto again = apply_script(builtin_script("codex-cli"));
  ASSERT_TRUE(again.success) << base::json::dump(again.to_dict());
  EXPECT_EQ(again.backup_path, std::nullopt);
  // The second apply finds identical content, reports it, writes nothing and adds no record.
  EXPECT_EQ(again.applied_changes[0], "✅ ~/.codex/config.toml 已是当前配置，无需修改");
  EXPECT_EQ(read_text(config), configured);
  EXPECT_EQ(executor.get_backups_blocking("codex-cli").size(), records);

  // Rollback without a backup id undoes every record of the newest apply. It deletes the two files
  // that apply created, then restores config.toml from its copy.
  const auto undone = executor.rollback_blocking("codex-cli");
  ASSERT_TRUE(undone);
  EXPECT_TRUE(undone->success) << base::json::dump(undone->to_dict());
  ASSERT_EQ(undone->applied_changes.size(), 3u);
  EXPECT_EQ(undone->applied_changes[0], "🗑 已删除新创建的配置文件: codex-cli.env");
  EXPECT_EQ(undone->applied_changes[1], "🗑 已删除新创建的配置文件: .env");
  EXPECT_TRUE(undone->applied_changes[2].starts_with("🔙 已从备份恢复: ")) << undone->applied_changes[2];
  EXPECT_EQ(read_text(config), original);
  EXPECT_FALSE(fs::exists(env_file));
  EXPECT_FALSE(fs::exists(home_ / ".codex" / ".env"));
  // The second apply left no records, so once the first is undone nothing remains and the call
  // returns an empty result.
  EXPECT_FALSE(executor.rollback_blocking("codex-cli"));  // nothing older to undo
}

// The shipped Codex script with a stand-in `codex` on the search path, so
// that its verify steps all run.
class CodexScriptTest : public ExecutorTest {
 protected:
  // The script prints one version line and is made executable by its owner. The home's bin folder
  // is then added to the search path.
  CodexScriptTest() : saved_path_(base::search_path::value()) {
    write_text(home_ / "bin" / "codex", "#!/bin/sh\necho 'codex-cli 0.0.0'\n");
    fs::permissions(home_ / "bin" / "codex", fs::perms::owner_all);
    base::search_path::extend({(home_ / "bin").string()});
  }
  // Restores the saved path so that later tests cannot find the script.
  ~CodexScriptTest() override { base::search_path::reset(saved_path_); }

  ConfigResult apply_codex(bool dry_run = false) { return apply_script(builtin_script("codex-cli"), dry_run); }
  fs::path dotenv() { return home_ / ".codex" / ".env"; }
  // The home without the stand-in tool.
  std::map<std::string, std::string> home_tree() {
    auto out = tree(home_.path());
    // erase returns the following iterator, so matching entries are dropped without skipping any.
    // The bin folder is created by the fixture and must not count as a change made by the apply.
    for (auto it = out.begin(); it != out.end();) it = it->first.starts_with("bin") ? out.erase(it) : std::next(it);
    return out;
  }

  std::string saved_path_;
};

// Codex takes its key from ~/.codex/.env at every start, over the shell's
// variable: an apply puts the entry's key there, changing only that line,
// and takes it out again on rollback. A dry run before it writes nothing.
TEST_F(CodexScriptTest, TheKeyGoesIntoCodexEnvFile) {
  const std::string key = entry_.api_key;
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {"another token's key, a comment and another variable",
       "# keys for codex\nKATO_CODEX_API_KEY=lu-old-0123456789ab\n\nOPENAI_BASE_URL=https://example.test # mine\n",
       "# keys for codex\nKATO_CODEX_API_KEY=" + key + "\n\nOPENAI_BASE_URL=https://example.test # mine\n"},
      {"no key line and no final line break", "# mine\nOTHER=1", "# mine\nOTHER=1\nKATO_CODEX_API_KEY=" + key + "\n"},
      // Codex takes the last assignment: the appended line is the one it sends.
      {"an exported key", "export KATO_CODEX_API_KEY=lu-old-0123456789ab\n",
       "export KATO_CODEX_API_KEY=lu-old-0123456789ab\nKATO_CODEX_API_KEY=" + key + "\n"},
      {"no .env", std::nullopt, "KATO_CODEX_API_KEY=" + key + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both folders means every case starts with no .env and no backups from the previous
    // case.
    fs::remove_all(home_ / ".codex");
    fs::remove_all(home_ / ".kato");
    if (c.before) write_text(dotenv(), *c.before);
    const auto before = home_tree();

    // The dry run must list .env among the files it would change, yet leave the home tree exactly
    // as it was.
    const auto preview = apply_codex(true);
    EXPECT_TRUE(preview.success) << base::json::dump(preview.to_dict());
    EXPECT_NE(std::find(preview.applied_changes.begin(), preview.applied_changes.end(), "🔍 预览: 将修改 ~/.codex/.env"),
              preview.applied_changes.end())
        << base::json::dump(preview.to_dict());
    EXPECT_EQ(home_tree(), before);

    const auto result = apply_codex();
    ASSERT_TRUE(result.success) << base::json::dump(result.to_dict());
    EXPECT_EQ(result.verification, true) << base::json::dump(result.to_dict());
    EXPECT_EQ(read_text(dotenv()), c.after);
    const bool created = !c.before;
    // .env appears in created_files only when no .env existed before. In the other cases its old
    // bytes are kept as a backup.
    EXPECT_EQ(std::count(result.created_files.begin(), result.created_files.end(), dotenv().string()), created ? 1 : 0);
    if (created) {
      EXPECT_EQ(fs::status(dotenv()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    } else {
      ASSERT_TRUE(result.backup_path);
      EXPECT_EQ(read_text(*result.backup_path), *c.before);
    }

    ConfigExecutor executor(options());
    const auto undone = executor.rollback_blocking("codex-cli");
    ASSERT_TRUE(undone);
    EXPECT_TRUE(undone->success) << base::json::dump(undone->to_dict());
    // For the case with no .env, this comparison holds only if read_text reports an absent file as
    // "<missing>", meaning rollback deleted it.
    EXPECT_EQ(read_text(dotenv()), c.before.value_or("<missing>"));
  }
}

// The check reads the key as Codex will: a line it would not send, or none,
// fails it, and the reason shows no key whole.
TEST_F(CodexScriptTest, VerificationFailsUnlessCodexWouldSendTheEntrysKey) {
  // This second key must not appear whole anywhere in the result either; the reason shows it only
  // masked.
  const std::string other = "lu-other-0123456789ab";
  struct Case {
    const char* name;
    std::string before;
    bool overwritten;                // by the post script, before the check
    std::vector<bj::object> verify;  // none: the script's own
    std::string reason;
  } cases[] = {
      {"a later exported line wins",
       "KATO_CODEX_API_KEY=x\nexport KATO_CODEX_API_KEY=" + other + "\n",
       false,
       {},
       "~/.codex/.env 中 KATO_CODEX_API_KEY 的值（lu-o****89ab）不是本次应用的值"},
      {"the line is gone", "", true, {}, "~/.codex/.env 中未设置 KATO_CODEX_API_KEY"},
      // A substring check gets the variables too, and shows the key masked.
      {"a text that is not there",
       "",
       false,
       {object_of(R"({"type": "file_check", "file": "~/.codex/.env", "expect_contains": "KEY={{api_key}}x"})")},
       "配置文件中未包含预期内容「KEY=sk-l****cdefx」"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".codex");
    if (!c.before.empty()) write_text(dotenv(), c.before);
    auto script = builtin_script("codex-cli");
    // The post script runs after the apply and before the check, replacing .env with a file that
    // has no key line. The path is quoted for the shell.
    if (c.overwritten) script.post_script = "printf 'OTHER=1\\n' > " + base::shell::quote(dotenv().string());
    if (!c.verify.empty()) script.verify = c.verify;
    const auto result = apply_script(script);
    ASSERT_TRUE(result.success) << base::json::dump(result.to_dict());
    EXPECT_EQ(result.verification, false);
    EXPECT_EQ(result.warnings, std::vector<std::string>{"⚠️ 配置验证未通过：" + c.reason});
    const std::string shown = base::json::dump(result.to_dict());
    // The serialized result, warnings included, must contain neither key in full.
    EXPECT_EQ(shown.find(entry_.api_key), std::string::npos) << shown;
    EXPECT_EQ(shown.find(other), std::string::npos) << shown;
  }
}

// Both logger names are captured. The post script and both verify commands echo the key and fail,
// so their output passes through the logs. The masked form must appear there, the whole key must
// not, and the same holds for the warnings.
TEST_F(ExecutorTest, NoWholeKeyInTheLog) {
  base::LogCapture executor_log("lumaro.config-apps.executor");
  base::LogCapture converters_log("lumaro.config-apps.converters");
  auto script = ConfigScript::from_dict(object_of(CODEX));
  script.post_script = "echo {{api_key}}; exit 2";
  script.verify = {object_of(R"({"type": "command", "command": "echo {{api_key}}; exit 3"})"),
                   object_of(R"({"type": "command", "command": "echo {{api_key}}", "expect_match": "nope"})")};
  ConfigExecutor executor(options());
  const auto result = executor.apply_blocking(script, entry_);
  const std::string logged = executor_log.text() + converters_log.text();
  EXPECT_NE(logged.find("sk-l****cdef"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(entry_.api_key), std::string::npos) << logged;
  EXPECT_EQ(base::json::dump(bj::value_from(result.warnings)).find(entry_.api_key), std::string::npos);
}

}  // namespace
}  // namespace lumaro::auto_config
