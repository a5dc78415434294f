#include "config/config_save.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "config/config.h"
#include "config/config_internal.h"

namespace lumaro::config {
namespace {

namespace fs = std::filesystem;

base::Logger log() { return base::logger("lumaro.admin.helpers"); }

constexpr const char* ROLE_NAMES[] = {"classifier", "flash", "medium", "pro"};
constexpr const char* CONCURRENCY_SAVED[] = {"per_model",
                                             "queue_timeout",
                                             "classifier_backup_cooldowns",
                                             "flash_backup_cooldowns",
                                             "medium_backup_cooldowns",
                                             "pro_backup_cooldowns",
                                             "classifier_backup_cooldown",
                                             "flash_backup_cooldown",
                                             "medium_backup_cooldown",
                                             "pro_backup_cooldown",
                                             "scheduling_mode"};

// A file's mapping: missing or empty gives {}; unparseable text or another
// shape throws, naming the file, so nothing is overwritten as if empty.
bj::object read_existing(const fs::path& path, std::optional<std::string>& text) {
  text = base::files::read_text_blocking(path);
  if (!text) {
    std::error_code ec;
    if (fs::exists(path, ec)) throw ConfigError(path.string() + " cannot be read; nothing was written");
    return {};
  }
  bj::value v;
  try {
    v = base::yaml::load(*text);
  } catch (const base::yaml::Error& e) {
    throw ConfigError(path.string() + " cannot be parsed; nothing was written: " + e.what());
  }
  if (v.is_null()) return {};
  if (!v.is_object()) throw ConfigError(path.string() + " does not hold a mapping; nothing was written");
  return std::move(v.get_object());
}

bj::object* child(bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

bool unmasked_secret(const std::string& v) { return !v.empty() && !is_masked_key(v); }

}  // namespace

std::string mask_api_key(std::string_view key) {
  if (base::utf8::length(key) < 8) return "****";
  std::size_t n = base::utf8::length(key);
  return std::string(base::utf8::substr(key, 0, 4)) + "****" + std::string(base::utf8::substr(key, n - 4));
}

bool is_masked_key(std::string_view value) { return value.find("****") != std::string_view::npos; }

ConfigFiles ConfigFiles::current_blocking() {
  return ConfigFiles{
      default_config_path(), user_config_path(),
      [](const fs::path& p, std::string_view text, mode_t mode) { base::files::atomic_write_blocking(p, text, mode); }};
}

void rewrite_config_files_blocking(const ConfigFiles& files,
                                   const std::function<void(bj::object& main, bj::object& user)>& change) {
  base::files::ensure_dir_blocking(files.user.parent_path());
  base::files::FileLock lock(files.user, 10.0);
  std::optional<std::string> main_text, user_text;
  bj::object main = read_existing(files.main, main_text);
  bj::object user = read_existing(files.user, user_text);
  const bj::object user_before = user;
  change(main, user);
  // Backup, secrets, then the shared file: a reload between the writes, or a
  // failing last write, still finds every new key.
  if (main_text) files.write(fs::path(files.main.string() + ".bak"), *main_text, 0600);
  if (user != user_before) {
    files.write(files.user, base::yaml::dump(user), 0600);
    log()->info("Secrets persisted to {}", files.user.string());
  }
  files.write(files.main, base::yaml::dump(main), 0644);
  log()->info("Config saved to {} (backup: {}.bak)", files.main.string(), files.main.string());
}

void save_config_file_blocking(const ConfigFiles& files, bj::object& data) {
  if (bj::object* volcano = child(data, "volcano")) {
    std::string key = base::json::get_string(*volcano, "api_key");
    if (!key.empty() && is_masked_key(key)) {
      base::json::erase_keep_order(*volcano, "api_key");
      log()->debug("Ignored masked volcano api_key — preserving existing real key");
    }
  }
  rewrite_config_files_blocking(files, [&](bj::object& stored, bj::object& user) {
    if (bj::object* providers = child(data, "providers")) {
      const bj::object* old = child(stored, "providers");
      for (auto& [name, entry] : *providers) {
        if (!entry.is_object()) continue;
        std::string key = base::json::get_string(entry.get_object(), "api_key");
        if (key.empty() || !is_masked_key(key) || !old) continue;
        for (const auto& [old_name, old_entry] : *old) {
          if (base::text::lower(old_name) != base::text::lower(name) || !old_entry.is_object()) continue;
          std::string stored_key = base::json::get_string(old_entry.get_object(), "api_key");
          if (unmasked_secret(stored_key)) entry.get_object()["api_key"] = stored_key;
        }
      }
    }

    // Merge as the table of members says; other members are ignored.
    if (bj::object* volcano = child(data, "volcano")) {
      if (!child(stored, "volcano")) stored["volcano"] = bj::object{};
      for (const auto& [k, v] : *volcano) stored["volcano"].get_object()[k] = v;
    }
    if (bj::object* models = child(data, "models")) {
      if (!child(stored, "models")) stored["models"] = bj::object{};
      bj::object& target = stored["models"].get_object();
      for (const auto& [k, v] : *models) target[k] = v;
      for (const char* role : ROLE_NAMES)
        if (models->contains(std::string(role) + "_backups"))
          base::json::erase_keep_order(target, std::string(role) + "_backup");
    }
    if (auto it = data.find("providers"); it != data.end() && it->value().is_object())
      stored["providers"] = it->value();
    if (auto it = data.find("service_token"); it != data.end()) stored["service_token"] = it->value();
    if (bj::object* concurrency = child(data, "concurrency")) {
      if (!child(stored, "concurrency")) stored["concurrency"] = bj::object{};
      for (const char* k : CONCURRENCY_SAVED)
        if (auto it = concurrency->find(k); it != concurrency->end())
          stored["concurrency"].get_object()[k] = it->value();
    }

    // The secret split.
    bj::object secrets;
    if (bj::object* volcano = child(stored, "volcano"); volcano && !volcano->empty()) {
      std::string key = base::json::get_string(*volcano, "api_key");
      if (unmasked_secret(key)) secrets["volcano"] = bj::object{{"api_key", key}};
      (*volcano)["api_key"] = "";
    }
    if (bj::object* providers = child(stored, "providers")) {
      bj::object provider_secrets;
      for (auto& [name, entry] : *providers) {
        if (!entry.is_object()) continue;
        std::string key = base::json::get_string(entry.get_object(), "api_key");
        if (unmasked_secret(key)) provider_secrets[name] = bj::object{{"api_key", key}};
        entry.get_object()["api_key"] = "";
      }
      if (!provider_secrets.empty()) secrets["providers"] = std::move(provider_secrets);
      // A provider the save left out leaves the overrides too, key and all,
      // so the loader cannot bring it back.
      if (data.contains("providers")) {
        if (bj::object* user_providers = child(user, "providers")) {
          std::vector<std::string> gone;
          for (const auto& [name, entry] : *user_providers) {
            bool kept = false;
            for (const auto& [kept_name, e] : *providers)
              if (base::text::lower(kept_name) == base::text::lower(name)) kept = true;
            if (!kept) gone.emplace_back(name);
          }
          for (const auto& name : gone) base::json::erase_keep_order(*user_providers, name);
        }
      }
    }
    if (auto it = stored.find("service_token");
        it != stored.end() && it->value().is_string() && !it->value().get_string().empty()) {
      std::string token(it->value().get_string());
      if (unmasked_secret(token)) secrets["service_token"] = token;
      it->value() = "";
    }
    deep_merge(user, secrets);
  });
}

}  // namespace lumaro::config
