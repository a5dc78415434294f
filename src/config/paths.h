// Where the system keeps its files. Every call reads the environment again
// (tests and the CLI point ONDOVA_SERVER_DATA_DIR elsewhere) and creates the
// folder when missing.
#pragma once

#include <filesystem>

namespace lumaro::config {

inline constexpr const char* ENV_DATA_DIR = "ONDOVA_SERVER_DATA_DIR";
inline constexpr const char* ENV_CONFIG_DIR = "ONDOVA_SERVER_CONFIG_DIR";
inline constexpr const char* ENV_LOG_DIR = "ONDOVA_SERVER_LOG_DIR";

// The per-user data directory: $ONDOVA_SERVER_DATA_DIR ("~" expanded), else
// the platform folder when packaged, else <source root>/data.
std::filesystem::path data_dir();
// $ONDOVA_SERVER_CONFIG_DIR, else the data directory when packaged, else
// <source root>/config.
std::filesystem::path config_dir();
// $ONDOVA_SERVER_LOG_DIR, else <data dir>/logs.
std::filesystem::path log_dir();

// Expands a leading "~" to $HOME.
std::filesystem::path expand_user(const std::string& path);

}  // namespace lumaro::config
