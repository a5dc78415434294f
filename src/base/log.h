// Process logging: one line per event,
//   2026-01-01 12:00:00 [WARNING] lumaro.area: message
// with Python's level names. Loggers are shared by all threads; every logger
// writes to the sinks installed by setup_logging_blocking (standard error until then).
// Logging never waits on I/O: each sink is written by a thread of its own
// and drops lines (counting them) rather than block when it falls behind.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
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
  // Appended to, UTF-8; created 0600. Rotated by size: at most `max_files`
  // files (file, file.1, ...) of `max_file_bytes` each.
  std::optional<std::filesystem::path> file;
  std::size_t max_file_bytes = 10 * 1024 * 1024;
  std::size_t max_files = 5;
  bool to_stderr = true;
};

// Replaces the sinks of every logger, existing and future; call it once at
// process start, before other threads log. Throws when the log file cannot
// be opened (its directory is created first) or is a symbolic link.
void setup_logging_blocking(const LogSetup& setup);
bool logging_is_set_up();

// Waits until every line logged so far has been written, for at most
// `limit`; false when a sink is still behind then. Also run at exit.
bool flush_logs_blocking(std::chrono::milliseconds limit = std::chrono::seconds(1));

// A value from outside (User-Agent, path, model name) made fit for a log
// line: invalid UTF-8 replaced, control characters escaped (\n, \r, \t,
// others \xNN), and cut to `max_chars` code points, marked with "…".
std::string log_safe(std::string_view value, std::size_t max_chars = 200);

// Sets the level of every logger, existing and future.
void set_level(spdlog::level::level_enum level);
spdlog::level::level_enum current_level();

// Sets one logger's own level; it then no longer follows set_level.
void set_logger_level(std::string_view name, spdlog::level::level_enum level);

}  // namespace lumaro::base
