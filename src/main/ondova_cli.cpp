// The command-line tool ondova-cli: its environment, terminal and logging,
// the product seams of the config commands, and the command tree's run.
#include "base/blocking.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "cli/cli_app.h"
#include "cli/product_config_services.h"
#include "config/config.h"
#include "config/paths.h"

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace {

using namespace lumaro;

// Warnings and errors of the libraries go to standard error only when asked
// for (LU_LOG_LEVEL); by default only errors, so that agents reading the
// output see the tool's own texts.
void set_up_logging() {
  base::LogSetup setup;
  setup.level = spdlog::level::err;
  if (const char* level = std::getenv("LU_LOG_LEVEL"))
    if (auto parsed = base::parse_level(level)) setup.level = *parsed;
  setup.to_stderr = true;
  base::setup_logging_blocking(setup);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    set_up_logging();
  } catch (const std::exception& e) {
    std::cerr << "ondova-cli: " << e.what() << "\n";
    return 1;
  }
  cli::ProcessTerminal terminal;
  cli::ConfigServices services = cli::product_config_services();
  cli::CliContext context{std::cout,
                          std::cerr,
                          terminal,
                          base::system_clock(),
                          cli::CliEnvironment::from_process(),
                          [] {
                            // The folder is made when missing; a path that cannot be a folder fails here.
                            std::filesystem::path dir = config::data_dir();
                            base::files::ensure_dir_blocking(dir);
                            return dir;
                          },
                          [] { return config::get_config(); },
                          &services};
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = cli::run_cli(args, context);
  std::cout.flush();
  base::shutdown_worker_pool_blocking();
  base::flush_logs_blocking();
  return status;
}
