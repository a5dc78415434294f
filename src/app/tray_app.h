// The tray process's core: owns the application state, drives the service
// controller (start at launch, start and stop actions, the watchdog that
// restarts a crashed service, the refresh that notices a service running
// unannounced), starts the side tasks of a launch and quits in a fixed order.
// Drawing goes to a TrayBackend; its loop runs on the thread that calls
// run(). Every other piece of the desktop it reaches through TrayHooks, so
// tests put recording fakes in their place. Intervals, the clock and the
// sleeper are constructor arguments: every wait of the loops and flows
// passes through the sleeper, so a test's FakeSleeper::advance() is what
// wakes them.
//
// The longer flows live in tray_flows.cpp: sign-in through the browser and
// the local dashboard, sign-out, the update checks with the registry sync,
// the installer's download and launch, and the ways into the browser.
//
// Threads: run() starts the loops and launch tasks as std::jthreads and joins
// them after the backend's loop has ended; the action and flow threads are
// joined at quit and at destruction, and each gets the tray's stop token, so
// a waiting flow ends at once. The watchdog never calls a state setter that
// notifies (listeners redraw and may wait on the loop thread): such changes
// run on threads of their own.
#pragma once

#include "app/app_state.h"
#include "app/browser.h"
#include "app/launch_at_login.h"
#include "app/service_controller.h"
#include "app/tray_display.h"
#include "app/tray_menu.h"
#include "auto_config/app_services.h"
#include "base/clock.h"
#include "base/sleeper.h"
#include "core/update_checker.h"

#include <boost/json/object.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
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

// The account of this process as the tray's flows use it: the dashboard's
// account store (shared with the tray), the encrypted session cache the
// dashboard writes after a browser sign-in, the platform's logout and the
// dashboard's one-time sign-in states. Blocking; any thread.
class TrayAccount {
 public:
  struct Session {
    std::string session_token;
    std::optional<boost::json::object> user;
  };
  virtual ~TrayAccount() = default;
  // The token the account store holds; "" when none (or no store yet).
  virtual std::string session_token() = 0;
  virtual std::string device_id() = 0;
  // The cached session decrypted with `device_id`; std::nullopt when there
  // is none. May throw.
  virtual std::optional<Session> read_cached_session(const std::string& device_id) = 0;
  // The token, and the user's fields when there is a user, into the store.
  virtual void adopt_session(const Session& session) = 0;
  // Ends the platform's session of `token` within 5 s; false when that
  // failed. Never throws.
  virtual bool platform_logout(const std::string& token) = 0;
  // Empties the store's token and removes the cached session; throws when
  // the cache stays.
  virtual void clear_session() = 0;
  // A one-time state of the running dashboard, which lets a callback carrying
  // it sign in without a confirmation page; "" when no dashboard runs.
  virtual std::string mint_login_state() = 0;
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
  std::function<void()> stop_all_blocking;
  PendingDownloads* downloads = nullptr;
  // The launch-at-login entry; null: the menu shows it off and the toggle
  // does nothing.
  const LaunchAtLogin* launch_at_login = nullptr;

  // The configured web_url (the platform's pages); "" when unset.
  std::function<std::string()> web_url;
  // Whether a local administrator exists (blocking); empty: none. A launch
  // without a cached session then opens the dashboard, where they sign in,
  // instead of the platform's sign-in page.
  std::function<bool()> has_local_admin;
  // The browser; null: no page opens.
  BrowserOpener* browser = nullptr;
  // The account; null: the sign-in and sign-out flows have none to change.
  TrayAccount* account = nullptr;
  // The process's update checker; null: the update items only notify.
  core::UpdateChecker* updates = nullptr;
  // Where downloaded installers are (<data dir>/downloads).
  std::filesystem::path installer_folder;
  // A client of the configuration-script registry, closed after use; empty:
  // no sync after the start-up update check.
  std::function<std::unique_ptr<auto_config::services::RegistryClient>()> registry_client;
  // The four tray images (blocking; called once, at the first redraw).
  std::function<TrayImageFiles()> load_images;
  // Shows the About window, or brings the open one to the front.
  std::function<void()> show_about;
  // The start-up splash: a new status line; closing it, with or without
  // the hint.
  std::function<void(const std::string&)> splash_status;
  std::function<void(bool hint)> close_splash;
  // Where the loading pages are written; empty: the temporary folder.
  std::filesystem::path loading_page_folder;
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
  // Sign-in: how long the dashboard gets to answer, how long the service to
  // become ready, and the polling of the session cache.
  double login_dashboard_timeout = 20.0;
  double service_ready_timeout = 30.0;
  double login_poll_interval = 1.0;
  int login_poll_attempts = 300;
  // The dashboard action's wait for the dashboard.
  double dashboard_timeout = 15.0;
  // The start-up update check: after launch, and before its notice.
  double startup_update_delay = 5.0;
  double update_notice_delay = 3.0;
  // How long a loading page file is kept (the page probes for about 90 s).
  double loading_page_lifetime = 120.0;
};

class LumaroTray {
 public:
  LumaroTray(ServiceControl& service, TrayBackend& backend, TrayHooks hooks, TrayTiming timing = {},
             const base::Clock& clock = base::system_clock(), const base::Sleeper& sleeper = base::real_sleeper());
  ~LumaroTray();
  LumaroTray(const LumaroTray&) = delete;
  LumaroTray& operator=(const LumaroTray&) = delete;

  // The launch sequence, then the backend's loop until quit; joins the
  // loops before it returns.
  void run();

  void action_start();
  void action_stop();
  void action_login();
  void action_logout();
  void action_dashboard();
  void action_console();
  void action_feedback();
  void action_check_update();
  void action_update_available();
  void action_install_update();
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

  // Maps the menu's action ids to this tray's actions.
  const CallbackDispatcher& dispatcher() const { return dispatcher_; }

  AppState& app_state() { return app_state_; }
  void update_ui() { backend_.request_redraw(); }
  // Takes whether the dashboard serves into the state (its menu item) and
  // redraws. Blocking for as long as the dashboard's own lock is held, so
  // never on the loop of the tray's toolkit.
  void note_dashboard();
  // The same without the redraw, for a caller that redraws next.
  void take_dashboard_state();

  // The ways into the browser, for the flows (and tests).
  // True when a browser was started; refuses an address that is not http(s).
  bool open_browser(const std::string& address);
  // The dashboard's port once it answers, else (after `timeout_seconds`) its
  // port, which may be absent.
  std::optional<int> ensure_dashboard_ready_blocking(double timeout_seconds = 15.0);
  void open_loading_page(const std::string& target);

  // The last update found and the downloaded installer waiting for launch,
  // shown in the menu from the next redraw (the setters redraw); any thread.
  std::optional<core::UpdateInfo> update_available() const;
  std::optional<PendingInstall> pending_install() const;
  void set_update_available(std::optional<core::UpdateInfo> info);
  void set_pending_install(std::optional<PendingInstall> pending);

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
  // `stops_seen`: the user's stops counted when the watchdog chose to restart.
  void auto_restart(std::uint64_t stops_seen);
  bool stopping() const { return stops_requested_ != stops_done_; }
  void join_actions();
  void spawn_flow(std::string name, std::function<void(std::stop_token)> work);

  // tray_flows.cpp
  struct DashboardReadiness {
    std::optional<int> port;
    bool answering = false;
  };
  std::string web_base() const;
  DashboardReadiness ensure_dashboard(std::stop_token stop, double timeout_seconds);
  void login_flow(std::stop_token stop);
  void start_login();
  // A launch without a cached session: the dashboard when a local
  // administrator exists, else the platform's sign-in page.
  void auto_open_login();
  bool has_local_admin() const;
  void start_service_in_flow(bool wait_until_ready, const std::string& failure_suffix);
  void open_dashboard(std::stop_token stop);
  void manual_update_check();
  void startup_update_check(std::stop_token stop);
  void sync_registry();
  void offer_installer(const std::filesystem::path& path, const core::UpdateInfo& info);

  ServiceControl& service_;
  TrayBackend& backend_;
  const TrayHooks hooks_;
  const TrayTiming timing_;
  const base::Clock& clock_;
  const base::Sleeper& sleeper_;
  AppState app_state_;
  CallbackDispatcher dispatcher_;

  std::mutex images_mu_;
  std::optional<TrayImageFiles> images_;

  std::mutex actions_mu_;
  struct Action {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Action> actions_;
  bool quitting_ = false;
  // The user's stops, counted at the click (and at quit, which never ends
  // one) and when their stop has returned: while they differ no refresh marks
  // the service running, and a restart begun before the click ends stopped.
  std::atomic<std::uint64_t> stops_requested_{0};
  std::atomic<std::uint64_t> stops_done_{0};
  // The stop counted last is the quit's: no stop action follows it.
  std::atomic<bool> quit_requested_{false};
  // Held by an automatic restart and by the user's stop around their calls
  // of the controller (never on the toolkit's thread): whichever comes
  // second sees what the first did.
  std::mutex restart_mu_;
  std::vector<std::jthread> loops_;

  // The update description and the pending install, read together: written
  // by flow threads, read by redraws.
  mutable std::mutex updates_mu_;
  std::optional<core::UpdateInfo> update_available_;
  std::optional<PendingInstall> pending_install_;
  LoadingPages loading_pages_;
};

}  // namespace lumaro::app
