#include "agent_config/write_guard.h"

#include <sys/stat.h>

#include <array>
#include <deque>
#include <string_view>

#include "auto_config/apps/backups.h"
#include "base/files.h"
#include "config/paths.h"

namespace lumaro::agent_config {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> FORBIDDEN_DIRS = {".ssh", ".gnupg", ".kato", ".config/autostart",
                                                            ".config/systemd"};
constexpr std::array<std::string_view, 8> STARTUP_FILES = {".bashrc", ".bash_profile", ".bash_login", ".profile",
                                                           ".zshrc",  ".zshenv",       ".zprofile",   ".zlogin"};

// The absolute path with ".", ".." and every link resolved, also links
// whose target does not exist yet; empty on a loop or an unreadable link.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  const fs::path start = fs::absolute(path, ec);
  if (ec) return {};
  const fs::path relative = start.relative_path();
  std::deque<fs::path> rest(relative.begin(), relative.end());
  fs::path out = start.root_path();
  int hops = 0;
  while (!rest.empty()) {
    const fs::path part = rest.front();
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out = out.parent_path();
      continue;
    }
    const fs::path next = out / part;
    if (!fs::is_symlink(fs::symlink_status(next, ec))) {
      out = next;
      continue;
    }
    if (++hops > 40) return {};
    const fs::path link = fs::read_symlink(next, ec);
    if (ec) return {};
    if (link.is_absolute()) out = link.root_path();
    const fs::path rel = link.relative_path();
    rest.insert(rest.begin(), rel.begin(), rel.end());
  }
  return out;
}

// True when `path` is `root` or lies below it (both resolved).
bool within(const fs::path& path, const fs::path& root) {
  if (root.empty()) return false;
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

}  // namespace

fs::path expand_home(const fs::path& path, const fs::path& home) {
  const std::string text = path.string();
  if (text == "~") return home;
  if (text.starts_with("~/")) return home / text.substr(2);
  return path;
}

WriteRoots WriteRoots::for_user() { return WriteRoots{config::expand_user("~"), config::data_dir()}; }

std::optional<fs::path> allowed_write_target_blocking(const fs::path& path, const WriteRoots& roots) {
  if (path.empty()) return std::nullopt;
  const fs::path home = resolved(roots.home);
  const fs::path target = resolved(expand_home(path, roots.home));
  if (home.empty() || target.empty() || target == home || !within(target, home)) return std::nullopt;
  for (std::string_view dir : FORBIDDEN_DIRS) {
    if (within(target, resolved(home / dir))) return std::nullopt;
  }
  if (!roots.data_dir.empty() && within(target, resolved(roots.data_dir))) return std::nullopt;
  for (std::string_view name : STARTUP_FILES) {
    if (target == home / name) return std::nullopt;
  }
  return target;
}

void write_file_keeping_mode_blocking(const fs::path& target, std::string_view content, mode_t new_mode) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    base::files::atomic_write_exact_mode_blocking(target, content, st.st_mode & 07777);
    return;
  }
  auto_config::ensure_private_dir_blocking(target.parent_path());
  base::files::atomic_write_exact_mode_blocking(target, content, new_mode);
}

}  // namespace lumaro::agent_config
