/*
 * Keeps per-app snapshots of files before they are changed. The base directory holds one JSON
 * manifest that indexes every app's snapshots, and each app directory holds one metadata file per
 * snapshot next to the backup copies. create_blocking and add_file_blocking hold a file lock on
 * the manifest while they copy files, write the metadata and update the manifest. Restore, diff,
 * list and update read the metadata or the manifest without that lock. Snapshot ids carry a
 * local-time stamp, plus a numeric suffix when the stamp is already taken.
 */
#include "agent_config/snapshot_manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <regex>
#include <system_error>

#include "auto_config/apps/backups.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"

namespace lumaro::agent_config {

namespace fs = std::filesystem;

namespace {

// Limit for diff previews, counted in UTF-8 characters through utf8::cut.
constexpr std::size_t PREVIEW_CHARS = 500;

base::Logger snap_log() { return base::logger("lumaro.agent-config.snapshot"); }

std::string not_found(const std::string& id) { return "快照 " + id + " 不存在"; }

// Only std::invalid_argument from check_app_id is turned into false; other exceptions propagate.
bool is_app_id(std::string_view app_id) {
  try {
    auto_config::check_app_id(app_id);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// Copies `from` to the new file `to` with its bytes, permission bits and
// access and modification times. Throws std::system_error.
void copy_keeping_times(const fs::path& from, const fs::path& to) {
  // copy_options::none makes copy_file fail when `to` exists, which is why the caller first picks
  // a free name.
  fs::copy_file(from, to, fs::copy_options::none);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), from.string());
  // 07777 keeps the setuid, setgid and sticky bits as well as the permission bits.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0)
    throw std::system_error(errno, std::generic_category(), to.string());
  // Access time first, then modification time, at nanosecond precision; flag 0 follows symlinks at
  // `to`.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    throw std::system_error(errno, std::generic_category(), to.string());
}

// "<stamp>_<name>.bak", or "<stamp>_<name>-<n>.bak" when that is taken.
fs::path free_copy_name(const fs::path& dir, const std::string& stamp, const std::string& name) {
  std::error_code ec;
  fs::path copy = dir / (stamp + "_" + name + ".bak");
  // symlink_status makes a dangling symlink count as taken; if "<stamp>_a.json.bak" exists, the
  // name tries "-2", then "-3", and so on.
  for (int n = 2; fs::exists(fs::symlink_status(copy, ec)); ++n) {
    copy = dir / (stamp + "_" + name + "-" + std::to_string(n) + ".bak");
  }
  return copy;
}

// Copies `path` into `app_dir` and answers its file record.
bj::object back_up(const fs::path& path, const fs::path& app_dir, const std::string& stamp) {
  // Only the file name is used, so same-named files from different directories get suffixed copies
  // side by side.
  const fs::path copy = free_copy_name(app_dir, stamp, path.filename().string());
  copy_keeping_times(path, copy);
  // The hash and size are taken from the copy, which is what restore and diff later rely on.
  const auto digest = base::crypto::sha256_file_hex_blocking(copy);
  if (!digest) throw std::runtime_error("cannot read " + copy.string());
  const auto size = fs::file_size(copy);
  snap_log()->info("已备份: {} → {}", path.string(), copy.string());
  return bj::object{{"path", path.string()},
                    {"backup_path", copy.string()},
                    {"sha256", *digest},
                    {"size", static_cast<std::int64_t>(size)}};
}

void write_json_blocking(const fs::path& path, const bj::value& value) {
  // Atomic write with mode 0600, pretty-printed with two-space indentation.
  base::files::atomic_write_blocking(path, base::json::dump_indented(value, 2, false), 0600);
}

}  // namespace

fs::path default_snapshot_dir(const fs::path& home) { return home / ".kato" / "agent-snapshots"; }

bool is_snapshot_id(std::string_view id) {
  // regex_match needs the whole id to match: "snap-", eight digits, "T", six digits, and an
  // optional "-n". Ids used as file names therefore cannot hold path separators.
  static const std::regex pattern(R"(snap-\d{8}T\d{6}(-\d+)?)");
  return std::regex_match(id.begin(), id.end(), pattern);
}

FolderSnapshotManager::FolderSnapshotManager(WriteRoots roots, fs::path base_dir, const base::Clock& clock)
    : roots_(std::move(roots)),
      base_dir_(base_dir.empty() ? default_snapshot_dir(roots_.home) : std::move(base_dir)),
      clock_(clock) {
  auto_config::ensure_private_dir_blocking(base_dir_);
}

std::string FolderSnapshotManager::local_stamp(const char* format) const {
  // The stamp shows whole seconds because now() is floored first.
  const std::tm t = clock_.local_time(std::floor(clock_.now()));
  char buf[32];
  std::strftime(buf, sizeof buf, format, &t);
  return buf;
}

std::string FolderSnapshotManager::iso_timestamp() const {
  const double now = clock_.now();
  // The fractional second is rounded to microseconds, and % 1000000 wraps a round-up to 1e6 into
  // 0. For example, 0.25 s appends ".250000", while 0.9999996 s rounds to 0 and appends nothing.
  const auto micros = static_cast<long>(std::llround((now - std::floor(now)) * 1e6) % 1000000);
  std::string out = local_stamp("%Y-%m-%dT%H:%M:%S");
  if (micros != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06ld", micros);
    out += buf;
  }
  return out;
}

bj::object FolderSnapshotManager::load_manifest_blocking() const {
  const auto text = base::files::read_text_blocking(manifest_path());
  // A missing manifest reads as empty. An unparseable one throws, so callers never overwrite a
  // damaged manifest with a fresh one.
  if (!text) return {};
  auto parsed = base::json::parse_object(*text);
  if (!parsed) throw SnapshotManifestError("快照清单无法解析，请手动修复或移走: " + manifest_path().string());
  return std::move(*parsed);
}

bj::object FolderSnapshotManager::create_blocking(const std::string& app_id, const std::string& entry_id,
                                                  const std::vector<std::string>& file_paths) {
  auto_config::check_app_id(app_id);
  // Held until the function returns, including when it throws, so concurrent creators and adders
  // cannot interleave manifest updates.
  base::files::FileLock lock(manifest_path(), 30);
  bj::object manifest = load_manifest_blocking();
  const fs::path app_dir = base_dir_ / app_id;
  auto_config::ensure_private_dir_blocking(app_dir);

  // Unique among every app's records and every metadata file of this app.
  auto taken = [&](const std::string& id) {
    std::error_code ec;
    if (fs::exists(app_dir / (id + "_meta.json"), ec)) return true;
    for (const auto& [app, records] : manifest) {
      if (!records.is_array()) continue;
      for (const bj::value& r : records.get_array()) {
        if (r.is_object() && base::json::get_string(r.get_object(), "snapshot_id") == id) return true;
      }
    }
    return false;
  };
  const std::string base_id = "snap-" + local_stamp("%Y%m%dT%H%M%S");
  std::string snapshot_id = base_id;
  // If the stamped id is taken, the suffixes run "-2", "-3" and so on until a free one is found.
  for (int n = 2; taken(snapshot_id); ++n) snapshot_id = base_id + "-" + std::to_string(n);
  // Drops the five-character "snap-" prefix, so backup names share the id's stamp and suffix.
  const std::string stamp = snapshot_id.substr(5);

  bj::array files;
  for (const std::string& given : file_paths) {
    const fs::path path = fs::absolute(expand_home(given, roots_.home));
    std::error_code ec;
    // Missing and non-regular paths are skipped with a warning, and a failed copy is logged and
    // skipped too, so files may be shorter than file_paths or even empty.
    if (!fs::exists(path, ec)) {
      snap_log()->warn("快照跳过不存在的文件: {}", path.string());
      continue;
    }
    if (!fs::is_regular_file(path, ec)) {
      snap_log()->warn("快照跳过非文件路径: {}", path.string());
      continue;
    }
    try {
      files.push_back(back_up(path, app_dir, stamp));
    } catch (const std::exception& e) {
      snap_log()->error("备份失败 {}: {}", path.string(), e.what());
    }
  }

  const std::string timestamp = iso_timestamp();
  const bj::object meta{{"snapshot_id", snapshot_id}, {"app_id", app_id}, {"entry_id", entry_id},
                        {"timestamp", timestamp},     {"files", files},   {"tool_calls", bj::array{}},
                        {"verification", nullptr},    {"notes", ""}};
  // Metadata is written before the manifest, and both are written under the lock.
  write_json_blocking(app_dir / (snapshot_id + "_meta.json"), meta);

  // operator[] creates the app's key if needed; a value that is not an array is replaced.
  bj::value& slot = manifest[app_id];
  if (!slot.is_array()) slot = bj::array{};
  slot.get_array().push_back(bj::object{{"snapshot_id", snapshot_id},
                                        {"timestamp", timestamp},
                                        {"entry_id", entry_id},
                                        {"file_count", static_cast<std::int64_t>(files.size())}});
  write_json_blocking(manifest_path(), manifest);
  return bj::object{{"snapshot_id", snapshot_id}, {"files", std::move(files)}};
}

bj::object FolderSnapshotManager::add_file_blocking(const std::string& app_id, const std::string& snapshot_id,
                                                    const fs::path& path) {
  auto_config::check_app_id(app_id);
  // A malformed id is reported as not found, which also keeps it out of the metadata path.
  if (!is_snapshot_id(snapshot_id)) throw std::invalid_argument(not_found(snapshot_id));
  base::files::FileLock lock(manifest_path(), 30);
  bj::object manifest = load_manifest_blocking();
  const fs::path app_dir = base_dir_ / app_id;
  const fs::path meta_path = app_dir / (snapshot_id + "_meta.json");
  const auto text = base::files::read_text_blocking(meta_path);
  auto meta = text ? base::json::parse_object(*text) : std::nullopt;
  const bj::value* listed = meta ? meta->if_contains("files") : nullptr;
  // A missing or unparseable metadata file, or one without a files array, also counts as not
  // found.
  if (!listed || !listed->is_array()) throw std::invalid_argument(not_found(snapshot_id));
  bj::array& files = meta->at("files").as_array();
  // The first copy of a file is the one to go back to.
  for (const bj::value& r : files) {
    if (r.is_object() && base::json::get_string(r.as_object(), "path") == path.string()) return r.as_object();
  }
  // Not checked for existence here; back_up throws on a missing file, the exception reaches the
  // caller, and the lock is released on unwind.
  bj::object record = back_up(path, app_dir, snapshot_id.substr(5));
  files.push_back(record);
  write_json_blocking(meta_path, *meta);
  // The manifest's file_count is updated, and the manifest rewritten, only when the app has a
  // records array there.
  if (bj::value* records = manifest.if_contains(app_id); records && records->is_array()) {
    for (bj::value& r : records->as_array()) {
      if (r.is_object() && base::json::get_string(r.as_object(), "snapshot_id") == snapshot_id) {
        r.as_object()["file_count"] = static_cast<std::int64_t>(files.size());
      }
    }
    write_json_blocking(manifest_path(), manifest);
  }
  return record;
}

std::optional<FolderSnapshotManager::Found> FolderSnapshotManager::find_meta_blocking(
    const std::string& snapshot_id) const {
  // Scans app-named, non-symlink directories in sorted order, and the first one holding a regular
  // metadata file decides the result. If that file cannot be parsed, the answer is nullopt without
  // looking further. A missing base directory just yields no candidates.
  if (!is_snapshot_id(snapshot_id)) return std::nullopt;
  std::error_code ec;
  std::vector<fs::path> app_dirs;
  for (const auto& item : fs::directory_iterator(base_dir_, ec)) {
    const std::string name = item.path().filename().string();
    std::error_code type_ec;
    if (is_app_id(name) && fs::is_directory(fs::symlink_status(item.path(), type_ec))) app_dirs.push_back(item.path());
  }
  std::sort(app_dirs.begin(), app_dirs.end());
  for (const fs::path& dir : app_dirs) {
    const fs::path meta_path = dir / (snapshot_id + "_meta.json");
    if (!fs::is_regular_file(fs::symlink_status(meta_path, ec))) continue;
    const auto text = base::files::read_text_blocking(meta_path);
    auto meta = text ? base::json::parse_object(*text) : std::nullopt;
    if (!meta) {
      snap_log()->warn("快照元数据无法读取: {}", meta_path.string());
      return std::nullopt;
    }
    return Found{dir, meta_path, std::move(*meta)};
  }
  return std::nullopt;
}

// Accepts a backup only if, after lexical normalisation, it sits directly in the snapshot's app
// directory and is a regular non-symlink file. For example, "<app_dir>/../other/f.bak" normalises
// outside the directory and is refused.
std::optional<fs::path> FolderSnapshotManager::backup_of(const Found& found, const bj::object& record) {
  const fs::path copy = fs::path(base::json::get_string(record, "backup_path")).lexically_normal();
  if (copy.parent_path() != found.app_dir.lexically_normal()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(copy, ec))) return std::nullopt;
  return copy;
}

// Each file succeeds or fails on its own without stopping the rest; ok is true only when nothing
// failed, so a snapshot with no files answers ok with nothing restored.
bj::object FolderSnapshotManager::restore_blocking(const std::string& snapshot_id) {
  const auto found = find_meta_blocking(snapshot_id);
  if (!found) {
    return bj::object{
        {"ok", false}, {"restored", bj::array{}}, {"failed", bj::array{}}, {"error", not_found(snapshot_id)}};
  }
  bj::array restored;
  bj::array failed;
  const bj::array* records = base::json::get_array(found->meta, "files");
  for (const bj::value& item : records ? *records : bj::array{}) {
    if (!item.is_object()) continue;
    const bj::object& record = item.get_object();
    const std::string path = base::json::get_string(record, "path");
    auto fail = [&](const std::string& error) { failed.push_back(bj::object{{"path", path}, {"error", error}}); };
    const auto copy = backup_of(*found, record);
    if (!copy) {
      fail("备份文件不存在");
      continue;
    }
    // The write roots decide whether and where the recorded path may be written; a refused path is
    // reported with the WRITE_REFUSED prefix.
    const auto target = allowed_write_target_blocking(path, roots_);
    if (!target) {
      fail(WRITE_REFUSED + path);
      continue;
    }
    try {
      const auto bytes = base::files::read_text_blocking(*copy);
      if (!bytes) throw std::runtime_error("备份文件无法读取: " + copy->string());
      struct stat st {};
      // The mode comes from the backup, which kept the original's bits when it was copied; it is
      // masked to 0777, or set to 0600 if stat fails.
      const mode_t mode = ::stat(copy->c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
      write_file_keeping_mode_blocking(*target, *bytes, mode);
      restored.push_back(bj::string(path));
      snap_log()->info("已恢复: {} → {}", copy->string(), path);
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }
  const bool ok = failed.empty();
  return bj::object{{"ok", ok}, {"restored", std::move(restored)}, {"failed", std::move(failed)}};
}

bj::object FolderSnapshotManager::diff_blocking(const std::string& snapshot_id) {
  const auto found = find_meta_blocking(snapshot_id);
  if (!found) return bj::object{{"error", not_found(snapshot_id)}, {"changes", bj::array{}}};
  bj::array changes;
  const bj::array* records = base::json::get_array(found->meta, "files");
  for (const bj::value& item : records ? *records : bj::array{}) {
    if (!item.is_object()) continue;
    const bj::object& record = item.get_object();
    const std::string path = base::json::get_string(record, "path");
    const auto copy = backup_of(*found, record);
    // A missing backup or current file reads as empty text, so its length is 0 in the change
    // record.
    const std::string before = base::utf8::sanitize(copy ? base::files::read_text_blocking(*copy).value_or("") : "");
    const auto current = base::files::read_text_blocking(path);
    const std::string after = base::utf8::sanitize(current.value_or(""));
    // Compares the hash of the raw current bytes, before sanitising, with the recorded hash; a
    // missing current file is never the same. Previews are filled only for changed files.
    const bool same = current && base::crypto::sha256_hex(*current) == base::json::get_string(record, "sha256");
    changes.push_back(bj::object{
        {"path", path},
        {"same", same},
        {"before_length", static_cast<std::int64_t>(base::utf8::length(before))},
        {"after_length", static_cast<std::int64_t>(base::utf8::length(after))},
        {"before_preview", same ? std::string() : std::string(base::utf8::cut(before, PREVIEW_CHARS))},
        {"after_preview", same ? std::string() : std::string(base::utf8::cut(after, PREVIEW_CHARS))},
    });
  }
  return bj::object{{"changes", std::move(changes)}};
}

bj::object FolderSnapshotManager::list_snapshots_blocking(const std::string& app_id) {
  bj::object manifest;
  try {
    manifest = load_manifest_blocking();
  } catch (const SnapshotManifestError& e) {
    snap_log()->error("{}", e.what());
    return bj::object{{"snapshots", bj::array{}}};
  }
  bj::array out;
  // Each record is copied with its app_id added; entries that are not arrays or not objects are
  // skipped.
  auto add_app = [&](std::string_view app, const bj::value& records) {
    if (!records.is_array()) return;
    for (const bj::value& r : records.get_array()) {
      if (!r.is_object()) continue;
      bj::object record = r.get_object();
      record["app_id"] = app;
      out.push_back(std::move(record));
    }
  };
  // For one app, its records keep manifest order and are not sorted.
  if (!app_id.empty()) {
    if (const auto* records = manifest.if_contains(app_id)) add_app(app_id, *records);
    return bj::object{{"snapshots", std::move(out)}};
  }
  for (const auto& [app, records] : manifest) add_app(app, records);
  // Newest first by comparing timestamp strings, which for this fixed-width local format matches
  // time order; the stable sort keeps manifest order for ties.
  std::stable_sort(out.begin(), out.end(), [](const bj::value& a, const bj::value& b) {
    return base::json::get_string(a.get_object(), "timestamp") > base::json::get_string(b.get_object(), "timestamp");
  });
  return bj::object{{"snapshots", std::move(out)}};
}

// A silent no-op when the snapshot is not found or its app_id is invalid. It takes no lock and
// leaves the manifest unchanged.
void FolderSnapshotManager::update_meta_blocking(const std::string& snapshot_id, const bj::object& updates) {
  auto found = find_meta_blocking(snapshot_id);
  if (!found) return;
  const std::string app_id = base::json::get_string(found->meta, "app_id");
  if (!is_app_id(app_id)) {
    snap_log()->warn("快照元数据的应用 ID 无效: {}", base::log_safe(app_id));
    return;
  }
  bj::object& meta = found->meta;
  // Only keys already in the metadata are updated. Arrays are appended, so tool_calls [a] updated
  // with [b, c] becomes [a, b, c]; any other value is replaced.
  for (const auto& [key, value] : updates) {
    bj::value* stored = meta.if_contains(key);
    if (!stored) continue;
    if (stored->is_array() && value.is_array()) {
      for (const bj::value& v : value.get_array()) stored->get_array().push_back(v);
    } else {
      *stored = value;
    }
  }
  write_json_blocking(base_dir_ / app_id / (snapshot_id + "_meta.json"), meta);
}

}  // namespace lumaro::agent_config
