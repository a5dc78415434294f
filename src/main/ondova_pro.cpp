// The desktop executable: `--server` runs the gateway; without it this is the
// tray process.
#include "base/log.h"
#include "core/desktop_entry.h"
#include "main/gateway.h"
#include "main/tray_process.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  // A closed standard error must not end either mode at its next log line.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread runs, for both modes: the compression model downloader
  // reads it later.
  ::setenv("HF_ENDPOINT", lumaro::core::DEFAULT_HF_ENDPOINT, /*overwrite=*/0);

  bool server_mode = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--server") == 0) server_mode = true;

  if (!server_mode) return lumaro::main::run_tray_process();

  try {
    lumaro::core::setup_logging_blocking();
  } catch (const std::exception& e) {
    std::cerr << "Cannot set up logging: " << e.what() << "\n";
    return 1;
  }
  auto log = lumaro::base::logger("lumaro.server");
  log->info("Starting server mode...");
  try {
    return lumaro::main::run_gateway();
  } catch (const std::exception& e) {
    log->error("Server failed: {}", e.what());
    return 1;
  }
}
