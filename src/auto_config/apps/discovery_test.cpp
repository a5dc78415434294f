#include "auto_config/apps/discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "auto_config/apps/app_registry.h"
#include "auto_config/apps/test_support.h"
#include "base/files.h"
#include "base/log_capture.h"
#include "base/run_coro.h"
#include "base/search_path.h"
#include "base/temp_dir.h"
#include "stats/entry.h"

namespace lumaro::auto_config {
namespace {

using testing::object_of;
using testing::read_text;
using testing::write_text;

namespace fs = std::filesystem;

AppInfo builtin(std::string_view id) { return AppInfo::from_dict(*get_builtin_app(id)); }
AppInfo app(std::string_view id, std::string_view hints) {
  AppInfo a;
  a.id = std::string(id);
  a.name = "App " + a.id;
  a.detection_hints = object_of(hints);
  return a;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() : saved_path_(base::search_path::value()) {
    fs::create_directories(bin());
    write_text(home_ / "shell", "#!/bin/sh\nexec /bin/sh -c \"$3\"\n");
    fs::permissions(home_ / "shell", fs::perms::owner_all);
    saved_shell_ = std::getenv("SHELL") ? std::getenv("SHELL") : "";
    ::setenv("SHELL", (home_ / "shell").c_str(), 1);
    base::search_path::extend({bin().string()});
  }
  ~DiscoveryTest() override {
    base::search_path::reset(saved_path_);
    ::setenv("SHELL", saved_shell_.c_str(), 1);
  }
  fs::path bin() { return home_ / "bin"; }
  void tool(const std::string& name, std::string_view conf = "") {
    fs::create_symlink(fs::absolute("tests/fakes/fake_cli.sh"), bin() / name);
    write_text(bin() / (name + ".conf"), conf);
  }
  Platform platform(std::string system = "linux") {
    Platform p;
    p.system = std::move(system);
    p.home = home_.path();
    p.applications_dir = home_ / "SystemApplications";
    return p;
  }

  base::TempDir home_;
  std::string saved_path_;
  std::string saved_shell_;
};

TEST_F(DiscoveryTest, CommandVersions) {
  tool("lines", "OUT='  tool 1.2\n  build 7  '\n");
  tool("quiet", "ERR='v2 (stderr)'\n");
  tool("silent");
  tool("broken", "EXIT=2; OUT='usage: broken'\n");
  struct Case {
    const char* cmd;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"lines", "tool 1.2\n  build 7"},  // every line, trimmed at the ends
      {"quiet", "v2 (stderr)"},
      {"silent", "installed"},
      {"broken", "installed"},
      {"missing-tool", std::nullopt},
      {"lines sub --flag", "tool 1.2\n  build 7"},
  };
  AppDetector detector(platform());
  for (const auto& c : cases) EXPECT_EQ(detector.check_command_blocking(c.cmd), c.version) << c.cmd;
  const auto calls = testing::tool_calls(bin(), "lines");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, std::vector<std::string>{"--version"});
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"sub", "--flag", "--version"}));
}

TEST_F(DiscoveryTest, HangingVersionCallCountsAsInstalledAndLeavesNoProcess) {
  tool("hang", "SLEEP=30; BACKGROUND=30\n");
  AppDetector detector(platform());
  const auto start = std::chrono::steady_clock::now();
  const auto found = detector.detect_all_blocking({app("hang", R"({"commands": [{"cmd": "hang"}]})")});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].detection_method, "command");
  EXPECT_EQ(found[0].version, "installed");
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(10));
  const auto calls = testing::tool_calls(bin(), "hang");
  ASSERT_EQ(calls.size(), 1u);
  const pid_t group = std::stoi(base::files::read_text_blocking(calls[0].dir / "pgid").value_or("0"));
  ASSERT_GT(group, 0);
  EXPECT_TRUE(testing::group_ended(group));
}

TEST_F(DiscoveryTest, FileHintsAndTheirConfiguredState) {
  write_text(home_ / "configured.json", R"({"url": "http://127.0.0.1:8788/v1"})");
  write_text(home_ / "plain.json", R"({"url": "https://api.example.com"})");
  fs::create_directories(home_ / "folder");
  struct Case {
    const char* path;
    bool found;
    bool configured;
  };
  const Case cases[] = {
      {"~/configured.json", true, true},
      {"~/plain.json", true, false},
      {"~/folder", true, false},
      {"~/absent.json", false, false},
  };
  AppDetector detector(platform());
  for (const auto& c : cases) {
    const auto found = detector.detect_blocking(app("a", std::string(R"({"files": [{"path": ")") + c.path + R"("}]})"));
    EXPECT_EQ(found.detection_method, c.found ? "file" : "") << c.path;
    EXPECT_EQ(found.is_configured, c.configured) << c.path;
    EXPECT_EQ(found.config_paths.size(), c.found ? 1u : 0u) << c.path;
  }

  struct Text {
    const char* text;
    bool configured;
  };
  const Text texts[] = {{"base = http://127.0.0.1:9", true},
                        {"provider: KaTo", true},
                        {"key: lu-e1-abc", true},
                        {"key: sk-other", false},
                        {"\xff\xfe 127.0.0.1", false}};
  for (const auto& t : texts) {
    write_text(home_ / "probe", t.text);
    EXPECT_EQ(AppDetector::check_kato_configured_blocking(home_ / "probe"), t.configured) << t.text;
  }
}

// An application found by its command is still checked for configuration:
// the files its built-in script writes tell.
TEST_F(DiscoveryTest, ConfiguredIsCheckedWhateverFoundTheApp) {
  tool("claude");
  tool("codex");
  struct Case {
    const char* app;
    const char* file;
    const char* text;  // nullptr: no file
    bool configured;
    std::vector<int> ports{};            // the loopback ports the configuration names
    std::optional<std::string> entry{};  // the entry of the gateway key it holds
  };
  const Case cases[] = {
      {"claude-code",
       ".claude/settings.json",
       R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:8788"}})",
       true,
       {8788}},
      {"claude-code",
       ".claude/settings.json",
       R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:8788", "ANTHROPIC_API_KEY": "lu-agent-1a2b3c4d-0123456789ab"},
           "apiKey": "lu-agent-1a2b3c4d-0123456789ab"})",
       true,
       {8788},
       "agent-1a2b3c4d"},
      {"claude-code", ".claude/settings.json", R"({"env": {}})", false},
      {"claude-code", ".claude/settings.json", nullptr, false},
      {"codex-cli", ".codex/config.toml", "model_provider = \"ondova\"\n", false},
      {"codex-cli",
       ".codex/config.toml",
       "[model_providers.ondova]\nbase_url = \"http://127.0.0.1:8789/v1\"\n"
       "[model_providers.local]\nbase_url = \"http://localhost:11434/v1\"\n"
       "[model_providers.again]\nbase_url = \"http://[::1]:8789\"\nnote = \"127.0.0.1:\"\n",
       true,
       {8789, 11434}},
  };
  AppDetector detector(platform());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + (c.text ? c.text : "(none)"));
    fs::remove_all(home_ / fs::path(c.file).parent_path());
    if (c.text) write_text(home_ / c.file, c.text);
    const auto found = detector.detect_blocking(builtin(c.app));
    EXPECT_EQ(found.detection_method, "command");
    EXPECT_EQ(found.is_configured, c.configured);
    EXPECT_EQ(found.gateway_ports, c.ports);
    EXPECT_EQ(found.current_entry_id, c.entry);
    // The key itself is kept only as its hash.
    EXPECT_EQ(found.current_key_hash,
              c.entry ? std::optional(stats::hash_api_key("lu-" + *c.entry + "-0123456789ab")) : std::nullopt);
  }
  // Not installed: nothing is claimed, whatever the files say.
  write_text(home_ / ".claude/settings.json", R"({"url": "http://127.0.0.1:8788"})");
  fs::remove(bin() / "claude");
  EXPECT_FALSE(detector.detect_blocking(builtin("claude-code")).is_configured);
}

// The key an app sends comes from its own files first; a script that
// passes the key through its environment file has that file read last.
TEST_F(DiscoveryTest, TheKeyOfTheEnvironmentFileComesLast) {
  tool("codex");
  const std::string in_env_file = "lu-from-env-0123456789ab";
  write_text(home_ / ".codex/config.toml", "[model_providers.ondova]\nbase_url = \"http://127.0.0.1:8788/v1\"\n");
  write_text(home_ / ".kato/env/codex-cli.env", "KATO_CODEX_API_KEY=" + in_env_file + "\n");
  AppDetector detector(platform());
  auto found = detector.detect_blocking(builtin("codex-cli"));
  EXPECT_TRUE(found.is_configured);
  EXPECT_EQ(found.current_entry_id, "from-env");
  EXPECT_EQ(found.current_key_hash, stats::hash_api_key(in_env_file));
  // The key in ~/.codex/.env is the one Codex sends, whatever was sourced:
  // the last value its variable takes there.
  const std::pair<const char*, std::optional<std::string>> dot_env[] = {
      {"# mine\nKATO_CODEX_API_KEY=lu-dot-env-0123456789ab\n", "dot-env"},
      {"KATO_CODEX_API_KEY=lu-first-0123456789ab\nexport KATO_CODEX_API_KEY = lu-last-0123456789ab\n", "last"},
      {"OTHER=lu-other-0123456789ab\n", "from-env"},
  };
  for (const auto& [text, id] : dot_env) {
    SCOPED_TRACE(text);
    write_text(home_ / ".codex/.env", text);
    EXPECT_EQ(detector.detect_blocking(builtin("codex-cli")).current_entry_id, id);
  }
  fs::remove(home_ / ".codex/.env");
  // A file that does not name the gateway gives no key from the variables.
  write_text(home_ / ".codex/config.toml", "model = \"o3\"\n");
  found = detector.detect_blocking(builtin("codex-cli"));
  EXPECT_FALSE(found.is_configured);
  EXPECT_EQ(found.current_key_hash, std::nullopt);
}

TEST(EntryOfKey, TheIdOfTheFirstWholeGatewayKey) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"apiKey": "lu-agent-1a2b3c4d-0123456789ab"})", "agent-1a2b3c4d"},
      {"KEY=lu-my.entry_1-0123456789ab\n", "my.entry_1"},
      {"lu-first-000000000001 lu-second-000000000002", "first"},
      {"lu-not-a-key lu-good-0123456789ab", "good"},
      {"lu-upper-0123456789AB", std::nullopt},
      {"lu-short-0123456789a", std::nullopt},
      {"blu-inside-0123456789ab", std::nullopt},
      {"lu--0123456789ab", std::nullopt},
      {"sk-ant-0123456789ab", std::nullopt},
  };
  for (const auto& [text, id] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(AppDetector::entry_id_of_key(text), id);
  }
}

TEST_F(DiscoveryTest, VsCodeExtensionWithItsSettings) {
  fs::create_directories(home_ / ".vscode/extensions/GitHub.copilot-chat-0.31.2");
  const auto settings = home_ / ".config/Code/User/settings.json";
  AppDetector detector(platform());

  auto found = detector.detect_blocking(builtin("copilot-chat"));  // no `code` on the search path
  EXPECT_EQ(found.detection_method, "extension");
  EXPECT_FALSE(found.is_configured);  // no settings

  write_text(settings, R"({"github.copilot.chat.byok": {"url": "http://127.0.0.1:8788/v1"}, "editor.fontSize": 12})");
  found = detector.detect_blocking(builtin("copilot-chat"));
  EXPECT_TRUE(found.is_configured);
  write_text(settings, R"({"github.copilot.enable": true, "other.url": "http://127.0.0.1:8788"})");
  EXPECT_FALSE(detector.detect_blocking(builtin("copilot-chat")).is_configured);

  // Folder names are compared exactly.
  EXPECT_FALSE(detector.check_vscode_extension_blocking("github.copilot-chat"));
  EXPECT_TRUE(detector.check_vscode_extension_blocking("GitHub.copilot-chat"));
}

TEST_F(DiscoveryTest, MacosBundlesThenSpotlight) {
  tool("mdfind", "OUT='/Volumes/x/Visual Studio Code.app'\n");
  fs::create_directories(home_ / ".vscode/extensions/GitHub.copilot-chat-0.31.2");
  AppDetector detector(platform("darwin"));

  // Copilot Chat is found by the Visual Studio Code bundle before any extension.
  const auto copilot = detector.detect_blocking(builtin("copilot-chat"));
  EXPECT_EQ(copilot.detection_method, "app");
  EXPECT_FALSE(copilot.is_configured);
  auto calls = testing::tool_calls(bin(), "mdfind");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, std::vector<std::string>{"kMDItemCFBundleIdentifier == 'com.microsoft.VSCode'"});

  struct Case {
    fs::path bundle;
    const char* name;
  };
  const Case cases[] = {
      {home_ / "SystemApplications/Cursor.app", "Cursor"},
      {home_ / "SystemApplications/WorkBuddy/WorkBuddy.app", "WorkBuddy"},
      {home_ / "Applications/CodeBuddy.app", "CodeBuddy"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(detector.check_macos_app_blocking(c.name)) << c.name;
    fs::create_directories(c.bundle);
    EXPECT_TRUE(detector.check_macos_app_blocking(c.name)) << c.name;
  }
  EXPECT_EQ(detector.detect_blocking(builtin("cursor")).detection_method, "app");

  // An id that would change Spotlight's query is not sent.
  EXPECT_FALSE(detector.check_macos_app_blocking("Nope", "com.x' || kMDItemFSName == '*"));
  EXPECT_EQ(testing::tool_calls(bin(), "mdfind").size(), 1u);
  write_text(bin() / "mdfind.conf", "");
  EXPECT_FALSE(detector.check_macos_app_blocking("Nope", "com.example.nope"));  // blank output

  // The Cherry Studio folder is found as a file hint, not configured (a folder cannot be read).
  fs::create_directories(home_ / "Library/Application Support/CherryStudio");
  const auto cherry = detector.detect_blocking(builtin("cherry-studio"));
  EXPECT_EQ(cherry.detection_method, "file");
  EXPECT_FALSE(cherry.is_configured);
  // Bundles are looked for on macOS only.
  EXPECT_EQ(AppDetector(platform("linux")).detect_blocking(builtin("cursor")).detection_method, "");
}

TEST_F(DiscoveryTest, WindowsPathsExpandFromTheEnvironment) {
  auto p = platform("win32");
  const auto local = home_ / "Local";
  p.getenv = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA") return local.string();
    return std::nullopt;
  };
  AppDetector detector(p);
  EXPECT_EQ(detector.detect_blocking(builtin("copilot-chat")).detection_method, "");
  // Here "\" is no separator: the expanded hint names one file in the folder.
  const auto hint = resolve_path(p, "%LOCALAPPDATA%\\Programs\\Microsoft VS Code\\Code.exe");
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->string(), local.string() + "\\Programs\\Microsoft VS Code\\Code.exe");
  write_text(*hint, "");
  EXPECT_EQ(detector.detect_blocking(builtin("copilot-chat")).detection_method, "app");
}

TEST_F(DiscoveryTest, OneFailingApplicationLeavesTheOthers) {
  tool("claude", "OUT='2.0.1 (Claude Code)'\n");
  base::LogCapture logs("lumaro.config-apps.discovery");
  AppDetector detector(platform());
  const std::vector<AppInfo> apps = {builtin("claude-code"), app("bad", R"({"commands": "claude"})"),
                                     builtin("typingmind")};
  const auto found = base::run_coro(detector.detect_all(apps));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].version, "2.0.1 (Claude Code)");
  EXPECT_TRUE(found[0].installed());
  EXPECT_EQ(found[1].app_id, "bad");
  EXPECT_EQ(found[1].display_name, "App bad");
  EXPECT_TRUE(found[1].error && !found[1].error->empty());
  EXPECT_FALSE(found[1].installed());
  EXPECT_TRUE(logs.contains("检测 bad 失败: "));
  // No hints: nothing found, no error.
  EXPECT_EQ(found[2].detection_method, "");
  EXPECT_FALSE(found[2].error);
}

}  // namespace
}  // namespace lumaro::auto_config
