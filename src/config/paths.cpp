#include "config/paths.h"

#include "base/resources.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lumaro::config {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::filesystem::path home() {
  std::string h = env_or_empty("HOME");
  return h.empty() ? std::filesystem::path("/") : std::filesystem::path(h);
}

// Creates the folder and its missing parents owner-only. mkdir() narrows its
// mode by the umask, so each folder made here is set to 0700 afterwards;
// folders that existed keep their mode. Failures are left to the first
// write into the folder, which names it.
void ensure_private_dir(const std::filesystem::path& p) {
  std::error_code ec;
  if (p.empty() || std::filesystem::is_directory(p, ec)) return;
  ensure_private_dir(p.parent_path());
  if (::mkdir(p.c_str(), 0700) == 0) ::chmod(p.c_str(), 0700);
}

// Folders other than ours (a configuration folder the user names) are made
// as the umask says.
void ensure_dir_blocking(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
}

std::filesystem::path platform_data_dir() {
#if defined(__APPLE__)
  return home() / "Library" / "Application Support" / "Lumaro";
#elif defined(_WIN32)
  std::string appdata = env_or_empty("APPDATA");
  std::filesystem::path base = appdata.empty() ? home() / "AppData" / "Roaming" : std::filesystem::path(appdata);
  return base / "Lumaro";
#else
  std::string xdg = env_or_empty("XDG_DATA_HOME");
  std::filesystem::path base = xdg.empty() ? home() / ".local" / "share" : std::filesystem::path(xdg);
  return base / "Lumaro";
#endif
}

// A path worked out once per value of the variables it depends on. A memo of
// a function of the environment, not state: whoever computes it gets the
// same path, so it has no owner to belong to and nothing to close. It spares
// callers on an event loop the stat() that making sure of the folder costs.
// The variables are keyed rather than read once because tests point them at
// a fresh folder before starting any thread.
class CachedPath {
 public:
  template <class Compute>
  std::filesystem::path get(const std::string& key, Compute compute) {
    if (auto c = cached_.load(std::memory_order_acquire); c && c->key == key) return c->path;
    std::lock_guard lock(mu_);
    if (auto c = cached_.load(std::memory_order_acquire); c && c->key == key) return c->path;
    auto fresh = std::make_shared<const Entry>(Entry{key, compute()});
    cached_.store(fresh, std::memory_order_release);
    return fresh->path;
  }

 private:
  struct Entry {
    std::string key;
    std::filesystem::path path;
  };
  std::atomic<std::shared_ptr<const Entry>> cached_;
  std::mutex mu_;
};

}  // namespace

std::filesystem::path expand_user(const std::string& path) {
  if (path == "~") return home();
  if (path.starts_with("~/")) return home() / path.substr(2);
  return path;
}

std::filesystem::path data_dir() {
  static CachedPath cache;
  std::string set = env_or_empty(ENV_DATA_DIR);
  return cache.get(set, [&] {
    std::filesystem::path dir = !set.empty()               ? expand_user(set)
                                : base::running_packaged() ? platform_data_dir()
                                                           : base::resource_root() / "data";
    ensure_private_dir(dir);
    return dir;
  });
}

std::filesystem::path config_dir() {
  static CachedPath cache;
  std::string set = env_or_empty(ENV_CONFIG_DIR);
  if (set.empty()) return data_dir();
  return cache.get(set, [&] {
    std::filesystem::path dir = expand_user(set);
    ensure_dir_blocking(dir);
    return dir;
  });
}

std::filesystem::path log_dir() {
  static CachedPath cache;
  std::string set = env_or_empty(ENV_LOG_DIR);
  std::filesystem::path base = set.empty() ? data_dir() : std::filesystem::path();
  return cache.get(set + '\n' + base.string(), [&] {
    std::filesystem::path dir = !set.empty() ? expand_user(set) : base / "logs";
    // Like a link at app.log itself: a link planted at the data folder's
    // logs/ would send the log (and its rotations) wherever it points.
    std::error_code ec;
    if (set.empty() && std::filesystem::is_symlink(dir, ec)) {
      throw std::runtime_error("log folder " + dir.string() + " is a symbolic link; refusing to write through it");
    }
    ensure_private_dir(dir);
    return dir;
  });
}

}  // namespace lumaro::config
