// Ondova-Pro without arguments: the tray process. Sets up logging, asks for
// the agreement consent, migrates old settings, takes the single-instance
// lock (refreshing its heartbeat every 10 s), then runs the tray core: the
// gateway child under its controller, the dashboard, the loops that watch
// them. SIGTERM and SIGINT quit. Runs on the main thread; returns the exit
// status.
#pragma once

namespace lumaro::main {

int run_tray_process();

}  // namespace lumaro::main
