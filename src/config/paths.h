// Where the system keeps its files. Each path is worked out (and its folder
// created) once for the environment it was asked under; later calls return
// it without touching the disk. The environment is not set once threads run,
// so in a running process the paths are constant; tests that point
// ONDOVA_SERVER_DATA_DIR elsewhere before starting threads get the new place.
// Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace lumaro::config {

inline constexpr const char* ENV_DATA_DIR = "ONDOVA_SERVER_DATA_DIR";
inline constexpr const char* ENV_CONFIG_DIR = "ONDOVA_SERVER_CONFIG_DIR";
inline constexpr const char* ENV_LOG_DIR = "ONDOVA_SERVER_LOG_DIR";

// The per-user data directory: $ONDOVA_SERVER_DATA_DIR ("~" expanded; empty
// counts as unset), else the platform folder when packaged, else
// <source root>/data. Created owner-only (0700) when missing.
std::filesystem::path data_dir();
// $ONDOVA_SERVER_CONFIG_DIR, else the data directory (packaged or run from
// a source tree: the tree's config folder holds only what ships).
std::filesystem::path config_dir();
// $ONDOVA_SERVER_LOG_DIR, else <data dir>/logs (created 0700).
std::filesystem::path log_dir();

// Expands a leading "~" to $HOME.
std::filesystem::path expand_user(const std::string& path);

}  // namespace lumaro::config
