// The machine that application configuration works on. Paths, output
// encodings and the search-path refresh differ on Windows and macOS; the
// executor asks this record, and tests set its system identifier.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::auto_config {

struct Platform {
  std::string system = "linux";  // "darwin", "win32" or "linux"
  std::filesystem::path home;    // empty: $HOME
  // Environment values for %NAME% references (Windows); default: this process's.
  std::function<std::optional<std::string>(std::string_view name)> getenv{};
  // Windows: the registry's `Path` values, machine first, then user (missing: empty).
  std::function<std::vector<std::string>()> registry_paths{};
  // macOS: the system's application folder (the user's is <home>/Applications).
  std::filesystem::path applications_dir = "/Applications";
};

// The home folder: `platform.home`, else $HOME.
std::filesystem::path home_of(const Platform& platform);

// An environment value through `platform.getenv`, else this process's.
std::optional<std::string> getenv_of(const Platform& platform, std::string_view name);

// True when `platforms` (platform words) is empty or names the running system.
bool matches_platform(const Platform& platform, const std::vector<std::string>& platforms);

// A rule's path: a leading "~" is the home folder, %NAME% references are
// expanded on Windows, a relative path is taken from the working folder.
// std::nullopt for an empty text.
std::optional<std::filesystem::path> resolve_path(const Platform& platform, std::string_view path);

// `text` with each %NAME% whose variable is set replaced by its value;
// other references stay as written.
std::string expand_windows_vars(std::string_view text,
                                const std::function<std::optional<std::string>(std::string_view)>& lookup);

// A child's output as text: UTF-8 (GBK on Windows), undecodable bytes
// replaced by U+FFFD.
std::string decode_output(std::string_view bytes, std::string_view system);

// Extends the process-wide search path so that tools the user installed are
// found although a desktop program starts with a minimal PATH: on Windows
// with the registry's Path values; elsewhere with the PATH the user's login
// shell ($SHELL, else /bin/bash) prints after a marker (folders that exist
// only; at most 5 s) and then the usual tool folders that exist. A shell
// that fails or hangs only skips its part. Answers the folders added.
// Blocking.
std::vector<std::string> refresh_search_path_blocking(const Platform& platform);

}  // namespace lumaro::auto_config
