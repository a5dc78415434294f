// Process logging shared by the desktop executable's modes (the gateway and
// the tray). Runs on the main thread before any other thread starts.
#pragma once

#include <spdlog/common.h>

#include <optional>
#include <string>

namespace lumaro::core {

inline constexpr const char* DEFAULT_HF_ENDPOINT = "https://hf-mirror.com";

// The level LU_LOG_LEVEL names (INFO when unset, DEBUG when unknown).
spdlog::level::level_enum log_level_from_env(const std::optional<std::string>& value);

// Logging to standard error and <log dir>/app.log at the LU_LOG_LEVEL level.
void setup_logging_blocking();

}  // namespace lumaro::core
