#include "sync/usage_sync_switch.h"

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"

namespace lumaro::sync {
namespace {

base::Logger usage_sync_switch_log() { return base::logger("lumaro.sync.usage_reporter"); }

std::filesystem::path switch_path(const std::filesystem::path& data_dir) {
  return (data_dir.empty() ? config::data_dir() : data_dir) / USAGE_SYNC_FILE;
}

}  // namespace

bool is_sync_enabled(const std::filesystem::path& data_dir) {
  const auto content = base::files::read_text_blocking(switch_path(data_dir));
  return !content || base::text::strip(*content) != "0";
}

bool set_sync_enabled(bool enabled, const std::filesystem::path& data_dir) {
  const auto path = switch_path(data_dir);
  try {
    base::files::ensure_dir_blocking(path.parent_path());
    base::files::atomic_write_blocking(path, enabled ? "1" : "0", 0644);
  } catch (const std::exception& e) {
    usage_sync_switch_log()->warn("Failed to save usage sync setting: {}", e.what());
    return false;
  }
  usage_sync_switch_log()->info("Usage sync {}", enabled ? "enabled" : "disabled");
  return true;
}

}  // namespace lumaro::sync
