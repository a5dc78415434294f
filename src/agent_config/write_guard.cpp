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

// Places below the home that hold keys and other programs' credentials:
// never read, never written, and no other name of a file in them (up to
// two folders deep) is read or written either.
constexpr std::array<std::string_view, 15> KEY_PLACES = {
    ".ssh",
    ".gnupg",
    ".kato",
    ".password-store",
    ".local/share/keyrings",
    ".aws",
    ".netrc",
    ".git-credentials",
    ".docker",
    ".config/gh",
    ".npmrc",
    ".kube",
    ".pypirc",
    ".config/gcloud",
    ".local/share/kwalletd",
};
constexpr int MAX_PROTECTED_FILES = 4096;
// Further places below the home that hold secrets: never read, never
// written.
constexpr std::array<std::string_view, 24> SECRET_DIRS = {
    // keyrings
    "Library/Keychains",
    // browser profiles
    ".mozilla",
    ".config/google-chrome",
    ".config/google-chrome-beta",
    ".config/chromium",
    ".config/BraveSoftware",
    ".config/microsoft-edge",
    ".config/vivaldi",
    ".config/opera",
    "snap/firefox",
    "snap/chromium",
    ".var/app/org.mozilla.firefox",
    ".var/app/com.google.Chrome",
    ".var/app/org.chromium.Chromium",
    "Library/Application Support/Google/Chrome",
    "Library/Application Support/Chromium",
    "Library/Application Support/Firefox",
    "Library/Application Support/BraveSoftware",
    "Library/Application Support/Microsoft Edge",
    "Library/Safari",
    "Library/Cookies",
    "AppData/Local/Google/Chrome",
    "AppData/Local/Microsoft/Edge",
    "AppData/Roaming/Mozilla",
};

// Folders below the home whose files start programs: never written.
constexpr std::array<std::string_view, 7> STARTUP_DIRS = {
    ".config/autostart",
    ".config/systemd",
    ".config/environment.d",
    ".config/fish/conf.d",
    ".config/fish/functions",
    ".local/bin",
    "bin",
};
// Files below the home that start programs or set up sessions: never written.
constexpr std::array<std::string_view, 16> STARTUP_FILES = {
    ".bashrc",  ".bash_profile", ".bash_login",      ".bash_logout",
    ".profile", ".zshrc",        ".zshenv",          ".zprofile",
    ".zlogin",  ".zlogout",      ".xsessionrc",      ".xprofile",
    ".xinitrc", ".xsession",     ".pam_environment", ".config/fish/config.fish",
};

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

// True when `target` (resolved) is one of the declared locations or lies
// below a declared folder.
bool in_config_locations(const fs::path& target, const std::vector<std::string>& locations, const fs::path& home) {
  for (const std::string& location : locations) {
    const fs::path declared = expand_home(location, home);
    if (!declared.is_absolute()) continue;  // another system's spelling (%APPDATA%\...)
    const fs::path place = resolved(declared);
    if (place.empty()) continue;
    std::error_code ec;
    const bool folder = location.ends_with('/') || fs::is_directory(place, ec);
    if (folder ? within(target, place) : target == place) return true;
  }
  return false;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when a file at `place` (up to two folders below it) is `file`.
bool holds_file(const fs::path& place, const struct stat& file, int& budget) {
  struct stat st {};
  if (::lstat(place.c_str(), &st) != 0) return false;
  if (same_file(st, file)) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(place, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end && --budget > 0; it.increment(ec)) {
    if (it.depth() >= 1) it.disable_recursion_pending();
    struct stat inner {};
    if (::lstat(it->path().c_str(), &inner) == 0 && S_ISREG(inner.st_mode) && same_file(inner, file)) return true;
  }
  return false;
}

}  // namespace

namespace {

// Why the file at `path` (links resolved) may be another name of a
// protected file; ReadRefusal::none when it is not.
ReadRefusal alias_of_protected(const fs::path& path, const WriteRoots& roots) {
  const fs::path target = resolved(expand_home(path, roots.home));
  struct stat file {};
  if (target.empty() || ::lstat(target.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return ReadRefusal::none;
  if (file.st_nlink > 1) return ReadRefusal::hard_link;
  int budget = MAX_PROTECTED_FILES;
  if (!roots.data_dir.empty() && holds_file(roots.data_dir, file, budget)) return ReadRefusal::protected_alias;
  for (std::string_view place : KEY_PLACES) {
    if (holds_file(roots.home / place, file, budget)) return ReadRefusal::protected_alias;
  }
  return ReadRefusal::none;
}

}  // namespace

bool linked_secret_blocking(const fs::path& path, const WriteRoots& roots) {
  return alias_of_protected(path, roots) != ReadRefusal::none;
}

fs::path resolved_path(const fs::path& path, const WriteRoots& roots) {
  return resolved(expand_home(path, roots.home));
}

ReadRefusal read_refusal_blocking(const fs::path& path, const WriteRoots& roots) {
  if (read_refused_blocking(path, roots)) return ReadRefusal::secret_place;
  if (const ReadRefusal alias = alias_of_protected(path, roots); alias != ReadRefusal::none) return alias;
  if (roots.config_locations &&
      !in_config_locations(resolved(expand_home(path, roots.home)), *roots.config_locations, roots.home))
    return ReadRefusal::outside_locations;
  return ReadRefusal::none;
}

bool read_allowed_blocking(const fs::path& path, const WriteRoots& roots) {
  return read_refusal_blocking(path, roots) == ReadRefusal::none;
}

fs::path expand_home(const fs::path& path, const fs::path& home) {
  const std::string text = path.string();
  if (text == "~") return home;
  if (text.starts_with("~/")) return home / text.substr(2);
  return path;
}

WriteRoots WriteRoots::for_user() { return WriteRoots{config::expand_user("~"), config::data_dir()}; }

bool read_refused_blocking(const fs::path& path, const WriteRoots& roots) {
  const fs::path target = resolved(expand_home(path, roots.home));
  if (target.empty()) return true;
  if (within(target, "/proc")) return true;
  if (!roots.data_dir.empty() && within(target, resolved(roots.data_dir))) return true;
  const fs::path home = resolved(roots.home);
  if (home.empty()) return false;
  for (std::string_view dir : KEY_PLACES) {
    if (within(target, resolved(home / dir))) return true;
  }
  for (std::string_view dir : SECRET_DIRS) {
    if (within(target, resolved(home / dir))) return true;
  }
  return false;
}

std::optional<fs::path> allowed_write_target_blocking(const fs::path& path, const WriteRoots& roots) {
  if (path.empty()) return std::nullopt;
  const fs::path home = resolved(roots.home);
  const fs::path target = resolved(expand_home(path, roots.home));
  if (home.empty() || target.empty() || target == home || !within(target, home)) return std::nullopt;
  if (read_refused_blocking(target, roots)) return std::nullopt;
  for (std::string_view dir : STARTUP_DIRS) {
    if (within(target, resolved(home / dir))) return std::nullopt;
  }
  for (std::string_view name : STARTUP_FILES) {
    if (target == resolved(home / name)) return std::nullopt;
  }
  if (roots.config_locations && !in_config_locations(target, *roots.config_locations, roots.home)) return std::nullopt;
  if (linked_secret_blocking(target, roots)) return std::nullopt;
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
