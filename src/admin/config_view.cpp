/*
 * Turns an AppConfig into the JSON objects the dashboard shows. config_view_without_failover
 * builds the server, default-section, per-role model, provider, concurrency and stats sections,
 * plus a flat list of enabled models, and passes every API key it emits through mask_api_key.
 * idle_failover_status gives every role a zeroed, inactive fail-over record. live_failover_status
 * asks the gateway's health endpoint first and uses that record only when the reply holds a
 * "failover" object.
 */
#include "admin/config_view.h"

#include "config/config_save.h"
#include "core/gateway_client.h"
#include "router/role_targets.h"

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Keeps each backup in the shape it was written in. An entry with no provider becomes a bare model
// string, and any other entry becomes a provider/model object. For example, {"", "m1"} gives "m1"
// and {"pp", "m2"} gives {"provider":"pp","model":"m2"}. List order is kept.
bj::array backups_as_written(const std::vector<config::BackupEntry>& list) {
  bj::array out;
  for (const auto& b : list) {
    if (b.provider.empty()) out.emplace_back(bj::string(b.model));
    else out.push_back(bj::object{{"provider", b.provider}, {"model", b.model}});
  }
  return out;
}

// Copies the pairs in the map's iteration order, and bj::object keeps insertion order. A repeated
// key keeps its first position and takes the last value. V must be convertible to bj::value.
template <class V>
bj::object ordered(const config::OrderedMap<V>& map) {
  bj::object out;
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

}  // namespace

bj::object config_view_without_failover(const config::AppConfig& cfg) {
  bj::object view;
  view["server"] = bj::object{{"host", cfg.server.host}, {"port", cfg.server.port}};
  view["volcano"] = bj::object{{"api_key", config::mask_api_key(cfg.volcano.api_key)},
                               {"anthropic_url", cfg.volcano.anthropic_url},
                               {"openai_url", cfg.volcano.openai_url}};
  const auto& m = cfg.models;
  bj::object models;
  // Four separate passes over the roles: because bj::object keeps insertion order, all main models
  // come first, then all providers, then single backups, then backup lists, instead of being
  // interleaved by role.
  for (const char* role : config::ROLES) models[role] = m.main_model(role);
  for (const char* role : config::ROLES) models[std::string(role) + "_provider"] = m.role_provider(role);
  for (const char* role : config::ROLES) models[std::string(role) + "_backup"] = m.single_backup(role);
  for (const char* role : config::ROLES) models[std::string(role) + "_backups"] = backups_as_written(m.backups(role));
  view["models"] = std::move(models);
  bj::object providers;
  for (const auto& p : cfg.providers) {
    // Starts from the provider's raw entry so its unmodelled keys still show. Overwriting api_key
    // after the copy means the raw key from p.raw never reaches the view.
    bj::object entry = p.raw;
    entry["api_key"] = config::mask_api_key(p.api_key);
    // Providers are keyed by name, so a later provider with the same name replaces an earlier one.
    providers[p.name] = std::move(entry);
  }
  view["providers"] = std::move(providers);
  const auto& c = cfg.concurrency;
  bj::object conc{{"per_model", ordered(c.per_model)},
                  {"queue_timeout", ordered(c.queue_timeout)},
                  {"queue_max_size", c.queue_max_size}};
  // Both the single per-role cooldown and the per-role list are emitted, as with the model backups
  // above.
  for (const char* role : config::ROLES) conc[std::string(role) + "_backup_cooldown"] = c.backup_cooldown(role);
  for (const char* role : config::ROLES)
    conc[std::string(role) + "_backup_cooldowns"] = bj::value_from(c.backup_cooldowns(role));
  conc["scheduling_mode"] = ordered(c.scheduling_mode);
  view["concurrency"] = std::move(conc);
  view["stats"] =
      bj::object{{"db_path", cfg.stats.db_path}, {"latency_sample_window", cfg.stats.latency_sample_window}};
  // One "provider::model" string per model of each provider, in provider order. For example, ff
  // with [f-model, big-model] gives "ff::f-model" and "ff::big-model".
  bj::array enabled;
  for (const auto& p : cfg.providers)
    for (const auto& model : p.models) enabled.emplace_back(bj::string(p.name + "::" + model));
  view["enabled_models"] = std::move(enabled);
  return view;
}

bj::object idle_failover_status(const config::AppConfig& cfg) {
  bj::object out;
  for (const char* role : config::ROLES) {
    // Looked up once and used as both main_model and current_model, since an idle role is running
    // its main model.
    std::string main = router::get_main_model_for_role(cfg, role);
    out[role] = bj::object{{"active", false},
                           {"main_model", main},
                           {"backup_model", router::first_backup(cfg, role)},
                           {"current_model", main},
                           {"scheduling_mode", cfg.concurrency.get_scheduling_mode(role)},
                           {"fail_count", 0},
                           {"failover_at", 0.0},
                           {"cooldown_seconds", router::role_cooldown_length(cfg, role)},
                           {"cooldown_remaining", 0.0},
                           {"total_failover_count", 0},
                           {"main_cooldown_remaining", 0.0},
                           {"backup_cooldown_remaining", 0.0}};
  }
  return out;
}

// Uses the gateway's record as is only when the health reply is present, is an object and has an
// object "failover" member. Any other shape, including no answer, falls through to the idle status
// built from cfg.
asio::awaitable<bj::object> live_failover_status(const config::AppConfig& cfg) {
  std::optional<bj::value> health = co_await core::fetch_health_from_service();
  if (health && health->is_object()) {
    auto it = health->get_object().find("failover");
    if (it != health->get_object().end() && it->value().is_object()) co_return it->value().get_object();
  }
  co_return idle_failover_status(cfg);
}

}  // namespace lumaro::admin
