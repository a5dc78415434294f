// For the agent's file and snapshot tests: a temporary home (links
// resolved) with a data directory, and small helpers for its files.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "agent_config/write_guard.h"
#include "base/files.h"
#include "base/temp_dir.h"

namespace lumaro::agent_config {

class TestHome {
 public:
  explicit TestHome(const char* prefix) : tmp(prefix), home(std::filesystem::canonical(tmp.path())) {
    std::filesystem::create_directories(home / "data");
  }

  WriteRoots roots() const { return WriteRoots{home, home / "data"}; }
  std::filesystem::path snap_dir() const { return home / ".kato/agent-snapshots"; }

  static void write(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(path.parent_path());
    base::files::atomic_write_exact_mode_blocking(path, text, mode);
  }
  static std::string read(const std::filesystem::path& path) {
    return base::files::read_text_blocking(path).value_or("<missing>");
  }
  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  base::TempDir tmp;
  std::filesystem::path home;
};

}  // namespace lumaro::agent_config
