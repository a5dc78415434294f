// Ondova-Pro without arguments: the tray process, for now without its icon
// and service supervisor. Sets up logging, asks for the agreement consent,
// serves the dashboard until SIGTERM or SIGINT, then stops it. Runs on the
// main thread; returns the exit status.
#pragma once

namespace lumaro::app {
class DashboardServer;
}

namespace lumaro::main {

int run_tray_mode();

// Starts the tray's dashboard and logs how. A start still running at the end
// of the wait goes on in the background and counts as started: the tray
// never exits because of it. False when the dashboard cannot start.
bool start_tray_dashboard_blocking(app::DashboardServer& dashboard);

}  // namespace lumaro::main
