/*
 * Saves the configuration through two files and checks payloads before they are stored.
 * rewrite_config_files_blocking holds the user_config.yaml lock, reads default.yaml and
 * user_config.yaml (refusing to write over one it cannot parse), lets a change edit both mappings,
 * then writes them in an order that keeps every named provider's key on disk.
 * save_config_file_blocking, put_provider and remove_provider are such changes: default.yaml keeps
 * settings with every api_key and the service token blanked, while unmasked secrets move into
 * user_config.yaml. config_payload_error walks a payload's members and returns the first shape
 * refusal, naming the member by its dotted path.
 */
#include "config/config_save.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/yaml.h"
#include "config/config.h"
#include "config/config_internal.h"
#include "config/paths.h"

#include <cmath>
#include <type_traits>
#include <utility>

namespace lumaro::config {
namespace {

namespace fs = std::filesystem;

// Logs under the admin helpers' logger name rather than lumaro.config.
base::Logger config_save_log() { return base::logger("lumaro.admin.helpers"); }

// The four model roles; check_models, check_concurrency and the models merge in
// save_config_file_blocking each iterate them.
constexpr const char* ROLE_NAMES[] = {"classifier", "flash", "medium", "pro"};
// The only concurrency members a save copies from a payload into default.yaml; any other
// concurrency member in the payload is dropped.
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

// Null when the member is absent or not a mapping, so callers skip that section.
bj::object* child(bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

// An empty or masked value counts as no key, so it is never stored over a real one.
bool unmasked_secret(const std::string& v) { return !v.empty() && !is_masked_key(v); }

// Provider names match ignoring case, e.g. "DeepSeek" and "deepseek".
bool same_name(std::string_view a, std::string_view b) { return base::text::lower(a) == base::text::lower(b); }

// The member `key` as a mapping, made one when it is absent or something else.
bj::object& section(bj::object& o, std::string_view key) {
  auto it = o.find(key);
  // Any non-mapping value is discarded here, e.g. "providers: []" becomes {}.
  if (it == o.end() || !it->value().is_object()) o[key] = bj::object{};
  return o[key].get_object();
}

// Drops every spelling of `name` from `providers`; with a value, puts it
// under the lower-case name where the first spelling stood (at the end when
// there was none).
void replace_spellings(bj::object& providers, std::string_view name, std::optional<bj::value> value) {
  // Example: {A: 1, DeepSeek: 2, deepseek: 3, B: 4} with name "DeepSeek" and value V becomes {A:
  // 1, deepseek: V, B: 4}.
  const std::string lowered = base::text::lower(name);
  bj::object rebuilt;
  for (auto& [n, e] : providers) {
    // std::exchange empties `value`, so only the first matching spelling receives it and later
    // spellings are dropped.
    if (!same_name(n, lowered)) rebuilt[n] = std::move(e);
    else if (value) rebuilt[lowered] = std::move(*std::exchange(value, std::nullopt));
  }
  // No spelling was present: the value is appended under the lower-case name.
  if (value) rebuilt[lowered] = std::move(*value);
  providers = std::move(rebuilt);
}

// default.yaml never keeps a provider key (every provider there shows it
// empty): one written there by hand moves to user_config.yaml, unless that
// holds a key of its own for the provider.
void keep_keys_out_of_main(bj::object& main, bj::object& user) {
  // Runs after each provider change, so a key left in default.yaml by any provider is swept, not
  // only the one changed.
  if (bj::object* providers = child(main, "providers")) {
    for (auto& [name, entry] : *providers) {
      if (!entry.is_object()) continue;
      const std::string key = base::json::get_string(entry.get_object(), "api_key");
      // Blanked even when the key was empty or masked, so default.yaml always shows api_key "".
      entry.get_object()["api_key"] = "";
      // Masked or empty keys are dropped, not moved.
      if (!unmasked_secret(key)) continue;
      bj::object& user_providers = section(user, "providers");
      bj::value* own = nullptr;
      // The user entry is matched in any capitalisation; if several spellings exist, the last one
      // wins.
      for (auto& [user_name, user_entry] : user_providers)
        if (same_name(user_name, name)) own = &user_entry;
      // A new user entry takes main's spelling of the name.
      if (!own) own = &(user_providers[name] = bj::object{});
      if (!own->is_object()) *own = bj::object{};
      // A key already in user_config.yaml wins; main's key is then discarded.
      if (base::json::get_string(own->get_object(), "api_key").empty()) own->get_object()["api_key"] = key;
    }
  }
  // Removes an empty providers mapping, including one just created by section above, so
  // user_config.yaml gains no empty section.
  if (bj::object* user_providers = child(user, "providers"); user_providers && user_providers->empty())
    base::json::erase_keep_order(user, "providers");
}

// `user` with the provider entries that `before` had and it has dropped put
// back: what user_config.yaml holds until default.yaml no longer names
// those providers.
bj::object with_removed_providers(const bj::object& user, const bj::object& before) {
  // Example: before {providers: {a: {api_key: k}}} and user {providers: {}} give {providers: {a:
  // {api_key: k}}}. Names match exactly here, not ignoring case.
  const bj::object* old_providers = base::json::get_object(before, "providers");
  if (!old_providers) return user;
  const bj::object* new_providers = base::json::get_object(user, "providers");
  bj::object out = user;
  for (const auto& [name, entry] : *old_providers)
    if (!new_providers || !new_providers->contains(name)) section(out, "providers")[name] = entry;
  return out;
}

}  // namespace

bj::object read_config_mapping_blocking(const fs::path& path, std::optional<std::string>& text) {
  // The text is kept for the caller: the .bak copy and the layout-keeping dump both start from it.
  text = base::files::read_text_blocking(path);
  if (!text) {
    std::error_code ec;
    // An existing file that cannot be read throws rather than reading as empty, which would
    // overwrite its contents.
    if (fs::exists(path, ec)) throw ConfigError(path.string() + " cannot be read; nothing was written");
    return {};
  }
  bj::value v;
  try {
    v = base::yaml::load(*text);
  } catch (const base::yaml::Error& e) {
    throw ConfigError(path.string() + " cannot be parsed; nothing was written: " + e.what());
  }
  // An empty document reads as {}.
  if (v.is_null()) return {};
  if (!v.is_object()) throw ConfigError(path.string() + " does not hold a mapping; nothing was written");
  return std::move(v.get_object());
}

std::string mask_api_key(std::string_view key) { return base::text::mask_secret(key); }

// Any value containing "****" counts as masked, wherever the marker sits.
bool is_masked_key(std::string_view value) { return value.find("****") != std::string_view::npos; }

// Paths are resolved at this call; default_config_path may seed default.yaml into the data
// directory on the way.
ConfigFiles ConfigFiles::current_blocking() {
  return ConfigFiles{
      default_config_path(), user_config_path(),
      [](const fs::path& p, std::string_view text, mode_t mode) { base::files::atomic_write_blocking(p, text, mode); }};
}

void rewrite_config_files_blocking(const ConfigFiles& files,
                                   const std::function<bool(bj::object& main, bj::object& user)>& change) {
  // The lock sits beside user_config.yaml, so its folder must exist first.
  base::files::ensure_dir_blocking(files.user.parent_path());
  // The same lock update_user_config_blocking takes, so the tray, dashboard, gateway and CLI never
  // interleave writes; default.yaml is written under it too.
  base::files::FileLock lock(files.user, 10.0);
  std::optional<std::string> main_text, user_text;
  // Either file failing to parse throws ConfigError here, before the change runs, so nothing is
  // written.
  bj::object main = read_config_mapping_blocking(files.main, main_text);
  bj::object user = read_config_mapping_blocking(files.user, user_text);
  // Compared after the change to decide which user_config.yaml writes are needed.
  const bj::object user_before = user;
  // A change returning false writes nothing, not even the backup.
  if (!change(main, user)) return;
  // Backup, then new keys, then the shared file, then the removal of keys:
  // a reload between the writes, a failing write or a kill finds every
  // provider default.yaml names with its key. A key left for a provider it
  // no longer names, or does not name yet, is what the next start clears
  // (clear_write_leftovers_blocking).
  const bj::object keys_added = with_removed_providers(user, user_before);
  // The backup holds main's previous text and exists only when the file was read.
  if (main_text) files.write(fs::path(files.main.string() + ".bak"), *main_text, 0600);
  // First user write: only keys added; providers the change removed are still present. Example:
  // moving provider a's key out makes keys_added equal user, so this is the only user write.
  if (keys_added != user_before)
    files.write(files.user, base::yaml::dump_keeping_layout(user_text.value_or(""), keys_added), 0600);
  // default.yaml is dumped plainly and readable by others (0644); user_config.yaml keeps its
  // layout and stays 0600.
  files.write(files.main, base::yaml::dump(main), 0644);
  // Second user write, only when the change dropped providers: e.g. removing b leaves keys_added
  // equal to user_before, so b's entry goes only now, after main no longer names it.
  if (user != keys_added) files.write(files.user, base::yaml::dump_keeping_layout(user_text.value_or(""), user), 0600);
  if (user != user_before) config_save_log()->info("Secrets persisted to {}", files.user.string());
  config_save_log()->info("Config saved to {} (backup: {}.bak)", files.main.string(), files.main.string());
}

// Builds what the given mappings would load as, with the loader's merge, without reading any file.
std::shared_ptr<const AppConfig> config_from_files(const bj::object& main, const bj::object& user) {
  bj::object root = main;
  merge_user_layer(root, user);
  return build_config(root, data_dir());
}

void put_provider(bj::object& main, bj::object& user, std::string_view name, bj::object entry) {
  // The key is taken off the entry, so the copy stored in default.yaml always has api_key "".
  const std::string key = base::json::get_string(entry, "api_key");
  entry["api_key"] = "";
  // Replaces every spelling in main with one entry under the lower-case name.
  replace_spellings(section(main, "providers"), name, bj::value(std::move(entry)));
  bj::object& user_providers = section(user, "providers");
  // The user layer's entry becomes only the key, replacing every spelling's entry and any other
  // override it held.
  if (unmasked_secret(key)) replace_spellings(user_providers, name, bj::object{{"api_key", key}});
  else replace_spellings(user_providers, name, std::nullopt);
  keep_keys_out_of_main(main, user);
}

// Removes every spelling from both layers, then sweeps keys main still holds.
void remove_provider(bj::object& main, bj::object& user, std::string_view name) {
  if (bj::object* providers = child(main, "providers")) replace_spellings(*providers, name, std::nullopt);
  if (bj::object* providers = child(user, "providers")) replace_spellings(*providers, name, std::nullopt);
  keep_keys_out_of_main(main, user);
}

// `data` is edited in place: a masked volcano key is erased and masked provider keys may be
// replaced, so callers see the changed payload.
void save_config_file_blocking(const ConfigFiles& files, bj::object& data) {
  if (bj::object* volcano = child(data, "volcano")) {
    std::string key = base::json::get_string(*volcano, "api_key");
    // Removing the masked key means the merge below leaves the stored volcano key, and the user
    // layer's, untouched.
    if (!key.empty() && is_masked_key(key)) {
      base::json::erase_keep_order(*volcano, "api_key");
      config_save_log()->debug("Ignored masked volcano api_key — preserving existing real key");
    }
  }
  rewrite_config_files_blocking(files, [&](bj::object& stored, bj::object& user) {
    if (bj::object* providers = child(data, "providers")) {
      const bj::object* old = child(stored, "providers");
      for (auto& [name, entry] : *providers) {
        if (!entry.is_object()) continue;
        std::string key = base::json::get_string(entry.get_object(), "api_key");
        // Only masked keys are restored, and only when default.yaml's providers hold an unmasked
        // key for the same name in any capitalisation; otherwise the masked value reaches the
        // split below and is dropped there, leaving the user layer's key.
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
      // A non-mapping stored volcano is replaced; members are then copied one level deep.
      if (!child(stored, "volcano")) stored["volcano"] = bj::object{};
      for (const auto& [k, v] : *volcano) stored["volcano"].get_object()[k] = v;
    }
    if (bj::object* models = child(data, "models")) {
      if (!child(stored, "models")) stored["models"] = bj::object{};
      bj::object& target = stored["models"].get_object();
      for (const auto& [k, v] : *models) target[k] = v;
      // Example: a payload with flash_backups erases the stored flash_backup, so the two forms
      // cannot both persist.
      for (const char* role : ROLE_NAMES)
        if (models->contains(std::string(role) + "_backups"))
          base::json::erase_keep_order(target, std::string(role) + "_backup");
    }
    // Providers are replaced wholesale, not merged: any provider missing from the payload leaves
    // default.yaml.
    if (auto it = data.find("providers"); it != data.end() && it->value().is_object())
      stored["providers"] = it->value();
    // Copied as sent, whatever its type; only a non-empty string is split out below.
    if (auto it = data.find("service_token"); it != data.end()) stored["service_token"] = it->value();
    if (bj::object* concurrency = child(data, "concurrency")) {
      if (!child(stored, "concurrency")) stored["concurrency"] = bj::object{};
      for (const char* k : CONCURRENCY_SAVED)
        if (auto it = concurrency->find(k); it != concurrency->end())
          stored["concurrency"].get_object()[k] = it->value();
    }

    // The secret split.
    bj::object secrets;
    // An empty volcano mapping is skipped, so no bare api_key is added to it.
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
        // Masked or empty keys are blanked without becoming secrets, so the user layer's existing
        // key stays.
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
          // Erased after the scan so the loop never iterates a mapping it is changing.
          for (const auto& name : gone) base::json::erase_keep_order(*user_providers, name);
        }
      }
    }
    if (auto it = stored.find("service_token");
        it != stored.end() && it->value().is_string() && !it->value().get_string().empty()) {
      std::string token(it->value().get_string());
      // A masked token is blanked in default.yaml without reaching secrets, so the user layer's
      // token stays.
      if (unmasked_secret(token)) secrets["service_token"] = token;
      it->value() = "";
    }
    // Secrets overwrite same-named user values; other user settings are kept.
    deep_merge(user, secrets);
    // Always true, so every save rewrites the backup and default.yaml.
    return true;
  });
}

// ---- The shapes a payload may have ---------------------------------------

namespace {

using Refusal = std::optional<std::string>;

// Example: at_path("concurrency.per_model", "gpt") gives "concurrency.per_model.gpt".
std::string at_path(std::string_view parent, std::string_view member) {
  return std::string(parent) + "." + std::string(member);
}

// A member the loader reads as text (null: as absent).
Refusal text(const bj::object& o, std::string_view member, std::string_view parent) {
  // Absent, null or text passes; any other type is refused.
  const bj::value* v = o.if_contains(member);
  if (!v || v->is_null() || v->is_string()) return std::nullopt;
  return at_path(parent, member) + " 必须是文本";
}

// Absent, null or a boolean passes.
Refusal flag(const bj::object& o, std::string_view member, std::string_view parent) {
  const bj::value* v = o.if_contains(member);
  if (!v || v->is_null() || v->is_bool()) return std::nullopt;
  return at_path(parent, member) + " 必须是布尔值";
}

// The member as a mapping (bj::object) or a list (bj::array): null when it is
// absent or null, a refusal when it is something else.
template <class T>
const T* member_as(const bj::object& o, std::string_view member, const std::string& where, Refusal& refusal) {
  constexpr bool IS_MAPPING = std::is_same_v<T, bj::object>;
  // Null is returned both for absence and for a wrong type; only `refusal` tells them apart, so
  // callers check it after every call.
  const bj::value* v = o.if_contains(member);
  if (!v || v->is_null()) return nullptr;
  const T* typed = nullptr;
  if constexpr (IS_MAPPING) {
    typed = v->if_object();
  } else {
    typed = v->if_array();
  }
  // Sets `refusal` only on a wrong type and never clears it, so a refusal left by an earlier
  // member is still returned by the caller.
  if (!typed) refusal = where + (IS_MAPPING ? " 必须是映射" : " 必须是列表");
  return typed;
}

const bj::object* mapping(const bj::object& o, std::string_view member, const std::string& where, Refusal& refusal) {
  return member_as<bj::object>(o, member, where, refusal);
}

const bj::array* list(const bj::object& o, std::string_view member, const std::string& where, Refusal& refusal) {
  return member_as<bj::array>(o, member, where, refusal);
}

bool is_integer(const bj::value& v) {
  // A double with no fraction counts, e.g. 3.0 passes and 3.5 fails.
  return v.is_int64() || v.is_uint64() || (v.is_double() && std::floor(v.get_double()) == v.get_double());
}

double number_of(const bj::value& v) { return v.to_number<double>(); }

Refusal check_models(const bj::object& models) {
  for (const char* role : ROLE_NAMES) {
    const std::string r(role);
    // For "flash": flash, flash_provider and flash_backup must each be text.
    for (const std::string& member : {r, r + "_provider", r + "_backup"})
      if (auto why = text(models, member, "models")) return why;
    Refusal refusal;
    const std::string where = at_path("models", r + "_backups");
    const bj::array* backups = list(models, r + "_backups", where, refusal);
    if (refusal) return refusal;
    if (!backups) continue;
    for (const auto& item : *backups) {
      if (item.is_string()) continue;
      // Each backup is a bare model name or a mapping whose provider and model are text.
      if (!item.is_object()) return where + " 的每一项必须是模型名或包含 provider 与 model 的映射";
      for (const char* member : {"provider", "model"})
        if (auto why = text(item.get_object(), member, where)) return why;
    }
  }
  return std::nullopt;
}

Refusal check_provider(const bj::object& p, const std::string& where) {
  for (const char* member : {"openai_url", "anthropic_url", "responses_url", "api_key", "protocol", "local_llm_label"})
    if (auto why = text(p, member, where)) return why;
  if (auto why = flag(p, "local_llm", where)) return why;
  Refusal refusal;
  if (const bj::array* models = list(p, "models", at_path(where, "models"), refusal))
    for (const auto& m : *models)
      if (!m.is_string()) return at_path(where, "models") + " 必须是文本列表";
  if (refusal) return refusal;
  if (const bj::object* caps = mapping(p, "model_capabilities", at_path(where, "model_capabilities"), refusal)) {
    for (const auto& [model, cap] : *caps) {
      const std::string cap_where = at_path(at_path(where, "model_capabilities"), model);
      if (!cap.is_object()) return cap_where + " 必须是映射";
      for (const char* member : {"image", "audio", "video", "document"})
        if (auto why = flag(cap.get_object(), member, cap_where)) return why;
      const bj::value* window = cap.get_object().if_contains("context_window");
      // Example: 8192 passes; -1 or 1.5 is refused.
      if (window && !window->is_null() && !(is_integer(*window) && number_of(*window) >= 0))
        return at_path(cap_where, "context_window") + " 必须是非负整数";
    }
  }
  if (refusal) return refusal;
  if (const bj::object* tc = mapping(p, "time_control", at_path(where, "time_control"), refusal)) {
    const std::string tc_where = at_path(where, "time_control");
    if (const bj::array* hours = list(*tc, "hours", at_path(tc_where, "hours"), refusal))
      for (const auto& h : *hours)
        if (!is_integer(h) || number_of(h) < 0 || number_of(h) > 23)
          return at_path(tc_where, "hours") + " 必须是 0 到 23 的整数列表";
    if (refusal) return refusal;
    if (auto why = text(*tc, "days", tc_where)) return why;
  }
  // Carries a refusal from a time_control that is not a mapping, which leaves the block above
  // skipped.
  return refusal;
}

Refusal check_concurrency(const bj::object& c) {
  Refusal refusal;
  if (const bj::object* per_model = mapping(c, "per_model", "concurrency.per_model", refusal))
    for (const auto& [model, limit] : *per_model)
      if (!is_integer(limit) || number_of(limit) < 1)
        return at_path("concurrency.per_model", model) + " 必须是不小于 1 的整数";
  if (refusal) return refusal;
  if (const bj::object* timeouts = mapping(c, "queue_timeout", "concurrency.queue_timeout", refusal))
    for (const auto& [label, seconds] : *timeouts)
      if (!seconds.is_number() || number_of(seconds) <= 0)
        return at_path("concurrency.queue_timeout", label) + " 必须是大于 0 的数字";
  if (refusal) return refusal;
  for (const char* role : ROLE_NAMES) {
    const std::string single = std::string(role) + "_backup_cooldown";
    const std::string where = at_path("concurrency", single + "s");
    // Both the per-role list (e.g. flash_backup_cooldowns) and the single value
    // (flash_backup_cooldown) must be non-negative numbers.
    if (const bj::array* cooldowns = list(c, single + "s", where, refusal))
      for (const auto& seconds : *cooldowns)
        if (!seconds.is_number() || number_of(seconds) < 0) return where + " 必须是非负数字列表";
    if (refusal) return refusal;
    const bj::value* one = c.if_contains(single);
    if (one && !one->is_null() && !(one->is_number() && number_of(*one) >= 0))
      return at_path("concurrency", single) + " 必须是非负数字";
  }
  if (const bj::object* modes = mapping(c, "scheduling_mode", "concurrency.scheduling_mode", refusal))
    for (const auto& [role, mode] : *modes)
      if (!mode.is_string() || (mode.get_string() != "failover" && mode.get_string() != "load_balance"))
        return at_path("concurrency.scheduling_mode", role) + " 必须是 failover 或 load_balance";
  return refusal;
}

}  // namespace

// Checks run in order (volcano, models, providers, service_token, concurrency) and the first
// refusal is returned; nullopt means the payload's shape is accepted.
std::optional<std::string> config_payload_error(const bj::object& data) {
  Refusal refusal;
  if (const bj::object* volcano = mapping(data, "volcano", "volcano", refusal))
    for (const char* member : {"api_key", "anthropic_url", "openai_url", "responses_url"})
      if (auto why = text(*volcano, member, "volcano")) return why;
  if (refusal) return refusal;
  if (const bj::object* models = mapping(data, "models", "models", refusal))
    if (auto why = check_models(*models)) return why;
  if (refusal) return refusal;
  if (const bj::object* providers = mapping(data, "providers", "providers", refusal)) {
    for (const auto& [name, entry] : *providers) {
      const std::string where = at_path("providers", name);
      // A blank or whitespace-only provider name is refused before its entry's shape is looked at.
      if (base::text::strip(name).empty()) return std::string("providers 中的 Provider 名称不能为空");
      if (!entry.is_object()) return where + " 必须是映射";
      if (auto why = check_provider(entry.get_object(), where)) return why;
    }
  }
  if (refusal) return refusal;
  // Null or text passes; the token is checked directly, without `refusal`.
  if (const bj::value* token = data.if_contains("service_token"); token && !token->is_null() && !token->is_string())
    return std::string("service_token 必须是文本");
  if (const bj::object* concurrency = mapping(data, "concurrency", "concurrency", refusal))
    if (auto why = check_concurrency(*concurrency)) return why;
  return refusal;
}

}  // namespace lumaro::config
