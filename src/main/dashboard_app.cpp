#include "main/dashboard_app.h"

#include "admin/admin_router.h"
#include "admin/local_routes.h"
#include "auth/permission.h"
#include "auth/server_session.h"
#include "base/blocking.h"
#include "base/log.h"
#include "compress/compression.h"
#include "config/paths.h"
#include "core/gateway_client.h"
#include "download/download_manager.h"
#include "http/connection_pool.h"
#include "main/common_stores.h"
#include "server/bootstrap.h"

#include <cstdlib>

namespace lumaro::main {
namespace {

namespace asio = boost::asio;

base::Logger log() { return base::logger("lumaro.dashboard"); }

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

class DashboardApp final : public app::DashboardApplication {
 public:
  explicit DashboardApp(DashboardOptions options)
      : options_(std::move(options)),
        state_(*options_.clock, options_.service_token,
               options_.sign_in.data_dir.empty() ? config::data_dir() : options_.sign_in.data_dir),
        bootstrap_(state_.data_dir, *options_.clock,
                   options_.allow_setup ? options_.allow_setup : server::allow_setup_from_env()) {
    // The dashboard's own kept-alive connections; nothing is shared with the gateway.
    options_.sign_in.client.pool = &upstream_pool_;
    options_.account.client.pool = &upstream_pool_;
    log()->info("Admin auth ENABLED — dashboard requires login");
  }

  http::Router router() override {
    http::Router router;
    add_sign_in_redirects(router);
    router.include(admin::build_auth_router(state_, options_.sign_in));
    router.include(admin::build_local_auth_router(state_, bootstrap_));
    router.include(admin::build_admin_router(/*is_dashboard=*/true));
    return router;
  }

  std::vector<http::Middleware> middleware() override { return {admin::auth_middleware(state_)}; }

  asio::awaitable<void> start_up() override {
    // The sign-in routes reach the account through the installed store.
    auth::install_permission_store(&permissions_);
    bootstrap_.init_bootstrap();
    try {
      auto cleanup = [dir = state_.data_dir, clock = options_.clock] {
        auth::ServerSessions(dir, *clock).cleanup_idle_sessions_blocking();
      };
      co_await base::run_blocking(std::move(cleanup));
    } catch (const std::exception& e) {
      log()->warn("Idle session cleanup failed: {}", e.what());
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
      co_await init_permissions_system(permissions_, cfg, options_.account);
      log()->info("Dashboard stores initialized");
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      log()->error("dashboard_lifespan: init failed: {}", failure);
      co_return;
    }
    try {
      stores_->quota().start_periodic_check();
    } catch (const std::exception& e) {
      log()->warn("Dashboard quota periodic check start failed: {}", e.what());
    }
  }

  void shut_down_blocking() override {
    // The check's thread uses the store: it stops first.
    if (stores_) stores_->quota().stop_periodic_check_blocking();
    try {
      if (compression_) compression_->stop_blocking();  // its pool before the store it writes to
    } catch (...) {
    }
    compression_.reset();
    if (stores_) stores_->close_blocking();
    upstream_pool_.close_all();
    auth::install_permission_store(nullptr);
    log()->info("Dashboard shutdown");
  }

 private:
  // Used by the routes' calls on the loop; outlives the routes.
  http::ConnectionPool upstream_pool_;
  DashboardOptions options_;
  admin::AuthState state_;
  server::Bootstrap bootstrap_;
  // Built in start-up order, stopped in reverse by shut_down_blocking().
  auth::PermissionStore permissions_;
  download::DownloadManager downloads_;
  std::unique_ptr<CommonStores> stores_;
  std::unique_ptr<compress::Compression> compression_;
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
    log()->error("create_dashboard_app failed: {}", e.what());
    throw;
  }
}

}  // namespace lumaro::main
