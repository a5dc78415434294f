// /admin/providers: list, add, change, rename and delete the configuration's
// upstream providers, the known-provider catalogue that seeds the form and
// the capability probes (model_probe.h).
// Keys follow the secret split: user_config.yaml holds them, default.yaml
// has them empty. Every edit is one locked rewrite of both files that
// judges names by what the files hold at that moment (so two edits at once,
// from here or another process, both land), then a reload of this process's
// configuration; the gateway reloads on the files' new stamps.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <variant>

#include "admin/admin_routers.h"
#include "admin/error_answers.h"
#include "admin/model_probe.h"
#include "admin/route_table.h"
#include "base/blocking.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/text.h"
#include "config/config.h"
#include "config/config_save.h"
#include "router/context_windows.h"
#include "stats/category_store.h"

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

base::Logger providers_routes_log() { return base::logger("lumaro.admin.providers"); }

// Provider names are stored and compared in this trimmed, lower-case form, so " OpenAI " and
// "openai" name the same provider.
std::string stripped_lower(const bj::object& o, std::string_view key) {
  return base::text::lower(base::text::strip(base::json::get_string(o, key)));
}

bool valid_url(const std::string& url) {
  static const RE2 pattern("^https?://.+");
  return RE2::PartialMatch(std::string(base::text::strip(url)), pattern);
}

// Members that, when present, must have their type: anything else is a
// refusal, never a half-applied change.
std::optional<std::string> wrong_type(const bj::object& body) {
  // Text members may also be null. The first wrongly typed member in this order is the one
  // reported, e.g. "api_key": 5 gives "api_key 必须是文本".
  for (const char* k :
       {"name", "old_name", "new_name", "api_key", "openai_url", "anthropic_url", "responses_url", "local_llm_label"})
    if (auto it = body.find(k); it != body.end() && !it->value().is_string() && !it->value().is_null())
      return std::string(k) + " 必须是文本";
  // An empty list passes here; the add and update checks refuse an empty model list later.
  if (auto it = body.find("models"); it != body.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return "models 必须是列表";
    for (const auto& m : it->value().get_array())
      if (!m.is_string()) return "models 必须是文本列表";
  }
  if (auto it = body.find("model_capabilities"); it != body.end() && !it->value().is_null() && !it->value().is_object())
    return "model_capabilities 必须是映射";
  if (auto it = body.find("time_control"); it != body.end() && !it->value().is_null() && !it->value().is_object())
    return "time_control 必须是映射";
  return std::nullopt;
}

// Builds a fresh mapping with only hours and days, so any other members sent are dropped.
bj::object normalise_time_control(const bj::object& tc) {
  bj::array hours;
  auto h = tc.find("hours");
  // A missing or non-list hours member means every hour, 0 through 23.
  if (h == tc.end() || !h->value().is_array()) {
    for (int i = 0; i < 24; ++i) hours.emplace_back(i);
  } else {
    // The set sorts and removes duplicates: [5, 3, 5, 24, -1, "7"] keeps [3, 5].
    std::set<std::int64_t> kept;
    for (const auto& v : h->value().get_array())
      if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 23) kept.insert(v.get_int64());
      else if (v.is_uint64() && v.get_uint64() <= 23) kept.insert(static_cast<std::int64_t>(v.get_uint64()));
    for (auto v : kept) hours.emplace_back(v);
  }
  std::string days = base::json::get_string(tc, "days");
  // A missing or unknown days value falls back to every_day.
  if (days != "every_day" && days != "weekday" && days != "weekend") days = "every_day";
  return bj::object{{"hours", std::move(hours)}, {"days", days}};
}

bj::array lower_models(const bj::value& models) {
  bj::array out;
  // Expects an array of strings, which wrong_type has already checked for the body's models.
  for (const auto& m : models.get_array()) out.emplace_back(bj::string(base::text::lower(m.get_string())));
  return out;
}

bj::object lower_capabilities(const bj::value* caps) {
  bj::object out;
  // A null or non-object value gives an empty mapping. Keys that differ only in case collapse into
  // one, and the later one in iteration order wins.
  if (!caps || !caps->is_object()) return out;
  for (const auto& [k, v] : caps->get_object()) out[base::text::lower(k)] = v;
  return out;
}

// A provider as the loader built it, key included.
bj::object entry_of(const config::ProviderConfig& p) {
  // api_key is set from the loaded field, replacing whatever raw holds under that name.
  bj::object e = p.raw;
  e["api_key"] = p.api_key;
  return e;
}

bj::object masked_provider(bj::object entry) {
  // Only the key is masked; every other member is returned as given.
  entry["api_key"] = config::mask_api_key(base::json::get_string(entry, "api_key"));
  return entry;
}

// The six model slots that name a model of a deleted provider are emptied:
// default.yaml's models section gets the present value of each (cleared or
// not), and a slot that user_config.yaml overrides with a deleted model is
// emptied there too. The cleared slots' names go to `cleared`.
void clear_model_slots(const config::ModelsConfig& now, const std::set<std::string>& deleted, bj::object& main,
                       bj::object& user, bj::array& cleared) {
  // Points at the effective current values, which are lower-cased before the lookup, so a slot
  // holding "Model-X" matches a deleted "model-x".
  const std::pair<const char*, const std::string*> slots[] = {{"classifier", &now.classifier},
                                                              {"classifier_backup", &now.classifier_backup},
                                                              {"flash", &now.flash},
                                                              {"flash_backup", &now.flash_backup},
                                                              {"pro", &now.pro},
                                                              {"pro_backup", &now.pro_backup}};
  auto it = main.find("models");
  // A missing or non-object models section is replaced by an empty one, so the six slots can be
  // written.
  if (it == main.end() || !it->value().is_object()) main["models"] = bj::object{};
  bj::object& stored = main["models"].get_object();
  bj::object* overrides = nullptr;
  if (auto u = user.find("models"); u != user.end() && u->value().is_object()) overrides = &u->value().get_object();
  for (const auto& [slot, value] : slots) {
    const bool hit = deleted.contains(base::text::lower(*value));
    // Every slot is written into main, not only those that hit: the effective value, or empty when
    // it named a deleted model.
    stored[slot] = hit ? std::string() : *value;
    if (!hit) continue;
    cleared.emplace_back(bj::string(slot));
    // Only an override that already exists is blanked; no new override is added to
    // user_config.yaml.
    if (overrides && overrides->contains(slot)) (*overrides)[slot] = "";
  }
}

// One locked edit of both configuration files, judged by what they hold now
// (not by this process's snapshot, which another writer may have overtaken):
// `edit` returns a refusal, or edits the mappings with put_provider and
// remove_provider. Then this process reloads. Blocking.
using ProviderEdit =
    std::function<std::optional<std::string>(const config::AppConfig& now, bj::object& main, bj::object& user)>;
std::optional<std::string> edit_providers_blocking(const ProviderEdit& edit) {
  // Set inside the callback, which runs under the file lock, and read once the rewrite returns.
  std::optional<std::string> refusal;
  config::rewrite_config_files_blocking(config::ConfigFiles::current_blocking(),
                                        [&](bj::object& main, bj::object& user) {
                                          // The config is rebuilt from the mappings just read
                                          // under the lock, so name checks see edits from other
                                          // writers.
                                          refusal = edit(*config::config_from_files(main, user), main, user);
                                          // Returns false on a refusal; in that case the reload
                                          // below is also skipped.
                                          return !refusal;
                                        });
  if (!refusal) config::reload_config_blocking();
  return refusal;
}

// The entry an update makes of the stored one; or the refusal.
std::variant<bj::object, std::string> updated_entry(const bj::object& body, const bj::object& stored,
                                                    const std::string& old_name) {
  std::string key = base::json::get_string(body, "api_key");
  // A masked key, such as the one the list route hands to the form, is discarded so that the
  // stored key is kept instead.
  if (config::is_masked_key(key)) {
    providers_routes_log()->warn(
        "Provider '{}': detected masked_provider api_key in update payload — preserving real key", old_name);
    key.clear();
  }
  // An empty or masked key falls back to the stored key.
  if (key.empty()) key = base::json::get_string(stored, "api_key");

  bj::object entry;
  // A URL member that is present, even blank, replaces the stored one; an absent member keeps the
  // stored value.
  for (const char* k : {"openai_url", "anthropic_url", "responses_url"}) {
    auto it = body.find(k);
    entry[k] = it != body.end() ? bj::value(bj::string(base::json::get_string(body, k)))
                                : bj::value(bj::string(base::json::get_string(stored, k)));
  }
  entry["api_key"] = key;
  // An absent or null member keeps the stored value; with no stored value either, models gets an
  // empty list and model_capabilities an empty mapping.
  for (const char* k : {"models", "model_capabilities"}) {
    auto it = body.find(k);
    if (it != body.end() && !it->value().is_null()) entry[k] = it->value();
    else if (auto s = stored.find(k); s != stored.end()) entry[k] = s->value();
    else entry[k] = std::string_view(k) == "models" ? bj::value(bj::array{}) : bj::value(bj::object{});
  }
  // The checks run on the merged entry, so an update that omits the URLs or the key passes on the
  // stored ones.
  if (!valid_url(base::json::get_string(entry, "openai_url")) &&
      !valid_url(base::json::get_string(entry, "anthropic_url")))
    return std::string("OpenAI 或 Anthropic Base URL 至少需填写一个（需 http(s):// 格式）");
  if (key.empty()) return std::string("Provider 缺少 API Key（配置文件中亦无已保存的 Key，请重新填写）");
  // Catches a stored models value that is not a list, as well as an empty list.
  if (!entry["models"].is_array() || entry["models"].get_array().empty()) return std::string("至少需要保留一个模型");
  // A missing, empty or non-object time_control keeps the stored one, if that is a mapping.
  if (auto tc = body.find("time_control");
      tc != body.end() && tc->value().is_object() && !tc->value().get_object().empty())
    entry["time_control"] = normalise_time_control(tc->value().get_object());
  else if (auto s = stored.find("time_control"); s != stored.end() && s->value().is_object())
    entry["time_control"] = s->value();
  auto local = body.find("local_llm");
  const bool was_local =
      stored.contains("local_llm") && stored.at("local_llm").is_bool() && stored.at("local_llm").get_bool();
  // Once stored as local, a provider stays local: sending local_llm false does not clear it.
  if ((local != body.end() && local->value().is_bool() && local->value().get_bool()) || was_local) {
    entry["local_llm"] = true;
    // A label that is sent wins, even when blank; otherwise the stored label is kept.
    entry["local_llm_label"] = body.contains("local_llm_label") ? base::json::get_string(body, "local_llm_label")
                                                                : base::json::get_string(stored, "local_llm_label");
  }
  return entry;
}

// Fills this process's upstream context lengths for the provider from its
// model list (kept an hour). Runs beside the request that saved the
// provider; never throws.
asio::awaitable<void> refresh_provider_context(router::ContextWindows* windows, std::string name) {
  // Runs detached with no caller to receive errors, so every std::exception is caught and logged
  // here.
  try {
    // Reads the configuration after the save's reload, so the saved provider is already present.
    auto cfg = config::get_config();
    router::ModelContext models = co_await windows->fetch_upstream_model_context(cfg, name);
    if (models.empty()) providers_routes_log()->debug("No upstream context_length found for '{}'", name);
    else
      providers_routes_log()->info("Refreshed upstream context for '{}': {} models with context_length", name,
                                   models.size());
  } catch (const std::exception& e) {
    providers_routes_log()->warn("Failed to refresh upstream context for '{}': {}", name, e.what());
  }
}

// Starts the refresh on this loop without waiting for it, when the provider
// has an address its model list is read from.
asio::awaitable<void> start_context_refresh(AdminContext& ctx, const bj::object& entry, const std::string& name) {
  if (!ctx.context_windows) co_return;
  // Only the OpenAI or responses address triggers a refresh; a provider with only an Anthropic URL
  // gets none.
  if (base::json::get_string(entry, "openai_url").empty() && base::json::get_string(entry, "responses_url").empty())
    co_return;
  // The coroutine takes name by value, so its frame keeps a copy after the request's own string is
  // gone.
  asio::co_spawn(co_await asio::this_coro::executor, refresh_provider_context(ctx.context_windows, name),
                 asio::detached);
}

// What every provider edit starts with: the body, a JSON object whose
// members have their types, and the provider it names under `name_key`
// (trimmed, lower case, required: `missing` when it is not there); or the
// refusal to answer.
struct ProviderEditRequest {
  bj::object body{};
  std::string name{};
  // When set, body and name are left empty and the handler answers with this refusal.
  std::optional<http::Response> refusal{};
};
ProviderEditRequest provider_edit_request(const http::Request& r, std::string_view name_key,
                                          const std::string& missing) {
  auto body = base::json::parse_object(r.body);
  if (!body) return {.refusal = status_error_answer(400, "Invalid JSON")};
  if (auto why = wrong_type(*body)) return {.refusal = status_error_answer(400, *why)};
  std::string name = stripped_lower(*body, name_key);
  // A name that is blank after trimming gets the caller's `missing` message.
  if (name.empty()) return {.refusal = status_error_answer(400, missing)};
  return {.body = std::move(*body), .name = std::move(name)};
}

// The name an update saves the provider under: new_name, else name, else
// (when neither is sent) the old name; empty when one is sent blank.
std::string new_provider_name(const bj::object& body, const std::string& old_name) {
  // With old_name "a": name "B" gives "b"; neither new_name nor name gives "a"; new_name " " gives
  // "", which update_provider refuses.
  std::string new_name = stripped_lower(body, "new_name");
  if (new_name.empty()) new_name = stripped_lower(body, "name");
  if (new_name.empty() && !body.contains("new_name") && !body.contains("name")) new_name = old_name;
  return new_name;
}

// The entry an added provider gets from the request (checked: URL, key and
// models); or the refusal.
std::variant<bj::object, std::string> new_entry(const bj::object& body) {
  std::string key = base::json::get_string(body, "api_key");
  // An added provider has no stored key to fall back on, so a masked key is refused outright
  // rather than dropped.
  if (!key.empty() && config::is_masked_key(key))
    return std::string("API Key 不能包含脱敏占位符 ****，请填写真实的 API Key");
  // The URLs are checked before the key, so a request missing both gets the URL message.
  if (!valid_url(base::json::get_string(body, "openai_url")) &&
      !valid_url(base::json::get_string(body, "anthropic_url")))
    return std::string("OpenAI 或 Anthropic Base URL 至少需填写一个（需 http(s):// 格式）");
  if (key.empty()) return std::string("添加 Provider 时必须填写 API Key");
  auto models = body.find("models");
  if (models == body.end() || !models->value().is_array() || models->value().get_array().empty())
    return std::string("至少需要添加一个模型");
  // Builds a fixed member set: model names and capability keys are lower-cased, and absent URLs
  // are read through get_string.
  bj::object entry{{"openai_url", base::json::get_string(body, "openai_url")},
                   {"anthropic_url", base::json::get_string(body, "anthropic_url")},
                   {"responses_url", base::json::get_string(body, "responses_url")},
                   {"api_key", key},
                   {"models", lower_models(models->value())},
                   {"model_capabilities", lower_capabilities(body.if_contains("model_capabilities"))}};
  if (auto tc = body.find("time_control");
      tc != body.end() && tc->value().is_object() && !tc->value().get_object().empty())
    entry["time_control"] = normalise_time_control(tc->value().get_object());
  auto local = body.find("local_llm");
  if (local != body.end() && local->value().is_bool() && local->value().get_bool()) {
    entry["local_llm"] = true;
    // The label is written only for a local provider.
    entry["local_llm_label"] = base::json::get_string(body, "local_llm_label");
  }
  return entry;
}

// Empties the category models that name one of `models` (lower case), then
// reloads the category cache; the categories changed, with their fields.
// Never throws: a failure is logged and what was done is returned.
asio::awaitable<bj::array> clear_category_models(AdminContext& ctx, const std::set<std::string>& models) {
  bj::array cleared;
  // With no category store there is nothing to clear, and an empty list is returned.
  if (!ctx.categories) co_return cleared;
  try {
    auto clean = [&] {
      // Listing and updating happen inside one blocking call off the event loop; `cleared` is
      // filled from there by reference.
      for (const auto& cat : ctx.categories->list_all_blocking()) {
        bj::object changes;
        bj::array fields;
        // Compares in lower case, because `models` holds lower-cased names.
        if (!cat.model_main.empty() && models.contains(base::text::lower(cat.model_main))) {
          changes["model_main"] = "";
          fields.emplace_back("model_main");
        }
        if (!cat.model_backup.empty() && models.contains(base::text::lower(cat.model_backup))) {
          changes["model_backup"] = "";
          fields.emplace_back("model_backup");
        }
        if (changes.empty()) continue;
        ctx.categories->update_blocking(cat.id, changes);
        cleared.push_back(bj::object{{"id", cat.id}, {"name", cat.display_name}, {"fields", std::move(fields)}});
      }
    };
    co_await base::run_blocking(clean);
    // The cache is reloaded after the store update so that it sees the emptied models.
    if (ctx.category_cache) co_await ctx.category_cache->reload();
  } catch (const std::exception& e) {
    // Categories already updated before a failure remain in `cleared`.
    providers_routes_log()->warn("Failed to cleanup categories: {}", e.what());
  }
  co_return cleared;
}

// Stops the local server of a deleted local provider. Never throws.
asio::awaitable<void> stop_local_server(AdminContext& ctx, const std::string& name, const std::string& label) {
  if (!ctx.local_servers) co_return;
  try {
    // Servers are stopped by label; a blank label is logged as "default".
    auto stop = [&ctx, &label] { ctx.local_servers->stop_blocking(label); };
    co_await base::run_blocking(stop);
    providers_routes_log()->info("Cleaned up local LLM server for deleted provider '{}' (label={})", name,
                                 label.empty() ? "default" : label);
  } catch (const std::exception& e) {
    providers_routes_log()->warn("Failed to cleanup local LLM for deleted provider '{}': {}", name, e.what());
  }
}

// --- GET /admin/providers, GET /admin/providers/known -----------------------

asio::awaitable<http::Reply> list_providers(AdminContext&, http::Request&) {
  bj::object out;
  // Lists this process's loaded snapshot, not the files, with every key masked.
  for (const auto& p : config::get_config()->providers) {
    bj::object e = p.raw;
    e["api_key"] = config::mask_api_key(p.api_key);
    out[p.name] = std::move(e);
  }
  co_return http::Response::json(200, bj::object{{"providers", std::move(out)}});
}

asio::awaitable<http::Reply> known_providers(AdminContext&, http::Request&) {
  // The catalogue file is read off the event loop.
  auto read = [] { return base::files::read_text_blocking(known_providers_path()); };
  std::optional<std::string> text = co_await base::run_blocking(read);
  boost::system::error_code ec;
  // Parsing with an error code instead of throwing, so a malformed file, or one that is not a
  // mapping, falls to the 500 answer below.
  bj::value catalogue = text ? bj::parse(*text, ec) : bj::value();
  if (!text || ec || !catalogue.is_object()) {
    providers_routes_log()->error("Known-provider catalogue missing or unreadable: {}",
                                  known_providers_path().string());
    co_return status_error_answer(500, "Known-provider catalogue is not installed");
  }
  co_return http::Response::json(200, bj::object{{"providers", std::move(catalogue)}});
}

// --- POST /admin/providers/add, /update, /delete ----------------------------

asio::awaitable<http::Reply> add_provider(AdminContext& ctx, http::Request& r) {
  // request is a local of the coroutine frame, so the body and name references below stay valid
  // across the co_awaits.
  const ProviderEditRequest request = provider_edit_request(r, "name", "Provider name required");
  if (request.refusal) co_return *request.refusal;
  const bj::object& body = request.body;
  const std::string& name = request.name;
  try {
    auto made = new_entry(body);
    if (auto* why = std::get_if<std::string>(&made)) co_return status_error_answer(400, *why);
    const bj::object& entry = std::get<bj::object>(made);
    auto write = [&] {
      return edit_providers_blocking(
          [&](const config::AppConfig& now, bj::object& main, bj::object& user) -> std::optional<std::string> {
            // The duplicate check runs under the lock against the files' current content.
            if (now.providers.find(name)) return "Provider '" + name + "' already exists";
            config::put_provider(main, user, name, entry);
            return std::nullopt;
          });
    };
    // The lambda captures by reference; co_await keeps this frame alive until the blocking work
    // ends.
    const std::optional<std::string> refused = co_await base::run_blocking(write);
    if (refused) co_return status_error_answer(400, *refused);
    providers_routes_log()->info("Saved provider '{}' api_key to user_config.yaml", name);
    providers_routes_log()->info("Provider added: {}", name);
    // Runs only after a successful write, using the entry exactly as saved.
    co_await start_context_refresh(ctx, entry, name);
    if (entry.contains("local_llm")) {
      const std::string label = base::json::get_string(entry, "local_llm_label");
      providers_routes_log()->info("Local LLM provider '{}' saved (label={}, managed as tray child process)", name,
                                   label.empty() ? "default" : label);
    }
    co_return http::Response::json(
        200, bj::object{
                 {"status", "ok"}, {"message", "Provider '" + name + "' added"}, {"provider", masked_provider(entry)}});
  } catch (const std::exception& e) {
    providers_routes_log()->error("Provider add failed: {}", e.what());
    co_return status_error_answer(500, std::string("添加 Provider 失败: ") + e.what());
  }
}

asio::awaitable<http::Reply> update_provider(AdminContext& ctx, http::Request& r) {
  const ProviderEditRequest request = provider_edit_request(r, "old_name", "old_name required");
  if (request.refusal) co_return *request.refusal;
  const bj::object& body = request.body;
  const std::string& old_name = request.name;
  // Worked out before taking the lock; a blank result is refused without touching the files.
  const std::string new_name = new_provider_name(body, old_name);
  if (new_name.empty()) co_return status_error_answer(400, "Provider name required");
  try {
    // Filled inside the locked edit, so the reply and the refresh use the entry actually written.
    bj::object entry;
    auto write = [&] {
      return edit_providers_blocking(
          [&](const config::AppConfig& now, bj::object& main, bj::object& user) -> std::optional<std::string> {
            const config::ProviderConfig* stored = now.providers.find(old_name);
            if (!stored) return "Provider '" + old_name + "' not found";
            // A rename onto a name that is already taken is refused; keeping the same name is
            // allowed.
            if (new_name != old_name && now.providers.find(new_name))
              return "Provider '" + new_name + "' already exists";
            // entry_of supplies the real stored key, which an empty or masked key in the body
            // falls back to.
            auto made = updated_entry(body, entry_of(*stored), old_name);
            if (auto* why = std::get_if<std::string>(&made)) return *why;
            entry = std::move(std::get<bj::object>(made));
            // A renamed provider goes to the end, under its new name only.
            if (new_name != old_name) config::remove_provider(main, user, old_name);
            config::put_provider(main, user, new_name, entry);
            return std::nullopt;
          });
    };
    const std::optional<std::string> refused = co_await base::run_blocking(write);
    if (refused) co_return status_error_answer(400, *refused);
    providers_routes_log()->info("Provider updated: {} → {}", old_name, new_name);
    co_await start_context_refresh(ctx, entry, new_name);
    co_return http::Response::json(200, bj::object{{"status", "ok"},
                                                   {"message", "Provider '" + new_name + "' updated"},
                                                   {"provider", masked_provider(entry)}});
  } catch (const std::exception& e) {
    providers_routes_log()->error("Provider update failed: {}", e.what());
    co_return status_error_answer(500, std::string("更新 Provider 失败: ") + e.what());
  }
}

asio::awaitable<http::Reply> delete_provider(AdminContext& ctx, http::Request& r) {
  const ProviderEditRequest request = provider_edit_request(r, "name", "Provider name required");
  if (request.refusal) co_return *request.refusal;
  const std::string& name = request.name;
  try {
    // These four are filled inside the locked edit and read once it returns.
    std::set<std::string> models;
    bool was_local = false;
    std::string label;
    bj::array cleared_models;
    auto write = [&] {
      return edit_providers_blocking(
          [&](const config::AppConfig& now, bj::object& main, bj::object& user) -> std::optional<std::string> {
            const config::ProviderConfig* gone = now.providers.find(name);
            if (!gone) return "Provider '" + name + "' not found";
            // Lower-cased so that model slots and categories are matched without regard to case.
            for (const auto& m : gone->models) models.insert(base::text::lower(m));
            was_local = gone->local_llm;
            label = gone->local_llm_label;
            config::remove_provider(main, user, name);
            // Slots are cleared in the same locked rewrite as the removal, so both land together.
            clear_model_slots(now.models, models, main, user, cleared_models);
            return std::nullopt;
          });
    };
    const std::optional<std::string> refused = co_await base::run_blocking(write);
    if (refused) co_return status_error_answer(400, *refused);
    // Categories are cleared only after the files are written; a failure there is logged and does
    // not undo the deletion.
    bj::array cleared_categories = co_await clear_category_models(ctx, models);
    providers_routes_log()->info("Provider deleted: {}, cleared {} model slots, {} categories affected", name,
                                 cleared_models.size(), cleared_categories.size());
    // Only a provider stored as local has a server to stop.
    if (was_local) co_await stop_local_server(ctx, name, label);
    co_return http::Response::json(200,
                                   bj::object{{"status", "ok"},
                                              {"message", "Provider '" + name + "' deleted"},
                                              {"cleared", bj::object{{"models", std::move(cleared_models)},
                                                                     {"categories", std::move(cleared_categories)}}}});
  } catch (const std::exception& e) {
    providers_routes_log()->error("Provider delete failed: {}", e.what());
    co_return status_error_answer(500, std::string("删除 Provider 失败: ") + e.what());
  }
}

constexpr Route<AdminContext> PROVIDER_ROUTES[] = {
    {"GET", "/admin/providers", list_providers},
    {"GET", "/admin/providers/known", known_providers},
    {"POST", "/admin/providers/add", add_provider},
    {"POST", "/admin/providers/update", update_provider},
    {"POST", "/admin/providers/delete", delete_provider},
    // Capability probes of a provider being edited or imported; nothing stored.
    {"POST", "/admin/providers/verify-probe", probe::verify_probe_route},
    {"POST", "/admin/providers/import-verify", probe::import_verify_route},
};

}  // namespace

std::filesystem::path known_providers_path() {
  // Resolved under the resource root along the source tree's layout.
  return base::resource_root() / "src" / "admin" / "known_providers.json";
}

http::Router build_providers_router(AdminContext& ctx) { return router_of(ctx, PROVIDER_ROUTES); }

}  // namespace lumaro::admin
