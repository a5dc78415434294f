// Where the configuration agent may write and read. A write lands, links
// resolved, inside the user's home, outside the folders and files that hold
// credentials, start programs or belong to the system itself, and, for a
// model's run, inside the configuration locations its app declares. A read
// never opens the places that hold secrets (keys, keyrings, browser
// profiles, other programs' credentials, our own data); a model's run reads
// only its app's locations. Neither opens a file with several hard links.
// Stateless; any thread; blocks (resolves links and compares files on
// disk).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumaro::agent_config {

inline constexpr const char* WRITE_REFUSED = "不允许写入该路径: ";
inline constexpr const char* READ_REFUSED = "不允许读取该路径: ";

struct WriteRoots {
  std::filesystem::path home;
  std::filesystem::path data_dir;
  // When set, a write must also land in one of these ("~/" put as `home`):
  // a text ending in "/" names a folder and everything below it, any other
  // text a file (or, when it is a folder on disk, that folder). A model's
  // run sets them from what its app declares; a user's own rollback does
  // not.
  std::optional<std::vector<std::string>> config_locations{};
  // The user's home and the system's data directory.
  static WriteRoots for_user();
};

// `path` with a leading "~" put as `home`.
std::filesystem::path expand_home(const std::filesystem::path& path, const std::filesystem::path& home);

// The path a write to `path` lands on (links resolved), or std::nullopt when
// the agent must not write there.
std::optional<std::filesystem::path> allowed_write_target_blocking(const std::filesystem::path& path,
                                                                   const WriteRoots& roots);

// True when reading `path` (links resolved) would open a place that holds
// secrets: ~/.ssh, ~/.gnupg, ~/.kato, keyrings, browser profiles, other
// programs' credentials (~/.aws, ~/.netrc, ~/.docker ...), the data
// directory, or a process's own files under /proc.
bool read_refused_blocking(const std::filesystem::path& path, const WriteRoots& roots);

// Why a model's run may not read a path.
enum class ReadRefusal {
  none,
  secret_place,       // it is, or leads (by links or "..") to, a place that holds secrets
  hard_link,          // a regular file with more than one hard link
  protected_alias,    // another name of a file in a place that holds secrets
  outside_locations,  // not among the configuration locations the roots declare
};

// ReadRefusal::none when a model's run may read `path`: not a place that
// holds secrets, not a file that may be another name of a protected one,
// and, when the roots declare configuration locations, inside one of them.
// (The run's snapshots are read through the snapshot tools.)
ReadRefusal read_refusal_blocking(const std::filesystem::path& path, const WriteRoots& roots);
bool read_allowed_blocking(const std::filesystem::path& path, const WriteRoots& roots);

// `path` with "~" expanded, ".", ".." and every link resolved; empty on a
// loop or an unreadable link.
std::filesystem::path resolved_path(const std::filesystem::path& path, const WriteRoots& roots);

// True when `path` (links resolved) is a regular file with more than one
// hard link, or the very file (device and inode) of one that holds secrets:
// another name of a protected file, which the folder it shows up in does
// not protect.
bool linked_secret_blocking(const std::filesystem::path& path, const WriteRoots& roots);

// Replaces `target` (an allowed, resolved path) as a whole: an existing
// file keeps its permission bits, a new one gets `new_mode`; missing
// parents are made owner-only. Throws std::system_error.
void write_file_keeping_mode_blocking(const std::filesystem::path& target, std::string_view content,
                                      mode_t new_mode = 0600);

}  // namespace lumaro::agent_config
