// Process logging: one line per event,
//   2026-01-01 12:00:00 [WARNING] lumaro.area: message
// with Python's level names. Loggers are shared by all threads; every logger
// writes to the sinks installed by setup_logging (standard error until then).
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::base {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger named `name` (e.g. "lumaro.server"), created on first use.
Logger logger(std::string_view name);

// Python level names: DEBUG, INFO, WARNING, ERROR, CRITICAL (WARN and FATAL
// are accepted as aliases). std::nullopt for a name that is not a level.
std::optional<spdlog::level::level_enum> parse_level(std::string_view name);
std::string_view level_name(spdlog::level::level_enum level);

struct LogSetup {
  spdlog::level::level_enum level = spdlog::level::info;
  std::optional<std::filesystem::path> file;  // appended to, UTF-8
  bool to_stderr = true;
};

// Replaces the sinks of every logger, existing and future; call it once at
// process start, before other threads log. Throws when the
// log file cannot be opened (its directory is created first).
void setup_logging(const LogSetup& setup);
bool logging_is_set_up();

// Sets the level of every logger, existing and future.
void set_level(spdlog::level::level_enum level);
spdlog::level::level_enum current_level();

// Sets one logger's own level; it then no longer follows set_level.
void set_logger_level(std::string_view name, spdlog::level::level_enum level);

}  // namespace lumaro::base
