#include "main/tray_mode.h"

#include "app/dashboard_server.h"
#include "app/gtk_consent_dialog.h"
#include "auth/legal_consent.h"
#include "base/blocking.h"
#include "base/log.h"
#include "core/desktop_entry.h"
#include "core/notify.h"
#include "main/dashboard_app.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>

namespace lumaro::main {

bool start_tray_dashboard_blocking(app::DashboardServer& dashboard) {
  auto log = base::logger("lumaro.app");
  auto [ok, message] = dashboard.start_blocking();
  if (ok) {
    log->info("{}", message);
    return true;
  }
  if (message == app::DASHBOARD_START_TIMEOUT) {
    // Its start-up goes on; it serves once done, and the tray serves meanwhile.
    log->warn("Dashboard still starting in the background: {}", message);
    return true;
  }
  log->error("Dashboard failed to start: {}", message);
  return false;
}

int run_tray_mode() {
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait for sigwait below.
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
  auto log = base::logger("lumaro.app");
  try {
    std::unique_ptr<auth::ConsentDialog> dialog = app::make_consent_dialog();
    if (!auth::ensure_eula_accepted_blocking(*dialog)) {
      log->error("EULA 未获同意，应用退出");
      return 1;
    }
  } catch (const std::exception& e) {
    log->warn("EULA consent check failed (non-fatal): {}", e.what());
  }

  int status = 0;
  {
    // The process's notifier, for the dashboard's notices; outlives the
    // dashboard, which is stopped before it is uninstalled.
    core::DesktopNotifier notifier;
    core::install_notifier(&notifier);
    app::DashboardServer dashboard(app::DEFAULT_DASHBOARD_PORT, [] {
      DashboardOptions options;
      options.service_token = service_token_from_env();
      return create_dashboard_app(std::move(options));
    });
    if (start_tray_dashboard_blocking(dashboard)) {
      int received = 0;
      sigwait(&signals, &received);
      log->info("Received {}, stopping the dashboard", received == SIGINT ? "SIGINT" : "SIGTERM");
    } else {
      status = 1;
    }
    dashboard.stop_blocking();
    core::install_notifier(nullptr);
  }
  base::shutdown_worker_pool_blocking();
  return status;
}

}  // namespace lumaro::main
