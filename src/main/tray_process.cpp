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
#include "auth/permission.h"
#include "auth/permission_client.h"
#include "auth/session_cache.h"
#include "auto_config/builtin_app_services.h"
#include "base/blocking.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/run_coro.h"
#include "compress/model_downloader.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/settings.h"
#include "core/desktop_entry.h"
#include "core/notify.h"
#include "core/update_checker.h"
#include "core/version_info.h"
#include "download/download_manager.h"
#include "main/dashboard_app.h"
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
#include <stop_token>
#include <thread>
#include <utility>

namespace lumaro::main {

namespace {

base::Logger log() { return base::logger("lumaro.app"); }

// The bind host and port the gateway child reads from the configuration.
class LiveServiceConfig final : public app::ServiceConfig {
 public:
  std::string bind_host() override { return config::get_config()->server.host; }
  int configured_port() override { return config::get_config()->server.port; }
  void set_port(int port) override { config::set_port_blocking(port); }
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
  log()->info("Session files in {}: .session_cache.enc {}, .device_id {}", dir.string(),
              std::filesystem::exists(dir / ".session_cache.enc", ec) ? "present" : "missing",
              std::filesystem::exists(dir / ".device_id", ec) ? "present" : "missing");
  try {
    auto token = auth::load_cached_session_blocking(dir);
    if (!token) {
      log()->info("No cached session found");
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
    log()->info("Cached session loaded (user: {})", nickname.empty() ? "unknown" : nickname);
    return true;
  } catch (const std::exception& e) {
    log()->warn("Failed to load cached session: {}", e.what());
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
      log()->warn("Failed to call WEB logout from tray: {}", e.what());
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

// Takes the single-instance lock: 0 when held, else the exit status.
int take_lock(app::AppInstanceManager& instance) {
  if (instance.acquire_tray_lock()) return 0;
  if (instance.is_another_tray_running()) {
    log()->warn("另一个托盘实例已在运行，退出当前实例");
    std::cout << "⚠️  岚舟已在运行中，请检查系统托盘" << std::endl;
    return -1;
  }
  if (!instance.cleanup_stale_lock()) {
    log()->error("Cannot acquire tray lock");
    return 1;
  }
  log()->info("Cleaned stale lock, retrying...");
  if (instance.acquire_tray_lock()) return 0;
  log()->error("Failed to acquire lock after cleanup");
  return 1;
}

}  // namespace

int run_tray_process() {
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait for the signal thread below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    core::setup_logging_blocking();
  } catch (const std::exception& e) {
    std::cerr << "Cannot set up logging: " << e.what() << "\n";
    return 1;
  }
  // The display, when there is one, belongs to this thread from here on.
  const bool display = app::init_gtk_on_main_thread();
  app::StartupSplash splash;
  splash.start();
  splash.set_status("正在初始化...");
  // Every way out of the entry closes the splash at once.
  struct CloseSplash {
    app::StartupSplash& splash;
    ~CloseSplash() { splash.close(false); }
  } close_splash{splash};

  try {
    std::unique_ptr<auth::ConsentDialog> dialog = app::make_consent_dialog();
    if (!auth::ensure_eula_accepted_blocking(*dialog)) {
      log()->error("EULA 未获同意，应用退出");
      return 1;
    }
  } catch (const std::exception& e) {
    log()->warn("EULA consent check failed (non-fatal): {}", e.what());
  }

  const auto data_dir = config::data_dir();
  try {
    app::migrate_from_old_format(data_dir, base::system_clock());
  } catch (const std::exception& e) {
    log()->debug("Migration check failed (non-critical): {}", e.what());
  }

  std::unique_ptr<app::AppInstanceManager> instance;
  std::jthread heartbeat;
  std::mutex heartbeat_mu;
  std::condition_variable_any heartbeat_cv;
  try {
    instance = std::make_unique<app::AppInstanceManager>(data_dir);
    if (int status = take_lock(*instance); status != 0) return status < 0 ? 0 : status;
    log()->info("Tray lock acquired, starting...");
    heartbeat = std::jthread([&](std::stop_token stop) {
      do {
        try {
          instance->refresh_heartbeat();
        } catch (const std::exception& e) {
          log()->debug("Heartbeat error: {}", e.what());
        }
        std::unique_lock lock(heartbeat_mu);
        heartbeat_cv.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; });
      } while (!stop.stop_requested());
    });
  } catch (const std::exception& e) {
    log()->warn("Instance manager init failed (continuing): {}", e.what());
  }

  int status = 0;
  {
    log()->info("Starting Lumaro desktop app...");
    core::DesktopNotifier notifier;
    core::install_notifier(&notifier);
    ProcessDownloads downloads(data_dir);
    // The local model servers: the dashboard's wizard starts them, the tray
    // starts the configured ones after launch and stops them all at quit.
    auto local_servers = std::make_shared<LocalServers>(default_local_servers_options_blocking());
    // One download registry and one update checker for the tray's update
    // items and the dashboard's routes; the checker reports into the registry.
    download::DownloadManager download_registry;
    sync::UpdaterOptions updater;
    updater.downloads = &download_registry;
    auto checker = std::make_shared<sync::UpdateChecker>(std::move(updater));
    std::shared_ptr<core::UpdateChecker> updates = checker;
    ProcessAccount account(data_dir);
    app::DashboardServer dashboard(
        app::DEFAULT_DASHBOARD_PORT, [&downloads, &account, &download_registry, local_servers, updates] {
          DashboardOptions options;
          options.downloads = &download_registry;
          options.on_login_states = [&account](admin::LoginStates* states) { account.set_login_states(states); };
          options.local_servers = local_servers;
          options.updates = updates;
          options.service_token = service_token_from_env();
          options.sign_in.tray_clear_session = [] {
            if (auto* state = app::app_state_slot.try_get()) state->clear_session();
          };
          options.on_downloader = [&downloads](compress::ModelDownloader* d) { downloads.set(d); };
          return create_dashboard_app(std::move(options));
        });
    LiveServiceConfig service_config;
    app::ServiceControllerOptions controller_options;
    controller_options.data_dir = data_dir;
    app::ServiceController controller(controller_options, service_config, dashboard);
    std::unique_ptr<app::TrayBackend> backend;
    std::unique_ptr<app::GtkTrayBackend> gtk_backend;
    if (display) {
      gtk_backend = std::make_unique<app::GtkTrayBackend>();
    } else {
      log()->warn("No display: the tray runs without an icon");
      backend = std::make_unique<app::HeadlessTrayBackend>();
    }
    app::TrayBackend& tray_backend = gtk_backend ? static_cast<app::TrayBackend&>(*gtk_backend) : *backend;
    std::unique_ptr<app::GtkTrayProbe> probe;
    if (gtk_backend) {
      try {
        probe = app::GtkTrayProbe::from_env(*gtk_backend);
      } catch (const std::exception& e) {
        log()->warn("Tray probe not started: {}", e.what());
      }
    }
    app::AboutSources about;
    about.about_info = [] { return core::get_about_info_blocking(); };
    about.fallback_info = {{"version", "unknown"},
                           {"product", core::PRODUCT_NAME},
                           {"release_date", ""},
                           {"display", std::string(core::PRODUCT_NAME) + " Vunknown"},
                           {"website", core::WEBSITE_URL}};
    app::SystemBrowserOpener browser;
    about.open_url = [&browser](const std::string& url) { browser.open(url); };
    about.icon = base::resource_root() / "resources" / "icon.png";
    about.is_sync_enabled = [&data_dir] { return sync::is_sync_enabled(data_dir); };
    about.set_sync_enabled = [&data_dir](bool on) { sync::set_sync_enabled(on, data_dir); };

    app::TrayHooks hooks;
    hooks.notify = [](const std::string& title, const std::string& message) { core::notify_show(title, message); };
    hooks.load_cached_session = [&data_dir] { return load_cached_session(data_dir); };
    hooks.set_service_was_running = [](bool running) { config::set_service_was_running_blocking(running); };
    hooks.cleanup_legacy_autostart = [&local_servers] {
      std::string removed;
      for (const auto& r : local_servers->cleanup_legacy_autostart()) removed += (removed.empty() ? "" : ", ") + r;
      return removed;
    };
    hooks.start_all_configured = [&local_servers](double delay) { local_servers->start_all_configured(delay); };
    hooks.stop_all_blocking = [&local_servers] { local_servers->stop_all_blocking(); };
    hooks.downloads = &downloads;
    const auto launch_at_login = app::LaunchAtLogin::for_current_user();
    hooks.launch_at_login = &launch_at_login;
    hooks.web_url = [] { return admin::get_web_url(); };
    hooks.browser = &browser;
    hooks.account = &account;
    hooks.updates = updates.get();
    hooks.installer_folder = data_dir / "downloads";
    hooks.registry_client = [] { return std::make_unique<auto_config::services::PlatformRegistryClient>(); };
    hooks.load_images = [&data_dir] {
      return app::load_tray_images_blocking(base::resource_root() / "resources", data_dir / "tray_icons");
    };
    hooks.show_about = [&about] { app::show_about_window(about); };
    hooks.splash_status = [&splash](const std::string& text) { splash.set_status(text); };
    hooks.close_splash = [&splash](bool hint) { splash.close(hint); };
    {
      app::LumaroTray tray(controller, tray_backend, std::move(hooks));
      app::service_controller_slot.install(&controller);
      app::app_state_slot.install(&tray.app_state());
      // Once an installer runs, the program ends the way the user's quit ends
      // it: local runners and the gateway child stopped, status 0.
      checker->set_exit_step([&tray] { tray.action_quit(); });

      // SIGTERM and SIGINT quit, as the user's quit does.
      std::jthread signal_thread([&](std::stop_token stop) {
        const timespec pause{0, 200'000'000};
        while (!stop.stop_requested()) {
          if (sigtimedwait(&signals, nullptr, &pause) > 0) {
            log()->info("App terminated by user");
            tray.action_quit();
            return;
          }
        }
      });
      try {
        tray.run();
      } catch (const std::exception& e) {
        log()->error("Unexpected error: {}", e.what());
        status = 1;
      }
      signal_thread.request_stop();
      signal_thread.join();
      // The program is ending already.
      checker->set_exit_step([] {});
      app::app_state_slot.uninstall();
      app::service_controller_slot.uninstall();
    }
    probe.reset();
    gtk_backend.reset();
    dashboard.stop_blocking();
    core::install_notifier(nullptr);
  }

  heartbeat.request_stop();
  if (heartbeat.joinable()) heartbeat.join();
  if (instance) {
    try {
      instance->release_tray_lock();
    } catch (const std::exception& e) {
      log()->debug("Failed to release tray lock: {}", e.what());
    }
  }
  base::shutdown_worker_pool_blocking();
  return status;
}

}  // namespace lumaro::main
