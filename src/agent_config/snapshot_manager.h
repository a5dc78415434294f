// Snapshots of the files the configuration agent is about to change, kept
// under `~/.kato/agent-snapshots`: one folder per application with a byte
// copy of each file and one metadata file per snapshot, and `manifest.json`
// listing the snapshots by application. Creating re-reads the manifest under
// `manifest.json.lock` and replaces it atomically, so managers in other runs
// and processes keep each other's records; a manifest that does not parse is
// never overwritten. Restores write only where the agent may write
// (write_guard.h). Made per use; plain file work on the caller's thread.
#pragma once

#include <boost/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_config/config_agent.h"
#include "agent_config/write_guard.h"
#include "base/clock.h"

namespace lumaro::agent_config {

namespace bj = boost::json;

// `~/.kato/agent-snapshots` below the home.
std::filesystem::path default_snapshot_dir(const std::filesystem::path& home);

// A snapshot id as this manager makes them: snap-YYYYMMDDTHHMMSS[-n].
bool is_snapshot_id(std::string_view id);

// The manifest exists but does not parse.
class SnapshotManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FolderSnapshotManager final : public SnapshotManager {
 public:
  // `base_dir` empty: default_snapshot_dir(roots.home). Creates the base
  // folder (owner-only) when missing.
  FolderSnapshotManager(WriteRoots roots, std::filesystem::path base_dir = {},
                        const base::Clock& clock = base::system_clock());

  const std::filesystem::path& base_dir() const { return base_dir_; }
  std::filesystem::path manifest_path() const { return base_dir_ / "manifest.json"; }

  // {snapshot_id, files}. Throws std::invalid_argument for an app id that
  // cannot name a folder, SnapshotManifestError for a broken manifest,
  // std::system_error when the metadata or the manifest cannot be written.
  bj::object create_blocking(const std::string& app_id, const std::string& entry_id,
                             const std::vector<std::string>& file_paths);
  // Backs `path` up into the app's existing snapshot and counts it in the
  // manifest; answers the file record. A path the snapshot holds already
  // keeps its first copy. Throws std::invalid_argument for an
  // unknown snapshot, std::system_error when copying fails.
  bj::object add_file_blocking(const std::string& app_id, const std::string& snapshot_id,
                               const std::filesystem::path& path);
  bj::object restore_blocking(const std::string& snapshot_id) override;
  bj::object diff_blocking(const std::string& snapshot_id);
  bj::object list_snapshots_blocking(const std::string& app_id) override;
  void update_meta_blocking(const std::string& snapshot_id, const bj::object& updates);

 private:
  struct Found {
    std::filesystem::path app_dir;
    std::filesystem::path meta_path;
    bj::object meta;
  };
  std::optional<Found> find_meta_blocking(const std::string& snapshot_id) const;
  // The record's copy when it lies in the snapshot's app folder.
  static std::optional<std::filesystem::path> backup_of(const Found& found, const bj::object& record);
  bj::object load_manifest_blocking() const;  // throws SnapshotManifestError
  std::string local_stamp(const char* format) const;
  std::string iso_timestamp() const;

  WriteRoots roots_;
  std::filesystem::path base_dir_;
  const base::Clock& clock_;
};

}  // namespace lumaro::agent_config
