/*
 * Chooses which model serves each configured role and tracks per-role failover. Free functions
 * read a role's main model, backups and cooldown length from the config. RoleTargets keeps a
 * FailoverState per role under a recursive lock it borrows: activate_failover counts failures,
 * reset_failover clears them, and failover_in_force ends an expired failover when asked.
 * get_target_model and resolve_lb_target run EndpointChecks on the main and its backups, and
 * record the chosen backup's provider in the RoutingContext, where an empty provider means the
 * main. get_failover_status reports each role's state as JSON.
 */
#include "router/role_targets.h"

#include "base/log.h"
#include "router/endpoint_checks.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace lumaro::router {
namespace {

namespace bj = boost::json;

const base::Logger& role_targets_log() {
  static const base::Logger logger = base::logger("lumaro.role_targets");
  return logger;
}

// activate_failover uses this to refuse unknown roles, since states_ holds entries only for
// config::ROLES.
bool is_role(std::string_view role) {
  for (const char* r : config::ROLES)
    if (role == r) return true;
  return false;
}

}  // namespace

std::string get_main_model_for_role(const config::AppConfig& cfg, std::string_view role) {
  return cfg.models.main_model(role);
}

// A non-empty backup list wins over the single backup, which carries no provider. List entries
// with both fields empty are dropped. Names pass through lower_name, so later comparisons against
// the lowered main name line up.
std::vector<config::BackupEntry> role_backup_entries(const config::AppConfig& cfg, std::string_view role) {
  std::vector<config::BackupEntry> out;
  const auto& list = cfg.models.backups(role);
  if (list.empty()) {
    const std::string& single = cfg.models.single_backup(role);
    if (!single.empty()) out.push_back({"", lower_name(single)});
    return out;
  }
  for (const auto& b : list)
    if (!b.provider.empty() || !b.model.empty()) out.push_back({lower_name(b.provider), lower_name(b.model)});
  return out;
}

std::string first_backup(const config::AppConfig& cfg, std::string_view role) {
  std::string main = lower_name(cfg.models.main_model(role));
  std::string main_provider = lower_name(cfg.models.role_provider(role));
  for (const auto& b : role_backup_entries(cfg, role)) {
    if (b.model.empty()) continue;
    // An entry naming the main model is skipped unless it gives a provider other than the main's.
    // For example, with main "m" at provider "p", the entries {"", "m"} and {"p", "m"} are
    // skipped, while {"q", "m"} is returned.
    if (b.model == main && (b.provider.empty() || b.provider == main_provider)) continue;
    return b.model;
  }
  return "";
}

double role_cooldown_length(const config::AppConfig& cfg, std::string_view role) {
  return cfg.concurrency.backup_cooldown(role);
}

RoleTargets::RoleTargets(CooldownRegistry& cooldowns, const base::Clock& clock, std::recursive_mutex& state_lock,
                         const SlotLoad& load)
    : cooldowns_(cooldowns), clock_(clock), lock_(state_lock), load_(load) {
  // Every role gets a state up front, which activate_failover relies on once is_role has passed.
  for (const char* role : config::ROLES) states_.emplace(role, FailoverState{});
}

// Returns a copy taken under the lock; an unknown role reads as a default state.
FailoverState RoleTargets::state(std::string_view role) const {
  std::lock_guard lock(lock_);
  auto it = states_.find(role);
  return it == states_.end() ? FailoverState{} : it->second;
}

bool RoleTargets::failover_in_force(const config::AppConfig& cfg, std::string_view role) {
  std::lock_guard lock(lock_);
  auto it = states_.find(role);
  // A role without a usable backup never reports failover in force, even when active is set.
  if (it == states_.end() || !it->second.active || first_backup(cfg, role).empty()) return false;
  FailoverState& st = it->second;
  // Expiry happens only when this is called. For example, with failover_at 100 and a cooldown of
  // 600, failover is still in force at 699. At 700 it ends and fail_count returns to 0, while
  // total_failover_count is kept.
  if (clock_.now() - st.failover_at >= role_cooldown_length(cfg, role)) {
    st.active = false;
    st.fail_count = 0;
    role_targets_log()->info("Failback [{}]: cooldown expired, switching back to {}", role,
                             cfg.models.main_model(role));
    return false;
  }
  return true;
}

std::string RoleTargets::get_target_model(const config::AppConfig& cfg, std::string_view role, RoutingContext& ctx) {
  EndpointChecks checks(cfg, cooldowns_, clock_, ctx);
  const std::string& main = cfg.models.main_model(role);
  const std::string& main_provider = cfg.models.role_provider(role);
  const auto entries = role_backup_entries(cfg, role);

  // The main is avoided for three separate reasons: it fails the request's modalities, its
  // provider fails time_available, or it is cooling down.
  const bool blocked = !checks.passes_modalities(main, main_provider);
  const bool unavailable = !checks.time_available(main_provider);
  const bool cooled = checks.cooled(main);

  // The first entry passing every check wins, in configured order. When none passes, the recorded
  // provider is cleared, so no earlier choice is left in ctx.
  auto pick = [&]() -> std::optional<std::string> {
    for (const auto& e : entries) {
      if (e.model.empty() || !checks.passes_modalities(e.model, e.provider) || !checks.time_available(e.provider) ||
          checks.cooled(e.model) || !checks.has_address(e.model, e.provider))
        continue;
      ctx.set_selected_backup_provider(e.provider);
      return e.model;
    }
    ctx.set_selected_backup_provider("");
    return std::nullopt;
  };

  // With backups configured, any of the three reasons sends the request to a backup. If none is
  // usable, a blocked or unavailable main gives an empty target.
  if (!entries.empty() && (cooled || blocked || unavailable)) {
    if (auto b = pick()) return *b;
    if (blocked || unavailable) return "";
    // A cooled main still serves text when nothing else can; media would
    // only be refused by it again.
    return checks.has_modalities() ? "" : main;
  }

  // In failover mode, a backup is used while failover is in force or the main's provider is
  // unavailable. Otherwise the main serves, unless it is blocked or unavailable.
  if (cfg.concurrency.get_scheduling_mode(role) == "failover") {
    if (failover_in_force(cfg, role) || unavailable)
      if (auto b = pick()) return *b;
    if (blocked || unavailable) return pick().value_or("");
    ctx.set_selected_backup_provider("");
    return main;
  }

  // Other modes never pick a backup here; a blocked or unavailable main gives an empty target.
  ctx.set_selected_backup_provider("");
  return blocked || unavailable ? "" : main;
}

std::string RoleTargets::resolve_lb_target(const config::AppConfig& cfg, std::string_view role, RoutingContext& ctx) {
  const auto entries = role_backup_entries(cfg, role);
  // Modes other than load_balance, and roles without backups, fall back to get_target_model.
  if (cfg.concurrency.get_scheduling_mode(role) != "load_balance" || entries.empty()) {
    if (entries.empty()) ctx.set_selected_backup_provider("");
    return get_target_model(cfg, role, ctx);
  }

  EndpointChecks checks(cfg, cooldowns_, clock_, ctx);
  const std::string& main = cfg.models.main_model(role);
  const std::string& main_provider = cfg.models.role_provider(role);

  const bool blocked = !checks.passes_modalities(main, main_provider);
  // Unlike in get_target_model, cooling here is checked per provider, and an empty main provider
  // counts as available.
  const bool cooled = checks.cooled(main, main_provider);
  const bool unavailable = !main_provider.empty() && !checks.time_available(main_provider);

  auto usable = [&](const config::BackupEntry& e) {
    return !e.model.empty() && checks.passes_modalities(e.model, e.provider) && checks.time_available(e.provider) &&
           !checks.cooled(e.model, e.provider) && checks.has_address(e.model, e.provider);
  };

  if (cooled || blocked || unavailable) {
    // When several reasons hold, the logged reason prefers cooled, then blocked.
    const char* reason = cooled ? "cooled" : blocked ? "modality-blocked" : "provider-unavailable";
    for (const auto& e : entries) {
      if (!usable(e)) continue;
      ctx.set_selected_backup_provider(e.provider);
      role_targets_log()->info("LB [{}]: {} {}, failover to {}@{}", role, main, reason, e.model, e.provider);
      return e.model;
    }
    ctx.set_selected_backup_provider("");
    if (blocked || unavailable) return "";
    return checks.has_modalities() ? "" : main;
  }

  // A main with a free slot wins before any overflow, whatever the backups' load.
  if (load_.available(main, "", main_provider) > 0) {
    ctx.set_selected_backup_provider("");
    return main;
  }

  auto queue = [&](std::string_view model, std::string_view provider) { return load_.queued(model, "", provider); };

  // Overflow: the backup with most free slots; ties go to the shorter
  // queue, then to the earlier entry.
  const config::BackupEntry* best = nullptr;
  int best_free = 0, best_queue = 0;
  for (const auto& e : entries) {
    if (!usable(e)) continue;
    int free = load_.available(e.model, "", e.provider);
    if (free <= 0) continue;
    int q = queue(e.model, e.provider);
    // For example, backup A with 2 free slots and queue 5, and backup B with 2 free slots and
    // queue 1: B wins. On a full tie the earlier entry stays, because both comparisons are strict.
    if (!best || free > best_free || (free == best_free && q < best_queue)) {
      best = &e;
      best_free = free;
      best_queue = q;
    }
  }
  if (best) {
    ctx.set_selected_backup_provider(best->provider);
    role_targets_log()->info("LB [{}]: {} full, overflow to {}@{}", role, main, best->model, best->provider);
    return best->model;
  }

  // Everything full: the shortest queue; the main wins ties.
  const config::BackupEntry* shortest = nullptr;
  // The search starts from the main's queue, and only a strictly shorter backup queue replaces it,
  // which is how the main wins ties.
  int shortest_queue = queue(main, main_provider);
  for (const auto& e : entries) {
    if (!usable(e)) continue;
    int q = queue(e.model, e.provider);
    if (q < shortest_queue) {
      shortest = &e;
      shortest_queue = q;
    }
  }
  if (!shortest) {
    ctx.set_selected_backup_provider("");
    role_targets_log()->info("LB [{}]: all full, {}@{} shortest queue ({})", role, main, main_provider, shortest_queue);
    return main;
  }
  ctx.set_selected_backup_provider(shortest->provider);
  role_targets_log()->info("LB [{}]: all full, {}@{} shortest queue ({})", role, shortest->model, shortest->provider,
                           shortest_queue);
  return shortest->model;
}

void RoleTargets::activate_failover(const config::AppConfig& cfg, std::string_view role, std::string_view error,
                                    std::string_view errored_model, int cooldown_seconds,
                                    std::string_view errored_provider) {
  // A role with no backup never counts its failures, so it never enters failover.
  const std::string backup = first_backup(cfg, role);
  const std::string& main = cfg.models.main_model(role);
  if (backup.empty() || !is_role(role)) {
    role_targets_log()->debug("Failover [{}]: no backup configured, failure not counted", role);
    return;
  }
  std::lock_guard lock(lock_);
  // The lookup cannot miss, because is_role passed and the constructor created every role's state.
  FailoverState& st = states_.find(role)->second;
  st.fail_count += 1;
  // The first two failures only log. The third consecutive failure turns failover on, and later
  // ones keep raising fail_count.
  if (st.fail_count < 3) {
    role_targets_log()->warn("Failover [{}]: {} error #{}/3 (backup used for this request). Error: {}", role, main,
                             st.fail_count, error);
    return;
  }
  if (!st.active) {
    st.active = true;
    // failover_at is set only when failover turns on, so repeated failures do not extend the
    // role's failover; only the model cooldown below is renewed.
    st.failover_at = clock_.now();
    st.total_failover_count += 1;
    role_targets_log()->warn("FAILOVER [{}]: {} → {} after {} consecutive failures (reason: {})", role, main, backup,
                             st.fail_count, error);
  } else {
    role_targets_log()->warn("Failover [{}] still active, fail_count={}. Error: {}", role, st.fail_count, error);
  }
  // The model cooldown starts only from the third failure. A positive cooldown_seconds overrides
  // the role's cooldown length.
  if (!errored_model.empty())
    cooldowns_.activate_model_cooldown(
        errored_model, cooldown_seconds > 0 ? double(cooldown_seconds) : role_cooldown_length(cfg, role),
        errored_provider);
}

void RoleTargets::reset_failover(std::string_view role) {
  std::lock_guard lock(lock_);
  auto it = states_.find(role);
  if (it == states_.end()) return;
  FailoverState& st = it->second;
  // Returns early when there is nothing to clear, which avoids a log line on every success.
  if (st.fail_count == 0 && !st.active) return;
  st.fail_count = 0;
  if (st.active) {
    st.active = false;
    role_targets_log()->info("Failover reset [{}]: success on main model, counters cleared", role);
  }
}

bj::object RoleTargets::get_failover_status(const config::AppConfig& cfg) {
  bj::object out;
  for (const char* role : config::ROLES) {
    RoutingContext text_request;
    // Runs the fail-back test first, so an expired fail-over shows as ended.
    std::string current = get_target_model(cfg, role, text_request);
    FailoverState st = state(role);
    const std::string main = cfg.models.main_model(role);
    const std::string backup = first_backup(cfg, role);
    const double length = role_cooldown_length(cfg, role);
    std::int64_t remaining = 0;
    if (st.active)
      remaining =
          std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(length - (clock_.now() - st.failover_at))));

    bj::object o;
    o["active"] = st.active;
    o["main_model"] = main;
    o["backup_model"] = backup;
    o["current_model"] = current;
    o["scheduling_mode"] = cfg.concurrency.get_scheduling_mode(role);
    o["fail_count"] = st.fail_count;
    o["failover_at"] = st.failover_at;
    // Shown as configured: 600 stays a whole number, 0.5 keeps its fraction.
    if (length == std::floor(length) && std::abs(length) < 1e15)
      o["cooldown_seconds"] = static_cast<std::int64_t>(length);
    else o["cooldown_seconds"] = length;
    o["cooldown_remaining"] = remaining;
    o["total_failover_count"] = st.total_failover_count;
    o["main_cooldown_remaining"] = cooldowns_.get_cooldown_remaining(main);
    // Without a backup the field is 0, instead of a cooldown lookup on an empty name.
    o["backup_cooldown_remaining"] = backup.empty() ? 0 : cooldowns_.get_cooldown_remaining(backup);
    out[role] = std::move(o);
  }
  return out;
}

}  // namespace lumaro::router
