// What a configuration write killed midway leaves behind, cleared at start.
//
// A provider edit writes a new key to user_config.yaml before default.yaml
// names its provider, and drops a removed provider's key only after
// default.yaml no longer names it: a kill in between leaves a key for a
// provider no file names.
// Every atomic write goes through a temporary file beside its target: a
// kill before the rename leaves that file, which may hold keys or a session.
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/yaml.h"
#include "config/config_internal.h"
#include "config/config_save.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <vector>

namespace lumaro::config {
namespace {

namespace fs = std::filesystem;

base::Logger write_leftovers_log() { return base::logger("lumaro.config"); }

// Provider entries of user_config.yaml that hold a key and nothing else,
// for a provider default.yaml does not name (names match ignoring case).
// Nothing when default.yaml has no providers mapping to judge by.
std::vector<std::string> orphan_keys(const bj::object& main, const bj::object& user) {
  const bj::object* main_providers = base::json::get_object(main, "providers");
  const bj::object* user_providers = base::json::get_object(user, "providers");
  if (!main_providers || !user_providers) return {};
  std::vector<std::string> orphans;
  for (const auto& [name, entry] : *user_providers) {
    const bj::object* fields = entry.if_object();
    if (!fields || fields->size() != 1 || !fields->contains("api_key")) continue;
    const std::string lowered = base::text::lower(name);
    bool named = false;
    for (const auto& main_entry : *main_providers) named = named || base::text::lower(main_entry.key()) == lowered;
    if (!named) orphans.emplace_back(name);
  }
  return orphans;
}

void drop_orphan_keys(const ConfigFiles& files) {
  std::optional<std::string> main_text, user_text;
  const bj::object main = read_config_mapping_blocking(files.main, main_text);
  bj::object user = read_config_mapping_blocking(files.user, user_text);
  if (!main_text) return;  // no default.yaml yet: nothing to judge a key by
  const std::vector<std::string> orphans = orphan_keys(main, user);
  if (orphans.empty()) return;
  bj::object& providers = user["providers"].get_object();
  for (const auto& name : orphans) {
    base::json::erase_keep_order(providers, name);
    write_leftovers_log()->warn("Dropped the API key of provider '{}' from {}: no configuration file names it", name,
                                files.user.string());
  }
  if (providers.empty()) base::json::erase_keep_order(user, "providers");
  files.write(files.user, base::yaml::dump_keeping_layout(user_text.value_or(""), user), 0600);
}

// The temporaries of our atomic writes in `folders` that have not been
// touched for `stale_after_seconds`: a live writer's file is minutes younger.
std::size_t remove_stale_temporaries(const std::vector<fs::path>& folders, double stale_after_seconds) {
  std::size_t removed = 0;
  const double now = static_cast<double>(std::time(nullptr));
  for (const auto& folder : folders) {
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) {
      if (!base::files::target_of_temporary(item.path().filename().string())) continue;
      struct stat st {};
      if (::lstat(item.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (now - static_cast<double>(st.st_mtim.tv_sec) < stale_after_seconds) continue;
      if (::unlink(item.path().c_str()) == 0) ++removed;
    }
  }
  return removed;
}

}  // namespace

void clear_write_leftovers_blocking(const ConfigFiles& files, double stale_after_seconds) {
  try {
    base::files::ensure_dir_blocking(files.user.parent_path());
    base::files::FileLock lock(files.user, 10.0);
    try {
      drop_orphan_keys(files);
    } catch (const std::exception& e) {
      write_leftovers_log()->warn("Orphaned provider keys not checked: {}", e.what());
    }
    std::vector<fs::path> folders{files.user.parent_path()};
    std::error_code ec;
    if (!fs::equivalent(files.main.parent_path(), folders[0], ec)) folders.push_back(files.main.parent_path());
    if (std::size_t n = remove_stale_temporaries(folders, stale_after_seconds))
      write_leftovers_log()->info("Removed {} temporary file(s) of interrupted configuration writes", n);
  } catch (const std::exception& e) {
    write_leftovers_log()->warn("Leftovers of interrupted configuration writes not cleared: {}", e.what());
  }
}

}  // namespace lumaro::config
