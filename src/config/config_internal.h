// Shared between the configuration's loader and its file handling; not for
// other folders.
#pragma once

#include "base/json.h"
#include "config/config.h"

#include <functional>
#include <mutex>
#include <stdexcept>

namespace lumaro::config {

// Deployment addresses of the web platform.
inline constexpr const char* DEFAULT_REGISTRY_URL = "https://cloud.lumaro.app";
inline constexpr const char* FORMER_WEB_DOMAIN = "lumaro-temp.app";

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline std::string base_format_double(double d) { return base::json::format_double(d); }

// Python int() on text; throws ConfigError naming `what`.
int parse_port(std::string_view raw, std::string_view what);

// Applies the defaults, the merged mapping and the environment.
std::shared_ptr<AppConfig> build_config(const bj::object& root, const std::filesystem::path& data_dir);

// Deep merge: maps merge key by key, anything else is replaced; base keys keep
// their order and new keys follow.
void deep_merge(bj::object& base, const bj::object& override_);

// One configuration object built from a main file, replaced when that file's
// modification time moves on by more than 0.5 s. Thread-safe.
class ConfigSource {
 public:
  explicit ConfigSource(std::function<std::filesystem::path()> main_path);
  std::shared_ptr<const AppConfig> get();  // the first load's failure throws
  std::shared_ptr<const AppConfig> reload(const std::optional<std::filesystem::path>& path);
  void set(std::shared_ptr<const AppConfig> config);
  void update(const std::function<void(AppConfig&)>& change);  // clone, change, swap

 private:
  std::function<std::filesystem::path()> main_path_;
  std::mutex mu_;
  std::shared_ptr<const AppConfig> config_;
  double mtime_ = 0;
};

}  // namespace lumaro::config
