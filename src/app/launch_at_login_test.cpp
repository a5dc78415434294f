#include "app/launch_at_login.h"

#include "base/files.h"
#include "base/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace lumaro::app {
namespace {

namespace fs = std::filesystem;

TEST(LaunchAtLogin, ExecValueFollowsTheDesktopEntryRules) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const std::vector<Case> cases = {
      {"/opt/lumaro/Ondova-Pro", "/opt/lumaro/Ondova-Pro"},
      {"/home/a b/Ondova Pro", R"("/home/a b/Ondova Pro")"},
      {"/opt/$HOME/app", R"("/opt/\\$HOME/app")"},
      {"/opt/50%/app", "/opt/50%%/app"},
      {"/opt/a b%/app", R"("/opt/a b%%/app")"},
      {R"(/opt/back\slash/app)", R"("/opt/back\\\\slash/app")"},
      {R"(/opt/say "hi"/app)", R"("/opt/say \\"hi\\"/app")"},
      {"/opt/tick`/app", R"("/opt/tick\\`/app")"},
      {"/opt/it's/app", R"("/opt/it's/app")"},
      {"/opt/line\nbreak", R"("/opt/line\nbreak")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(desktop_exec_value({c.path}), c.exec);
  }
  EXPECT_EQ(desktop_exec_value({"/bin/app", "", "--x"}), R"(/bin/app "" --x)");
}

TEST(LaunchAtLogin, AutostartFolderHonoursOnlyAnAbsoluteXdgConfigHome) {
  EXPECT_EQ(autostart_folder("/home/u/cfg", "/home/u"), fs::path("/home/u/cfg/autostart"));
  EXPECT_EQ(autostart_folder(std::nullopt, "/home/u"), fs::path("/home/u/.config/autostart"));
  EXPECT_EQ(autostart_folder("", "/home/u"), fs::path("/home/u/.config/autostart"));
  EXPECT_EQ(autostart_folder("cfg", "/home/u"), fs::path("/home/u/.config/autostart"));
}

TEST(LaunchAtLogin, ToggleWritesTheEntryThenRemovesIt) {
  base::TempDir dir;
  const LaunchAtLogin launch(dir / "cfg" / "autostart", {"/opt/my apps/Ondova-Pro"});
  std::vector<std::string> notices;
  const auto notify = [&](const std::string& title, const std::string& message) {
    notices.push_back(title + ": " + message);
  };
  ASSERT_FALSE(launch.is_enabled_blocking());

  toggle_launch_at_login(launch, notify);
  EXPECT_TRUE(launch.is_enabled_blocking());
  EXPECT_EQ(launch.entry_path(), dir / "cfg" / "autostart" / "com.lumaro.app.desktop");
  EXPECT_EQ(base::files::read_text_blocking(launch.entry_path()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Lumaro\nComment=Lumaro 开机自启动\n"
            "Exec=\"/opt/my apps/Ondova-Pro\"\nTerminal=false\nNoDisplay=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(launch.entry_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  toggle_launch_at_login(launch, notify);
  EXPECT_FALSE(launch.is_enabled_blocking());
  EXPECT_FALSE(fs::exists(launch.entry_path()));
  EXPECT_EQ(notices, (std::vector<std::string>{"Lumaro: 已开启开机自启", "Lumaro: 已关闭开机自启"}));
}

TEST(LaunchAtLogin, AFailedSwitchIsNotifiedAndLeavesItOff) {
  base::TempDir dir;
  base::files::atomic_write_blocking(dir / "file", "x");
  const LaunchAtLogin launch(dir / "file" / "autostart", {"/opt/Ondova-Pro"});  // a file in the way
  std::vector<std::string> notices;
  toggle_launch_at_login(
      launch, [&](const std::string& title, const std::string& message) { notices.push_back(title + ": " + message); });
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("Lumaro: 开机自启设置失败: ")) << notices[0];
  EXPECT_FALSE(launch.is_enabled_blocking());
}

TEST(LaunchAtLogin, PlistEscapesThePath) {
  const std::string plist = launch_agent_plist({"/Applications/R&D <x>/Ondova-Pro"});
  EXPECT_NE(plist.find("<string>/Applications/R&amp;D &lt;x&gt;/Ondova-Pro</string>"), std::string::npos) << plist;
  EXPECT_EQ(plist.find("R&D"), std::string::npos);
  // Keys in sorted order.
  std::vector<std::size_t> at;
  for (const char* key : {"KeepAlive", "Label", "ProcessType", "ProgramArguments", "RunAtLoad"}) {
    at.push_back(plist.find(std::string("<key>") + key + "</key>"));
    ASSERT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_NE(plist.find("<key>KeepAlive</key>\n\t<false/>"), std::string::npos);
  EXPECT_NE(plist.find("<key>RunAtLoad</key>\n\t<true/>"), std::string::npos);
  EXPECT_NE(plist.find("<string>com.lumaro.app</string>"), std::string::npos);
}

TEST(LaunchAtLogin, ShortcutScriptDoublesApostrophes) {
  const std::string script =
      shortcut_script(R"(C:\Users\o'neil\Startup\Lumaro.lnk)", {R"(C:\Program Files\O'Brien's\Ondova-Pro.exe)"});
  EXPECT_NE(script.find(R"(CreateShortcut('C:\Users\o''neil\Startup\Lumaro.lnk'))"), std::string::npos) << script;
  EXPECT_NE(script.find(R"($s.TargetPath = 'C:\Program Files\O''Brien''s\Ondova-Pro.exe')"), std::string::npos);
  EXPECT_NE(script.find(R"($s.WorkingDirectory = 'C:\Program Files\O''Brien''s')"), std::string::npos);
  EXPECT_NE(script.find("$s.Arguments = ''"), std::string::npos);
  EXPECT_NE(script.find("$s.Description = 'Lumaro 开机自启动'"), std::string::npos);
  EXPECT_NE(script.find("$s.WindowStyle = 7; $s.Save()"), std::string::npos);
}

TEST(LaunchAtLogin, StartupFolder) {
  EXPECT_EQ(startup_folder(R"(D:\Roam)", R"(C:\Users\u)"), R"(D:\Roam\Microsoft\Windows\Start Menu\Programs\Startup)");
  EXPECT_EQ(startup_folder(std::nullopt, R"(C:\Users\u)"),
            R"(C:\Users\u\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Startup)");
}

TEST(LaunchAtLogin, StaleShortcutsAreOtherLumaroLinksInAnyCase) {
  const std::vector<std::string> names = {"Lumaro.lnk",     "LUMARO.LNK", "lumaro.lnk", "Lumaro Gateway.lnk",
                                          "old-LuMaRo.LNK", "lumaro.txt", "Other.lnk",  "desktop.ini"};
  EXPECT_EQ(stale_startup_shortcuts(names), (std::vector<std::string>{"Lumaro Gateway.lnk", "old-LuMaRo.LNK"}));
}

}  // namespace
}  // namespace lumaro::app
