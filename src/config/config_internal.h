// Shared between the configuration's loader, its file handling and its tests;
// not for other folders.
#pragma once

#include "base/json.h"
#include "config/config.h"
#include "config/config_watcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace lumaro::config {

// Deployment addresses of the web platform.
inline constexpr const char* DEFAULT_REGISTRY_URL = "https://cloud.lumaro.app";
inline constexpr const char* FORMER_WEB_DOMAIN = "lumaro-temp.app";

inline std::string base_format_double(double d) { return base::json::format_double(d); }

// Python int() on text; throws ConfigError naming `what`.
int parse_port(std::string_view raw, std::string_view what);

// Applies the defaults, the merged mapping and the environment.
std::shared_ptr<AppConfig> build_config(const bj::object& root, const std::filesystem::path& data_dir);

// A configuration file's mapping and, in `text`, what it held: missing or
// empty gives {}; unparseable text or another shape throws ConfigError,
// naming the file, so nothing is overwritten as if empty.
bj::object read_config_mapping_blocking(const std::filesystem::path& path, std::optional<std::string>& text);

// Deep merge: maps merge key by key, anything else is replaced; base keys keep
// their order and new keys follow.
void deep_merge(bj::object& base, const bj::object& override_);
// Deep-merges user_config.yaml's mapping over default.yaml's, as one load
// does; a provider spelled with other capitals in `user` merges into the one
// `root` names.
void merge_user_layer(bj::object& root, bj::object user);

// Copies `seed` as it stands to `target_dir`/default.yaml when that is
// missing. Returns the folder to read default.yaml from: `target_dir`, or
// the seed's own folder when the copy failed.
std::filesystem::path seeded_config_dir_blocking(const std::filesystem::path& target_dir,
                                                 const std::filesystem::path& seed);

// Seeds `target_dir`/default.yaml from `seed` when missing and upgrades what
// older versions left in it. Returns the folder to read default.yaml from
// (the seed's own folder when seeding failed).
std::filesystem::path seed_config_dir_blocking(const std::filesystem::path& target_dir,
                                               const std::filesystem::path& seed);

// Moves secrets that default.yaml.bak (beside `main_path`) holds and the main
// file lacks into user_config.yaml, never overwriting one. Logs its failures.
void migrate_secrets_from_backup_blocking(const std::filesystem::path& main_path);

// One configuration built from a main file. Readers take the snapshot with
// one atomic load; writers (a reload, set, update) serialise on a mutex that
// readers never touch. Thread-safe.
// What a reload compares of each configuration file: a save replaces the
// file (new inode), an edit in place changes its size or its nanosecond
// modification time.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const std::filesystem::path& p);

class ConfigSource {
 public:
  // `user_path` names the overrides file watched beside the main file (none
  // when empty).
  explicit ConfigSource(std::function<std::filesystem::path()> main_path,
                        std::function<std::filesystem::path()> user_path = {});

  // The snapshot; the first call with nothing installed loads it (a failure throws).
  std::shared_ptr<const AppConfig> get();
  std::shared_ptr<const AppConfig> reload_blocking(const std::optional<std::filesystem::path>& path);
  void set_blocking(std::shared_ptr<const AppConfig> config);
  void update_blocking(const std::function<void(AppConfig&)>& change);  // clone, change, swap

  // The watcher's step: installs a new configuration when the main file's or
  // the overrides file's inode, size or nanosecond modification time differs
  // from what was last loaded. Files that fail to load are reported once and
  // not tried again until they change. Returns whether a new configuration
  // was installed.
  bool check_for_change_blocking();

 private:
  using Stamps = std::pair<FileStamp, FileStamp>;
  Stamps stamps() const;

  std::function<std::filesystem::path()> main_path_;
  std::function<std::filesystem::path()> user_path_;
  std::atomic<std::shared_ptr<const AppConfig>> config_;
  std::mutex write_mu_;
  Stamps loaded_{};                 // of the installed configuration's files
  std::optional<Stamps> failed_{};  // of files that failed to load
};

}  // namespace lumaro::config
