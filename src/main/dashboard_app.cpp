#include "main/dashboard_app.h"

#include "admin/admin_context.h"
#include "admin/admin_router.h"
#include "admin/local_routes.h"
#include "agent_config/products.h"
#include "agent_config/prompt_registry.h"
#include "auth/local_admin.h"
#include "auth/permission.h"
#include "auth/server_session.h"
#include "base/blocking.h"
#include "base/log.h"
#include "compress/compression.h"
#include "config/paths.h"
#include "core/gateway_client.h"
#include "core/system_entry_sync.h"
#include "download/download_manager.h"
#include "http/connection_pool.h"
#include "main/common_stores.h"
#include "router/context_windows.h"
#include "server/bootstrap.h"
#include "stats/entry_service.h"
#include "stats/stats_tracker.h"
#include "sync/feedback.h"
#include "sync/updater.h"

#include <unistd.h>

#include <cstdlib>

namespace lumaro::main {
namespace {

namespace asio = boost::asio;

namespace bj = boost::json;

base::Logger dashboard_app_log() { return base::logger("lumaro.dashboard"); }

// The configured models of a provider (lower-cased), read at each call.
std::optional<std::vector<std::string>> provider_models(const std::string& provider_lower) {
  auto cfg = config::get_config();
  const config::ProviderConfig* p = cfg->providers.find(provider_lower);
  if (!p) return std::nullopt;
  return p->models;
}

// Carries the platform's token (and the state of a sign-in this dashboard
// started) to the sign-in callback.
http::Response to_web_login(const http::Request& request, bool always_callback) {
  std::string token(request.query_param("session_token").value_or(""));
  if (token.empty())
    return http::Response::redirect(always_callback ? "/admin/auth/web-login" : "/admin/auth/login", 307);
  std::string target = "/admin/auth/web-login?session_token=" + admin::quote(token);
  if (auto state = request.query_param("state"); state && !state->empty()) target += "&state=" + admin::quote(*state);
  return http::Response::redirect(target, 307);
}

// Until the desktop shell's service controller exists: the gateway is
// stopped through its stop endpoint, as that controller does first.
class LoopbackGateway final : public admin::GatewayService {
 public:
  explicit LoopbackGateway(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  void stop_blocking() override { core::stop_service_and_wait_blocking(data_dir_); }

 private:
  const std::filesystem::path data_dir_;
};

class DashboardApp final : public app::DashboardApplication {
 public:
  explicit DashboardApp(DashboardOptions options)
      : options_(std::move(options)),
        state_(*options_.clock, options_.service_token,
               options_.sign_in.data_dir.empty() ? config::data_dir() : options_.sign_in.data_dir),
        bootstrap_(state_.data_dir, *options_.clock,
                   options_.allow_setup ? options_.allow_setup : server::allow_setup_from_env()),
        gateway_(state_.data_dir),
        context_windows_(*options_.clock) {
    // The dashboard's own kept-alive connections; nothing is shared with the gateway.
    options_.sign_in.client.pool = &upstream_pool_;
    options_.account.client.pool = &upstream_pool_;
    options_.sign_in.setup = &bootstrap_;
    dashboard_app_log()->info("Admin auth ENABLED — dashboard requires login");
    admin_.data_dir = state_.data_dir;
    admin_.clock = options_.clock;
    admin_.upstream_pool = &upstream_pool_;
    admin_.app_services = auto_config::services::builtin_app_services(options_.app_services);
    const agent_config::PromptStoreOptions prompts = agent_config::prompt_store_options(options_.app_services);
    admin_.app_services.prompt_store = [prompts] {
      return std::make_unique<agent_config::RegistryPromptStore>(prompts);
    };
    admin_.app_services.strategy_router =
        agent_config::strategy_router_factory(options_.app_services, agent_config::prompt_source(prompts));
    admin_.downloads = &downloads_;
    if (!options_.updates) {
      sync::UpdaterOptions updater;
      updater.downloads = &downloads_;
      options_.updates = std::make_shared<sync::UpdateChecker>(std::move(updater));
    }
    admin_.updates = options_.updates.get();
    admin_.gateway_start_failure = options_.gateway_start_failure;
    admin_.config_files_problem = options_.config_files_problem;
    if (!options_.local_servers)
      options_.local_servers = std::make_shared<LocalServers>(default_local_servers_options_blocking());
    admin_.local_servers = options_.local_servers.get();
    admin_.llm_binaries = &options_.local_servers->binaries();
    admin_.llm_servers = &options_.local_servers->servers();
    admin_.llm_progress = &options_.local_servers->progress();
    admin_.gateway = &gateway_;
    sync::FeedbackOptions feedback;
    feedback.data_dir = state_.data_dir;
    feedback.user_id = [this] { return permissions_.fields().user_id; };
    feedback_ = std::make_unique<sync::Feedback>(std::move(feedback));
    admin_.feedback = feedback_.get();
    admin_.context_windows = &context_windows_;
    admin_.uptime_seconds = [this] { return tracker_.get_uptime(); };
    admin_.local_status = [this]() -> asio::awaitable<bj::object> {
      auto limits = std::make_shared<const control::LimiterConfig>(limiter_config(config::get_config()));
      bj::object models = co_await live_model_metrics(limiter_, tracker_, limits);
      co_return stats::live_figures(tracker_.get_uptime(), models);
    };
    admin_.configure_limiter = [this]() -> asio::awaitable<void> {
      auto limits = std::make_shared<const control::LimiterConfig>(limiter_config(config::get_config()));
      co_await limiter_.ensure_synced(limits);
    };
  }

  http::Router router() override {
    http::Router router;
    add_sign_in_redirects(router);
    router.include(admin::build_auth_router(state_, options_.sign_in));
    router.include(admin::build_local_auth_router(state_, bootstrap_));
    router.include(admin::build_admin_router(admin_, /*is_dashboard=*/true));
    return router;
  }

  // Other users of this machine are refused before anything else is looked at.
  std::vector<http::Middleware> middleware() override {
    return {admin::same_user_guard(::geteuid()), admin::auth_middleware(state_)};
  }

  asio::awaitable<void> start_up() override {
    // The sign-in routes reach the account through the installed store.
    auth::install_permission_store(&permissions_);
    if (options_.on_login_states) options_.on_login_states(&state_.login_states);
    bootstrap_.init_bootstrap();
    try {
      auto cleanup = [dir = state_.data_dir, clock = options_.clock] {
        auth::ServerSessions(dir, *clock).cleanup_idle_sessions_blocking();
      };
      co_await base::run_blocking(std::move(cleanup));
    } catch (const std::exception& e) {
      dashboard_app_log()->warn("Idle session cleanup failed: {}", e.what());
    }
    std::string failure;
    try {
      auto cfg = config::get_config();
      // Entries the quota check pauses or resumes must reach the gateway's cache too.
      stats::ReloadNotifier notify_gateway = [] { core::notify_main_entry_cache_reload_blocking(); };
      stores_ = co_await CommonStores::open(cfg, std::move(notify_gateway));
      // What compression can do here, from the files present; nothing is
      // downloaded by the dashboard.
      auto open_compression = [this, db = stores_->stats().db()] {
        auto compression = std::make_unique<compress::Compression>(db, downloads_, state_.data_dir);
        compress::detect_capabilities(compression->runtime());
        return compression;
      };
      compression_ = co_await base::run_blocking(std::move(open_compression));
      admin_.compress_engine = &compression_->engine();
      admin_.model_downloader = &compression_->downloader();
      admin_.compress_runtime = &compression_->runtime();
      if (options_.on_downloader) options_.on_downloader(&compression_->downloader());
      // The dashboard binds within the deadline whatever the platform does:
      // the local sign-in must work while the platform is slow.
      AccountStartupOptions account = options_.account;
      if (!account.pulls.sync_api_keys && !account.pulls.sync_categories)
        account.pulls =
            platform_pulls(permissions_, stores_->entry_store(), stores_->category_store(), &stores_->category_cache());
      co_await account_startup_.run(permissions_, cfg, std::move(account), options_.account_deadline);
      open_entry_service(*cfg);
      dashboard_app_log()->info("Dashboard stores initialized");
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      dashboard_app_log()->error("dashboard_lifespan: init failed: {}", failure);
      co_return;
    }
    try {
      stores_->quota().start_periodic_check();
    } catch (const std::exception& e) {
      dashboard_app_log()->warn("Dashboard quota periodic check start failed: {}", e.what());
    }
  }

  // Before the first local administrator exists, the log says where to
  // create it and until when.
  asio::awaitable<void> serving(int port) override {
    auto until = [this]() -> std::optional<std::string> {
      if (auth::LocalAdminStore(state_.data_dir, *options_.clock).has_local_admin_blocking()) return std::nullopt;
      if (!bootstrap_.is_setup_available_blocking()) return std::nullopt;
      return bootstrap_.window_end_text();
    };
    if (auto end = co_await base::run_blocking(std::move(until)))
      dashboard_app_log()->info(
          "First-run setup: create the local administrator at http://127.0.0.1:{}/admin/auth/setup until {}", port,
          *end);
  }

  void stopping() override { account_startup_.cancel(); }

  // The entry service over the stores, telling the gateway of each write and
  // syncing system entries into their agents' files.
  void open_entry_service(const config::AppConfig& cfg) {
    core::SystemEntrySyncOptions sync;
    sync.gateway_port = cfg.server.port;
    sync.data_dir = state_.data_dir;
    sync.env = core::script_base_env();
    entry_sync_ = std::make_unique<core::FileSystemEntrySync>(std::move(sync));
    stats::EntryServiceHooks hooks;
    hooks.provider_models = provider_models;
    hooks.notify_gateway = [] { return core::notify_main_entry_cache_reload(); };
    hooks.sync = entry_sync_.get();
    entries_ = std::make_unique<stats::EntryService>(stores_->entry_store(), stores_->entry_cache(), stores_->quota(),
                                                     std::move(hooks));
    admin_.entries = entries_.get();
    admin_.categories = &stores_->category_store();
    admin_.category_cache = &stores_->category_cache();
    admin_.entry_store = &stores_->entry_store();
  }

  void shut_down_blocking() override {
    if (options_.on_login_states) options_.on_login_states(nullptr);
    // The check's thread uses the store: it stops first.
    if (stores_) stores_->quota().stop_periodic_check_blocking();
    try {
      if (compression_ && options_.on_downloader) options_.on_downloader(nullptr);
      if (compression_) compression_->stop_blocking();  // its pool before the store it writes to
    } catch (...) {
    }
    admin_.compress_engine = nullptr;
    admin_.model_downloader = nullptr;
    admin_.compress_runtime = nullptr;
    compression_.reset();
    admin_.entries = nullptr;
    admin_.categories = nullptr;
    admin_.category_cache = nullptr;
    admin_.entry_store = nullptr;
    entries_.reset();
    if (stores_) stores_->close_blocking();
    upstream_pool_.close_all();
    auth::install_permission_store(nullptr);
    dashboard_app_log()->info("Dashboard shutdown");
  }

 private:
  // Used by the routes' calls on the loop; outlives the routes.
  http::ConnectionPool upstream_pool_;
  DashboardOptions options_;
  admin::AuthState state_;
  server::Bootstrap bootstrap_;
  // Built in start-up order, stopped in reverse by shut_down_blocking().
  auth::PermissionStore permissions_;
  AccountStartup account_startup_;            // cancelled before the store goes
  std::unique_ptr<sync::Feedback> feedback_;  // used by the routes' pool work
  // The process's registry (lent by the tray, else this dashboard's): the
  // update checker reports into it too.
  std::unique_ptr<download::DownloadManager> own_downloads_ =
      options_.downloads ? nullptr : std::make_unique<download::DownloadManager>();
  download::DownloadManager& downloads_ = options_.downloads ? *options_.downloads : *own_downloads_;
  std::unique_ptr<CommonStores> stores_;
  std::unique_ptr<compress::Compression> compression_;
  std::unique_ptr<core::FileSystemEntrySync> entry_sync_;
  std::unique_ptr<stats::EntryService> entries_;
  // The dashboard's own live figures (it carries no agent traffic).
  stats::StatsTracker tracker_;
  control::ConcurrencyLimiter limiter_;
  LoopbackGateway gateway_;
  // Upstream context lengths of this process, refreshed when a provider is saved.
  router::ContextWindows context_windows_;
  admin::AdminContext admin_;
};

}  // namespace

std::string service_token_from_env() {
  const char* token = std::getenv("LU_SERVICE_TOKEN");
  return token ? token : "";
}

void add_sign_in_redirects(http::Router& router) {
  router.add("GET", "/auth/login", [](http::Request& r) -> asio::awaitable<http::Reply> {
    co_return to_web_login(r, /*always_callback=*/false);
  });
  router.add("GET", "/auth/web-login", [](http::Request& r) -> asio::awaitable<http::Reply> {
    co_return to_web_login(r, /*always_callback=*/true);
  });
}

std::unique_ptr<app::DashboardApplication> create_dashboard_app(DashboardOptions options) {
  try {
    return std::make_unique<DashboardApp>(std::move(options));
  } catch (const std::exception& e) {
    dashboard_app_log()->error("create_dashboard_app failed: {}", e.what());
    throw;
  }
}

}  // namespace lumaro::main
