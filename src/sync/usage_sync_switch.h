// The user's switch for the daily usage report: the file
// `.usage_sync_enabled` in the data directory, "1" (on) or "0" (off),
// missing meaning on. The tray writes it, the gateway's reporter reads it
// before every push. Blocking (a small file); any thread off an event loop.
#pragma once

#include <filesystem>

namespace lumaro::sync {

inline constexpr const char* USAGE_SYNC_FILE = ".usage_sync_enabled";

// False only when the file exists and holds "0" (surrounding blanks ignored);
// true when it is missing, unreadable or holds anything else. An empty
// `data_dir` means the configured data directory.
bool is_sync_enabled(const std::filesystem::path& data_dir = {});

// Writes "1" or "0", creating the data directory when needed, and logs the
// change; a failure to write is only logged (false).
bool set_sync_enabled(bool enabled, const std::filesystem::path& data_dir = {});

}  // namespace lumaro::sync
