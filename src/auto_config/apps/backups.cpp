/*
 * Keeps undo records for application configuration in one JSON manifest inside the store's folder,
 * next to per-application folders of file copies. Every write goes through modify_blocking. It
 * takes the manifest's file lock, re-reads the manifest, applies one edit and writes the whole
 * object back atomically with mode 0600. A manifest that fails to parse throws ManifestError
 * before anything is written. File backups take two steps: copy_blocking makes the copy and an
 * unlisted record, then backup_blocking or add_records_blocking lists it under an id unique within
 * the application and trims the list. Readers load without the lock and treat a broken manifest as
 * empty.
 */
#include "auto_config/apps/backups.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"

namespace lumaro::auto_config {

namespace fs = std::filesystem;

// The executor's logger (executor.cpp), for the steps it runs.
base::Logger exec_log();

namespace {

// Created-file records carry type "created" and command records "cli_backup", so only records
// without "type" own a copy on disk.
bool is_file_backup(const bj::object& record) { return !record.contains("type"); }

// Turns each byte outside [A-Za-z0-9._-] into '_' so an entry id can sit inside a file name; "e/1"
// becomes "e_1".
std::string safe_name_part(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  return out;
}

// Copies `from` to `to` with its bytes, mode and access and change times.
void copy_keeping_times(const fs::path& from, const fs::path& to) {
  // copy_file and stat both follow a symbolic link at `from`, so the copy holds the target's bytes
  // and mode.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), from.string());
  // Only permission bits, including setuid, setgid and sticky, are copied; the file type bits of
  // st_mode are masked off.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0)
    throw std::system_error(errno, std::generic_category(), to.string());
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), to.string());
  }
}

}  // namespace

// Runs before any path is built from the id, so "..", "a/b" or "x y" never reach the file system,
// while "a.b" passes.
void check_app_id(std::string_view app_id) {
  const bool ok =
      !app_id.empty() && app_id != "." && app_id != ".." && std::all_of(app_id.begin(), app_id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
      });
  if (!ok) throw std::invalid_argument("无效的应用 ID: " + std::string(app_id));
}

void ensure_private_dir_blocking(const fs::path& dir) { make_folders_blocking(dir, 0700); }

void make_folders_blocking(const fs::path& dir, unsigned mode, std::vector<fs::path>* made) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Collects each missing folder from `dir` upward until one exists; an exists error counts as
  // missing. The break stops at "/", whose parent is itself; a relative path ends when its parent
  // becomes empty.
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Creates outermost first, since mkdir needs the parent. EEXIST is accepted, so another process
  // making the same folder at once is no error; only folders this call made go into `made`.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) == 0) {
      if (made) made->push_back(*it);
    } else if (errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "cannot create folder " + it->string());
    }
  }
  // Catches a component that exists as a plain file, which mkdir reported as EEXIST.
  if (!fs::is_directory(dir, ec)) {
    throw std::system_error(std::make_error_code(std::errc::not_a_directory), "cannot create folder " + dir.string());
  }
}

BackupStore::BackupStore(fs::path dir, const base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

bj::object BackupStore::load_blocking() const {
  // A missing manifest yields an empty object, so the first write starts a fresh one.
  const auto text = base::files::read_text_blocking(manifest_path());
  if (!text) return {};
  auto parsed = base::json::parse_object(*text);
  // Thrown rather than replaced by an empty object, so modify_blocking never writes over a
  // manifest it could not read.
  if (!parsed) throw ManifestError("备份清单无法解析，请手动修复或移走: " + manifest_path().string());
  return std::move(*parsed);
}

void BackupStore::check_manifest_blocking() const { load_blocking(); }

void BackupStore::modify_blocking(const std::function<void(bj::object&)>& change) {
  ensure_private_dir_blocking(dir_);
  base::files::FileLock lock(manifest_path(), 30);
  // Re-read under the lock so records another process wrote meanwhile are kept. If this throws,
  // nothing is written.
  bj::object manifest = load_blocking();
  change(manifest);
  base::files::atomic_write_blocking(manifest_path(), base::json::dump_indented(manifest, 2, false), 0600);
}

std::string BackupStore::stamp(const char* format) const {
  const std::tm t = clock_.local_time(clock_.now());
  char buf[32];
  std::strftime(buf, sizeof buf, format, &t);
  return buf;
}

std::string BackupStore::iso_timestamp() const {
  const double now = clock_.now();
  // Rounds the fractional second to microseconds; the modulo folds a fraction that rounds to
  // 1000000 back to 0. At 1'700'000'000.25 the suffix is ".250000".
  const auto micros = static_cast<long>(std::llround((now - std::floor(now)) * 1e6) % 1000000);
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%06ld", micros);
  return stamp("%Y-%m-%dT%H:%M:%S") + buf;
}

std::string BackupStore::unique_id(const bj::array& records, const std::string& base) {
  auto taken = [&](const std::string& id) {
    return std::any_of(records.begin(), records.end(), [&](const bj::value& r) {
      return r.is_object() && base::json::get_string(r.get_object(), "id") == id;
    });
  };
  std::string id = base;
  // Ids are unique only within one application's list: if "bak-X" exists, "bak-X-2", then
  // "bak-X-3" are tried.
  for (int n = 2; taken(id); ++n) id = base + "-" + std::to_string(n);
  return id;
}

void BackupStore::trim(bj::array& records, std::string_view keep_apply) const {
  // Records are appended, so the front is the oldest; each pass drops the first record outside
  // keep_apply, which is simply the front when keep_apply is empty.
  while (records.size() > MAX_BACKUPS_PER_APP) {
    const auto oldest = std::find_if(records.begin(), records.end(), [&](const bj::value& r) {
      return keep_apply.empty() || !r.is_object() || base::json::get_string(r.get_object(), "apply_id") != keep_apply;
    });
    // Every remaining record belongs to keep_apply, so the list stays over the limit rather than
    // split one apply.
    if (oldest == records.end()) return;
    // Copied before erase invalidates `oldest`.
    const bj::value dropped = *oldest;
    records.erase(oldest);
    if (!dropped.is_object() || !is_file_backup(dropped.get_object())) continue;
    const fs::path copy = base::json::get_string(dropped.get_object(), "backup_path");
    std::error_code ec;
    // A copy already gone is skipped; removal errors land in ec, so trimming never fails the
    // write.
    if (!copy.empty() && fs::exists(copy, ec)) {
      fs::remove(copy, ec);
      exec_log()->info("清理旧备份: {}", copy.string());
    }
  }
}

BackupStore::Copy BackupStore::copy_blocking(std::string_view app_id, const fs::path& file, std::string_view entry_id) {
  check_app_id(app_id);
  // A broken manifest throws here, before a copy is left on disk with no record naming it.
  check_manifest_blocking();  // before anything is copied
  const fs::path folder = dir_ / std::string(app_id);
  ensure_private_dir_blocking(folder);
  const std::string name = stamp("%Y%m%d_%H%M%S") + "_" + safe_name_part(entry_id) + "_" + file.filename().string();
  // The copy's name is unique, so a second copy in one second keeps the first.
  fs::path copy = folder / (name + ".bak");
  for (int n = 2; fs::exists(copy); ++n) copy = folder / (name + "-" + std::to_string(n) + ".bak");
  copy_keeping_times(file, copy);
  // Hash and size come from the copy as written, so the record describes what a rollback restores;
  // an unreadable copy counts as empty.
  const auto bytes = base::files::read_text_blocking(copy).value_or("");
  // The id is only a base here; it becomes unique when listed under the lock.
  return Copy{copy, bj::object{{"id", "bak-" + stamp("%Y%m%d-%H%M%S")},
                               {"timestamp", iso_timestamp()},
                               {"entry_id", entry_id},
                               {"original_path", fs::absolute(file).string()},
                               {"backup_path", copy.string()},
                               {"sha256", base::crypto::sha256_hex(bytes)},
                               {"size_bytes", static_cast<std::int64_t>(bytes.size())}}};
}

bj::object BackupStore::created_record(const fs::path& file, std::string_view entry_id) const {
  return bj::object{{"id", "new-" + stamp("%Y%m%d-%H%M%S")},
                    {"type", "created"},
                    {"timestamp", iso_timestamp()},
                    {"entry_id", entry_id},
                    {"original_path", fs::absolute(file).string()}};
}

void BackupStore::add_records_blocking(std::string_view app_id, std::vector<bj::object> records,
                                       std::string_view apply_id) {
  check_app_id(app_id);
  // Returns before taking the lock, so an empty apply touches neither folder nor manifest.
  if (records.empty()) return;
  modify_blocking([&](bj::object& manifest) {
    bj::value& slot = manifest[app_id];
    if (!slot.is_array()) slot = bj::array();
    bj::array& list = slot.get_array();
    bool any_copy = false;
    for (auto& record : records) {
      // Checked against the list including records pushed earlier in this loop, so two records of
      // one apply sharing a base differ by "-2".
      record["id"] = unique_id(list, base::json::get_string(record, "id"));
      if (!apply_id.empty()) record["apply_id"] = apply_id;
      any_copy = any_copy || is_file_backup(record);
      list.push_back(std::move(record));
    }
    // Trimmed once after all records are in, sparing this apply's records; an apply of only
    // created or command records never trims.
    if (any_copy) trim(list, apply_id);
  });
  for (const auto& record : records) {
    if (base::json::get_string(record, "type") == "created") {
      exec_log()->info("已记录新建文件: {} (app={})", base::json::get_string(record, "original_path"), app_id);
    }
  }
}

std::pair<std::string, fs::path> BackupStore::backup_blocking(std::string_view app_id, const fs::path& file,
                                                              std::string_view entry_id) {
  // The copy is made outside the lock, which is then held only for the manifest edit.
  Copy copy = copy_blocking(app_id, file, entry_id);
  std::string id;
  modify_blocking([&](bj::object& manifest) {
    bj::value& slot = manifest[app_id];
    if (!slot.is_array()) slot = bj::array();
    bj::array& records = slot.get_array();
    id = unique_id(records, base::json::get_string(copy.record, "id"));
    copy.record["id"] = id;
    records.push_back(copy.record);
    // No apply to spare, so the oldest record goes whatever its apply.
    trim(records);
  });
  return {id, copy.path};
}

std::string BackupStore::record_created_file_blocking(std::string_view app_id, const fs::path& file,
                                                      std::string_view entry_id) {
  check_app_id(app_id);
  std::string id;
  // Created-file records never trim, so a list of only such records grows past
  // MAX_BACKUPS_PER_APP.
  modify_blocking([&](bj::object& manifest) {
    bj::value& slot = manifest[app_id];
    if (!slot.is_array()) slot = bj::array();
    bj::object record = created_record(file, entry_id);
    id = unique_id(slot.get_array(), base::json::get_string(record, "id"));
    record["id"] = id;
    slot.get_array().push_back(std::move(record));
  });
  exec_log()->info("已记录新建文件: {} (app={})", file.string(), app_id);
  return id;
}

std::string BackupStore::record_cli_backup_blocking(std::string_view app_id, const CLIConfig& commands,
                                                    std::string_view entry_id, std::string_view apply_id) {
  check_app_id(app_id);
  const auto maps = commands.to_dict();
  std::string id;
  modify_blocking([&](bj::object& manifest) {
    bj::value& slot = manifest[app_id];
    if (!slot.is_array()) slot = bj::array();
    id = unique_id(slot.get_array(), "cli-" + stamp("%Y%m%d-%H%M%S"));
    bj::object record{{"id", id},
                      {"type", "cli_backup"},
                      {"timestamp", iso_timestamp()},
                      {"entry_id", entry_id},
                      {"unset_commands", maps.at("unset_commands")},
                      {"set_commands", maps.at("set_commands")}};
    if (!apply_id.empty()) record["apply_id"] = apply_id;
    slot.get_array().push_back(std::move(record));
  });
  return id;
}

bj::array BackupStore::get_backups_blocking(const std::optional<std::string>& app_id) const {
  bj::object manifest;
  try {
    manifest = load_blocking();
  } catch (const ManifestError& e) {
    // Listing and rollback see no records while writers keep refusing the broken manifest.
    exec_log()->warn("{}", e.what());
    return {};
  }
  if (app_id) {
    const auto* records = manifest.if_contains(*app_id);
    // A single application's list comes back as stored, without app_id fields.
    return records && records->is_array() ? records->get_array() : bj::array();
  }
  // The manifest keys its lists by application; a list taken out of it names
  // its application in each record, or nothing could roll it back.
  bj::array all;
  for (const auto& [id, records] : manifest) {
    bj::array list;
    if (records.is_array()) {
      for (const auto& record : records.get_array()) {
        if (!record.is_object()) continue;
        bj::object named = record.get_object();
        if (!named.contains("app_id")) named["app_id"] = id;
        list.push_back(std::move(named));
      }
    }
    // Every application key yields one list; a key whose value is not an array yields an empty
    // one.
    all.push_back(std::move(list));
  }
  return all;
}

std::optional<bj::object> BackupStore::find_blocking(std::string_view app_id,
                                                     const std::optional<std::string>& backup_id) const {
  const bj::array records = get_backups_blocking(std::string(app_id));
  if (records.empty()) return std::nullopt;
  if (!backup_id) {
    if (!records.back().is_object()) return std::nullopt;
    return records.back().get_object();
  }
  // With an id, the first match in list order, the oldest carrying that id.
  for (const auto& r : records) {
    if (r.is_object() && base::json::get_string(r.get_object(), "id") == *backup_id) return r.get_object();
  }
  return std::nullopt;
}

std::vector<bj::object> BackupStore::newest_apply_blocking(std::string_view app_id) const {
  const bj::array records = get_backups_blocking(std::string(app_id));
  std::vector<bj::object> out;
  if (records.empty() || !records.back().is_object()) return out;
  // An empty apply_id means the newest record has none and is returned alone.
  const std::string apply_id = base::json::get_string(records.back().get_object(), "apply_id");
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (!it->is_object()) continue;
    // The first object met from the back is the newest record and is always taken. A("p"), B("q"),
    // C("q") give [C, B].
    if (out.empty() || (!apply_id.empty() && base::json::get_string(it->get_object(), "apply_id") == apply_id)) {
      out.push_back(it->get_object());
    }
  }
  return out;
}

// A missing application or non-array key changes nothing, though the manifest is still rewritten.
void BackupStore::remove_blocking(std::string_view app_id, std::string_view record_id) {
  modify_blocking([&](bj::object& manifest) {
    auto* slot = manifest.if_contains(app_id);
    if (!slot || !slot->is_array()) return;
    auto& records = slot->get_array();
    const auto found = std::find_if(records.begin(), records.end(), [&](const bj::value& r) {
      return r.is_object() && base::json::get_string(r.get_object(), "id") == record_id;
    });
    if (found != records.end()) records.erase(found);
    // An application whose last record goes loses its key, so the full listing shows no empty list
    // for it.
    if (records.empty()) manifest.erase(app_id);
  });
}

}  // namespace lumaro::auto_config
