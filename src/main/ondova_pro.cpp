// The desktop executable: `--server` runs the gateway; without arguments this
// is the tray process. --help and --version answer and start nothing.
#include "base/log.h"
#include "base/resources.h"
#include "core/desktop_entry.h"
#include "main/gateway.h"
#include "main/tray_process.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace {

constexpr const char* USAGE =
    "Usage: Ondova-Pro [--server]\n"
    "\n"
    "  (no argument)  the desktop application: the tray, the dashboard (it prints\n"
    "                 its address) and the gateway as a child process\n"
    "  --server       the gateway only, on server.host:server.port (127.0.0.1:8788)\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Environment:\n"
    "  ONDOVA_SERVER_DATA_DIR  the data directory (user_config.yaml, stats.db, logs)\n"
    "  LU_HOST                 the gateway's bind address (server.host)\n"
    "  LU_PORT                 the gateway's port (server.port)\n"
    "  LU_SERVICE_TOKEN        the service token (dashboard API, exclusive tokens)\n"
    "  LU_LOG_LEVEL            the log level: DEBUG, INFO, WARNING, ERROR\n";

enum class Mode { tray, server, help, version, bad };

// Nothing but the two modes runs anything: any other argument answers here.
Mode parse_arguments(int argc, char** argv, std::string_view& bad) {
  if (argc == 1) return Mode::tray;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return Mode::help;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") return Mode::version;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--server") return Mode::server;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != "--server" || i > 1) {
      bad = arg;
      break;
    }
  }
  return Mode::bad;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard error must not end either mode at its next log line.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread runs, for both modes: the compression model downloader
  // reads it later.
  ::setenv("HF_ENDPOINT", lumaro::core::DEFAULT_HF_ENDPOINT, /*overwrite=*/0);

  std::string_view bad;
  switch (parse_arguments(argc, argv, bad)) {
    case Mode::help: std::cout << USAGE; return 0;
    case Mode::version: std::cout << "Ondova-Pro " << lumaro::base::version() << "\n"; return 0;
    case Mode::bad: std::cerr << "Ondova-Pro: unknown argument '" << bad << "'\n\n" << USAGE; return 2;
    case Mode::tray: return lumaro::main::run_tray_process();
    case Mode::server: break;
  }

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
