#include "core/desktop_entry.h"

#include "base/log.h"
#include "config/paths.h"

#include <cstdlib>

namespace lumaro::core {

spdlog::level::level_enum log_level_from_env(const std::optional<std::string>& value) {
  if (!value) return spdlog::level::info;
  return base::parse_level(*value).value_or(spdlog::level::debug);
}

void setup_logging_blocking() {
  const char* raw = std::getenv("LU_LOG_LEVEL");
  auto level = log_level_from_env(raw ? std::optional<std::string>(raw) : std::nullopt);
  base::LogSetup setup;
  setup.level = level;
  setup.file = config::log_dir() / "app.log";
  base::setup_logging_blocking(setup);
  base::set_logger_level("lumaro.http.client", spdlog::level::warn);
  std::string name(base::level_name(level));
  base::logger("lumaro.app")->info("Log level set to {} (LU_LOG_LEVEL={})", name, name);
}

}  // namespace lumaro::core
