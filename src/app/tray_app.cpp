/*
 * Implements the tray's core behaviour. The constructor ties every state change to a redraw and
 * binds the backend to view() and the action dispatcher. run() loads the cached session, starts
 * the watchdog, the refresh loop and the launch tasks as loops, then blocks in the backend's loop
 * until action_quit() ends it, and finally stops and joins everything. Menu actions that block run
 * on action threads kept in actions_, which are joined at quit and at destruction. A user's stop,
 * a quit and an automatic restart coordinate through the two stop counters, quit_requested_ and
 * restart_mu_, so that a stop wins over a restart already in flight.
 */
#include "app/tray_app.h"

#include "base/log.h"

#include <pthread.h>

#include <chrono>

namespace lumaro::app {

namespace {

base::Logger tray_app_log() { return base::logger("lumaro.app.tray"); }

// The menu actions this tray offers so far; the others are logged and ignored.
TrayActions tray_actions(LumaroTray& tray) {
  // Each callback captures the tray by reference. The dispatcher that holds them is a member of
  // the same tray, so the callbacks cannot outlive it.
  TrayActions a;
  a.login = [&tray] { tray.action_login(); };
  a.start = [&tray] { tray.action_start(); };
  a.stop = [&tray] { tray.action_stop(); };
  a.dashboard = [&tray] { tray.action_dashboard(); };
  a.console = [&tray] { tray.action_console(); };
  a.logout = [&tray] { tray.action_logout(); };
  a.toggle_launch = [&tray] { tray.action_toggle_launch(); };
  a.feedback = [&tray] { tray.action_feedback(); };
  a.update_available = [&tray] { tray.action_update_available(); };
  a.install_update = [&tray] { tray.action_install_update(); };
  a.check_update = [&tray] { tray.action_check_update(); };
  a.quit = [&tray] { tray.action_quit(); };
  a.about = [&tray] { tray.action_about(); };
  return a;
}

}  // namespace

void HeadlessTrayBackend::run_loop() {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups. It also covers end_loop() having run before this call,
  // in which case the wait returns at once.
  cv_.wait(lock, [&] { return ended_; });
}

void HeadlessTrayBackend::end_loop() {
  {
    std::lock_guard lock(mu_);
    // The flag is set under the mutex so a waiter cannot check it and then sleep past the notify.
    // The notify happens after the unlock.
    ended_ = true;
  }
  cv_.notify_all();
}

// dispatcher_ and loading_pages_ are built from hooks_ and timing_, which are declared before them
// and so are already set here. An empty loading_page_folder falls back to the system's temporary
// directory.
LumaroTray::LumaroTray(ServiceControl& service, TrayBackend& backend, TrayHooks hooks, TrayTiming timing,
                       const base::Clock& clock, const base::Sleeper& sleeper)
    : service_(service),
      backend_(backend),
      hooks_(std::move(hooks)),
      timing_(timing),
      clock_(clock),
      sleeper_(sleeper),
      dispatcher_(tray_actions(*this)),
      loading_pages_(
          std::chrono::duration<double>(timing_.loading_page_lifetime),
          hooks_.loading_page_folder.empty() ? std::filesystem::temp_directory_path() : hooks_.loading_page_folder) {
  // Every state transition requests a redraw, whatever the old and new states are.
  app_state_.on_change([this](State, State) { update_ui(); });
  backend_.bind([this] { return view(); }, [this](std::string_view action) { return dispatcher_.execute(action); });
}

LumaroTray::~LumaroTray() {
  // The backend is detached first so it stops calling view() or execute() into a tray that is
  // being torn down. The loops are then told to stop, the actions are joined, and clearing loops_
  // joins the loops.
  backend_.bind(nullptr, nullptr);
  for (auto& loop : loops_) loop.request_stop();
  join_actions();
  loops_.clear();
}

void LumaroTray::notify(const std::string& message, const std::string& title) {
  try {
    // The hook takes (title, message), the reverse of this method's order. Any std::exception
    // thrown by the hook is swallowed at debug level.
    if (hooks_.notify) hooks_.notify(title, message);
  } catch (const std::exception& e) {
    tray_app_log()->debug("Notification failed: {}", e.what());
  }
}

void LumaroTray::splash_status(const std::string& text) {
  try {
    if (hooks_.splash_status) hooks_.splash_status(text);
  } catch (const std::exception& e) {
    tray_app_log()->debug("Splash status failed: {}", e.what());
  }
}

void LumaroTray::spawn_action(std::function<void()> work) {
  // The stop token is dropped, so plain actions cannot be interrupted and run until their work
  // returns.
  spawn_flow("tray-action", [work = std::move(work)](std::stop_token) { work(); });
}

void LumaroTray::spawn_flow(std::string name, std::function<void(std::stop_token)> work) {
  std::lock_guard lock(actions_mu_);
  // Once quitting has begun, new work is silently discarded rather than started.
  if (quitting_) return;
  // Finished threads are joined as new ones come.
  std::erase_if(actions_, [](const Action& a) { return a.done->load(); });
  // The done flag is shared between the thread and its entry. erase_if destroys only entries whose
  // work has returned, so their joins do not block.
  auto done = std::make_shared<std::atomic<bool>>(false);
  actions_.push_back({done, std::jthread([work = std::move(work), done, name = std::move(name)](std::stop_token stop) {
                        // Linux limits thread names to 15 characters plus the terminator. A longer
                        // name would make the call fail, so it is cut.
                        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
                        try {
                          work(stop);
                        } catch (const std::exception& e) {
                          tray_app_log()->error("Tray action failed: {}", e.what());
                        }
                        // Set after the catch, so a thread that threw is still reaped by the next
                        // spawn.
                        done->store(true);
                      })});
}

void LumaroTray::join_actions() {
  std::vector<Action> actions;
  {
    std::lock_guard lock(actions_mu_);
    quitting_ = true;
    // The threads are moved out under the lock but joined outside it. An action that calls
    // spawn_flow() while being joined then gets the lock, sees quitting_ and returns, instead of
    // deadlocking.
    actions.swap(actions_);
  }
  // Every flow is told first, so that none waits for another to end.
  for (auto& action : actions) action.thread.request_stop();
  actions.clear();  // joins
}

bool LumaroTray::sleep_for(std::stop_token stop, double seconds) { return sleeper_.sleep_for(stop, seconds); }

void LumaroTray::run() {
  splash_status("正在检查登录状态...");
  bool has_session = false;
  try {
    // An empty hook, a false result or an exception all mean no session.
    has_session = hooks_.load_cached_session && hooks_.load_cached_session();
  } catch (const std::exception& e) {
    tray_app_log()->warn("Failed to load cached session: {}", e.what());
  }
  if (has_session) app_state_.set_session(true);

  loops_.emplace_back([this](std::stop_token stop) { watchdog_loop(stop); });
  loops_.emplace_back([this](std::stop_token stop) { refresh_loop(stop); });
  update_ui();
  if (has_session) tray_app_log()->info("Cached session found — auto-starting service...");
  // These launch tasks take no stop token. They run to the end, and the join after the loop waits
  // for them.
  loops_.emplace_back([this] { auto_start(); });
  loops_.emplace_back([this] { resume_downloads(); });
  loops_.emplace_back([this] { init_local_runners(); });
  if (!has_session) {
    tray_app_log()->info("Pre-starting dashboard server for login readiness...");
    // Only a launch without a session pre-starts the dashboard and opens a sign-in page.
    loops_.emplace_back([this](std::stop_token stop) { prestart_dashboard(stop); });
    loops_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "auto-open-login");
      auto_open_login();
    });
  }
  loops_.emplace_back([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "tray-startup-up");
    startup_update_check(stop);
  });

  // Blocks until end_loop(), which action_quit() calls.
  backend_.run_loop();

  // The loops are told to stop before any join, so sleeping loops wake at once and the joins do
  // not wait out whole intervals.
  for (auto& loop : loops_) loop.request_stop();
  join_actions();
  loops_.clear();  // joins
  loading_pages_.remove_all();
}

void LumaroTray::auto_start() {
  splash_status("正在启动模型服务...");
  try {
    if (service_.is_running()) {
      app_state_.set_service_running(true);
      update_ui();
      splash_status("模型服务已就绪");
    } else {
      // A pending start keeps the watchdog from treating the not-yet-running service as a crash.
      app_state_.set_start_pending(true);
      update_ui();
      auto [ok, message] = service_.start();
      take_dashboard_state();  // started with the service: shown with it
      tray_app_log()->info("Auto-start: {}", message);
      if (ok) {
        app_state_.set_service_running(true);
        splash_status("模型服务已就绪");
      } else {
        tray_app_log()->warn("Service auto-start failed: {}", message);
        notify("服务自动启动失败: " + message);
      }
    }
  } catch (const std::exception& e) {
    tray_app_log()->error("Service auto-start failed: {}", e.what());
    notify(std::string("服务自动启动失败: ") + e.what());
  }
  // Cleared on success, on failure and after an exception alike.
  app_state_.set_start_pending(false);
  note_dashboard();
  try {
    // Passing true closes the splash with the hint shown.
    if (hooks_.close_splash) hooks_.close_splash(true);
  } catch (const std::exception& e) {
    tray_app_log()->debug("Closing the splash failed: {}", e.what());
  }
}

void LumaroTray::take_dashboard_state() {
  try {
    app_state_.set_dashboard_serving(service_.dashboard().is_running());
  } catch (const std::exception& e) {
    tray_app_log()->debug("Reading the dashboard's state failed: {}", e.what());
  }
}

void LumaroTray::note_dashboard() {
  take_dashboard_state();
  update_ui();
}

void LumaroTray::resume_downloads() {
  if (!hooks_.downloads) return;
  try {
    // The pending state is cleared only after the enqueue has returned. An exception leaves it for
    // the next launch to try again.
    auto keys = hooks_.downloads->load_pending_state();
    if (keys.empty()) return;
    tray_app_log()->info("Resuming {} pending model downloads", keys.size());
    hooks_.downloads->enqueue_pending(keys);
    hooks_.downloads->clear_pending_state();
  } catch (const std::exception& e) {
    tray_app_log()->warn("Failed to resume pending downloads: {}", e.what());
  }
}

void LumaroTray::init_local_runners() {
  try {
    if (hooks_.cleanup_legacy_autostart) {
      const auto removed = hooks_.cleanup_legacy_autostart();
      if (!removed.empty()) tray_app_log()->info("Cleaned legacy auto-start: {}", removed);
    }
  } catch (const std::exception& e) {
    tray_app_log()->debug("Legacy auto-start clean-up failed: {}", e.what());
  }
  // A separate try block, so a failed legacy clean-up does not skip starting the runners.
  try {
    if (hooks_.start_all_configured) hooks_.start_all_configured(timing_.local_runners_delay);
  } catch (const std::exception& e) {
    tray_app_log()->debug("Starting the configured local runners failed: {}", e.what());
  }
}

void LumaroTray::prestart_dashboard(std::stop_token stop) {
  // A stop during the delay returns without touching the dashboard.
  if (!sleep_for(stop, timing_.prestart_delay)) return;
  try {
    auto& dashboard = service_.dashboard();
    if (dashboard.is_running()) return;
    auto [ok, message] = dashboard.start_blocking();
    if (ok) {
      tray_app_log()->info("Dashboard pre-started: {}", message);
    } else {
      tray_app_log()->info("Dashboard pre-start deferred: {}", message);
    }
    note_dashboard();
  } catch (const std::exception& e) {
    tray_app_log()->debug("Dashboard pre-start failed: {}", e.what());
  }
}

void LumaroTray::watchdog_loop(std::stop_token stop) {
  int failed_probes = 0;
  int restarts = 0;
  // In a do-while, `continue` jumps to the condition. An idle cycle therefore still sleeps one
  // interval. The first check runs immediately, with no initial sleep.
  do {
    // Read before the flags: a stop clicked after this makes the restart
    // below end stopped; one clicked before shows in stopping().
    const std::uint64_t stops_seen = stops_requested_;
    try {
      if (!app_state_.service_running()) {
        failed_probes = 0;
        restarts = 0;
        continue;
      }
      // When a health probe fails, the process check decides alone until failed_probe_limit probes
      // in a row have failed. With the default of 3, the third consecutive failure counts as dead
      // even if the process exists.
      bool alive = service_.check_service_health();
      if (alive) {
        failed_probes = 0;
      } else {
        ++failed_probes;
        alive = service_.is_running();
        if (failed_probes >= timing_.failed_probe_limit) {
          tray_app_log()->warn("Service unreachable for {} consecutive probes", failed_probes);
          alive = false;
        }
      }
      // service_running() is read again because a user's stop may have cleared it during the
      // probes.
      if (app_state_.service_running() && !alive && !app_state_.start_pending() && !stopping()) {
        // restarts is reset only by a cycle that finds the service alive. With max_restarts = 3, a
        // fourth consecutive failure gives up instead of restarting.
        if (restarts < timing_.max_restarts) {
          ++restarts;
          tray_app_log()->warn("Service stopped unexpectedly, restarting ({}/{})", restarts, timing_.max_restarts);
          notify("⚠️ 服务异常停止，正在自动重启 (" + std::to_string(restarts) + "/" +
                 std::to_string(timing_.max_restarts) + ")...");
          // Pending before the next cycle looks (never notifies).
          app_state_.set_start_pending(true);
          failed_probes = 0;
          spawn_action([this, stops_seen] { auto_restart(stops_seen); });
        } else {
          tray_app_log()->error("Service failed to restart {} times; giving up", timing_.max_restarts);
          notify("❌ 服务多次重启失败，请手动检查");
          // The setter notifies listeners, so it runs on an action thread rather than on the
          // watchdog.
          spawn_action([this] {
            app_state_.set_service_running(false);
            update_ui();
          });
        }
      }
      if (alive) restarts = 0;
    } catch (const std::exception& e) {
      tray_app_log()->error("Watchdog error: {}", e.what());
    }
  } while (sleep_for(stop, timing_.watchdog_interval));
}

// The user's stop wins over a restart in flight: a stop that came first
// leaves nothing to restart, and one that comes while the service starts
// finds it started and stops it, with the service never marked running.
void LumaroTray::auto_restart(std::uint64_t stops_seen) {
  // Set again from this thread, where the notifying setter is allowed, so the menu shows the
  // pending start.
  app_state_.set_start_pending(true);
  update_ui();
  {
    // Held across the start, so a user's stop waits for it and then stops what was started.
    // Example: stops_seen = 2, the user clicks stop during start(), stops_requested_ becomes 3,
    // the service is not marked running, and the stop action then takes the lock and stops it.
    std::lock_guard restarting(restart_mu_);
    try {
      if (stops_requested_ != stops_seen) {
        tray_app_log()->info("Auto-restart dropped: the service was stopped");
      } else {
        auto [ok, message] = service_.start();
        take_dashboard_state();  // started with the service: shown with it
        if (stops_requested_ != stops_seen && quit_requested_) {
          // The quit may have read the service's state before this start ran
          // and found nothing to stop; the tray waits for this thread before
          // it exits, so what was started ends here.
          tray_app_log()->info("Auto-restart ends stopped: the tray quits");
          service_.stop();
        } else if (stops_requested_ != stops_seen) {
          tray_app_log()->info("Auto-restart ends stopped: a stop was asked for meanwhile");
        } else if (ok) {
          app_state_.set_service_running(true);
          notify("✅ 服务已自动恢复");
        } else {
          notify("⚠️ 自动重启失败: " + message);
        }
      }
    } catch (const std::exception& e) {
      tray_app_log()->error("Auto-restart failed: {}", e.what());
    }
  }
  // Cleared after the lock is released, whatever the outcome was.
  app_state_.set_start_pending(false);
  note_dashboard();
}

void LumaroTray::refresh_loop(std::stop_token stop) {
  while (sleep_for(stop, timing_.refresh_interval)) {
    try {
      // stopping() is tested on both sides of is_running(), which may block, so that a stop
      // clicked during the check is not overridden.
      if (!stopping() && !app_state_.service_running() && !app_state_.start_pending() && service_.is_running() &&
          !stopping()) {
        app_state_.set_service_running(true);
      }
      // Runs on every cycle, so the dashboard item follows the dashboard even when nothing else
      // changes.
      note_dashboard();
    } catch (const std::exception& e) {
      tray_app_log()->error("Refresh error: {}", e.what());
    }
  }
}

void LumaroTray::action_start() {
  // A click while any start is pending is ignored.
  if (app_state_.start_pending()) return;
  app_state_.set_start_pending(true);
  update_ui();
  spawn_action([this] {
    try {
      auto [ok, message] = service_.start();
      take_dashboard_state();  // started with the service: shown with it
      notify(message);
      // A failed start only notifies its message. service_running stays as it was.
      if (ok) app_state_.set_service_running(true);
    } catch (const std::exception& e) {
      tray_app_log()->error("Start failed: {}", e.what());
      notify(std::string("启动失败: ") + e.what());
    }
    app_state_.set_start_pending(false);
    note_dashboard();
  });
}

void LumaroTray::action_stop() {
  tray_app_log()->warn("Stop requested (running={}, state={})", app_state_.service_running(),
                       to_string(app_state_.state()));
  // Counted at the click: a restart the watchdog has begun ends stopped.
  ++stops_requested_;
  spawn_action([this] {
    // Marked stopped first, so that the watchdog does not take the stop for a crash.
    app_state_.set_service_running(false);
    try {
      // After a restart in flight, which then leaves the service started and
      // unmarked: marked stopped again in case it was marked before the click.
      std::lock_guard after_restart(restart_mu_);
      app_state_.set_service_running(false);
      auto [ok, message] = service_.stop();
      notify(message, "Lumaro");
    } catch (const std::exception& e) {
      tray_app_log()->error("Stop failed: {}", e.what());
      notify(std::string("停止失败: ") + e.what(), "Lumaro");
    }
    // Counted even after a failure, so stopping() ends and the refresh loop may again mark a
    // running service.
    ++stops_done_;
    note_dashboard();
  });
}

void LumaroTray::action_quit() {
  try {
    // The local runners are stopped first, before the service's state is recorded.
    if (hooks_.stop_all_blocking) hooks_.stop_all_blocking();
  } catch (const std::exception& e) {
    tray_app_log()->debug("Stopping the local runners failed: {}", e.what());
  }
  // No restart or new action once quitting has begun: a stop that never ends.
  // Marked a quit before it is counted, so a restart that sees the count
  // sees that no stop action follows to take down what it started.
  quit_requested_ = true;
  ++stops_requested_;
  {
    std::lock_guard lock(actions_mu_);
    // Only the flag is set here. The action threads already running are joined later by run(),
    // after the loop has ended.
    quitting_ = true;
  }
  bool was_running = false;
  try {
    // If this throws, was_running stays false and the service is not stopped below.
    was_running = service_.is_running();
    if (hooks_.set_service_was_running) hooks_.set_service_was_running(was_running);
    tray_app_log()->info("Service was running at quit: {}", was_running);
  } catch (const std::exception& e) {
    tray_app_log()->warn("Recording the service state failed: {}", e.what());
  }
  try {
    if (hooks_.downloads && hooks_.downloads->is_any_downloading()) {
      hooks_.downloads->save_pending_state();
      const auto keys = hooks_.downloads->get_pending_keys();
      std::string joined;
      // The keys are joined with ", ", the first one without a separator.
      for (const auto& k : keys) joined += (joined.empty() ? "" : ", ") + k;
      tray_app_log()->info("Saved pending model downloads: {}", joined);
    }
  } catch (const std::exception& e) {
    tray_app_log()->debug("Saving pending downloads failed: {}", e.what());
  }
  if (was_running) {
    try {
      service_.stop();
      // Not cut short by the tray's stop: the service gets its pauses to go.
      for (int i = 0; i < timing_.quit_wait_tries && service_.is_running(); ++i) {
        sleeper_.sleep_for({}, timing_.quit_wait_pause);
      }
    } catch (const std::exception& e) {
      tray_app_log()->warn("Stopping the service at quit failed: {}", e.what());
    }
  }
  // Ending the loop lets run() continue to its joins.
  backend_.end_loop();
}

void LumaroTray::action_toggle_launch() {
  if (!hooks_.launch_at_login) return;
  toggle_launch_at_login(*hooks_.launch_at_login,
                         [this](const std::string& title, const std::string& message) { notify(message, title); });
}

void LumaroTray::action_about() {
  try {
    if (hooks_.show_about) hooks_.show_about();
  } catch (const std::exception& e) {
    tray_app_log()->warn("About window failed: {}", e.what());
  }
}

std::vector<MenuItemDef> LumaroTray::menu_model() const {
  // The blocking launch-at-login read happens outside updates_mu_. Only the two update fields are
  // copied under the lock, and the menu is built from those copies.
  const bool launch = hooks_.launch_at_login && hooks_.launch_at_login->is_enabled_blocking();
  std::optional<std::string> latest;
  std::optional<PendingInstall> pending;
  {
    std::lock_guard lock(updates_mu_);
    if (update_available_) latest = update_available_->latest_version;
    pending = pending_install_;
  }
  return build_menu_model(app_state_, latest, pending, launch);
}

TrayView LumaroTray::view() {
  TrayView v;
  v.menu = menu_model();
  const TrayDisplay display = display_for(app_state_);
  // The title is passed through sanitize_x11_title before it is shown.
  v.title = sanitize_x11_title(display.title);
  std::lock_guard lock(images_mu_);
  if (!images_) {
    try {
      // The images are loaded at most once. A failure stores an empty set, so later redraws do not
      // retry the load.
      images_ = hooks_.load_images ? hooks_.load_images() : TrayImageFiles{};
    } catch (const std::exception& e) {
      tray_app_log()->error("Loading the tray images failed: {}", e.what());
      images_ = TrayImageFiles{};
    }
  }
  // The display's image value indexes the loaded image set directly.
  v.image = (*images_)[static_cast<std::size_t>(display.image)];
  return v;
}

}  // namespace lumaro::app
