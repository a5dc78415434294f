// Ondova-Pro without arguments: the tray process, for now without its icon
// and service supervisor. Sets up logging, asks for the agreement consent,
// serves the dashboard until SIGTERM or SIGINT, then stops it. Runs on the
// main thread; returns the exit status.
#pragma once

namespace lumaro::main {

int run_tray_mode();

}  // namespace lumaro::main
