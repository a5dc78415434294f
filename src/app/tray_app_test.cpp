#include "app/tray_app.h"

#include "base/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace lumaro::app {
namespace {

using namespace std::chrono_literals;

class RecordingDashboard final : public DashboardControl {
 public:
  std::pair<bool, std::string> start_blocking() override {
    ++starts;
    return {true, "ok"};
  }
  void stop_blocking() override {}
  bool is_running() const override { return false; }
  std::optional<int> port() const override { return std::nullopt; }
  std::atomic<int> starts{0};
};

// A service whose answers the test sets; counts what the tray asks.
class FakeService final : public ServiceControl {
 public:
  std::pair<bool, std::string> start() override {
    ++starts;
    if (start_ok) {
      healthy = true;
      alive = true;
      return {true, "服务已启动 → http://127.0.0.1:8788"};
    }
    return {false, "服务进程异常退出 (code=1)"};
  }
  std::pair<bool, std::string> stop() override {
    ++stops;
    healthy = false;
    alive = false;
    return {true, "服务已停止"};
  }
  bool is_running() override {
    ++running_checks;
    return healthy || alive;
  }
  bool wait_ready(double) override { return healthy.load(); }
  bool check_service_health(std::optional<int>) override {
    ++probes;
    return healthy.load();
  }
  DashboardControl& dashboard() override { return dash; }

  std::atomic<bool> healthy{false}, alive{false}, start_ok{true};
  std::atomic<int> starts{0}, stops{0}, probes{0}, running_checks{0};
  RecordingDashboard dash;
};

class RecordingBackend final : public TrayBackend {
 public:
  void run_loop() override { headless.run_loop(); }
  void end_loop() override { headless.end_loop(); }
  void request_redraw() override { ++redraws; }
  HeadlessTrayBackend headless;
  std::atomic<int> redraws{0};
};

class FakeDownloads final : public PendingDownloads {
 public:
  std::vector<std::string> load_pending_state() override {
    std::lock_guard l(mu);
    ++loads;
    return saved;
  }
  void enqueue_pending(const std::vector<std::string>& keys) override {
    std::lock_guard l(mu);
    queued = keys;
  }
  void clear_pending_state() override {
    std::lock_guard l(mu);
    saved.clear();
  }
  bool is_any_downloading() override { return downloading; }
  void save_pending_state() override {
    std::lock_guard l(mu);
    saved = {"model-a"};
  }
  std::vector<std::string> get_pending_keys() override { return {"model-a"}; }
  std::mutex mu;
  std::vector<std::string> saved, queued;
  std::atomic<bool> downloading{false};
  std::atomic<int> loads{0};
};

struct Tray {
  explicit Tray(FakeDownloads* downloads = nullptr, const LaunchAtLogin* launch = nullptr) {
    TrayHooks hooks;
    hooks.notify = [this](const std::string& title, const std::string& message) {
      std::lock_guard l(mu);
      notices.push_back(title + ": " + message);
    };
    hooks.load_cached_session = [] { return false; };
    hooks.set_service_was_running = [this](bool r) { was_running = r ? 1 : 0; };
    hooks.cleanup_legacy_autostart = [] { return std::string(); };
    hooks.start_all_configured = [this](double delay) { runners_delay = delay; };
    hooks.stop_all_sync = [this] { ++runners_stopped; };
    hooks.downloads = downloads;
    hooks.launch_at_login = launch;
    TrayTiming timing;
    timing.watchdog_interval = 0.05;
    timing.refresh_interval = 0.05;
    timing.prestart_delay = 0.01;
    timing.quit_wait_pause = 0.01;
    tray = std::make_unique<LumaroTray>(service, backend, hooks, timing);
  }
  ~Tray() {
    if (runner.joinable()) {
      tray->action_quit();
      runner.join();
    }
  }
  void run() {
    runner = std::thread([this] { tray->run(); });
  }
  std::vector<std::string> seen() {
    std::lock_guard l(mu);
    return notices;
  }
  bool saw(const std::string& notice) {
    for (const auto& n : seen())
      if (n == notice) return true;
    return false;
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  void quit() {
    tray->action_quit();
    runner.join();
  }

  FakeService service;
  RecordingBackend backend;
  std::unique_ptr<LumaroTray> tray;
  std::thread runner;
  std::mutex mu;
  std::vector<std::string> notices;
  std::atomic<int> was_running{-1}, runners_stopped{0};
  std::atomic<double> runners_delay{0};
};

const std::string RESTART_1 = "岚舟: ⚠️ 服务异常停止，正在自动重启 (1/3)...";
const std::string GIVE_UP = "岚舟: ❌ 服务多次重启失败，请手动检查";

TEST(TrayCore, LaunchStartsTheServiceAndTheSideTasks) {
  FakeDownloads downloads;
  downloads.saved = {"model-a", "model-b"};
  Tray t(&downloads);
  t.run();
  EXPECT_TRUE(t.wait([&] { return t.tray->app_state().service_running(); }));
  EXPECT_EQ(t.service.starts, 1);
  EXPECT_TRUE(t.wait([&] { return t.service.dash.starts == 1; }));  // pre-start without a session
  EXPECT_TRUE(t.wait([&] { return t.runners_delay == 15.0; }));
  EXPECT_TRUE(t.wait([&] {
    std::lock_guard l(downloads.mu);
    return downloads.queued.size() == 2 && downloads.saved.empty();
  }));
  EXPECT_GT(t.backend.redraws, 0);
}

TEST(TrayCore, AKilledServiceIsRestartedWithinACycle) {
  Tray t;
  t.run();
  ASSERT_TRUE(t.wait([&] { return t.tray->app_state().service_running(); }));
  t.service.healthy = false;
  t.service.alive = false;
  EXPECT_TRUE(t.wait([&] { return t.saw(RESTART_1) && t.service.starts == 2; }, 2s));
  EXPECT_TRUE(t.wait([&] { return t.saw("岚舟: ✅ 服务已自动恢复"); }));
}

TEST(TrayCore, ASilentServiceIsACrashAtTheThirdFailedProbe) {
  Tray t;
  t.run();
  ASSERT_TRUE(t.wait([&] { return t.tray->app_state().service_running(); }));
  const int before = t.service.probes;
  t.service.healthy = false;  // the process lives on
  ASSERT_TRUE(t.wait([&] { return t.saw(RESTART_1); }));
  EXPECT_EQ(t.service.probes - before, 3);
}

TEST(TrayCore, ThreeFailedRestartsGiveUp) {
  Tray t;
  t.run();
  ASSERT_TRUE(t.wait([&] { return t.tray->app_state().service_running(); }));
  t.service.start_ok = false;
  t.service.healthy = false;
  t.service.alive = false;
  ASSERT_TRUE(t.wait([&] { return t.saw(GIVE_UP); }));
  EXPECT_TRUE(t.wait([&] { return !t.tray->app_state().service_running(); }));
  EXPECT_EQ(t.service.starts, 4);  // the launch and three restarts
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.service.starts, 4);
  int failures = 0;
  for (const auto& n : t.seen()) failures += n.starts_with("岚舟: ⚠️ 自动重启失败: ");
  EXPECT_EQ(failures, 3);
}

TEST(TrayCore, AnAnsweredProbeResetsTheRestartCount) {
  Tray t;
  t.run();
  ASSERT_TRUE(t.wait([&] { return t.tray->app_state().service_running(); }));
  for (int round = 0; round < 4; ++round) {
    const int starts = t.service.starts;
    t.service.healthy = false;
    t.service.alive = false;
    ASSERT_TRUE(t.wait([&] { return t.service.starts == starts + 1; }));  // restarted, now healthy
    ASSERT_TRUE(t.wait([&] { return t.service.probes > 0 && !t.tray->app_state().start_pending(); }));
    std::this_thread::sleep_for(150ms);  // answered probes
  }
  EXPECT_FALSE(t.saw("岚舟: ⚠️ 服务异常停止，正在自动重启 (2/3)..."));
  EXPECT_FALSE(t.saw(GIVE_UP));
}

TEST(TrayCore, AStoppedServiceIsNeverRestarted) {
  Tray t;
  t.run();
  ASSERT_TRUE(t.wait([&] { return t.tray->app_state().service_running(); }));
  t.tray->action_stop();
  ASSERT_TRUE(t.wait([&] { return t.saw("Lumaro: 服务已停止"); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.service.starts, 1);
  EXPECT_FALSE(t.tray->app_state().service_running());
  EXPECT_FALSE(t.saw(RESTART_1));
}

TEST(TrayCore, RefreshMarksAnAdoptedServiceRunning) {
  Tray t;
  t.service.start_ok = false;
  t.run();
  ASSERT_TRUE(t.wait([&] { return t.saw("岚舟: 服务自动启动失败: 服务进程异常退出 (code=1)"); }));
  EXPECT_FALSE(t.tray->app_state().service_running());
  t.service.healthy = true;  // someone else started it
  EXPECT_TRUE(t.wait([&] { return t.tray->app_state().service_running(); }, 2s));
}

TEST(TrayCore, QuitOrder) {
  {  // with the service: stopped, recorded as running
    Tray t;
    t.run();
    ASSERT_TRUE(t.wait([&] { return t.tray->app_state().service_running(); }));
    t.quit();
    EXPECT_EQ(t.runners_stopped, 1);
    EXPECT_EQ(t.was_running, 1);
    EXPECT_EQ(t.service.stops, 1);
  }
  {  // without: no stop
    Tray t;
    t.service.start_ok = false;
    t.run();
    ASSERT_TRUE(t.wait([&] { return t.service.starts == 1; }));
    t.quit();
    EXPECT_EQ(t.was_running, 0);
    EXPECT_EQ(t.service.stops, 0);
  }
  {  // during a download: saved, and resumed by the next launch
    FakeDownloads downloads;
    {
      Tray t(&downloads);
      t.run();
      ASSERT_TRUE(t.wait([&] { return downloads.loads == 1; }));  // the launch's resume has looked
      downloads.downloading = true;
      t.quit();
    }
    EXPECT_EQ(downloads.saved, std::vector<std::string>{"model-a"});
    Tray next(&downloads);
    next.run();
    EXPECT_TRUE(next.wait([&] {
      std::lock_guard l(downloads.mu);
      return downloads.queued == std::vector<std::string>{"model-a"};
    }));
  }
}

}  // namespace
}  // namespace lumaro::app

namespace lumaro::app {
namespace {

const MenuItemDef& item(const std::vector<MenuItemDef>& menu, const std::string& id) {
  for (const auto& i : menu)
    if (i.id == id) return i;
  throw std::runtime_error("no menu item " + id);
}

TEST(TrayCore, MenuActionsReachTheTray) {
  base::TempDir dir;
  const LaunchAtLogin launch(dir / "autostart", {"/opt/lumaro/Ondova-Pro"});
  Tray t(nullptr, &launch);
  t.run();
  ASSERT_TRUE(t.wait([&] { return t.tray->app_state().service_running(); }));
  auto menu = t.tray->menu_model();
  EXPECT_FALSE(item(menu, "start").enabled);
  EXPECT_TRUE(item(menu, "stop").enabled);
  EXPECT_EQ(item(menu, "toggle_launch").checked, false);

  EXPECT_TRUE(t.tray->dispatcher().execute("toggle_launch"));
  EXPECT_TRUE(launch.is_enabled_blocking());
  EXPECT_EQ(item(t.tray->menu_model(), "toggle_launch").checked, true);
  EXPECT_TRUE(t.saw("Lumaro: 已开启开机自启"));

  EXPECT_TRUE(t.tray->dispatcher().execute("stop"));
  EXPECT_TRUE(t.wait([&] { return t.saw("Lumaro: 服务已停止"); }));
  EXPECT_TRUE(t.wait([&] { return item(t.tray->menu_model(), "start").enabled; }));

  EXPECT_TRUE(t.tray->dispatcher().execute("about"));  // not offered yet: nothing happens
  EXPECT_FALSE(t.tray->dispatcher().execute("nope"));

  EXPECT_TRUE(t.tray->dispatcher().execute("quit"));
  t.runner.join();
  EXPECT_EQ(t.runners_stopped, 1);
}

}  // namespace
}  // namespace lumaro::app
