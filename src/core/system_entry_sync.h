// The reverse sync of system entries: after a system entry's key or settings
// change, the calling agent's configuration file named in its metadata is
// rewritten and its update script run, so the agent follows the new key.
// Owned by the composition root and lent to the entry service; stateless
// after construction, so any worker thread may run it. Blocking throughout.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "stats/entry_service.h"

namespace lumaro::core {

struct SystemEntrySyncOptions {
  int gateway_port = 8788;                 // base_url is http://127.0.0.1:<port>
  std::filesystem::path data_dir;          // sync paths inside it are refused
  double script_timeout_seconds = 10.0;    // the script's process group is killed then
  std::map<std::string, std::string> env;  // the script's environment before the SYNC_ values
};

// PATH, HOME, USER, LOGNAME, LANG and LC_ALL of this process (those set): the
// script's base environment. Read once, before threads run.
std::map<std::string, std::string> script_base_env();

// Why `path` may not be rewritten or run, or std::nullopt when it may: it must
// be absolute, an existing regular file owned by this user, not group- or
// world-writable, reached through no symbolic link, and outside `data_dir`.
std::optional<std::string> unusable_sync_path_blocking(const std::string& path, const std::filesystem::path& data_dir);

class FileSystemEntrySync final : public stats::SystemEntrySync {
 public:
  explicit FileSystemEntrySync(SystemEntrySyncOptions options);
  std::optional<std::string> check_metadata_blocking(const boost::json::object& metadata) override;
  boost::json::object sync_blocking(const stats::Entry& entry) override;

 private:
  SystemEntrySyncOptions options_;
};

}  // namespace lumaro::core
