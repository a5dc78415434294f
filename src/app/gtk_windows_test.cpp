// The splash and the About window in this process, on a private X server:
// what they show, read back from the widgets, and how they close.
#include "app/about_window.h"
#include "app/gtk_main_thread.h"
#include "app/gtk_tray_probe.h"
#include "app/startup_splash.h"
#include "fakes/desktop_leaks.h"
#include "fakes/private_display.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

namespace lumaro::app {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class GtkWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fakes::PrivateDisplay::available()) return;
    display = new fakes::PrivateDisplay();
    // Before GTK and before any thread of this process.
    ::setenv("DISPLAY", display->name().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    init_gtk_on_main_thread();
  }
  static void TearDownTestSuite() {
    drain_gtk_thread();
    delete display;
    display = nullptr;
  }
  void SetUp() override {
    if (!display) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(gtk_ready());
  }

  // Runs what the GTK loop has ready: posted work and timers that are due.
  static void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Runs the GTK loop until `condition` holds, up to `seconds`.
  template <class F>
  static bool pump_until(F condition, double seconds = 5) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (drain(); !condition(); drain()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static std::vector<json::object> windows(const std::string& title) {
    std::vector<json::object> out;
    for (const auto& w : read_open_windows())
      if (w.as_object().at("title").as_string() == title) out.push_back(w.as_object());
    return out;
  }
  static std::vector<std::string> labels(const std::string& title) {
    std::vector<std::string> out;
    auto found = windows(title);
    if (found.empty()) return out;
    for (const auto& l : found[0].at("labels").as_array()) out.emplace_back(l.as_string());
    return out;
  }
  static bool shows(const std::string& title, const std::string& label) {
    for (const auto& l : labels(title))
      if (l == label) return true;
    return false;
  }

  static inline fakes::PrivateDisplay* display = nullptr;
};

TEST_F(GtkWindows, SplashStatusThenHintThenGone) {
  StartupSplash splash;
  splash.start();
  EXPECT_FALSE(splash.dead());
  drain();
  EXPECT_TRUE(shows("岚舟", "岚舟"));
  EXPECT_TRUE(shows("岚舟", "模型路由调度优化器"));
  EXPECT_TRUE(shows("岚舟", "正在准备..."));

  // From another thread, as the start-up's threads report.
  std::thread([&] { splash.set_status("正在启动模型服务..."); }).join();
  EXPECT_TRUE(pump_until([] { return shows("岚舟", "正在启动模型服务..."); }));

  // The caller is back while the hint still shows.
  splash.close(true);
  EXPECT_TRUE(splash.dead());
  EXPECT_EQ(windows("岚舟").size(), 1u);
  EXPECT_TRUE(pump_until([] { return shows("岚舟", SPLASH_HINT); }));
  // Once closed, nothing more happens: no status, no second close.
  splash.set_status("too late");
  splash.close(false);
  drain();
  EXPECT_TRUE(shows("岚舟", SPLASH_HINT));
  EXPECT_TRUE(pump_until([] { return windows("岚舟").empty(); }, 5));
}

TEST_F(GtkWindows, SplashWithoutHintGoesAtOnce) {
  StartupSplash splash;
  splash.start();
  drain();
  ASSERT_EQ(windows("岚舟").size(), 1u);
  splash.close(false);
  EXPECT_TRUE(pump_until([] { return windows("岚舟").empty(); }, 1));
}

struct FakeSwitch {
  bool on = true;
  std::vector<bool> writes;
  int records = 0;
};

AboutSources sources_for(FakeSwitch& sw, bool broken_record = false) {
  AboutSources s;
  s.about_info = [&sw, broken_record]() -> json::object {
    ++sw.records;
    if (broken_record) throw std::runtime_error("no record");
    return {{"release_date", "2026年3月5日"}, {"display", "Ondova-Pro V1.2.0"}, {"website", "https://lumaro.app"}};
  };
  s.fallback_info = {{"release_date", ""}, {"display", "Ondova-Pro Vunknown"}, {"website", "https://lumaro.app"}};
  s.is_sync_enabled = [&sw] { return sw.on; };
  s.set_sync_enabled = [&sw](bool on) {
    sw.on = on;
    sw.writes.push_back(on);
  };
  return s;
}

TEST_F(GtkWindows, OneAboutWindowThatClosingDestroys) {
  FakeSwitch sw;
  const AboutSources sources = sources_for(sw);
  show_about_window(sources);
  show_about_window(sources);
  drain();
  auto open = windows(ABOUT_TITLE);
  ASSERT_EQ(open.size(), 1u);
  for (const char* label : {"岚舟", "模型路由调度优化器", "岚舟官网: https://lumaro.app",
                            "发行版本: 2026年3月5日  ·  Ondova-Pro V1.2.0", "© Lumaro. 保留所有权利。"}) {
    EXPECT_TRUE(shows(ABOUT_TITLE, label)) << label;
  }
  ASSERT_EQ(open[0].at("checks").as_array().size(), 1u);
  EXPECT_EQ(open[0].at("checks").as_array()[0].as_object().at("label").as_string(), ABOUT_SYNC_LABEL);
  EXPECT_TRUE(open[0].at("checks").as_array()[0].as_object().at("checked").as_bool());
  EXPECT_TRUE(sw.writes.empty());  // showing the state is no change of it

  // Unticked: stored at once, before the window closes.
  ASSERT_TRUE(toggle_check_button(ABOUT_SYNC_LABEL));
  EXPECT_EQ(sw.writes, std::vector<bool>{false});

  ASSERT_TRUE(close_window(ABOUT_TITLE));
  EXPECT_TRUE(pump_until([] { return windows(ABOUT_TITLE).empty(); }));
  // The next request builds a fresh window from a fresh record and switch.
  const int records = sw.records;
  show_about_window(sources);
  drain();
  open = windows(ABOUT_TITLE);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(sw.records, records + 1);
  EXPECT_FALSE(open[0].at("checks").as_array()[0].as_object().at("checked").as_bool());
  ASSERT_TRUE(close_window(ABOUT_TITLE));
  pump_until([] { return windows(ABOUT_TITLE).empty(); });
}

TEST_F(GtkWindows, AboutWithoutARecordShowsTheFallback) {
  FakeSwitch sw;
  show_about_window(sources_for(sw, true));
  drain();
  EXPECT_TRUE(shows(ABOUT_TITLE, "Ondova-Pro Vunknown"));
  for (const auto& label : labels(ABOUT_TITLE)) EXPECT_FALSE(label.starts_with("发行版本")) << label;
  ASSERT_TRUE(close_window(ABOUT_TITLE));
  pump_until([] { return windows(ABOUT_TITLE).empty(); });
}

}  // namespace
}  // namespace lumaro::app

// GTK keeps its caches until exit.
extern "C" const char* __lsan_default_suppressions() { return lumaro::fakes::DESKTOP_LEAK_SUPPRESSIONS; }
