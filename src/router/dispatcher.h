// The routing state that outlives a request, one per process (gateway or
// dashboard): cooldowns, role and category fail-over, the classification
// cache version, the semantic cache and the upstream context windows.
// The process's composition root owns it, hands it the slot load and the
// category source, and lends it to the routing pipeline and the front ends.
// Requests use it from the event loop; the dashboard's status and category
// routes may use it from their own loop: the fail-over counters and the
// cache version are guarded by one re-entrant state lock, the cooldowns,
// semantic cache and context windows by locks of their own.
#pragma once

#include "base/clock.h"
#include "config/config.h"
#include "router/category_targets.h"
#include "router/context_windows.h"
#include "router/cooldowns.h"
#include "router/endpoint_checks.h"
#include "router/provider_choice.h"
#include "router/role_targets.h"
#include "router/routing_context.h"
#include "router/semantic_cache.h"
#include "router/slot_load.h"
#include "stats/category.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::stats {
class CategoryCache;
}

namespace lumaro::router {

// The enabled categories as the category cache holds them: one immutable
// snapshot, shared and never copied by its readers.
using CategorySnapshot = std::shared_ptr<const std::vector<stats::Category>>;

// Where routing reads the enabled categories. All may throw;
// enabled_categories may answer null for none.
struct CategorySource {
  CategoryLookup get_category;
  std::function<CategorySnapshot()> enabled_categories;
  // Raised by every reload of the categories (CategoryCache::version);
  // unset: the categories never change.
  std::function<std::int64_t()> version;
};

// The categories of `cache`, which must outlive the source.
CategorySource cache_categories(stats::CategoryCache& cache);

class Dispatcher {
 public:
  Dispatcher(const base::Clock& clock, std::unique_ptr<SlotLoad> load, CategorySource categories,
             EmbeddingLoader embedding_loader = load_sentence_embedding);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  const base::Clock& clock() const { return clock_; }
  CooldownRegistry& cooldowns() { return cooldowns_; }
  RoleTargets& roles() { return roles_; }
  CategoryTargets& category_targets() { return category_targets_; }
  SemanticCache& semantic_cache() { return semantic_; }
  ContextWindows& context_windows() { return context_windows_; }
  const CategorySource& categories() const { return categories_; }
  const SlotLoad& slot_load() const { return *load_; }

  // Guards the fail-over counters and the exact classification cache with
  // its version. Re-entrant: fail-over updates set cooldowns while holding it.
  std::recursive_mutex& state_lock() { return state_lock_; }
  std::uint64_t cache_version() const;
  // The category source's version now (0 without one). The classification
  // caches keep only results computed against it: read it before the
  // categories a classification uses.
  std::int64_t category_version() const { return categories_.version ? categories_.version() : 0; }
  // Installed by the owner of the exact classification cache; called under
  // the state lock by invalidate_category_cache.
  void set_exact_cache_clear(std::function<void()> clear);

  // The tests of one request's decisions; `ctx` must outlive the result.
  EndpointChecks checks(const config::AppConfig& cfg, const RoutingContext& ctx) {
    return EndpointChecks(cfg, cooldowns_, clock_, ctx);
  }

  // Per-request choices of the front ends, with this process's state.
  std::string select_healthy_provider(const config::AppConfig& cfg, std::string_view model,
                                      std::string_view preferred_provider, const RoutingContext& ctx);
  BackupChoice get_backup_entry_for_request(const config::AppConfig& cfg, std::string_view target,
                                            std::string_view category_id, std::string_view failed_provider,
                                            const RoutingContext& ctx);
  bool is_provider_available(const config::AppConfig& cfg, std::string_view provider) const;
  std::string resolve_category_model(const config::AppConfig& cfg, const stats::Category& category,
                                     const RoutingContext& ctx);

  // After the category cache was reloaded: raises the cache version and
  // empties the exact and semantic caches, then registers the enabled
  // categories' slots with the limiter.
  void invalidate_category_cache();

  boost::json::object get_failover_status(const config::AppConfig& cfg) { return roles_.get_failover_status(cfg); }

 private:
  const base::Clock& clock_;
  std::unique_ptr<SlotLoad> load_;
  CategorySource categories_;
  mutable std::recursive_mutex state_lock_;
  std::uint64_t cache_version_ = 0;
  std::function<void()> clear_exact_cache_;

  CooldownRegistry cooldowns_;
  RoleTargets roles_;
  CategoryTargets category_targets_;
  SemanticCache semantic_;
  ContextWindows context_windows_;
};

}  // namespace lumaro::router
