#include "core/desktop_entry.h"

#include "base/log.h"
#include "config/paths.h"
#include "core/gateway.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace lumaro::core {

spdlog::level::level_enum log_level_from_env(const std::optional<std::string>& value) {
  if (!value) return spdlog::level::info;
  return base::parse_level(*value).value_or(spdlog::level::debug);
}

void setup_logging() {
  const char* raw = std::getenv("LU_LOG_LEVEL");
  auto level = log_level_from_env(raw ? std::optional<std::string>(raw) : std::nullopt);
  base::LogSetup setup;
  setup.level = level;
  setup.file = config::log_dir() / "app.log";
  base::setup_logging(setup);
  base::set_logger_level("lumaro.http.client", spdlog::level::warn);
  std::string name(base::level_name(level));
  base::logger("lumaro.app")->info("Log level set to {} (LU_LOG_LEVEL={})", name, name);
}

int desktop_main(int argc, char** argv) {
  // Before any thread runs: the compression model downloader reads it later.
  ::setenv("HF_ENDPOINT", DEFAULT_HF_ENDPOINT, /*overwrite=*/0);

  bool server_mode = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--server") == 0) server_mode = true;

  if (!server_mode) {
    std::cerr << "Ondova-Pro: the tray application is not part of this build; start the gateway with --server\n";
    return 1;
  }

  try {
    setup_logging();
  } catch (const std::exception& e) {
    std::cerr << "Cannot set up logging: " << e.what() << "\n";
    return 1;
  }
  auto log = base::logger("lumaro.server");
  log->info("Starting server mode...");
  try {
    return run_gateway();
  } catch (const std::exception& e) {
    log->error("Server failed: {}", e.what());
    return 1;
  }
}

}  // namespace lumaro::core
