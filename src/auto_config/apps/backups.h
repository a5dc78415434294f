// Undo records of application configuration: copies of files about to be
// rewritten, notes of files created, and the unset commands of command-line
// configurations, all listed in one manifest (`manifest.json`) beside the
// copies. Every change re-reads the manifest under `manifest.json.lock` and
// replaces it atomically, so the dashboard and the command-line tool keep
// each other's records. Made per use; any thread; every call blocks.
#pragma once

#include <boost/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auto_config/apps/models.h"
#include "base/clock.h"

namespace lumaro::auto_config {

inline constexpr std::size_t MAX_BACKUPS_PER_APP = 5;

// A manifest that exists but does not parse; it is never overwritten.
class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates the folder and its missing parents with mode 0700.
void ensure_private_dir_blocking(const std::filesystem::path& dir);
// Creates the folder and its missing parents with `mode` (less the umask),
// adding each one it made to `made`, outermost first; throws when `dir`
// cannot be a folder.
void make_folders_blocking(const std::filesystem::path& dir, unsigned mode,
                           std::vector<std::filesystem::path>* made = nullptr);

class BackupStore {
 public:
  BackupStore(std::filesystem::path dir, const base::Clock& clock);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path manifest_path() const { return dir_ / "manifest.json"; }

  // Throws ManifestError when the manifest exists but does not parse.
  void check_manifest_blocking() const;

  // Copies the file (a link's target; times and mode kept), appends a
  // file-backup record, trims the application's records; returns the id and
  // the copy's path. Throws ManifestError, std::invalid_argument for an app
  // id that cannot name a folder, std::system_error when copying fails.
  std::pair<std::string, std::filesystem::path> backup_blocking(std::string_view app_id,
                                                                const std::filesystem::path& file,
                                                                std::string_view entry_id);
  std::string record_created_file_blocking(std::string_view app_id, const std::filesystem::path& file,
                                           std::string_view entry_id);
  // The set's unset and set commands as written (placeholders unresolved).
  // `apply_id` (when not empty) joins the record to the other records of one apply.
  std::string record_cli_backup_blocking(std::string_view app_id, const CLIConfig& commands, std::string_view entry_id,
                                         std::string_view apply_id = "");

  // The two halves of backup_blocking, for an apply that records only once
  // all its steps succeeded: the copy (and its record, not yet listed), then
  // `add_records_blocking` lists the records of the apply at once.
  struct Copy {
    std::filesystem::path path;
    bj::object record;
  };
  Copy copy_blocking(std::string_view app_id, const std::filesystem::path& file, std::string_view entry_id);
  // A created-file record, not yet listed.
  bj::object created_record(const std::filesystem::path& file, std::string_view entry_id) const;
  // Lists the records (each given its unique id and `apply_id` when that
  // is not empty) and trims the application's list once.
  void add_records_blocking(std::string_view app_id, std::vector<bj::object> records, std::string_view apply_id = "");

  // The application's records, oldest first; without an id, one list per
  // application. A manifest that does not parse shows no records.
  bj::array get_backups_blocking(const std::optional<std::string>& app_id = std::nullopt) const;

  // The record a rollback works on: the oldest with `backup_id`, or the newest.
  std::optional<bj::object> find_blocking(std::string_view app_id, const std::optional<std::string>& backup_id) const;
  // The records of the application's newest apply, newest first: every
  // record that shares the newest record's `apply_id`, or that record alone
  // when it has none (records of older versions).
  std::vector<bj::object> newest_apply_blocking(std::string_view app_id) const;
  // Removes the record with `record_id` (the first one) and an emptied application.
  void remove_blocking(std::string_view app_id, std::string_view record_id);

 private:
  // Re-reads the manifest under its lock, lets `change` edit it and writes it back.
  void modify_blocking(const std::function<void(bj::object&)>& change);
  bj::object load_blocking() const;  // throws ManifestError
  std::string stamp(const char* format) const;
  std::string iso_timestamp() const;
  // "<prefix><stamp>", with "-2", "-3" ... when the application has the id already.
  static std::string unique_id(const bj::array& records, const std::string& base);
  // Trims to MAX_BACKUPS_PER_APP, never dropping a record of `keep_apply`.
  void trim(bj::array& records, std::string_view keep_apply = "") const;

  std::filesystem::path dir_;
  const base::Clock& clock_;
};

// Refuses an application id that could leave the backup folder: anything
// outside [A-Za-z0-9._-], "." and "..". Throws std::invalid_argument.
void check_app_id(std::string_view app_id);

}  // namespace lumaro::auto_config
