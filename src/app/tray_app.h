// The tray process's core: owns the application state, drives the service
// controller (start at launch, start and stop actions, the watchdog that
// restarts a crashed service, the refresh that notices a service running
// unannounced), starts the side tasks of a launch and quits in a fixed order.
// Drawing goes to a TrayBackend; its loop runs on the thread that calls
// run(). Every other piece of the desktop it reaches through TrayHooks, so
// tests put recording fakes in their place. Intervals and the clock are
// constructor arguments.
//
// Threads: run() starts the loops and launch tasks as std::jthreads and joins
// them after the backend's loop has ended; the action threads (start, stop,
// auto-restart) are joined at quit and at destruction. The watchdog never
// calls a state setter that notifies (listeners redraw and may wait on the
// loop thread): such changes run on threads of their own.
#pragma once

#include "app/app_state.h"
#include "app/launch_at_login.h"
#include "app/service_controller.h"
#include "app/tray_display.h"
#include "app/tray_menu.h"
#include "base/clock.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace lumaro::app {

// Everything a redraw shows: the menu, the image file and the title (after
// the X11 title rule).
struct TrayView {
  std::vector<MenuItemDef> menu;
  std::filesystem::path image;
  std::string title;
  bool operator==(const TrayView&) const = default;
};

// The tray's drawing surface. run_loop() blocks on the main thread until
// end_loop(); request_redraw() and end_loop() may be called from any thread.
// bind() hands the backend what it draws from (`view`, called on the thread
// that requests a redraw) and what a click runs (`execute`, an action id);
// binding empty functions detaches it.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual void bind(std::function<TrayView()> view, std::function<bool(std::string_view)> execute) {
    (void)view;
    (void)execute;
  }
  virtual void run_loop() = 0;
  virtual void end_loop() = 0;
  virtual void request_redraw() = 0;
};

// Without an icon: the loop waits until it is ended; redraws are dropped.
class HeadlessTrayBackend final : public TrayBackend {
 public:
  void run_loop() override;
  void end_loop() override;
  void request_redraw() override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// The model downloads a quit saves and the next launch resumes.
class PendingDownloads {
 public:
  virtual ~PendingDownloads() = default;
  virtual std::vector<std::string> load_pending_state() = 0;
  virtual void enqueue_pending(const std::vector<std::string>& keys) = 0;
  virtual void clear_pending_state() = 0;
  virtual bool is_any_downloading() = 0;
  virtual void save_pending_state() = 0;
  virtual std::vector<std::string> get_pending_keys() = 0;
};

struct TrayHooks {
  // Shows a desktop notification; never blocks for long.
  std::function<void(const std::string& title, const std::string& message)> notify;
  // Loads the cached account session into the process; true when one was found.
  std::function<bool()> load_cached_session;
  // Stores whether the service ran at quit (server.was_running).
  std::function<void(bool)> set_service_was_running;
  // The local runners.
  std::function<std::string()> cleanup_legacy_autostart;  // what was removed, "" for nothing
  std::function<void(double delay_seconds)> start_all_configured;
  std::function<void()> stop_all_sync;
  PendingDownloads* downloads = nullptr;
  // The launch-at-login entry; null: the menu shows it off and the toggle
  // does nothing.
  const LaunchAtLogin* launch_at_login = nullptr;
  // The four tray images (blocking; called once, at the first redraw).
  std::function<TrayImageFiles()> load_images;
  // Shows the About window, or brings the open one to the front.
  std::function<void()> show_about;
  // The start-up splash: a new status line; closing it, with or without
  // the hint.
  std::function<void(const std::string&)> splash_status;
  std::function<void(bool hint)> close_splash;
};

struct TrayTiming {
  double watchdog_interval = 5.0;
  double refresh_interval = 5.0;
  double prestart_delay = 2.0;
  double local_runners_delay = 15.0;
  int max_restarts = 3;
  int failed_probe_limit = 3;
  int quit_wait_tries = 30;  // of quit_wait_pause each, for the service to go
  double quit_wait_pause = 0.1;
};

class LumaroTray {
 public:
  LumaroTray(ServiceControl& service, TrayBackend& backend, TrayHooks hooks, TrayTiming timing = {},
             const base::Clock& clock = base::system_clock());
  ~LumaroTray();
  LumaroTray(const LumaroTray&) = delete;
  LumaroTray& operator=(const LumaroTray&) = delete;

  // The launch sequence, then the backend's loop until quit; joins the
  // loops before it returns.
  void run();

  void action_start();
  void action_stop();
  // Stops the local runners and the service and ends the loop; any thread.
  void action_quit();
  // Switches launch at login on the calling thread and notifies the result.
  void action_toggle_launch();
  // Shows the About window on the calling thread; failures are logged.
  void action_about();

  // The menu as it should be drawn now (reads the launch-at-login entry).
  std::vector<MenuItemDef> menu_model() const;
  // Menu, image and title as they should be drawn now (blocking: the first
  // call loads the images).
  TrayView view();

  // The update check's finding (its latest version) and the downloaded
  // installer, shown in the menu from the next redraw; any thread.
  void set_update_available(std::optional<std::string> latest_version);
  void set_pending_install(std::optional<PendingInstall> pending);
  // Maps the menu's action ids to this tray's actions.
  const CallbackDispatcher& dispatcher() const { return dispatcher_; }

  AppState& app_state() { return app_state_; }
  void update_ui() { backend_.request_redraw(); }

 private:
  void notify(const std::string& message, const std::string& title = "岚舟");
  void splash_status(const std::string& text);
  void spawn_action(std::function<void()> work);
  bool sleep_for(std::stop_token stop, double seconds);
  void watchdog_loop(std::stop_token stop);
  void refresh_loop(std::stop_token stop);
  void auto_start();
  void resume_downloads();
  void init_local_runners();
  void prestart_dashboard(std::stop_token stop);
  void auto_restart();
  void join_actions();

  ServiceControl& service_;
  TrayBackend& backend_;
  const TrayHooks hooks_;
  const TrayTiming timing_;
  const base::Clock& clock_;
  AppState app_state_;
  CallbackDispatcher dispatcher_;

  // Guards the cached update and the pending installer, read together.
  mutable std::mutex lock_;
  std::optional<std::string> update_available_;
  std::optional<PendingInstall> pending_install_;
  std::mutex images_mu_;
  std::optional<TrayImageFiles> images_;

  std::mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;

  std::mutex actions_mu_;
  struct Action {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Action> actions_;
  bool quitting_ = false;
  std::atomic<bool> stopping_{false};  // a stop action runs: no refresh marks the service running
  std::vector<std::jthread> loops_;
};

}  // namespace lumaro::app
