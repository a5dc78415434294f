#include "main/tray_process.h"

#include "admin/access_control.h"
#include "admin/admin_context.h"
#include "admin/auth_routes.h"
#include "app/about_window.h"
#include "app/app_instance.h"
#include "app/app_state.h"
#include "app/dashboard_server.h"
#include "app/gtk_consent_dialog.h"
#include "app/gtk_main_thread.h"
#include "app/gtk_tray_backend.h"
#include "app/gtk_tray_probe.h"
#include "app/launch_at_login.h"
#include "app/port_manager.h"
#include "app/service_controller.h"
#include "app/startup_splash.h"
#include "app/tray_app.h"
#include "app/tray_display.h"
#include "auth/device.h"
#include "auth/legal_consent.h"
#include "auth/local_admin.h"
#include "auth/permission.h"
#include "auth/permission_client.h"
#include "auth/session_cache.h"
#include "auto_config/builtin_app_services.h"
#include "base/blocking.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/run_coro.h"
#include "base/tcp_sockets.h"
#include "compress/model_downloader.h"
#include "config/config.h"
#include "config/config_save.h"
#include "config/paths.h"
#include "config/settings.h"
#include "core/desktop_entry.h"
#include "core/notify.h"
#include "core/update_checker.h"
#include "core/version_info.h"
#include "download/download_manager.h"
#include "main/dashboard_app.h"
#include "main/shutdown_step.h"
#include "sync/updater.h"
#include "sync/usage_sync_switch.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace lumaro::main {

namespace {

base::Logger tray_process_log() { return base::logger("lumaro.app"); }

// The bind host and port the gateway child reads from the configuration,
// and the configuration files as the tray last read them. Any thread.
class LiveServiceConfig final : public app::ServiceConfig {
 public:
  std::string bind_host() override { return config::get_config()->server.host; }
  int configured_port() override { return config::get_config()->server.port; }
  void set_port(int port) override { config::set_port_blocking(port); }
  // Each start reads the files again: the gateway would refuse a default.yaml
  // it cannot parse, and would serve without a user_config.yaml it cannot
  // parse, so neither is started on. Files that read are what the tray and
  // its dashboard run on from then on, a mended file included.
  std::optional<std::string> start_problem() override {
    auto loaded = config::load_config_tolerating_blocking();
    if (!loaded.problem) config::set_config_blocking(std::move(loaded.config));
    note(loaded.problem);
    return loaded.problem;
  }
  // Installs the configuration the tray starts on: with a file that cannot
  // be parsed, what the other layers say.
  void install_blocking() {
    auto loaded = config::load_config_tolerating_blocking();
    config::set_config_blocking(std::move(loaded.config));
    note(loaded.problem);
  }
  // Why the files could not be read when last read (the configuration the
  // process holds is then not what they say); std::nullopt when they were.
  std::optional<std::string> files_problem() const {
    std::lock_guard lock(mu_);
    return problem_;
  }

 private:
  void note(const std::optional<std::string>& problem) {
    std::lock_guard lock(mu_);
    problem_ = problem;
  }

  mutable std::mutex mu_;  // guards problem_
  std::optional<std::string> problem_;
};

// The dashboard's compression model downloader, once the dashboard has
// built it; the pending list on disk until then.
class ProcessDownloads final : public app::PendingDownloads {
 public:
  explicit ProcessDownloads(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  void set(compress::ModelDownloader* downloader) {
    {
      std::lock_guard lock(mu_);
      downloader_ = downloader;
    }
    cv_.notify_all();
  }
  std::vector<std::string> load_pending_state() override {
    return compress::ModelDownloader::load_pending_state_blocking(data_dir_);
  }
  void enqueue_pending(const std::vector<std::string>& keys) override {
    // The dashboard builds the downloader during its start-up; the saved
    // list stays on disk when it never comes.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return downloader_ != nullptr; })) {
      throw std::runtime_error("the model downloader is not ready");
    }
    downloader_->enqueue_pending_blocking(keys);
  }
  void clear_pending_state() override { compress::ModelDownloader::clear_pending_state_blocking(data_dir_); }
  bool is_any_downloading() override {
    std::lock_guard lock(mu_);
    return downloader_ && downloader_->is_any_downloading();
  }
  void save_pending_state() override {
    std::lock_guard lock(mu_);
    if (downloader_) downloader_->save_pending_state_blocking();
  }
  std::vector<std::string> get_pending_keys() override {
    std::lock_guard lock(mu_);
    return downloader_ ? downloader_->get_pending_keys() : std::vector<std::string>{};
  }

 private:
  const std::filesystem::path data_dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  compress::ModelDownloader* downloader_ = nullptr;
};

// The cached account session: its token (and user) into the process's
// permission store when the dashboard has installed one.
bool load_cached_session(const std::filesystem::path& dir) {
  std::error_code ec;
  tray_process_log()->info("Session files in {}: .session_cache.enc {}, .device_id {}", dir.string(),
                           std::filesystem::exists(dir / ".session_cache.enc", ec) ? "present" : "missing",
                           std::filesystem::exists(dir / ".device_id", ec) ? "present" : "missing");
  try {
    auto token = auth::load_cached_session_blocking(dir);
    if (!token) {
      tray_process_log()->info("No cached session found");
      return false;
    }
    auto user = auth::load_cached_user_info_blocking(dir);
    try {
      auto& store = auth::get_permission_store();
      store.set_session_token(*token);
      if (user) store.update(*user);
    } catch (const std::runtime_error&) {
      // No store yet: the dashboard reads the same cache when it starts.
    }
    std::string nickname;
    if (user) {
      if (auto it = user->find("nickname"); it != user->end() && it->value().is_string()) {
        nickname = std::string(it->value().get_string());
      }
    }
    tray_process_log()->info("Cached session loaded (user: {})", nickname.empty() ? "unknown" : nickname);
    return true;
  } catch (const std::exception& e) {
    tray_process_log()->warn("Failed to load cached session: {}", e.what());
    return false;
  }
}

// The account as the tray's flows see it: the dashboard's store (installed
// while the dashboard runs), the session cache in the data directory, the
// platform's logout, and the running dashboard's one-time sign-in states.
class ProcessAccount final : public app::TrayAccount {
 public:
  explicit ProcessAccount(std::filesystem::path dir) : dir_(std::move(dir)) {}

  void set_login_states(admin::LoginStates* states) {
    std::lock_guard lock(mu_);
    states_ = states;
  }
  std::string session_token() override {
    try {
      return auth::get_permission_store().session_token();
    } catch (const std::runtime_error&) {
      return {};  // no store before the dashboard starts
    }
  }
  std::string device_id() override { return auth::get_device_id_blocking(dir_); }
  std::optional<Session> read_cached_session(const std::string& device_id) override {
    auto record = auth::load_encrypted_session_blocking(dir_, device_id);
    if (!record || auth::is_session_expired(*record)) return std::nullopt;
    Session session{record->session_token, std::nullopt};
    const auto& u = record->user;
    if (!u.id.empty() || !u.phone.empty() || !u.nickname.empty()) session.user = u.to_json();
    return session;
  }
  void adopt_session(const Session& session) override {
    auto& store = auth::get_permission_store();
    store.set_session_token(session.session_token);
    if (session.user) store.update(*session.user);
  }
  bool platform_logout(const std::string& token) override {
    try {
      auth::PermissionClient::Options options;
      options.logout_timeout = 5;
      return base::run_coro([&]() -> boost::asio::awaitable<bool> {
        auth::PermissionClient client(co_await boost::asio::this_coro::executor, admin::get_web_url(), options);
        co_return co_await client.logout(token);
      }());
    } catch (const std::exception& e) {
      tray_process_log()->warn("Failed to call WEB logout from tray: {}", e.what());
      return false;
    }
  }
  void clear_session() override {
    try {
      auth::get_permission_store().set_session_token("");
    } catch (const std::runtime_error&) {
      // No store: nothing holds the token.
    }
    if (!auth::clear_cached_session_blocking(dir_)) throw std::runtime_error("会话缓存无法删除");
  }
  std::string mint_login_state() override {
    std::lock_guard lock(mu_);
    return states_ ? states_->mint() : std::string();
  }

 private:
  const std::filesystem::path dir_;
  std::mutex mu_;
  admin::LoginStates* states_ = nullptr;
};

// The dashboard address of the running tray `pid`: the port of its dashboard
// range it listens on; empty when none is found (not serving yet, or another
// user's process).
std::string running_dashboard_url(long long pid) {
  const auto ports = base::tcp_sockets::listening_ports_of_blocking(base::tcp_sockets::read_tables_blocking(),
                                                                    static_cast<pid_t>(pid));
  for (std::uint16_t port : ports)
    if (port >= app::DEFAULT_DASHBOARD_PORT && port < app::DEFAULT_DASHBOARD_PORT + app::DASHBOARD_PORT_RANGE)
      return "http://127.0.0.1:" + std::to_string(port) + "/admin/dashboard";
  return "";
}

// What a second start says: the running instance's pid and dashboard, which
// a machine without a tray icon shows nowhere else.
void say_already_running(const app::AppInstanceManager& instance) {
  std::cout << "⚠️  岚舟已在运行中，请检查系统托盘" << std::endl;
  auto state = instance.read_blocking();
  if (!state || !state->tray) return;
  const long long pid = state->tray->pid;
  const std::string url = running_dashboard_url(pid);
  std::cout << "   运行中的实例：PID " << pid << "\n"
            << "   Dashboard：" << (url.empty() ? "尚未启动（稍后再试，或在托盘菜单中选择“打开 Dashboard”）" : url)
            << std::endl;
}

// Takes the single-instance lock: 0 when held, else the exit status.
int take_lock(app::AppInstanceManager& instance) {
  if (instance.acquire_tray_lock()) return 0;
  if (instance.is_another_tray_running()) {
    tray_process_log()->warn("另一个托盘实例已在运行，退出当前实例");
    say_already_running(instance);
    return -1;
  }
  if (!instance.cleanup_stale_lock()) {
    tray_process_log()->error("Cannot acquire tray lock");
    return 1;
  }
  tray_process_log()->info("Cleaned stale lock, retrying...");
  if (instance.acquire_tray_lock()) return 0;
  tray_process_log()->error("Failed to acquire lock after cleanup");
  return 1;
}

// Everything the tray process builds, in start-up order, and stops in
// reverse. Lives on the main thread, which runs the tray's loop (GTK's when
// there is a display); the heartbeat, the signal watch, the dashboard and the
// tray's own loops run on threads that the parts own and join.
class TrayProcess {
 public:
  TrayProcess() {
    // Blocked before any thread starts, so every thread inherits the mask and
    // the signals wait for the signal thread below.
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  TrayProcess(const TrayProcess&) = delete;
  TrayProcess& operator=(const TrayProcess&) = delete;

  int run() {
    try {
      core::setup_logging_blocking();
    } catch (const std::exception& e) {
      std::cerr << "Cannot set up logging: " << e.what() << "\n";
      return 1;
    }
    int status = 0;
    try {
      if (std::optional<int> early = start_up()) {
        status = *early;
      } else {
        status = run_tray();
      }
    } catch (...) {
      shut_down_blocking();
      throw;
    }
    shut_down_blocking();
    return status;
  }

 private:
  // The stages before the tray runs; an exit status when the process ends
  // here.
  std::optional<int> start_up() {
    // The display, when there is one, belongs to this thread from here on.
    display_ = app::init_gtk_on_main_thread();
    splash_ = std::make_unique<app::StartupSplash>();
    splash_->start();
    splash_->set_status("正在初始化...");

    try {
      std::unique_ptr<auth::ConsentDialog> dialog = app::make_consent_dialog();
      if (!auth::ensure_eula_accepted_blocking(*dialog)) {
        tray_process_log()->error("EULA 未获同意，应用退出");
        return 1;
      }
    } catch (const std::exception& e) {
      tray_process_log()->warn("EULA consent check failed (non-fatal): {}", e.what());
    }

    data_dir_ = config::data_dir();
    try {
      app::migrate_from_old_format(data_dir_, base::system_clock());
    } catch (const std::exception& e) {
      tray_process_log()->debug("Migration check failed (non-critical): {}", e.what());
    }

    try {
      auto instance = std::make_unique<app::AppInstanceManager>(data_dir_);
      if (int status = take_lock(*instance); status != 0) return status < 0 ? 0 : status;
      instance_ = std::move(instance);
      tray_process_log()->info("Tray lock acquired, starting...");
      heartbeat_ = std::jthread([this](std::stop_token stop) { heartbeat(stop); });
    } catch (const std::exception& e) {
      tray_process_log()->warn("Instance manager init failed (continuing): {}", e.what());
    }
    config::clear_write_leftovers_blocking(config::ConfigFiles::current_blocking());
    // A configuration file edited by hand into something that cannot be
    // parsed leaves the tray up, on the rest of the configuration: its starts
    // of the gateway say which file and line to mend (notice and dashboard).
    service_config_.install_blocking();

    tray_process_log()->info("Starting Lumaro desktop app...");
    notifier_ = std::make_unique<core::DesktopNotifier>();
    core::install_notifier(notifier_.get());
    pending_downloads_ = std::make_unique<ProcessDownloads>(data_dir_);
    // The local model servers: the dashboard's wizard starts them, the tray
    // starts the configured ones after launch and stops them all at quit.
    local_servers_ = std::make_shared<LocalServers>(default_local_servers_options_blocking());
    // One download registry and one update checker for the tray's update
    // items and the dashboard's routes; the checker reports into the registry.
    sync::UpdaterOptions updater;
    updater.downloads = &download_registry_;
    update_checker_ = std::make_shared<sync::UpdateChecker>(std::move(updater));
    account_ = std::make_unique<ProcessAccount>(data_dir_);
    dashboard_ =
        std::make_unique<app::DashboardServer>(app::DEFAULT_DASHBOARD_PORT, [this] { return dashboard_app(); });
    app::ServiceControllerOptions controller_options;
    controller_options.data_dir = data_dir_;
    controller_ = std::make_unique<app::ServiceController>(controller_options, service_config_, *dashboard_);
    if (display_) {
      gtk_backend_ = std::make_unique<app::GtkTrayBackend>();
      try {
        probe_ = app::GtkTrayProbe::from_env(*gtk_backend_);
      } catch (const std::exception& e) {
        tray_process_log()->warn("Tray probe not started: {}", e.what());
      }
    } else {
      tray_process_log()->warn("No display: the tray runs without an icon");
      headless_backend_ = std::make_unique<app::HeadlessTrayBackend>();
    }
    about_ = about_sources();
    launch_at_login_ = std::make_unique<const app::LaunchAtLogin>(app::LaunchAtLogin::for_current_user());
    app::TrayBackend& backend = gtk_backend_ ? static_cast<app::TrayBackend&>(*gtk_backend_)
                                             : static_cast<app::TrayBackend&>(*headless_backend_);
    tray_ = std::make_unique<app::LumaroTray>(*controller_, backend, tray_hooks());
    app::service_controller_slot.install(controller_.get());
    app::app_state_slot.install(&tray_->app_state());
    // Once an installer runs, the program ends the way the user's quit ends
    // it: local runners and the gateway child stopped, status 0.
    update_checker_->set_exit_step([this] { tray_->action_quit(); });
    // SIGTERM and SIGINT quit, as the user's quit does.
    signal_watch_ = std::jthread([this](std::stop_token stop) { watch_signals(stop); });
    return std::nullopt;
  }

  // The tray's loop on this thread, until quit.
  int run_tray() {
    try {
      tray_->run();
    } catch (const std::exception& e) {
      tray_process_log()->error("Unexpected error: {}", e.what());
      return 1;
    }
    return 0;
  }

  void heartbeat(std::stop_token stop) {
    do {
      try {
        instance_->refresh_heartbeat();
      } catch (const std::exception& e) {
        tray_process_log()->debug("Heartbeat error: {}", e.what());
      }
      std::unique_lock lock(heartbeat_mu_);
      heartbeat_cv_.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; });
    } while (!stop.stop_requested());
  }

  void watch_signals(std::stop_token stop) {
    const timespec pause{0, 200'000'000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&signals_, nullptr, &pause) > 0) {
        tray_process_log()->info("App terminated by user");
        tray_->action_quit();
        return;
      }
    }
  }

  // Built on the dashboard server's thread, from the parts started before it.
  std::unique_ptr<app::DashboardApplication> dashboard_app() {
    DashboardOptions options;
    options.downloads = &download_registry_;
    options.on_login_states = [this](admin::LoginStates* states) { account_->set_login_states(states); };
    options.local_servers = local_servers_;
    // The dashboard stops serving before the controller goes.
    options.gateway_start_failure = [this] { return controller_->start_failure(); };
    options.config_files_problem = [this] { return service_config_.files_problem(); };
    options.updates = update_checker_;
    options.service_token = service_token_from_env();
    options.sign_in.tray_clear_session = [] {
      if (auto* state = app::app_state_slot.try_get()) state->clear_session();
    };
    options.on_downloader = [this](compress::ModelDownloader* d) { pending_downloads_->set(d); };
    return create_dashboard_app(std::move(options));
  }

  app::AboutSources about_sources() {
    app::AboutSources about;
    about.about_info = [] { return core::get_about_info_blocking(); };
    about.fallback_info = {{"version", "unknown"},
                           {"product", core::PRODUCT_NAME},
                           {"release_date", ""},
                           {"display", std::string(core::PRODUCT_NAME) + " Vunknown"},
                           {"website", core::WEBSITE_URL}};
    about.open_url = [this](const std::string& url) { browser_.open(url); };
    about.icon = base::resource_root() / "resources" / "icon.png";
    about.is_sync_enabled = [dir = data_dir_] { return sync::is_sync_enabled(dir); };
    about.set_sync_enabled = [dir = data_dir_](bool on) { sync::set_sync_enabled(on, dir); };
    return about;
  }

  app::TrayHooks tray_hooks() {
    app::TrayHooks hooks;
    hooks.notify = [](const std::string& title, const std::string& message) { core::notify_show(title, message); };
    hooks.load_cached_session = [dir = data_dir_] { return load_cached_session(dir); };
    hooks.set_service_was_running = [](bool running) { config::set_service_was_running_blocking(running); };
    hooks.cleanup_legacy_autostart = [servers = local_servers_] {
      std::string removed;
      for (const auto& r : servers->cleanup_legacy_autostart()) removed += (removed.empty() ? "" : ", ") + r;
      return removed;
    };
    hooks.start_all_configured = [servers = local_servers_](double delay) { servers->start_all_configured(delay); };
    hooks.stop_all_blocking = [servers = local_servers_] { servers->stop_all_blocking(); };
    hooks.downloads = pending_downloads_.get();
    hooks.launch_at_login = launch_at_login_.get();
    hooks.web_url = [] { return admin::get_web_url(); };
    hooks.has_local_admin = [dir = data_dir_] { return auth::LocalAdminStore(dir).has_local_admin_blocking(); };
    hooks.browser = &browser_;
    hooks.account = account_.get();
    hooks.updates = update_checker_.get();
    hooks.installer_folder = data_dir_ / "downloads";
    hooks.registry_client = [] { return std::make_unique<auto_config::services::PlatformRegistryClient>(); };
    hooks.load_images = [dir = data_dir_] {
      return app::load_tray_images_blocking(base::resource_root() / "resources", dir / "tray_icons");
    };
    hooks.show_about = [this] { app::show_about_window(about_); };
    hooks.splash_status = [this](const std::string& text) { splash_->set_status(text); };
    hooks.close_splash = [this](bool hint) { splash_->close(hint); };
    return hooks;
  }

  // After the tray's loop has ended (or start-up stopped early), in reverse
  // start-up order. Every step runs even when an earlier one failed; each
  // thread is joined before what it uses goes.
  void shut_down_blocking() {
    step("signal watch", [this] {
      signal_watch_.request_stop();
      if (signal_watch_.joinable()) signal_watch_.join();
    });
    step("tray", [this] {
      // The program is ending already.
      if (update_checker_) update_checker_->set_exit_step([] {});
      app::app_state_slot.uninstall();
      app::service_controller_slot.uninstall();
      tray_.reset();  // joins its loops and flows
    });
    step("tray icon", [this] {
      probe_.reset();
      gtk_backend_.reset();
      headless_backend_.reset();
    });
    // The dashboard serves from when the controller or the tray first
    // starts it, and its routes reach the controller: it stops serving
    // before the controller goes.
    step("dashboard", [this] {
      if (dashboard_) dashboard_->stop_blocking();
    });
    step("service controller", [this] { controller_.reset(); });
    step("dashboard server", [this] { dashboard_.reset(); });
    step("account", [this] { account_.reset(); });
    step("update checker", [this] { update_checker_.reset(); });
    step("local model servers", [this] { local_servers_.reset(); });
    step("pending downloads", [this] { pending_downloads_.reset(); });
    step("notifier", [this] {
      core::install_notifier(nullptr);
      notifier_.reset();  // joins its worker
    });
    step("heartbeat", [this] {
      heartbeat_.request_stop();
      if (heartbeat_.joinable()) heartbeat_.join();
    });
    step("instance lock", [this] {
      if (instance_) instance_->release_tray_lock();
    });
    step("worker pool", [] { base::shutdown_worker_pool_blocking(); });
    step("splash", [this] {
      if (splash_) splash_->close(false);
    });
  }

  template <class F>
  void step(const char* what, F&& fn) {
    shutdown_step(tray_process_log(), what, std::forward<F>(fn));
  }

  sigset_t signals_{};
  bool display_ = false;
  std::unique_ptr<app::StartupSplash> splash_;
  std::filesystem::path data_dir_;
  std::unique_ptr<app::AppInstanceManager> instance_;  // held with the tray lock
  std::mutex heartbeat_mu_;
  std::condition_variable_any heartbeat_cv_;
  std::jthread heartbeat_;  // refreshes instance_ every 10 s
  std::unique_ptr<core::DesktopNotifier> notifier_;
  std::unique_ptr<ProcessDownloads> pending_downloads_;
  std::shared_ptr<LocalServers> local_servers_;  // shared with the dashboard's routes
  download::DownloadManager download_registry_;
  std::shared_ptr<sync::UpdateChecker> update_checker_;  // shared with the dashboard's routes
  std::unique_ptr<ProcessAccount> account_;
  std::unique_ptr<app::DashboardServer> dashboard_;
  LiveServiceConfig service_config_;
  std::unique_ptr<app::ServiceController> controller_;
  std::unique_ptr<app::GtkTrayBackend> gtk_backend_;
  std::unique_ptr<app::HeadlessTrayBackend> headless_backend_;
  std::unique_ptr<app::GtkTrayProbe> probe_;
  app::SystemBrowserOpener browser_;
  app::AboutSources about_;
  std::unique_ptr<const app::LaunchAtLogin> launch_at_login_;
  std::unique_ptr<app::LumaroTray> tray_;
  std::jthread signal_watch_;  // last: stops before what it uses
};

}  // namespace

int run_tray_process() {
  TrayProcess process;
  return process.run();
}

}  // namespace lumaro::main
