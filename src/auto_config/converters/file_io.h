// Reading and replacing the configuration files of outside applications:
// a file that is a symbolic link is read and replaced at its target, and a
// replacement keeps the replaced file's exact permission bits (a new file
// is private). Stateless; any thread; blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/log.h"

namespace lumaro::auto_config {

// A configuration file that is missing where the rule does not allow
// creating it: "配置文件不存在: <path>".
class MissingFileError : public std::runtime_error {
 public:
  explicit MissingFileError(const std::filesystem::path& path)
      : std::runtime_error("配置文件不存在: " + path.string()) {}
};

base::Logger converters_logger();

// The file a write to `path` must change: the final target of a symbolic
// link (even a dangling one), else `path` itself.
std::filesystem::path write_target_blocking(const std::filesystem::path& path);

// The text of an existing regular file (following links); std::nullopt
// when it is missing. Throws std::system_error when it exists but cannot be read.
std::optional<std::string> read_config_blocking(const std::filesystem::path& path);

// Replaces the file (its link target) atomically with the old file's mode,
// or 0600 for a new file, whatever the umask; logs "已写入: <path>".
void write_config_blocking(const std::filesystem::path& path, std::string_view content);

// True when `text` holds only white space.
bool is_blank(std::string_view text);

}  // namespace lumaro::auto_config
