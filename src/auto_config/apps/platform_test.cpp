/*
 * Tests the platform helpers and the executor's use of them. It covers expansion of %NAME%
 * references through a map-backed lookup, GBK and UTF-8 output decoding, the choice of a script's
 * file rule per system, and the search-path refresh on Windows, macOS and Linux. The search path
 * is process-wide, so the last test saves it first, resets it between cases and restores it at the
 * end.
 */
#include "auto_config/apps/platform.h"

#include <gtest/gtest.h>

#include <map>

#include "auto_config/apps/executor.h"
#include "base/search_path.h"
#include "base/temp_dir.h"
#include "stats/entry.h"

namespace lumaro::auto_config {
namespace {

namespace fs = std::filesystem;

TEST(PlatformTest, WindowsVariableReferences) {
  const std::map<std::string, std::string, std::less<>> env{{"USERPROFILE", R"(C:\Users\me)"}, {"APPDATA", "A"}};
  const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  // Each pair is input and expected output: the unset %NOPE% is kept, a lone trailing % is copied,
  // and %% leaves one % before the following reference is expanded.
  const std::pair<std::string, std::string> cases[] = {
      {R"(%USERPROFILE%\.claude\settings.json)", R"(C:\Users\me\.claude\settings.json)"},
      {R"(%NOPE%\%APPDATA%\x)", R"(%NOPE%\A\x)"},
      {"100%", "100%"},
      {"%%APPDATA%", "%A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_windows_vars(in, lookup), out) << in;
}

TEST(PlatformTest, OutputDecoding) {
  // On win32 the GBK bytes are expected to come out as the two Han characters; a trailing 0xFF
  // there becomes one U+FFFD, and on linux the same byte inside UTF-8 text does too.
  EXPECT_EQ(decode_output("\xD6\xD0\xCE\xC4 ok", "win32"), "中文 ok");
  EXPECT_EQ(decode_output("\xD6\xD0\xFF", "win32"), "中\xEF\xBF\xBD");
  EXPECT_EQ(decode_output("中文 \xFF", "linux"), "中文 \xEF\xBF\xBD");
}

TEST(PlatformTest, RulesAndFoldersPerSystem) {
  base::TempDir home;
  fs::create_directories(home / ".nvm" / "versions" / "node");
  const std::string saved = base::search_path::value();
  stats::Entry entry;
  entry.id = "e";
  const auto script = ConfigScript::from_dict(bj::parse(R"({"app_id": "cursor", "config_files": [
      {"path": "~/.cursor/settings.json", "platforms": ["macos", "linux"], "create_if_missing": true},
      {"path": "%APPDATA%\\Cursor\\User\\settings.json", "platforms": ["windows"]}]})")
                                                  .as_object());
  // Each system should pick only the rule whose platforms include it, and the expected preview
  // line shows the rule's path as written, not resolved.
  for (const auto& [system, shown] :
       std::vector<std::pair<std::string, std::string>>{{"linux", "~/.cursor/settings.json"},
                                                        {"darwin", "~/.cursor/settings.json"},
                                                        {"win32", "%APPDATA%\\Cursor\\User\\settings.json"}}) {
    ExecutorOptions o;
    o.platform.system = system;
    o.platform.home = home.path();
    o.port = 8788;
    ConfigExecutor executor(o);
    const auto result = executor.apply_blocking(script, entry, true);
    EXPECT_EQ(result.applied_changes, std::vector<std::string>{"🔍 预览: 将修改 " + shown}) << system;
  }

  // The registry's Path on Windows; the nvm folder on macOS only.
  ExecutorOptions win;
  win.platform.system = "win32";
  // Values are split on ; with empty pieces dropped; the expectation lists C:\Tools once although
  // both values hold it, after the /usr/bin set by the reset.
  win.platform.registry_paths = [] { return std::vector<std::string>{"C:\\Windows;;C:\\Tools", "C:\\Tools;D:\\bin"}; };
  base::search_path::reset("/usr/bin");
  ConfigExecutor(win).refresh_search_path_blocking();
  EXPECT_EQ(base::search_path::entries(),
            (std::vector<std::string>{"/usr/bin", "C:\\Windows", "C:\\Tools", "D:\\bin"}));

  ExecutorOptions mac;
  mac.platform.system = "darwin";
  mac.platform.home = home.path();
  base::search_path::reset("/usr/bin");
  ::setenv("SHELL", "/bin/false", 1);
  ConfigExecutor(mac).refresh_search_path_blocking();
  const auto entries = base::search_path::entries();
  // On darwin the nvm versions folder under the temporary home must be added; with the same home
  // on linux it must not.
  EXPECT_NE(std::find(entries.begin(), entries.end(), (home / ".nvm" / "versions" / "node").string()), entries.end());
  base::search_path::reset("/usr/bin");
  mac.platform.system = "linux";
  ConfigExecutor(mac).refresh_search_path_blocking();
  const auto linux_entries = base::search_path::entries();
  EXPECT_EQ(std::find(linux_entries.begin(), linux_entries.end(), (home / ".nvm" / "versions" / "node").string()),
            linux_entries.end());
  // Puts back the search path read at the start, since it outlives the test.
  base::search_path::reset(saved);
}

}  // namespace
}  // namespace lumaro::auto_config
