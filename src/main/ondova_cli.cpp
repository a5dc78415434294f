// The command-line tool ondova-cli: its environment, terminal and logging,
// the product seams of the config commands, and the command tree's run.
#include "agent_config/unavailable.h"
#include "auto_config/apps/discovery.h"
#include "base/blocking.h"
#include "base/clock.h"
#include "base/log.h"
#include "cli/cli_app.h"
#include "cli/config_commands.h"
#include "config/config.h"
#include "config/paths.h"

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace {

using namespace lumaro;

// The config commands' seams as this build has them: detection is real; the
// prompt store, agent, snapshots and token tool belong to the configuration
// agent, which is not part of this build.
class ProcessConfigServices final : public cli::ConfigServices {
 public:
  boost::asio::awaitable<std::vector<std::string>> load_all_prompt_ids() override {
    throw agent_config::FeatureUnavailable();
    co_return std::vector<std::string>{};
  }
  boost::asio::awaitable<std::vector<auto_config::AppInfo>> list_apps() override {
    co_return std::vector<auto_config::AppInfo>{};
  }
  boost::asio::awaitable<std::vector<auto_config::DetectedApp>> detect_all(
      std::vector<auto_config::AppInfo> apps) override {
    auto_config::AppDetector detector;
    co_return co_await detector.detect_all(std::move(apps));
  }
  std::unique_ptr<agent_config::ConfigAgent> make_config_agent() override {
    return std::make_unique<agent_config::UnavailableConfigAgent>();
  }
  std::unique_ptr<agent_config::SnapshotManager> make_snapshot_manager() override {
    return std::make_unique<agent_config::UnavailableSnapshotManager>();
  }
  agent_config::TokenTool& token_tool() override { return token_tool_; }

 private:
  agent_config::UnavailableTokenTool token_tool_;
};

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
  ProcessConfigServices services;
  cli::CliContext context{std::cout,
                          std::cerr,
                          terminal,
                          base::system_clock(),
                          cli::CliEnvironment::from_process(),
                          [] { return config::data_dir(); },
                          [] { return config::get_config(); },
                          &services};
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = cli::run_cli(args, context);
  std::cout.flush();
  base::shutdown_worker_pool_blocking();
  base::flush_logs_blocking();
  return status;
}
