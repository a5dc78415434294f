// Which model of a routing category serves the current request, and the
// category's failure count: the third consecutive failure cools the failed
// model, which is how a category reacts to failures (the count itself
// steers nothing). Owned by the process's Dispatcher; borrows its cooldown
// registry, state lock and slot load. Counters are guarded by the state lock.
#pragma once

#include "router/cooldowns.h"
#include "router/endpoint_checks.h"
#include "router/slot_load.h"
#include "stats/category.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace lumaro::router {

struct CategoryFailoverState {
  int fail_count = 0;
  bool active = false;
};

class CategoryTargets {
 public:
  CategoryTargets(CooldownRegistry& cooldowns, std::recursive_mutex& state_lock, const SlotLoad& load)
      : cooldowns_(cooldowns), lock_(state_lock), load_(load) {}
  CategoryTargets(const CategoryTargets&) = delete;
  CategoryTargets& operator=(const CategoryTargets&) = delete;

  // The category's model for this request: its main unless the main is
  // cooled or outside its provider's hours (then the first usable backup);
  // in load_balance mode the main while it has a free slot, else the first
  // backup with one, else the shortest queue. Empty without a main model.
  // Categories serve text requests only, so no modality filter applies.
  std::string resolve_category_model(const EndpointChecks& checks, const stats::Category& category);

  // Counts one failure. From the third on the errored model is cooled for
  // `cooldown_seconds`: under "__default__", and, when it is the category's
  // main bound to a provider, under that provider too, because selection
  // tests such a main under its provider only.
  void activate_category_failover(const stats::Category& category, std::string_view error,
                                  std::string_view errored_model, int cooldown_seconds);
  // After a success of the category's main.
  void reset_category_failover(std::string_view category_id);

  CategoryFailoverState state(std::string_view category_id) const;

 private:
  CooldownRegistry& cooldowns_;
  std::recursive_mutex& lock_;
  const SlotLoad& load_;
  std::map<std::string, CategoryFailoverState, std::less<>> states_;
};

}  // namespace lumaro::router
