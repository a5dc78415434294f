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

base::Logger common_stores_log() { return base::logger("lumaro.server"); }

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

std::unique_ptr<CommonStores> CommonStores::open_blocking(const std::filesystem::path& db_path,
                                                          stats::ReloadNotifier notifier) {
  std::unique_ptr<CommonStores> stores(new CommonStores());
  try {
    stores->stats_ = std::make_unique<stats::StatsStore>(db_path);
    stores->stats_->init_blocking();
    common_stores_log()->info("Stats DB initialized: {}", db_path.string());
    auto db = stores->stats_->db();

    stores->entry_store_ = std::make_shared<stats::EntryStore>(db);
    stores->entry_store_->init_table_blocking();
    stores->entry_cache_ = std::make_shared<stats::EntryAuthCache>(stores->entry_store_);
    stores->quota_ =
        std::make_shared<stats::EntryQuotaTracker>(*stores->entry_store_, *stores->entry_cache_, std::move(notifier));
    // Limits edited or entries created by another process reach the quota
    // tracker with the entries themselves. The cache may outlive this object
    // while a check it handed to the worker pool ends.
    stores->entry_cache_->add_reload_listener(
        [quota = std::weak_ptr<stats::EntryQuotaTracker>(stores->quota_)](const std::vector<stats::Entry>& entries) {
          if (auto tracker = quota.lock()) tracker->sync_from_entries(entries);
        });
    stores->entry_cache_->load_all_blocking();
    common_stores_log()->info("Entry management initialized");
    stores->quota_->restore_from_store_blocking();
    common_stores_log()->info("Quota tracker initialized");

    stores->category_store_ = std::make_shared<stats::CategoryStore>(db);
    stores->category_store_->init_table_blocking();
    stores->category_cache_ = std::make_shared<stats::CategoryCache>(stores->category_store_);
    stores->category_cache_->load_blocking();
    stats::install_category_cache(stores->category_cache_.get());
    common_stores_log()->info("Category system initialized: {} enabled",
                              stores->category_cache_->enabled_categories()->size());

    try {
      token_counter::init_check();
    } catch (const std::exception& e) {
      common_stores_log()->warn("Token counter init check failed (non-critical): {}", e.what());
    }
  } catch (...) {
    stores->close_blocking();
    throw;
  }
  return stores;
}

boost::asio::awaitable<std::unique_ptr<CommonStores>> CommonStores::open(std::shared_ptr<const config::AppConfig> cfg,
                                                                         stats::ReloadNotifier notifier) {
  auto work = [path = std::filesystem::path(cfg->stats.db_path), notifier = std::move(notifier)]() mutable {
    return open_blocking(path, std::move(notifier));
  };
  co_return co_await base::run_blocking(std::move(work));
}

CommonStores::~CommonStores() { close_blocking(); }

void CommonStores::close_blocking() {
  if (quota_) quota_->stop_periodic_check_blocking();
  if (category_cache_ && stats::try_get_category_cache() == category_cache_.get())
    stats::install_category_cache(nullptr);
  if (stats_) {
    try {
      stats_->close_blocking();
    } catch (const std::exception& e) {
      common_stores_log()->error("Closing the statistics store failed: {}", e.what());
    }
  }
}

boost::asio::awaitable<void> configure_live_slots(control::ConcurrencyLimiter& limiter, stats::StatsTracker& tracker,
                                                  std::shared_ptr<const config::AppConfig> cfg) {
  co_await limiter.configure(limiter_config(cfg));
  common_stores_log()->info("Concurrency limits: {}", format_limits(cfg->concurrency.per_model));
  std::vector<std::pair<std::string, std::int64_t>> per_model;
  for (const auto& [key, limit] : cfg->concurrency.per_model) per_model.emplace_back(key, limit);
  stats::ensure_per_model_slots(tracker, per_model,
                                [cfg](std::string_view model) { return cfg->get_provider_name(model); });
}

boost::asio::awaitable<boost::json::object> live_model_metrics(control::ConcurrencyLimiter& limiter,
                                                               stats::StatsTracker& tracker,
                                                               std::shared_ptr<const control::LimiterConfig> limits) {
  co_await limiter.ensure_synced(std::move(limits));
  auto slots = limiter.get_all_status();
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
