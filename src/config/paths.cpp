#include "config/paths.h"

#include "base/resources.h"

#include <cstdlib>
#include <string>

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

std::filesystem::path ensure(std::filesystem::path p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return p;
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

}  // namespace

std::filesystem::path expand_user(const std::string& path) {
  if (path == "~") return home();
  if (path.starts_with("~/")) return home() / path.substr(2);
  return path;
}

std::filesystem::path data_dir() {
  if (const char* v = std::getenv(ENV_DATA_DIR)) return ensure(expand_user(v));
  if (base::running_packaged()) return ensure(platform_data_dir());
  return ensure(base::resource_root() / "data");
}

std::filesystem::path config_dir() {
  if (const char* v = std::getenv(ENV_CONFIG_DIR)) return ensure(expand_user(v));
  if (base::running_packaged()) return data_dir();
  return ensure(base::resource_root() / "config");
}

std::filesystem::path log_dir() {
  if (const char* v = std::getenv(ENV_LOG_DIR)) return ensure(expand_user(v));
  return ensure(data_dir() / "logs");
}

}  // namespace lumaro::config
