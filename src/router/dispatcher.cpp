#include "router/dispatcher.h"

#include "base/log.h"
#include "router/time_control.h"
#include "stats/category_store.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace lumaro::router {
namespace {

const base::Logger& dispatcher_log() {
  static const base::Logger logger = base::logger("lumaro.dispatcher");
  return logger;
}

std::unique_ptr<SlotLoad> required(std::unique_ptr<SlotLoad> load) {
  if (!load) throw std::invalid_argument("Dispatcher needs a slot load");
  return load;
}

}  // namespace

CategorySource cache_categories(stats::CategoryCache& cache) {
  return CategorySource{
      [&cache](std::string_view id) { return cache.get_category(id); },
      [&cache]() -> CategorySnapshot { return cache.enabled_categories(); },
      [&cache] { return cache.version(); },
  };
}

Dispatcher::Dispatcher(const base::Clock& clock, std::unique_ptr<SlotLoad> load, CategorySource categories,
                       EmbeddingLoader embedding_loader)
    : clock_(clock),
      load_(required(std::move(load))),
      categories_(std::move(categories)),
      cooldowns_(clock),
      roles_(cooldowns_, clock, state_lock_, *load_),
      category_targets_(cooldowns_, state_lock_, *load_),
      semantic_(clock, std::move(embedding_loader), [this] { return category_version(); }),
      context_windows_(clock) {}

std::uint64_t Dispatcher::cache_version() const {
  std::lock_guard lock(state_lock_);
  return cache_version_;
}

void Dispatcher::set_exact_cache_clear(std::function<void()> clear) {
  std::lock_guard lock(state_lock_);
  clear_exact_cache_ = std::move(clear);
}

std::string Dispatcher::select_healthy_provider(const config::AppConfig& cfg, std::string_view model,
                                                std::string_view preferred_provider, const RoutingContext& ctx) {
  return router::select_healthy_provider(checks(cfg, ctx), model, preferred_provider);
}

BackupChoice Dispatcher::get_backup_entry_for_request(const config::AppConfig& cfg, std::string_view target,
                                                      std::string_view category_id, std::string_view failed_provider,
                                                      const RoutingContext& ctx) {
  return router::get_backup_entry_for_request(checks(cfg, ctx), categories_.get_category, target, category_id,
                                              failed_provider);
}

bool Dispatcher::is_provider_available(const config::AppConfig& cfg, std::string_view provider) const {
  return router::is_provider_available(cfg, provider, clock_);
}

std::string Dispatcher::resolve_category_model(const config::AppConfig& cfg, const stats::Category& category,
                                               const RoutingContext& ctx) {
  return category_targets_.resolve_category_model(checks(cfg, ctx), category);
}

void Dispatcher::invalidate_category_cache() {
  std::uint64_t version;
  {
    std::lock_guard lock(state_lock_);
    version = ++cache_version_;
    if (clear_exact_cache_) clear_exact_cache_();
  }

  bool semantic_cleared = false;
  try {
    semantic_.clear();
    semantic_cleared = true;
  } catch (const std::exception& e) {
    dispatcher_log()->debug("Semantic cache clear failed: {}", e.what());
  }

  try {
    const CategorySnapshot enabled = categories_.enabled_categories ? categories_.enabled_categories() : nullptr;
    if (enabled) {
      for (const auto& cat : *enabled) {
        if (!cat.enabled) continue;
        if (!cat.model_main.empty()) {
          const std::string provider = lower_name(cat.model_main_provider);
          const int n = static_cast<int>(cat.main_max_concurrent);
          load_->set_slot(cat.model_main, cat.id, n, provider);
          if (provider.empty()) dispatcher_log()->info("Category limiter: {}:{} → max {}", cat.id, cat.model_main, n);
          else dispatcher_log()->info("Category limiter: {}:{}@{} → max {}", cat.id, cat.model_main, provider, n);
        }
        if (!cat.model_backup.empty()) {
          const int n = static_cast<int>(cat.backup_max_concurrent);
          load_->set_slot(cat.model_backup, cat.id, n, "");
          dispatcher_log()->info("Category limiter: {}:{} → max {}", cat.id, cat.model_backup, n);
        }
      }
    }
  } catch (const std::exception& e) {
    dispatcher_log()->warn("Failed to sync category limiter: {}", e.what());
  }

  dispatcher_log()->info("Category cache invalidated (version={}, semantic_cleared={})", version,
                         semantic_cleared ? "True" : "False");
}

}  // namespace lumaro::router
