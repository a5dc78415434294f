#include "main/tray_mode.h"

#include "auth/legal_consent.h"
#include "base/blocking.h"
#include "base/log.h"
#include "core/desktop_entry.h"
#include "core/notify.h"
#include "main/dashboard_server.h"

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace lumaro::main {

int run_tray_mode() {
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait for sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    core::setup_logging();
  } catch (const std::exception& e) {
    std::cerr << "Cannot set up logging: " << e.what() << "\n";
    return 1;
  }
  auto log = base::logger("lumaro.app");
  try {
    if (!auth::ensure_eula_accepted()) {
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
    DashboardServer dashboard;
    auto [ok, message] = dashboard.start();
    if (ok) {
      log->info("{}", message);
      int received = 0;
      sigwait(&signals, &received);
      log->info("Received {}, stopping the dashboard", received == SIGINT ? "SIGINT" : "SIGTERM");
    } else {
      log->error("Dashboard failed to start: {}", message);
      status = 1;
    }
    dashboard.stop();
    core::install_notifier(nullptr);
  }
  base::shutdown_worker_pool();
  return status;
}

}  // namespace lumaro::main
