// The dashboard application: its routes (the two sign-in redirects, the
// /admin/auth router, the admin API), its guard, and its lifespan (shared
// stores, the account start-up, the quota check that tells the gateway about
// entry changes). The application is the dashboard's composition root: it
// owns the account store (installed for the sign-in routes), the statistics
// store and the compression, built by start_up() and stopped in reverse by
// shut_down_blocking(). Owned by the dashboard's server thread; everything runs on
// that thread's loop, except the quota check's own thread.
#pragma once

#include "admin/access_control.h"
#include "admin/auth_routes.h"
#include "app/dashboard_server.h"
#include "auto_config/builtin_app_services.h"
#include "core/update_checker.h"
#include "http/server.h"
#include "main/account_startup.h"
#include "main/local_servers.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaro::download {
class DownloadManager;
}

namespace lumaro::compress {
class ModelDownloader;
}

namespace lumaro::main {

inline constexpr const char* DASHBOARD_TITLE = "Lumaro Dashboard";
inline constexpr const char* DASHBOARD_DESCRIPTION = "Dashboard for Lumaro (localhost only)";

struct DashboardOptions {
  const base::Clock* clock = &base::system_clock();
  std::string service_token;  // LU_SERVICE_TOKEN as read at start
  // The first-run setup switch; absent: ONDOVA_SERVER_ALLOW_SETUP as read at start.
  std::optional<std::string> allow_setup;
  admin::SignInOptions sign_in;
  AccountStartupOptions account;
  double account_deadline = ACCOUNT_STARTUP_DEADLINE;  // seconds start-up waits for the account
  // The tray's local servers; absent: the dashboard builds its own from the
  // configuration.
  std::shared_ptr<LocalServers> local_servers;
  // Told of the compression model downloader once it exists and (nullptr)
  // before it stops; on the dashboard's thread.
  std::function<void(compress::ModelDownloader*)> on_downloader;
  // Told of the one-time sign-in states once the dashboard has started, and
  // (nullptr) before it stops; on the dashboard's thread.
  std::function<void(admin::LoginStates*)> on_login_states;
  // The process's download registry (the tray's); nullptr: the dashboard's own.
  download::DownloadManager* downloads = nullptr;
  // The process's update checker (the tray's); absent: the dashboard's own,
  // reporting into the dashboard's registry.
  std::shared_ptr<core::UpdateChecker> updates;
  // The tray's gateway: why its last start failed (AdminContext's
  // gateway_start_failure); empty without a tray.
  std::function<std::optional<std::string>()> gateway_start_failure;
  // The tray's read of the configuration files: why they could not be read
  // (AdminContext's config_files_problem); empty without a tray.
  std::function<std::optional<std::string>()> config_files_problem;
  // The machine and the script registry the application-configuration routes work with.
  auto_config::services::AppServiceOptions app_services;
};

// The service token from LU_SERVICE_TOKEN (empty when unset).
std::string service_token_from_env();

std::unique_ptr<app::DashboardApplication> create_dashboard_app(DashboardOptions options = {});

// GET /auth/login and GET /auth/web-login: older callback addresses.
void add_sign_in_redirects(http::Router& router);

}  // namespace lumaro::main
