#include "main/slot_metrics.h"

#include "main/common_stores.h"
#include "stats/category_store.h"

namespace lumaro::main {
namespace {

stats::MetricsKey metrics_key(const control::SlotKey& key) { return {key.provider, key.context, key.model}; }

}  // namespace

void TrackerSlotObserver::on_queued(const control::SlotKey& key, int delta) {
  for (int i = 0; i < delta; ++i) tracker_.inc_queued(metrics_key(key));
  for (int i = 0; i > delta; --i) tracker_.dec_queued(metrics_key(key));
}

void TrackerSlotObserver::on_active(const control::SlotKey& key, int delta) {
  for (int i = 0; i < delta; ++i) tracker_.inc_active(metrics_key(key));
  for (int i = 0; i > delta; --i) tracker_.dec_active(metrics_key(key));
}

void TrackerSlotObserver::on_timeout(const control::SlotKey& key) { tracker_.record_timeout(metrics_key(key)); }

int LimiterSlotLoad::available(std::string_view model, std::string_view context, std::string_view provider) const {
  return limiter_.available(model, context, provider);
}

int LimiterSlotLoad::queued(std::string_view model, std::string_view context, std::string_view provider) const {
  return static_cast<int>(tracker_.queued_requests({std::string(provider), std::string(context), std::string(model)}));
}

void LimiterSlotLoad::set_slot(std::string_view model, std::string_view context, int max_concurrent,
                               std::string_view provider) {
  limiter_.set_slot(model, context, max_concurrent, provider);
}

control::SchedulerSettings scheduler_settings(std::shared_ptr<const config::AppConfig> cfg,
                                              stats::CategoryCache* categories) {
  control::SchedulerSettings out;
  out.limits = std::make_shared<const control::LimiterConfig>(limiter_config(cfg));
  out.queue_timeout = [cfg](std::string_view label) { return cfg->concurrency.get_queue_timeout(label); };
  if (categories) {
    // Read in the cache's snapshot: no category is copied per request.
    out.category_queue_timeout = [categories](std::string_view id) -> std::optional<int> {
      auto enabled = categories->enabled_categories();
      if (!enabled) return std::nullopt;
      for (const auto& category : *enabled)
        if (category.id == id) return static_cast<int>(category.queue_timeout);
      return std::nullopt;
    };
  }
  return out;
}

}  // namespace lumaro::main
