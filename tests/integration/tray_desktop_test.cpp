// Ondova-Pro without arguments on a private X server: the tray's icon, title
// and menu read back from its widgets through the tray probe, clicked as a
// user clicks them, with the real gateway child behind them.
#include "app/app_instance.h"
#include "auth/device.h"
#include "auth/session_cache.h"
#include "base/files.h"
#include "base/resources.h"
#include "base/text.h"
#include "fakes/tray_under_test.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

namespace lumaro {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using fakes::eventually;
using fakes::TrayUnderTest;

constexpr double START = 60;  // seconds: a sanitized gateway starts slowly on a loaded machine

// The menu as one line: "-" for a separator, else the label, "!" before a
// disabled item, "*" after the default one, "[x]" / "[ ]" after a check item.
std::string menu_shape(const json::object& state) {
  std::string out;
  for (const auto& v : state.at("menu").as_array()) {
    const auto& item = v.as_object();
    if (!out.empty()) out += " | ";
    if (item.contains("separator")) {
      out += "-";
      continue;
    }
    if (!item.at("enabled").as_bool()) out += "!";
    out += json::value_to<std::string>(item.at("label"));
    if (item.at("default").as_bool()) out += "*";
    if (item.contains("checked")) out += item.at("checked").as_bool() ? "[x]" : "[ ]";
  }
  return out;
}

std::string text(const json::object& o, const char* key) { return json::value_to<std::string>(o.at(key)); }

std::string image_file(const json::object& state) { return fs::path(text(state, "image")).filename().string(); }

// The tooltip of the status icon drawn without a StatusNotifier host (none
// runs on the private display), or "<no status icon>".
std::string tooltip(const json::object& state) {
  return state.contains("tooltip") ? text(state, "tooltip") : "<no status icon>";
}

// The open window with this title, or null.
const json::object* window(const json::object& state, const std::string& title) {
  for (const auto& w : state.at("windows").as_array()) {
    if (text(w.as_object(), "title") == title) return &w.as_object();
  }
  return nullptr;
}

int windows_titled(const json::object& state, const std::string& title) {
  int n = 0;
  for (const auto& w : state.at("windows").as_array()) n += text(w.as_object(), "title") == title;
  return n;
}

bool has_label(const json::object& w, const std::string& label) {
  for (const auto& l : w.at("labels").as_array())
    if (l.as_string() == label) return true;
  return false;
}

class TrayDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TrayUnderTest::display_available()) GTEST_SKIP() << "Xvfb is not installed";
    t_.start_display();
  }
  // Waits until `condition` holds for a fresh state read; that state.
  template <class F>
  json::object state_when(F condition, double seconds = START) {
    return t_.state_when(condition, seconds);
  }

  TrayUnderTest t_{LUMARO_GATEWAY_BINARY};
};

// Signed out, the dashboard item is enabled all the same once the dashboard
// serves (it asks for its own sign-in); it keeps serving after a stop.
const std::string SIGNED_OUT_RUNNING =
    "🔑 登录到岚舟* | - | !▶ 启动服务 | ■ 停止服务 | - | 🌐 打开 Dashboard | !💻 打开用户中心 | !🚪 登出 | - | "
    "☐ 开机自启[ ] | - | 💬 问题反馈 | 🔄 检查更新 | 🏷️ 关于岚舟 | 退出";
const std::string SIGNED_OUT_STOPPED =
    "🔑 登录到岚舟* | - | ▶ 启动服务 | !■ 停止服务 | - | 🌐 打开 Dashboard | !💻 打开用户中心 | !🚪 登出 | - | "
    "☐ 开机自启[ ] | - | 💬 问题反馈 | 🔄 检查更新 | 🏷️ 关于岚舟 | 退出";

TEST_F(TrayDesktop, MenuStartAndStopAsTheUserSeesThem) {
  t_.launch();
  auto running = [](const json::object& s) { return text(s, "title") == "Lumaro - Running"; };
  json::object s = state_when([&](const json::object& s) { return running(s) && menu_shape(s) == SIGNED_OUT_RUNNING; });
  ASSERT_TRUE(running(s)) << json::serialize(s) << t_.log_text();
  EXPECT_EQ(menu_shape(s), SIGNED_OUT_RUNNING);
  EXPECT_EQ(image_file(s), "icon_running.png");
  EXPECT_EQ(fs::path(text(s, "image")).parent_path(), base::resource_root() / "resources");
  EXPECT_EQ(tooltip(s), "Lumaro - Running");

  // Nothing changed: the 5 s refresh redraws without rebuilding the menu.
  const auto builds = s.at("menu_builds").as_int64();
  const auto draws = s.at("draws").as_int64();
  s = state_when([&](const json::object& s) { return s.at("draws").as_int64() > draws; }, 10);
  ASSERT_GT(s.at("draws").as_int64(), draws);
  EXPECT_EQ(s.at("menu_builds").as_int64(), builds);

  t_.probe_ok("click stop");
  s = state_when([](const json::object& s) { return image_file(s) == "icon_stopped.png"; }, 30);
  EXPECT_EQ(text(s, "title"), "Lumaro");
  EXPECT_EQ(tooltip(s), "Lumaro");
  EXPECT_EQ(menu_shape(s), SIGNED_OUT_STOPPED);
  EXPECT_TRUE(t_.wait_for_notice("Lumaro 服务已停止", 10)) << t_.log_text();

  t_.probe_ok("click start");
  s = state_when(running);
  EXPECT_EQ(image_file(s), "icon_running.png");
  // The controller's message, on the port it allocated afresh after the stop.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& n : t_.notices())
          if (n.starts_with("岚舟 服务已启动 → http://127.0.0.1:")) return true;
        return false;
      },
      30))
      << t_.log_text();
  // The menus replaced on the way went without a toolkit assertion.
  EXPECT_EQ(t_.log_text().find("-CRITICAL **"), std::string::npos) << t_.log_text();
}

TEST_F(TrayDesktop, ACachedSessionGivesTheSignedInMenu) {
  const std::string device = auth::get_device_id_blocking(t_.data_dir());
  ASSERT_TRUE(auth::save_encrypted_session_blocking(
      t_.data_dir(), auth::make_session_data("session-token", {{"nickname", "Tester"}}, device), device));
  t_.launch();
  json::object s = state_when([](const json::object& s) { return text(s, "title") == "Lumaro - Running"; });
  EXPECT_EQ(menu_shape(s),
            "- | !▶ 启动服务 | ■ 停止服务 | - | 🌐 打开 Dashboard | 💻 打开用户中心 | 🚪 登出 | - | ☐ 开机自启[ ] | - | "
            "💬 问题反馈 | 🔄 检查更新 | 🏷️ 关于岚舟 | 退出")
      << t_.log_text();
}

TEST_F(TrayDesktop, LaunchAtLoginThroughTheMenu) {
  t_.launch();
  auto shown = [](bool ticked) {
    return [ticked](const json::object& s) {
      return menu_shape(s).find(std::string("☐ 开机自启") + (ticked ? "[x]" : "[ ]")) != std::string::npos;
    };
  };
  ASSERT_TRUE(shown(false)(state_when(shown(false)))) << t_.log_text();
  const fs::path entry = t_.home() / ".config" / "autostart" / "com.lumaro.app.desktop";

  t_.probe_ok("click toggle_launch");
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, 10));
  EXPECT_EQ(base::files::read_text_blocking(entry),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Lumaro\nComment=Lumaro 开机自启动\nExec=" +
                std::string(LUMARO_GATEWAY_BINARY) +
                "\nTerminal=false\nNoDisplay=false\nX-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(t_.wait_for_notice("Lumaro 已开启开机自启", 10));
  // The mark follows at the next redraw (the refresh's, at the latest).
  EXPECT_TRUE(shown(true)(state_when(shown(true), 15)));

  t_.probe_ok("click toggle_launch");
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry); }, 10));
  EXPECT_TRUE(t_.wait_for_notice("Lumaro 已关闭开机自启", 10));
  EXPECT_TRUE(shown(false)(state_when(shown(false), 15)));
}

TEST_F(TrayDesktop, AboutWindowThroughTheMenu) {
  t_.launch();
  state_when([](const json::object& s) { return !s.at("menu").as_array().empty(); });
  t_.probe_ok("click about");
  t_.probe_ok("click about");
  json::object s = state_when([](const json::object& s) { return window(s, "关于岚舟") != nullptr; }, 20);
  ASSERT_EQ(windows_titled(s, "关于岚舟"), 1) << json::serialize(s);
  const json::object& about = *window(s, "关于岚舟");
  const std::string version(
      base::text::strip(base::files::read_text_blocking(base::resource_root() / "VERSION").value_or("")));
  EXPECT_TRUE(has_label(about, "岚舟官网: https://lumaro.app")) << json::serialize(about);
  EXPECT_TRUE(has_label(about, "© Lumaro. 保留所有权利。"));
  bool version_line = false;
  for (const auto& l : about.at("labels").as_array()) {
    const std::string label(l.as_string());
    version_line |= label.starts_with("发行版本: ") && label.ends_with("  ·  Ondova-Pro V" + version);
  }
  EXPECT_TRUE(version_line) << json::serialize(about);
  ASSERT_EQ(about.at("checks").as_array().size(), 1u);
  EXPECT_EQ(about.at("checks").as_array()[0].as_object().at("checked").as_bool(), true);

  // Unticked: the switch is off at once, the window still open.
  t_.probe_ok("toggle 将本地使用统计数据同步到云端看板");
  EXPECT_EQ(base::files::read_text_blocking(t_.data_dir() / ".usage_sync_enabled"), "0");
  EXPECT_NE(window(t_.state(), "关于岚舟"), nullptr);

  // Closed, then asked for again: a new window, built from the switch as it is now.
  t_.probe_ok("close 关于岚舟");
  EXPECT_EQ(window(state_when([](const json::object& s) { return window(s, "关于岚舟") == nullptr; }, 10), "关于岚舟"),
            nullptr);
  t_.probe_ok("click about");
  s = state_when([](const json::object& s) { return window(s, "关于岚舟") != nullptr; }, 20);
  ASSERT_EQ(windows_titled(s, "关于岚舟"), 1);
  EXPECT_EQ(window(s, "关于岚舟")->at("checks").as_array()[0].as_object().at("checked").as_bool(), false);
}

TEST_F(TrayDesktop, SplashShowsTheStartUpThenTheHintThenGoes) {
  // Signed in, the start-up runs to its end and closes the splash with the
  // hint; a signed-out launch closes it without one at the sign-in page.
  const std::string device = auth::get_device_id_blocking(t_.data_dir());
  ASSERT_TRUE(auth::save_encrypted_session_blocking(
      t_.data_dir(), auth::make_session_data("session-token", {{"nickname", "Tester"}}, device), device));
  t_.launch();
  json::object s = state_when([](const json::object& s) {
    const auto* w = window(s, "岚舟");
    return w && has_label(*w, "启动完毕，请在系统托盘操作岚舟");
  });
  const auto* splash = window(s, "岚舟");
  ASSERT_NE(splash, nullptr) << t_.log_text();
  EXPECT_TRUE(has_label(*splash, "模型路由调度优化器"));
  // Gone after about 3 s.
  EXPECT_EQ(window(state_when([](const json::object& s) { return window(s, "岚舟") == nullptr; }, 10), "岚舟"),
            nullptr);
  // The statuses it showed, in order.
  const std::string log = t_.log_text();
  std::size_t at = 0;
  for (const char* status : {"正在初始化...", "正在检查登录状态...", "正在启动模型服务...", "模型服务已就绪"}) {
    const auto found = log.find(std::string("Splash status: ") + status, at);
    EXPECT_NE(found, std::string::npos) << status << "\n" << log;
    if (found != std::string::npos) at = found;
  }
}

TEST_F(TrayDesktop, QuitFromTheMenuStopsTheServiceAndReleasesTheLock) {
  const int tray = t_.launch();
  state_when([](const json::object& s) { return text(s, "title") == "Lumaro - Running"; });
  const pid_t child = t_.server_pid().value();

  t_.probe_ok("click quit");
  auto exited = t_.wait_exit(tray, 60);
  ASSERT_TRUE(exited) << t_.log_text();
  EXPECT_EQ(exited->exit_code, 0) << t_.log_text();
  EXPECT_TRUE(eventually([&] { return fakes::process_ended(child); }, 10));
  auto lock = app::AppInstanceManager(t_.data_dir()).read_blocking().value();
  EXPECT_FALSE(lock.tray);
  EXPECT_EQ(lock.server->status, "stopped");
}

}  // namespace
}  // namespace lumaro
