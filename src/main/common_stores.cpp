#include "main/common_stores.h"

#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "stats/category_store.h"
#include "stats/entry_auth_cache.h"
#include "stats/quota.h"
#include "stats/stats_tracker.h"
#include "token_counter/counter.h"

#include <algorithm>

namespace lumaro::main {
namespace {

base::Logger log() { return base::logger("lumaro.server"); }

}  // namespace

control::LimiterConfig limiter_config(std::shared_ptr<const config::AppConfig> cfg) {
  control::LimiterConfig out;
  for (const auto& [key, limit] : cfg->concurrency.per_model) out.per_model.emplace_back(key, limit);
  out.providers_for_model = [cfg](std::string_view model) { return cfg->get_all_providers_for_model(model); };
  for (const auto& provider : cfg->providers) {
    if (!provider.local_llm) continue;
    control::LocalProvider p;
    p.name = provider.name;
    p.openai_url = provider.openai_url;
    p.anthropic_url = provider.anthropic_url;
    out.local_providers.push_back(std::move(p));
  }
  // The role models, then the legacy single backups, so that a backup on a
  // local server is clamped to its slots like the model it stands in for.
  for (const char* role : config::ROLES) out.role_models.push_back(cfg->models.main_model(role));
  for (const char* role : config::ROLES) {
    const std::string& backup = cfg->models.single_backup(role);
    if (!backup.empty()) out.role_models.push_back(backup);
  }
  return out;
}

std::string format_limits(const config::OrderedMap<int>& per_model) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, limit] : per_model) {
    if (!first) out += ", ";
    first = false;
    out += "'" + key + "': " + std::to_string(limit);
  }
  return out + "}";
}

boost::asio::awaitable<std::unique_ptr<stats::StatsStore>> init_common_stores(
    std::shared_ptr<const config::AppConfig> cfg) {
  // SQLite work (opening, migrations, the quota restore) runs on the worker
  // pool; the limiter and the tracker belong to the loop.
  auto open_store = [cfg] {
    auto opened = std::make_unique<stats::StatsStore>(cfg->stats.db_path);
    opened->init();
    log()->info("Stats DB initialized: {}", cfg->stats.db_path);
    return opened;
  };
  auto store = co_await base::run_blocking(std::move(open_store));

  co_await control::get_limiter().configure(limiter_config(cfg));
  log()->info("Concurrency limits: {}", format_limits(cfg->concurrency.per_model));

  std::vector<std::pair<std::string, std::int64_t>> per_model;
  for (const auto& [key, limit] : cfg->concurrency.per_model) per_model.emplace_back(key, limit);
  stats::ensure_per_model_slots(stats::get_tracker(), per_model,
                                [cfg](std::string_view model) { return cfg->get_provider_name(model); });

  auto open_entries_and_categories = [db = store->db()] {
    stats::init_entries(db);
    log()->info("Entry management initialized");
    stats::init_quota_tracker(*stats::get_entry_store());
    log()->info("Quota tracker initialized");
    auto categories = stats::init_categories(db);
    log()->info("Category system initialized: {} enabled", categories->enabled_categories()->size());
    try {
      token_counter::init_check();
    } catch (const std::exception& e) {
      log()->warn("Token counter init check failed (non-critical): {}", e.what());
    }
  };
  co_await base::run_blocking(std::move(open_entries_and_categories));
  co_return store;
}

boost::asio::awaitable<boost::json::object> live_model_metrics() {
  auto& limiter = control::get_limiter();
  co_await limiter.ensure_synced(limiter_config(config::get_config()));
  auto slots = limiter.get_all_status();
  auto& tracker = stats::get_tracker();
  for (const auto& s : slots) tracker.ensure_model({s.key.provider, s.key.context, s.key.model}, s.max_concurrent);
  auto metrics = tracker.metrics_by_key();
  for (const auto& s : slots) {
    auto it = metrics.find({s.key.provider, s.key.context, s.key.model});
    if (it == metrics.end()) continue;
    it->second["active_requests"] = std::clamp(s.active, 0, s.max_concurrent);
    it->second["max_concurrent"] = s.max_concurrent;
  }
  co_return stats::metrics_to_json(std::move(metrics));
}

}  // namespace lumaro::main
