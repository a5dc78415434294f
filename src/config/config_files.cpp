// The files behind the configuration: where default.yaml lives (seeded into
// the data directory of a packaged install), secrets recovered from
// default.yaml.bak, the reload-on-change rule, and the writers of single
// server settings in user_config.yaml.
//
// user_config.yaml is shared by the tray, the dashboard, the gateway and the
// CLI, which are separate processes: every read-modify-write holds the
// sidecar lock, and a file that exists but cannot be parsed is never
// replaced (it holds the user's keys).
#include "config/config.h"
#include "config/config_internal.h"
#include "config/paths.h"
#include "config/settings.h"

#include "base/files.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/text.h"
#include "base/yaml.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

namespace lumaro::config {
namespace {

base::Logger log() { return base::logger("lumaro.config"); }

std::string trimmed(const bj::value* v) {
  if (!v || !v->is_string()) return "";
  return std::string(base::text::strip(v->get_string()));
}

const bj::value* at(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

bj::object* child_map(bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

// A YAML file as a mapping: missing or empty gives {}; anything else that is
// not a mapping, or unparseable text, throws.
bj::object read_mapping(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  bj::value v = base::yaml::load_file(path);
  if (v.is_null()) return {};
  if (!v.is_object()) throw ConfigError(path.string() + " does not hold a mapping");
  return std::move(v.get_object());
}

void write_mapping(const std::filesystem::path& path, const bj::object& root) {
  base::files::ensure_dir(path.parent_path());
  base::files::atomic_write(path, base::yaml::dump(root), 0600);
}

// Seeding and upgrade of the packaged default.yaml; runs once per process.
std::filesystem::path prepare_config_dir() {
  if (!base::running_packaged()) return base::resource_root() / "config";
  std::filesystem::path dir = data_dir();
  std::filesystem::path target = dir / "default.yaml";
  std::filesystem::path seed = base::resource_root() / "config" / "default.yaml";
  std::error_code ec;
  bool existed = std::filesystem::exists(target, ec);
  if (!existed && std::filesystem::exists(seed, ec)) {
    try {
      auto text = base::files::read_text(seed);
      if (!text) throw std::runtime_error("cannot read " + seed.string());
      base::files::atomic_write(target, *text, 0600);
    } catch (const std::exception& e) {
      log()->warn("Failed to seed {} from {}: {}", target.string(), seed.string(), e.what());
      return seed.parent_path();
    }
  }
  // A token that shipped in the seed belongs in user_config.yaml, never in
  // the data directory's default.yaml.
  try {
    bj::object seed_map = read_mapping(seed);
    std::string token = trimmed(at(seed_map, "service_token"));
    if (!token.empty()) {
      bool moved = false;
      update_user_config([&](bj::object& user) {
        if (!trimmed(at(user, "service_token")).empty()) return false;
        user["service_token"] = token;
        moved = true;
        return true;
      });
      bj::object target_map = read_mapping(target);
      if (trimmed(at(target_map, "service_token")) == token) {
        target_map["service_token"] = "";
        write_mapping(target, target_map);
      }
      if (moved) log()->info("Migrated service_token from bundle to {} (upgrade from old version)", user_config_path().string());
    }
  } catch (const std::exception& e) {
    log()->warn("Failed to migrate service_token from bundle: {}", e.what());
  }
  if (existed) {
    try {
      bj::object target_map = read_mapping(target);
      std::string web = trimmed(at(target_map, "web_url"));
      if (web.find(FORMER_WEB_DOMAIN) != std::string::npos) {
        target_map["web_url"] = DEFAULT_REGISTRY_URL;
        write_mapping(target, target_map);
        log()->info("Migrated web_url in {}: {} -> {}", target.string(), web, DEFAULT_REGISTRY_URL);
      }
    } catch (const std::exception& e) {
      log()->warn("Failed to migrate web_url in {}: {}", target.string(), e.what());
    }
  }
  return dir;
}

// Secrets that only default.yaml.bak still holds move into user_config.yaml.
void migrate_secrets_from_backup(const std::filesystem::path& main_path, const bj::object& main) {
  try {
    std::filesystem::path backup_path = main_path;
    backup_path += ".bak";
    std::error_code ec;
    if (!std::filesystem::exists(backup_path, ec)) return;
    bj::object backup = read_mapping(backup_path);

    std::string volcano_key;
    if (auto* bv = child_map(backup, "volcano")) {
      std::string k = trimmed(at(*bv, "api_key"));
      const bj::value* mv = at(main, "volcano");
      std::string mine = mv && mv->is_object() ? trimmed(at(mv->get_object(), "api_key")) : "";
      if (!k.empty() && mine.empty()) volcano_key = k;
    }
    std::vector<std::pair<std::string, std::string>> provider_keys;
    const bj::value* main_providers = at(main, "providers");
    if (auto* bp = child_map(backup, "providers"); bp && main_providers && main_providers->is_object()) {
      for (const auto& kv : *bp) {
        if (!kv.value().is_object()) continue;
        std::string k = trimmed(at(kv.value().get_object(), "api_key"));
        if (k.empty()) continue;
        const bj::value* mine = at(main_providers->get_object(), kv.key());
        if (!mine || !mine->is_object()) continue;
        if (!trimmed(at(mine->get_object(), "api_key")).empty()) continue;
        provider_keys.emplace_back(std::string(kv.key()), k);
      }
    }
    std::string token = trimmed(at(backup, "service_token"));
    if (!trimmed(at(main, "service_token")).empty()) token.clear();
    if (volcano_key.empty() && provider_keys.empty() && token.empty()) return;

    bool wrote = update_user_config([&](bj::object& user) {
      bool added = false;
      auto section = [&](std::string_view key) -> bj::object& {
        auto it = user.find(key);
        if (it == user.end() || !it->value().is_object()) user[key] = bj::object{};
        return user[key].get_object();
      };
      if (!volcano_key.empty()) {
        auto& v = section("volcano");
        if (trimmed(at(v, "api_key")).empty()) {
          v["api_key"] = volcano_key;
          added = true;
        }
      }
      if (!provider_keys.empty()) {
        auto& providers = section("providers");
        for (auto& [name, key] : provider_keys) {
          auto it = providers.find(name);
          if (it == providers.end() || !it->value().is_object()) providers[name] = bj::object{};
          auto& entry = providers[name].get_object();
          if (!trimmed(at(entry, "api_key")).empty()) continue;
          entry["api_key"] = key;
          added = true;
        }
      }
      if (!token.empty() && trimmed(at(user, "service_token")).empty()) {
        user["service_token"] = token;
        added = true;
      }
      return added;
    });
    if (wrote) log()->info("Secrets migrated from backup to {}", user_config_path().string());
  } catch (const std::exception& e) {
    log()->warn("Secret migration from backup failed: {}", e.what());
  }
}

double mtime_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

ConfigSource& current() {
  static ConfigSource source([] { return default_config_path(); });
  return source;
}

}  // namespace

void deep_merge(bj::object& base, const bj::object& override_) {
  for (const auto& kv : override_) {
    auto it = base.find(kv.key());
    if (it != base.end() && it->value().is_object() && kv.value().is_object())
      deep_merge(it->value().get_object(), kv.value().get_object());
    else
      base[kv.key()] = kv.value();
  }
}

std::filesystem::path config_dir_for_config() {
  static const std::filesystem::path dir = prepare_config_dir();
  return dir;
}

std::filesystem::path default_config_path() { return config_dir_for_config() / "default.yaml"; }

std::filesystem::path user_config_path() { return data_dir() / "user_config.yaml"; }

std::shared_ptr<AppConfig> load_config(const std::optional<std::filesystem::path>& path) {
  std::filesystem::path main_path = path ? *path : default_config_path();
  bj::object root;
  try {
    root = read_mapping(main_path);
  } catch (const base::yaml::Error& e) {
    throw ConfigError(std::string("invalid YAML in ") + main_path.string() + ": " + e.what());
  }
  migrate_secrets_from_backup(main_path, root);
  try {
    deep_merge(root, read_mapping(user_config_path()));
  } catch (const std::exception&) {
    // An unreadable per-user layer is skipped; the main file still applies.
  }
  return build_config(root, data_dir());
}

ConfigSource::ConfigSource(std::function<std::filesystem::path()> main_path) : main_path_(std::move(main_path)) {}

std::shared_ptr<const AppConfig> ConfigSource::get() {
  std::lock_guard lock(mu_);
  std::filesystem::path path = main_path_();
  if (!config_) {
    double mtime = mtime_of(path);
    config_ = load_config(path);
    mtime_ = mtime;
    return config_;
  }
  try {
    double mtime = mtime_of(path);
    if (mtime > mtime_ + 0.5) {
      config_ = load_config(path);
      mtime_ = mtime;
    }
  } catch (const std::exception&) {
    // A broken edit keeps the configuration in force.
  }
  return config_;
}

std::shared_ptr<const AppConfig> ConfigSource::reload(const std::optional<std::filesystem::path>& path) {
  auto fresh = load_config(path ? *path : main_path_());
  std::lock_guard lock(mu_);
  config_ = fresh;
  mtime_ = mtime_of(main_path_());
  return config_;
}

void ConfigSource::set(std::shared_ptr<const AppConfig> config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
  mtime_ = mtime_of(main_path_());
}

void ConfigSource::update(const std::function<void(AppConfig&)>& change) {
  std::lock_guard lock(mu_);
  if (!config_) return;
  auto copy = std::make_shared<AppConfig>(*config_);
  change(*copy);
  config_ = copy;
}

std::shared_ptr<const AppConfig> get_config() { return current().get(); }

std::shared_ptr<const AppConfig> reload_config(const std::optional<std::filesystem::path>& path) {
  return current().reload(path);
}

void set_config(std::shared_ptr<const AppConfig> config) { current().set(std::move(config)); }

// ---- user_config.yaml -----------------------------------------------------

bool update_user_config(const std::function<bool(bj::object&)>& change) {
  std::filesystem::path path = user_config_path();
  base::files::ensure_dir(path.parent_path());
  base::files::FileLock lock(path, 10.0);
  bj::object root;
  auto text = base::files::read_text(path);
  if (text) {
    bj::value v;
    try {
      v = base::yaml::load(*text);
    } catch (const base::yaml::Error& e) {
      throw ConfigError(path.string() + " cannot be parsed; it is left untouched: " + e.what());
    }
    if (v.is_object()) root = std::move(v.get_object());
    else if (!v.is_null()) throw ConfigError(path.string() + " does not hold a mapping; it is left untouched");
  } else {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) throw ConfigError(path.string() + " cannot be read; it is left untouched");
  }
  if (!change(root)) return false;
  write_mapping(path, root);
  return true;
}

namespace {

void set_server_key(std::string_view key, bj::value value) {
  update_user_config([&](bj::object& root) {
    auto it = root.find("server");
    if (it == root.end() || !it->value().is_object()) root["server"] = bj::object{};
    root["server"].get_object()[key] = std::move(value);
    return true;
  });
}

std::optional<bj::object> read_user_server() {
  try {
    bj::object root = read_mapping(user_config_path());
    auto it = root.find("server");
    if (it == root.end() || !it->value().is_object()) return bj::object{};
    return it->value().get_object();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void update_live(const std::function<void(AppConfig&)>& change) { current().update(change); }

}  // namespace

void set_port(int port) {
  update_live([&](AppConfig& c) { c.server.port = port; });
  set_server_key("port", port);
}

void set_host(const std::string& host) {
  update_live([&](AppConfig& c) { c.server.host = host; });
  set_server_key("host", bj::string(host));
}

void set_lan_user_enabled(bool enabled) { set_server_key("lan_user_enabled", enabled); }

void set_service_was_running(bool running) { set_server_key("was_running", running); }

bool has_persisted_port() {
  auto server = read_user_server();
  return server && server->contains("port");
}

bool get_lan_user_enabled() {
  auto server = read_user_server();
  if (!server) return false;
  auto it = server->find("lan_user_enabled");
  return it != server->end() && it->value().is_bool() && it->value().get_bool();
}

bool get_service_was_running() {
  auto server = read_user_server();
  if (!server) return true;
  auto it = server->find("was_running");
  if (it == server->end() || it->value().is_null()) return true;
  return !it->value().is_bool() || it->value().get_bool();
}

}  // namespace lumaro::config
