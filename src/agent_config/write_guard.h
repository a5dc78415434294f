// Where the configuration agent may write: a path that lies, links
// resolved, inside the user's home and outside the folders and files that
// hold credentials, start programs or belong to the system itself.
// Stateless; any thread; blocks (resolves links on disk).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumaro::agent_config {

inline constexpr const char* WRITE_REFUSED = "不允许写入该路径: ";

struct WriteRoots {
  std::filesystem::path home;
  std::filesystem::path data_dir;
  // The user's home and the system's data directory.
  static WriteRoots for_user();
};

// `path` with a leading "~" put as `home`.
std::filesystem::path expand_home(const std::filesystem::path& path, const std::filesystem::path& home);

// The path a write to `path` lands on (links resolved), or std::nullopt when
// the agent must not write there.
std::optional<std::filesystem::path> allowed_write_target_blocking(const std::filesystem::path& path,
                                                                   const WriteRoots& roots);

// Replaces `target` (an allowed, resolved path) as a whole: an existing
// file keeps its permission bits, a new one gets `new_mode`; missing
// parents are made owner-only. Throws std::system_error.
void write_file_keeping_mode_blocking(const std::filesystem::path& target, std::string_view content,
                                      mode_t new_mode = 0600);

}  // namespace lumaro::agent_config
