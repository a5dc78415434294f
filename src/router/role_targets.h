// Which model of a role (classifier, flash, medium, pro) serves the current
// request, and the per-role fail-over state: three consecutive failures
// activate fail-over and cool the failed endpoint; a success of the main, or
// (in failover mode) the end of the cooldown length, falls back.
// Owned by the process's Dispatcher; borrows its cooldown registry, clock,
// state lock and slot load. The counters are guarded by the state lock, so
// the dashboard's status reads may run on another thread than requests.
#pragma once

#include "base/clock.h"
#include "config/config.h"
#include "router/cooldowns.h"
#include "router/routing_context.h"
#include "router/slot_load.h"

#include <boost/json/object.hpp>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::router {

struct FailoverState {
  bool active = false;
  int fail_count = 0;        // consecutive failures since the last reset
  double failover_at = 0.0;  // wall clock of the last activation
  int total_failover_count = 0;
};

// The role's main model; empty for a name outside ROLES.
std::string get_main_model_for_role(const config::AppConfig& cfg, std::string_view role);
// The backup list as (provider, model) pairs, lower-cased; the legacy
// single backup stands in when the list is empty; empty items dropped.
std::vector<config::BackupEntry> role_backup_entries(const config::AppConfig& cfg, std::string_view role);
// The first backup that is not the main itself (same model with no provider
// or the main's provider); empty when the role has none. Only a role with a
// first backup counts failures.
std::string first_backup(const config::AppConfig& cfg, std::string_view role);
// Seconds a failed endpoint of the role stays cooled: the first backup
// cooldown configured for the role, fraction included, 600 without one.
double role_cooldown_length(const config::AppConfig& cfg, std::string_view role);

class RoleTargets {
 public:
  RoleTargets(CooldownRegistry& cooldowns, const base::Clock& clock, std::recursive_mutex& state_lock,
              const SlotLoad& load);
  RoleTargets(const RoleTargets&) = delete;
  RoleTargets& operator=(const RoleTargets&) = delete;

  // Failover-mode selection: the main unless it is cooled, blocked by the
  // request's media, outside its provider's hours or in fail-over; then the
  // first usable backup. Sets ctx's selected backup provider to the chosen
  // backup's provider, empty when the main is returned. Empty: no model.
  std::string get_target_model(const config::AppConfig& cfg, std::string_view role, RoutingContext& ctx);
  // Load-balance selection for a role in "load_balance" mode with backups:
  // the main while it has a free slot, else the backup with most free
  // slots, else the shortest queue. Other roles: get_target_model.
  std::string resolve_lb_target(const config::AppConfig& cfg, std::string_view role, RoutingContext& ctx);

  // Counts one failure of the role. From the third on, the errored model is
  // cooled (under the errored provider) for `cooldown_seconds`, or the
  // role's cooldown length when that is 0.
  void activate_failover(const config::AppConfig& cfg, std::string_view role, std::string_view error,
                         std::string_view errored_model = {}, int cooldown_seconds = 0,
                         std::string_view errored_provider = {});
  // After a success of the role's main: clears the count and the flag.
  void reset_failover(std::string_view role);

  // One member per role, in ROLES order (the /health and dashboard view).
  boost::json::object get_failover_status(const config::AppConfig& cfg);

  FailoverState state(std::string_view role) const;

 private:
  // The fail-back test of failover mode; ends an expired fail-over.
  bool failover_in_force(const config::AppConfig& cfg, std::string_view role);

  CooldownRegistry& cooldowns_;
  const base::Clock& clock_;
  std::recursive_mutex& lock_;
  const SlotLoad& load_;
  std::map<std::string, FailoverState, std::less<>> states_;
};

}  // namespace lumaro::router
