// The files behind the configuration: where default.yaml lives (the data
// directory's copy, seeded from the shipped config/default.yaml), secrets recovered from
// default.yaml.bak, one load, and the writers of single server settings in
// user_config.yaml.
//
// user_config.yaml is shared by the tray, the dashboard, the gateway and the
// CLI, which are separate processes: every read-modify-write holds the
// sidecar lock, and a file that exists but cannot be parsed is never
// replaced (it holds the user's keys).
#include "config/config.h"
#include "config/config_internal.h"
#include "config/config_save.h"
#include "config/paths.h"
#include "config/settings.h"

#include "base/files.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/text.h"
#include "base/yaml.h"

#include <cstdlib>

#include <optional>

namespace lumaro::config {
namespace {

base::Logger config_files_log() { return base::logger("lumaro.config"); }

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
  bj::value v = base::yaml::load_file_blocking(path);
  if (v.is_null()) return {};
  if (!v.is_object()) throw ConfigError(path.string() + " does not hold a mapping");
  return std::move(v.get_object());
}

void write_mapping(const std::filesystem::path& path, const bj::object& root) {
  base::files::ensure_dir_blocking(path.parent_path());
  base::files::atomic_write_blocking(path, base::yaml::dump(root), 0600);
}

// The token a user set in the data directory's default.yaml is theirs; only
// a blank one, or the bundle's own (an earlier seed), is replaced by the
// bundle's. The bundle's token goes to user_config.yaml, never into
// default.yaml, and never over a token user_config.yaml already holds.
void move_bundled_token(const std::filesystem::path& target, const std::filesystem::path& seed) {
  try {
    std::string token = trimmed(at(read_mapping(seed), "service_token"));
    if (token.empty()) return;
    bj::object target_map = read_mapping(target);
    std::string current = trimmed(at(target_map, "service_token"));
    if (!current.empty() && current != token) return;
    bool moved = update_user_config_blocking([&](bj::object& user) {
      if (!trimmed(at(user, "service_token")).empty()) return false;
      user["service_token"] = token;
      return true;
    });
    if (current == token) {
      target_map["service_token"] = "";
      write_mapping(target, target_map);
    }
    if (moved)
      config_files_log()->info("Migrated service_token from bundle to {} (upgrade from old version)",
                               user_config_path().string());
  } catch (const std::exception& e) {
    config_files_log()->warn("Failed to migrate service_token from bundle: {}", e.what());
  }
}

void upgrade_web_url(const std::filesystem::path& target) {
  try {
    bj::object target_map = read_mapping(target);
    std::string web = trimmed(at(target_map, "web_url"));
    if (web.find(FORMER_WEB_DOMAIN) != std::string::npos) {
      target_map["web_url"] = DEFAULT_REGISTRY_URL;
      write_mapping(target, target_map);
      config_files_log()->info("Migrated web_url in {}: {} -> {}", target.string(), web, DEFAULT_REGISTRY_URL);
    }
  } catch (const std::exception& e) {
    config_files_log()->warn("Failed to migrate web_url in {}: {}", target.string(), e.what());
  }
}

std::filesystem::path bundled_default_config() { return base::resource_root() / "config" / "default.yaml"; }

}  // namespace

void deep_merge(bj::object& base, const bj::object& override_) {
  for (const auto& kv : override_) {
    auto it = base.find(kv.key());
    if (it != base.end() && it->value().is_object() && kv.value().is_object())
      deep_merge(it->value().get_object(), kv.value().get_object());
    else base[kv.key()] = kv.value();
  }
}

void merge_user_layer(bj::object& root, bj::object user) {
  // Provider names are matched ignoring case: a key written by hand under
  // "DeepSeek" belongs to the provider "deepseek" and adds to it instead of
  // replacing it with a provider that has nothing but a key.
  const bj::object* main_providers = child_map(root, "providers");
  if (bj::object* user_providers = child_map(user, "providers"); user_providers && main_providers) {
    bj::object aligned;
    for (const auto& [name, entry] : *user_providers) {
      std::string key(name);
      const std::string lowered = base::text::lower(name);
      for (const auto& main_entry : *main_providers)
        if (base::text::lower(main_entry.key()) == lowered) {
          key = main_entry.key();
          break;
        }
      auto it = aligned.find(key);
      if (it != aligned.end() && it->value().is_object() && entry.is_object())
        deep_merge(it->value().get_object(), entry.get_object());
      else aligned[key] = entry;
    }
    *user_providers = std::move(aligned);
  }
  deep_merge(root, user);
}

std::filesystem::path seeded_config_dir_blocking(const std::filesystem::path& target_dir,
                                                 const std::filesystem::path& seed) {
  const std::filesystem::path target = target_dir / "default.yaml";
  std::error_code ec;
  if (std::filesystem::exists(target, ec) || !std::filesystem::exists(seed, ec)) return target_dir;
  try {
    // As it stands: a tree's copy may hold the user's own edits.
    auto text = base::files::read_text_blocking(seed);
    if (!text) throw std::runtime_error("cannot read " + seed.string());
    base::files::atomic_write_blocking(target, *text, 0600);
    config_files_log()->info("Seeded {} from {}", target.string(), seed.string());
  } catch (const std::exception& e) {
    config_files_log()->warn("Failed to seed {} from {}: {}", target.string(), seed.string(), e.what());
    return seed.parent_path();
  }
  return target_dir;
}

std::filesystem::path seed_config_dir_blocking(const std::filesystem::path& target_dir,
                                               const std::filesystem::path& seed) {
  std::error_code ec;
  const bool existed = std::filesystem::exists(target_dir / "default.yaml", ec);
  std::filesystem::path dir = seeded_config_dir_blocking(target_dir, seed);
  if (dir != target_dir) return dir;
  move_bundled_token(target_dir / "default.yaml", seed);
  if (existed) upgrade_web_url(target_dir / "default.yaml");
  return target_dir;
}

void migrate_secrets_from_backup_blocking(const std::filesystem::path& main_path) {
  try {
    std::filesystem::path backup_path = main_path.parent_path() / "default.yaml.bak";
    std::error_code ec;
    if (!std::filesystem::exists(backup_path, ec)) return;
    bj::object backup = read_mapping(backup_path);
    bj::object main = read_mapping(main_path);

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

    bool wrote = update_user_config_blocking([&](bj::object& user) {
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
    if (wrote) config_files_log()->info("Secrets migrated from backup to {}", user_config_path().string());
  } catch (const std::exception& e) {
    config_files_log()->warn("Secret migration from backup failed: {}", e.what());
  }
}

void prepare_config_files_blocking() {
  // A folder named by ONDOVA_SERVER_CONFIG_DIR is the user's own: nothing is
  // seeded or upgraded there.
  if (const char* set = std::getenv(ENV_CONFIG_DIR); !set || !*set)
    seed_config_dir_blocking(data_dir(), bundled_default_config());
  clear_write_leftovers_blocking(ConfigFiles::current_blocking());
  migrate_secrets_from_backup_blocking(default_config_path());
}

std::filesystem::path config_dir_for_config() {
  // An explicit folder wins (tests and side-by-side installs).
  if (const char* set = std::getenv(ENV_CONFIG_DIR); set && *set) return config_dir();
  // Packaged or from a source tree alike, the user's settings live in the
  // data directory: the shipped config/default.yaml is only the seed, and
  // is never written.
  return seeded_config_dir_blocking(data_dir(), bundled_default_config());
}

std::filesystem::path default_config_path() { return config_dir_for_config() / "default.yaml"; }

std::filesystem::path user_config_path() { return data_dir() / "user_config.yaml"; }

namespace {

// default.yaml's mapping; a text that cannot be parsed throws ConfigError
// naming the file and line.
bj::object main_layer_blocking(const std::filesystem::path& path) {
  try {
    return read_mapping(path);
  } catch (const base::yaml::Error& e) {
    throw ConfigError(e.what());  // names the file
  }
}

// user_config.yaml's mapping. One that cannot be used is skipped, and said
// so: it holds the keys, and without it requests fail in ways that do not
// point at the file. `problem` then says why, naming the file.
bj::object user_layer_blocking(std::optional<std::string>& problem) {
  const std::filesystem::path path = user_config_path();
  try {
    return read_mapping(path);
  } catch (const std::exception& e) {
    config_files_log()->warn("Ignoring {}: {}", path.string(), e.what());
    problem = e.what();
  }
  return {};
}

}  // namespace

std::shared_ptr<AppConfig> load_config_blocking(const std::optional<std::filesystem::path>& path) {
  bj::object root = main_layer_blocking(path ? *path : default_config_path());
  std::optional<std::string> skipped;
  merge_user_layer(root, user_layer_blocking(skipped));
  return build_config(root, data_dir());
}

TolerantLoad load_config_tolerating_blocking() {
  std::optional<std::string> user_problem;
  const bj::object user = user_layer_blocking(user_problem);
  try {
    bj::object root = main_layer_blocking(default_config_path());
    merge_user_layer(root, user);
    return {build_config(root, data_dir()), user_problem};
  } catch (const ConfigError& e) {
    const std::string problem = e.what();
    config_files_log()->error("Configuration cannot be loaded: {}", problem);
    // The keys and the port the user set still apply; what is wrong in
    // user_config.yaml itself is skipped as a load skips it.
    try {
      bj::object root;
      merge_user_layer(root, user);
      return {build_config(root, data_dir()), problem};
    } catch (const std::exception& user_error) {
      config_files_log()->warn("Ignoring {}: {}", user_config_path().string(), user_error.what());
    }
    return {build_config({}, data_dir()), problem};
  }
}

// ---- user_config.yaml -----------------------------------------------------

bool update_user_config_blocking(const std::function<bool(bj::object&)>& change) {
  std::filesystem::path path = user_config_path();
  base::files::ensure_dir_blocking(path.parent_path());
  base::files::FileLock lock(path, 10.0);
  bj::object root;
  auto text = base::files::read_text_blocking(path);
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
  // The file people edit by hand: their comments and layout stay.
  base::files::atomic_write_blocking(path, base::yaml::dump_keeping_layout(text.value_or(""), root), 0600);
  return true;
}

namespace {

void set_server_key(std::string_view key, bj::value value) {
  update_user_config_blocking([&](bj::object& root) {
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

}  // namespace

void set_port_blocking(int port) {
  update_config_blocking([&](AppConfig& c) { c.server.port = port; });
  set_server_key("port", port);
}

void set_host_blocking(const std::string& host) {
  update_config_blocking([&](AppConfig& c) { c.server.host = host; });
  set_server_key("host", bj::string(host));
}

void set_lan_user_enabled_blocking(bool enabled) { set_server_key("lan_user_enabled", enabled); }

void set_service_was_running_blocking(bool running) { set_server_key("was_running", running); }

bool has_persisted_port_blocking() {
  auto server = read_user_server();
  return server && server->contains("port");
}

bool get_lan_user_enabled_blocking() {
  auto server = read_user_server();
  if (!server) return false;
  auto it = server->find("lan_user_enabled");
  return it != server->end() && it->value().is_bool() && it->value().get_bool();
}

bool get_service_was_running_blocking() {
  auto server = read_user_server();
  if (!server) return true;
  auto it = server->find("was_running");
  if (it == server->end() || it->value().is_null()) return true;
  return !it->value().is_bool() || it->value().get_bool();
}

}  // namespace lumaro::config
