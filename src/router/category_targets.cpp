/*
 * Chooses the model a routing category sends a request to, and keeps each category's consecutive
 * failure count. resolve_category_model reads cooldowns, provider hours and addresses through
 * EndpointChecks and slot counts through the borrowed SlotLoad, and takes no lock. The failover
 * methods and state() share states_ under the borrowed recursive lock. From the third failure on,
 * activate_category_failover writes cooldowns into the registry. Those cooldowns, not the counter,
 * are what later turn resolve_category_model away from a model.
 */
#include "router/category_targets.h"

#include "base/log.h"
#include "router/provider_choice.h"

#include <vector>

namespace lumaro::router {
namespace {

const base::Logger& category_targets_log() {
  static const base::Logger logger = base::logger("lumaro.category_targets");
  return logger;
}

}  // namespace

std::string CategoryTargets::resolve_category_model(const EndpointChecks& checks, const stats::Category& category) {
  const std::string& main = category.model_main;
  // Lower-cased, so a main bound to "P1" is tested under the same cooldown key as "p1".
  const std::string main_provider = lower_name(category.model_main_provider);
  if (main.empty()) return "";

  std::vector<std::string> backups;
  // Backup entries with an empty model name are skipped.
  for (const auto& item : category_backup_items(category))
    if (!item.model.empty()) backups.push_back(item.model);

  // A main bound to a provider is judged under that provider: cooled there, or outside that
  // provider's hours. The test table shows that a cooldown under another provider leaves it in
  // use.
  const bool main_unavailable =
      checks.cooled(main, main_provider) || (!main_provider.empty() && !checks.time_available(main_provider));
  // A backup is usable when not cooled, inside its hours, and reachable at an address; backups
  // carry no provider.
  auto usable = [&](const std::string& b) {
    return !checks.cooled(b) && checks.model_time_available(b) && checks.has_address(b, "");
  };

  // Fail-over applies in both modes: an unavailable main yields the first usable backup in list
  // order.
  if (!backups.empty() && main_unavailable)
    for (const auto& b : backups)
      if (usable(b)) return b;

  // Reached only when the main is available or no backup is usable.
  if (category.scheduling_mode == "load_balance" && !backups.empty()) {
    const std::string& id = category.id;
    if (!main_unavailable && load_.available(main, id, "") > 0) return main;
    for (const auto& b : backups) {
      // The first backup in list order with a free slot wins, not the one with the most slots:
      // free slots of 1 and 4 pick the first.
      if (!usable(b) || load_.available(b, id, "") <= 0) continue;
      category_targets_log()->info("Category LB [{}]: {} full, overflow to {}", id, main, b);
      return b;
    }
    auto queue = [&](const std::string& m) { return load_.queued(m, id, ""); };
    // The main is the starting choice even when it is unavailable. Strict < keeps it on ties, so
    // queues 1,1,1 give the main and 3,2,1 give the last backup.
    const std::string* choice = &main;
    int shortest = queue(main);
    for (const auto& b : backups) {
      if (!usable(b)) continue;
      int q = queue(b);
      if (q < shortest) {
        choice = &b;
        shortest = q;
      }
    }
    category_targets_log()->info("Category LB [{}]: all full, {} shortest queue ({})", id, *choice, shortest);
    return *choice;
  }
  // Fail-over mode, or no backups: the main, even when it is cooled.
  return main;
}

void CategoryTargets::activate_category_failover(const stats::Category& category, std::string_view error,
                                                 std::string_view errored_model, int cooldown_seconds) {
  std::lock_guard lock(lock_);
  CategoryFailoverState& st = states_[category.id];
  // Each call adds one, and every call from the third on cools the errored model again.
  st.fail_count += 1;
  if (st.fail_count < 3) {
    category_targets_log()->warn("Category [{}]: {} error #{}/3 (backup used for this request). Error: {}", category.id,
                                 errored_model, st.fail_count, error);
    return;
  }
  // An empty errored model cools nothing, yet the category is still marked active.
  if (!errored_model.empty()) {
    cooldowns_.activate_model_cooldown(errored_model, cooldown_seconds);
    if (errored_model == category.model_main && !category.model_main_provider.empty())
      cooldowns_.activate_model_cooldown(errored_model, cooldown_seconds, category.model_main_provider);
  }
  st.active = true;
  category_targets_log()->warn("Category FAILOVER [{}]: {} after {} consecutive failures (reason: {})", category.id,
                               errored_model, st.fail_count, error);
}

void CategoryTargets::reset_category_failover(std::string_view category_id) {
  std::lock_guard lock(lock_);
  auto it = states_.find(category_id);
  if (it == states_.end()) return;
  CategoryFailoverState& st = it->second;
  // Nothing to clear, so nothing is written or logged.
  if (st.fail_count == 0 && !st.active) return;
  st.fail_count = 0;
  // Only the reset of an active category is logged; a count below three is cleared silently.
  if (st.active) {
    st.active = false;
    category_targets_log()->info("Category failover reset [{}]: success, counters cleared", category_id);
  }
}

CategoryFailoverState CategoryTargets::state(std::string_view category_id) const {
  std::lock_guard lock(lock_);
  auto it = states_.find(category_id);
  // Returns a copy, so the caller reads it after the lock is released; an unknown id gives a zero
  // count and inactive.
  return it == states_.end() ? CategoryFailoverState{} : it->second;
}

}  // namespace lumaro::router
