#include "app/tray_app.h"

#include "base/temp_dir.h"
#include "fakes/eventually.h"
#include "fakes/notice_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumaro::app {
namespace {

using namespace std::chrono_literals;

class RecordingDashboard final : public DashboardControl {
 public:
  std::pair<bool, std::string> start_blocking() override {
    ++starts;
    running = true;
    return {true, "ok"};
  }
  void stop_blocking() override { running = false; }
  bool is_running() const override { return running; }
  std::optional<int> port() const override { return std::nullopt; }
  std::atomic<int> starts{0};
  std::atomic<bool> running{false};
};

// A service whose answers the test sets; counts what the tray asks. Start
// and stop are serialised as the controller's lifecycle lock does; a gated
// start waits for open_gate(), inside that lock or before it.
class FakeService final : public ServiceControl {
 public:
  std::pair<bool, std::string> start() override {
    ++starts;
    std::unique_lock lifecycle(lifecycle_mu, std::defer_lock);
    if (gate_inside_lock) lifecycle.lock();
    {
      std::unique_lock l(gate_mu);
      ++at_gate;
      gate_cv.wait(l, [&] { return !gated; });
    }
    if (!lifecycle.owns_lock()) lifecycle.lock();
    if (start_ok) {
      healthy = true;
      alive = true;
      return {true, "服务已启动 → http://127.0.0.1:8788"};
    }
    return {false, "服务进程异常退出 (code=1)"};
  }
  std::pair<bool, std::string> stop() override {
    std::lock_guard lifecycle(lifecycle_mu);
    ++stops;
    if (!outlives_stop) {
      healthy = false;
      alive = false;
    }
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

  void close_gate(bool inside_lock) {
    std::lock_guard l(gate_mu);
    gated = true;
    gate_inside_lock = inside_lock;
  }
  void open_gate() {
    {
      std::lock_guard l(gate_mu);
      gated = false;
    }
    gate_cv.notify_all();
  }

  std::mutex lifecycle_mu, gate_mu;
  std::condition_variable gate_cv;
  bool gated = false;  // guarded by gate_mu
  std::atomic<bool> gate_inside_lock{true};
  std::atomic<int> at_gate{0};  // starts that reached the gate
  std::atomic<bool> healthy{false}, alive{false}, start_ok{true};
  std::atomic<bool> outlives_stop{false};  // the process goes only when the test says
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
    hooks.notify = [this](const std::string& title, const std::string& message) { notices.record(title, message); };
    hooks.load_cached_session = [this] { return signed_in.load(); };
    hooks.set_service_was_running = [this](bool r) { was_running = r ? 1 : 0; };
    hooks.cleanup_legacy_autostart = [] { return std::string(); };
    hooks.start_all_configured = [this](double delay) { runners_delay = delay; };
    hooks.stop_all_blocking = [this] { ++runners_stopped; };
    hooks.downloads = downloads;
    hooks.launch_at_login = launch;
    hooks.load_images = [this] {
      ++image_loads;
      return TrayImageFiles{"/i/default.png", "/i/pending.png", "/i/running.png", "/i/stopped.png"};
    };
    hooks.splash_status = [this](const std::string& text) {
      std::lock_guard l(mu);
      splash.push_back(text);
    };
    hooks.close_splash = [this](bool hint) {
      std::lock_guard l(mu);
      splash.push_back(hint ? "close with hint" : "close");
    };
    TrayTiming timing;
    timing.watchdog_interval = 1;
    timing.refresh_interval = 1;
    timing.prestart_delay = 1;
    timing.startup_update_delay = 1000;  // asleep through every test
    timing.quit_wait_pause = 0.01;
    tray = std::make_unique<LumaroTray>(service, backend, hooks, timing, clock, sleeper);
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
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = 5s) {
    return fakes::eventually(std::move(pred), std::chrono::duration<double>(limit).count());
  }
  void quit() {
    tray->action_quit();
    runner.join();
  }
  // One second on the tray's clock: the watchdog and the refresh each do a
  // round and wait again (as does the sleeping start-up update check).
  void cycle() {
    sleeper.advance(1);
    ASSERT_TRUE(sleeper.wait_for_sleepers(3));
  }
  // The launch has run: the service started (or failed) and the loops wait,
  // the dashboard's pre-start too when there is no session.
  void launched() {
    ASSERT_TRUE(wait([&] { return service.starts == 1 && !tray->app_state().start_pending(); }));
    ASSERT_TRUE(sleeper.wait_for_sleepers(signed_in ? 3 : 4));
  }

  // Launched, then the service crashes and the watchdog's restart waits at
  // the fake's gate, inside the controller's lock or before it.
  void hold_a_restart(bool inside_lock) {
    run();
    launched();
    service.close_gate(inside_lock);
    service.healthy = false;
    service.alive = false;
    cycle();
    ASSERT_TRUE(wait([&] { return service.at_gate == 2; }));  // the launch's start, then the restart's
  }

  base::FakeClock clock;
  base::FakeSleeper sleeper{clock};
  FakeService service;
  RecordingBackend backend;
  std::unique_ptr<LumaroTray> tray;
  std::thread runner;
  std::mutex mu;
  fakes::NoticeRecorder notices;
  std::vector<std::string> splash;
  std::atomic<int> was_running{-1}, runners_stopped{0}, image_loads{0};
  // A session cache at launch; without one the sign-in page opens as well.
  std::atomic<bool> signed_in{false};
  std::atomic<double> runners_delay{0};
};

const struct {
  const char* name;
  bool inside_lock;
} RESTART_GATES[] = {{"the restart waits inside the controller's lock", true},
                     {"the restart waits before the controller's lock", false}};

const std::string RESTART_1 = "岚舟: ⚠️ 服务异常停止，正在自动重启 (1/3)...";
const std::string GIVE_UP = "岚舟: ❌ 服务多次重启失败，请手动检查";

TEST(TrayCore, LaunchStartsTheServiceAndTheSideTasks) {
  FakeDownloads downloads;
  downloads.saved = {"model-a", "model-b"};
  Tray t(&downloads);
  t.run();
  t.launched();
  EXPECT_TRUE(t.tray->app_state().service_running());
  EXPECT_EQ(t.service.dash.starts, 0);  // the pre-start waits its delay
  t.cycle();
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
  t.launched();
  t.service.healthy = false;
  t.service.alive = false;
  t.cycle();
  EXPECT_TRUE(t.notices.saw(RESTART_1));
  EXPECT_TRUE(t.wait([&] { return t.service.starts == 2; }));
  EXPECT_TRUE(t.wait([&] { return t.notices.saw("岚舟: ✅ 服务已自动恢复"); }));
}

TEST(TrayCore, ASilentServiceIsACrashAtTheThirdFailedProbe) {
  Tray t;
  t.run();
  t.launched();
  const int before = t.service.probes;
  t.service.healthy = false;  // the process lives on
  t.cycle();
  t.cycle();
  EXPECT_FALSE(t.notices.saw(RESTART_1));
  t.cycle();
  EXPECT_TRUE(t.notices.saw(RESTART_1));
  EXPECT_EQ(t.service.probes - before, 3);
}

TEST(TrayCore, ThreeFailedRestartsGiveUp) {
  Tray t;
  t.run();
  t.launched();
  t.service.start_ok = false;
  t.service.healthy = false;
  t.service.alive = false;
  for (int round = 0; round < 20 && !t.notices.saw(GIVE_UP); ++round) {
    t.cycle();
    ASSERT_TRUE(t.wait([&] { return !t.tray->app_state().start_pending(); }));  // the restart has failed
  }
  ASSERT_TRUE(t.notices.saw(GIVE_UP));
  EXPECT_TRUE(t.wait([&] { return !t.tray->app_state().service_running(); }));
  EXPECT_EQ(t.service.starts, 4);  // the launch and three restarts
  for (int round = 0; round < 3; ++round) t.cycle();
  EXPECT_EQ(t.service.starts, 4);
  int failures = 0;
  for (const auto& n : t.notices.seen()) failures += n.starts_with("岚舟: ⚠️ 自动重启失败: ");
  EXPECT_EQ(failures, 3);
}

TEST(TrayCore, AnAnsweredProbeResetsTheRestartCount) {
  Tray t;
  t.run();
  t.launched();
  for (int round = 0; round < 4; ++round) {
    const int starts = t.service.starts;
    t.service.healthy = false;
    t.service.alive = false;
    t.cycle();
    ASSERT_TRUE(t.wait([&] { return t.service.starts == starts + 1; }));  // restarted, now healthy
    ASSERT_TRUE(t.wait([&] { return !t.tray->app_state().start_pending(); }));
    t.cycle();  // an answered probe
  }
  EXPECT_FALSE(t.notices.saw("岚舟: ⚠️ 服务异常停止，正在自动重启 (2/3)..."));
  EXPECT_FALSE(t.notices.saw(GIVE_UP));
}

TEST(TrayCore, AStoppedServiceIsNeverRestarted) {
  Tray t;
  t.run();
  t.launched();
  t.tray->action_stop();
  ASSERT_TRUE(t.wait([&] { return t.notices.saw("Lumaro: 服务已停止"); }));
  for (int round = 0; round < 3; ++round) t.cycle();
  EXPECT_EQ(t.service.starts, 1);
  EXPECT_FALSE(t.tray->app_state().service_running());
  EXPECT_FALSE(t.notices.saw(RESTART_1));
}

// The user stops the service while the watchdog restarts it (after a crash,
// or the dashboard's LAN switch): the stop wins whichever of the two takes
// the controller first, and nothing restarts it until the user starts it.
TEST(TrayCore, AStopDuringAnAutomaticRestartLeavesTheServiceStopped) {
  for (const auto& gate : RESTART_GATES) {
    SCOPED_TRACE(gate.name);
    Tray t;
    t.hold_a_restart(gate.inside_lock);
    t.tray->action_stop();
    ASSERT_TRUE(t.wait([&] { return !t.tray->app_state().service_running(); }));
    t.service.open_gate();
    ASSERT_TRUE(t.wait([&] { return t.notices.saw("Lumaro: 服务已停止") && !t.tray->app_state().start_pending(); }));
    for (int round = 0; round < 3; ++round) t.cycle();
    EXPECT_FALSE(t.tray->app_state().service_running());
    EXPECT_FALSE(t.service.healthy);
    EXPECT_EQ(t.service.starts, 2);
    EXPECT_FALSE(t.notices.saw("岚舟: ⚠️ 服务异常停止，正在自动重启 (2/3)..."));
    EXPECT_FALSE(t.notices.saw("岚舟: ✅ 服务已自动恢复"));

    t.tray->action_start();
    EXPECT_TRUE(t.wait([&] { return t.tray->app_state().service_running(); }));
    EXPECT_EQ(t.service.starts, 3);
  }
}

// The tray quits while the watchdog restarts the service: the quit finds
// nothing running yet, so the restart's start must not leave a gateway
// behind the exited tray.
TEST(TrayCore, AQuitDuringAnAutomaticRestartLeavesNoService) {
  for (const auto& gate : RESTART_GATES) {
    SCOPED_TRACE(gate.name);
    Tray t;
    t.hold_a_restart(gate.inside_lock);
    t.tray->action_quit();
    EXPECT_EQ(t.was_running, 0);
    t.service.open_gate();
    t.runner.join();  // the tray's run() has returned: the program would exit now
    EXPECT_EQ(t.service.starts, 2);
    EXPECT_FALSE(t.service.healthy);
    EXPECT_FALSE(t.service.alive);
    EXPECT_FALSE(t.notices.saw("岚舟: ✅ 服务已自动恢复"));
  }
}

TEST(TrayCore, RefreshMarksAnAdoptedServiceRunning) {
  Tray t;
  t.service.start_ok = false;
  t.run();
  ASSERT_TRUE(t.wait([&] { return t.notices.saw("岚舟: 服务自动启动失败: 服务进程异常退出 (code=1)"); }));
  t.launched();
  EXPECT_FALSE(t.tray->app_state().service_running());
  t.service.healthy = true;  // someone else started it
  t.cycle();
  EXPECT_TRUE(t.tray->app_state().service_running());
}

// Signed out (a local administrator signs in on the dashboard itself), the
// dashboard item is enabled as soon as the dashboard serves, and disabled
// again once it no longer does.
TEST(TrayCore, TheDashboardItemFollowsTheDashboardWithoutASignIn) {
  Tray t;
  auto dashboard_item = [&] {
    for (const auto& item : t.tray->menu_model())
      if (item.id == "dashboard") return item.enabled;
    return false;
  };
  EXPECT_FALSE(dashboard_item());
  t.run();
  t.launched();
  t.cycle();  // the signed-out pre-start's delay passes
  ASSERT_TRUE(t.wait([&] { return t.service.dash.starts == 1; }));
  EXPECT_TRUE(t.wait([&] { return dashboard_item(); }));
  EXPECT_FALSE(t.tray->app_state().has_session());
  t.service.dash.running = false;  // its thread ended
  t.cycle();
  EXPECT_TRUE(t.wait([&] { return !dashboard_item(); }));
}

TEST(TrayCore, QuitOrder) {
  {  // with the service: stopped, recorded as running
    Tray t;
    t.run();
    t.launched();
    EXPECT_TRUE(t.tray->app_state().service_running());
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

// A service slow to go gets its pauses on the tray's clock, one after the
// other, and the quit ends as soon as it has gone (or after the last pause).
TEST(TrayCore, QuitWaitsForTheServiceOnTheTraysClock) {
  struct Case {
    int gone_at_pause;  // 0: never
    int pauses;
  } cases[] = {{2, 2}, {0, 30}};
  for (const auto& c : cases) {
    Tray t;  // not run: the quit is the only sleeper
    t.service.healthy = true;
    t.service.alive = true;
    t.service.outlives_stop = true;
    std::atomic<bool> ended{false};
    std::jthread quit([&] {
      t.tray->action_quit();
      ended = true;
    });
    for (int pause = 1; pause <= c.pauses; ++pause) {
      ASSERT_TRUE(t.sleeper.wait_for_sleepers(1)) << "pause " << pause;
      if (pause == c.gone_at_pause) t.service.alive = t.service.healthy = false;
      t.sleeper.advance(0.01);
    }
    EXPECT_TRUE(t.wait([&] { return ended.load(); })) << c.pauses;
    while (!ended) t.sleeper.advance(1);  // a quit that waits on lets go
    quit.join();
    EXPECT_EQ(t.service.stops, 1);
    EXPECT_EQ(t.was_running, 1);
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
  EXPECT_TRUE(t.notices.saw("Lumaro: 已开启开机自启"));

  EXPECT_TRUE(t.tray->dispatcher().execute("stop"));
  EXPECT_TRUE(t.wait([&] { return t.notices.saw("Lumaro: 服务已停止"); }));
  EXPECT_TRUE(t.wait([&] { return item(t.tray->menu_model(), "start").enabled; }));

  EXPECT_FALSE(t.tray->dispatcher().execute("nope"));

  EXPECT_TRUE(t.tray->dispatcher().execute("quit"));
  t.runner.join();
  EXPECT_EQ(t.runners_stopped, 1);
}

TEST(TrayCore, LaunchReportsToTheSplashAndClosesItWithTheHint) {
  Tray t;
  t.signed_in = true;  // signed out, the sign-in page's opening closes the splash too
  t.run();
  ASSERT_TRUE(t.wait([&] {
    std::lock_guard l(t.mu);
    return !t.splash.empty() && t.splash.back() == "close with hint";
  }));
  std::lock_guard l(t.mu);
  EXPECT_EQ(t.splash, (std::vector<std::string>{"正在检查登录状态...", "正在启动模型服务...", "模型服务已就绪",
                                                "close with hint"}));
}

TEST(TrayCore, ViewShowsStateCachedUpdateAndPendingInstall) {
  Tray t;
  TrayView v = t.tray->view();
  EXPECT_EQ(v.title, "Lumaro");
  EXPECT_EQ(v.image, "/i/stopped.png");
  EXPECT_EQ(item(v.menu, "login").is_default, true);

  t.tray->set_update_available(core::UpdateInfo{.latest_version = "2.1.0"});
  t.tray->set_pending_install(PendingInstall{"/tmp/setup.AppImage", std::nullopt});
  t.tray->app_state().set_service_running(true);
  v = t.tray->view();
  EXPECT_EQ(v.title, "Lumaro - Running");
  EXPECT_EQ(v.image, "/i/running.png");
  EXPECT_EQ(item(v.menu, "update_available").label, "⬇️ 有新版本 v2.1.0 可用");
  EXPECT_EQ(item(v.menu, "install_update").label, "🛠️ 安装 更新");

  t.tray->set_update_available(std::nullopt);
  t.tray->set_pending_install(std::nullopt);
  for (const auto& i : t.tray->view().menu) {
    EXPECT_NE(i.id, "update_available");
    EXPECT_NE(i.id, "install_update");
  }
  EXPECT_EQ(t.image_loads, 1);  // loaded at the first view, kept after
}

}  // namespace
}  // namespace lumaro::app
