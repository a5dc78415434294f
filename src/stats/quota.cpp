#include "stats/quota.h"

#include <SQLiteCpp/Statement.h>

#include <unordered_set>

#include "base/blocking.h"
#include "base/log.h"
#include "stats/entry_auth_cache.h"
#include "stats/entry_store.h"

namespace lumaro::stats {
namespace bj = boost::json;

namespace {

base::Logger quota_log() { return base::logger("lumaro.stats.quota"); }

bool has_positive(std::int64_t limit) { return limit > 0; }

}  // namespace

double period_start(std::string_view period, double when, const base::Clock& clock) {
  if (when == 0) when = clock.now();
  std::tm local = clock.local_time(when);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  if (period == "weekly") {
    local.tm_mday -= (local.tm_wday + 6) % 7;  // back to Monday
  } else if (period == "monthly") {
    local.tm_mday = 1;
  }
  return clock.from_local(local);
}

double period_start(std::string_view period, const base::Clock& clock) { return period_start(period, 0, clock); }

bj::object QuotaUsage::to_json() const {
  bj::object o;
  o["quota_type"] = quota_type;
  o["quota_period"] = quota_period;
  o["tokens_used"] = tokens_used;
  o["calls_used"] = calls_used;
  o["token_limit"] = token_limit;
  o["call_limit"] = call_limit;
  o["remaining_tokens"] = remaining_tokens;
  o["remaining_calls"] = remaining_calls;
  return o;
}

EntryQuotaTracker::EntryQuotaTracker(const base::Clock& clock) : clock_(clock) {}

EntryQuotaTracker::EntryQuotaTracker(EntryStore& store, EntryAuthCache& cache, ReloadNotifier notifier,
                                     const base::Clock& clock)
    : store_(&store), cache_(&cache), notifier_(std::move(notifier)), clock_(clock) {}

EntryQuotaTracker::~EntryQuotaTracker() { stop_periodic_check_blocking(); }

double EntryQuotaTracker::start_of_period(const std::string& period, double now) {
  PeriodBounds& bounds = periods_[period];
  if (bounds.start <= now && now < bounds.next) return bounds.start;
  // A moment surely inside the following period, whatever the daylight
  // saving shifts: days last 23-25 hours, months 28-31 days.
  const double past_the_end = period == "weekly"    ? 7 * 86400.0 + 2 * 3600.0
                              : period == "monthly" ? 32 * 86400.0
                                                    : 26 * 3600.0;
  bounds.start = period_start(period, now, clock_);
  bounds.next = period_start(period, bounds.start + past_the_end, clock_);
  return bounds.start;
}

EntryQuotaTracker::Counter& EntryQuotaTracker::current_counter(const std::string& entry_id, const QuotaLimits& limits,
                                                               double now) {
  const double start = start_of_period(limits.quota_period, now);
  auto [it, inserted] = counters_.try_emplace(entry_id, Counter{0, 0, start});
  if (!inserted && it->second.period_start < start) it->second = Counter{0, 0, start};
  return it->second;
}

void EntryQuotaTracker::sync_entry_limits(const std::string& entry_id, std::string quota_type, std::string quota_period,
                                          std::int64_t token_limit, std::int64_t call_limit) {
  std::lock_guard lock(mutex_);
  limits_[entry_id] = QuotaLimits{std::move(quota_type), std::move(quota_period), token_limit, call_limit};
}

void EntryQuotaTracker::remove_entry(const std::string& entry_id) {
  std::lock_guard lock(mutex_);
  limits_.erase(entry_id);
  counters_.erase(entry_id);
  seen_.erase(entry_id);
}

QuotaUsage EntryQuotaTracker::get_usage(const std::string& entry_id) {
  const double now = clock_.now();
  std::lock_guard lock(mutex_);
  auto it = limits_.find(entry_id);
  if (it == limits_.end()) return QuotaUsage{};
  const QuotaLimits& l = it->second;
  const Counter& c = current_counter(entry_id, l, now);
  QuotaUsage u;
  u.quota_type = l.quota_type;
  u.quota_period = l.quota_period;
  u.tokens_used = c.tokens_used;
  u.calls_used = c.calls_used;
  u.token_limit = l.token_limit;
  u.call_limit = l.call_limit;
  u.remaining_tokens = has_positive(l.token_limit) ? l.token_limit - c.tokens_used : -1;
  u.remaining_calls = has_positive(l.call_limit) ? l.call_limit - c.calls_used : -1;
  return u;
}

bool EntryQuotaTracker::exceeded_locked(const std::string& entry_id, double now) {
  auto it = limits_.find(entry_id);
  if (it == limits_.end()) return false;
  const QuotaLimits& l = it->second;
  if (l.quota_type == "unlimited") return false;
  const Counter& c = current_counter(entry_id, l, now);
  const bool tokens_out = has_positive(l.token_limit) && c.tokens_used >= l.token_limit;
  const bool calls_out = has_positive(l.call_limit) && c.calls_used >= l.call_limit;
  if (l.quota_type == "tokens") return tokens_out;
  if (l.quota_type == "calls") return calls_out;
  if (l.quota_type == "both") return tokens_out || calls_out;
  return false;
}

bool EntryQuotaTracker::check_exceeded(const std::string& entry_id) {
  const double now = clock_.now();
  std::lock_guard lock(mutex_);
  return exceeded_locked(entry_id, now);
}

void EntryQuotaTracker::reset_usage(const std::string& entry_id) {
  const double now = clock_.now();
  std::lock_guard lock(mutex_);
  auto it = limits_.find(entry_id);
  if (it == limits_.end()) return;
  counters_[entry_id] = Counter{0, 0, start_of_period(it->second.quota_period, now)};
}

bool EntryQuotaTracker::recheck_after_limit_change(const std::string& entry_id) {
  const double now = clock_.now();
  std::lock_guard lock(mutex_);
  auto it = limits_.find(entry_id);
  if (it == limits_.end()) return true;
  const QuotaLimits& l = it->second;
  if (l.quota_type == "unlimited") return true;
  const Counter& c = current_counter(entry_id, l, now);
  const bool tokens_ok = !has_positive(l.token_limit) || c.tokens_used < l.token_limit;
  const bool calls_ok = !has_positive(l.call_limit) || c.calls_used < l.call_limit;
  if (l.quota_type == "tokens") return tokens_ok;
  if (l.quota_type == "calls") return calls_ok;
  if (l.quota_type == "both") return tokens_ok && calls_ok;
  return true;
}

std::optional<QuotaLimits> EntryQuotaTracker::limits(const std::string& entry_id) const {
  std::lock_guard lock(mutex_);
  auto it = limits_.find(entry_id);
  if (it == limits_.end()) return std::nullopt;
  return it->second;
}

int EntryQuotaTracker::reset_if_period_ended() {
  const double now = clock_.now();
  std::lock_guard lock(mutex_);
  int reset = 0;
  for (auto& [id, counter] : counters_) {
    auto it = limits_.find(id);
    if (it == limits_.end()) continue;
    const double start = period_start(it->second.quota_period, now, clock_);
    if (counter.period_start < start) {
      counter = Counter{0, 0, start};
      ++reset;
    }
  }
  return reset;
}

int EntryQuotaTracker::auto_resume_expired_pauses_blocking() {
  if (!store_ || !cache_) return 0;
  EntryStore& store = *store_;
  const double now = clock_.now();
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, l] : limits_)
      if (l.quota_type != "unlimited") candidates.push_back(id);
  }

  int resumed = 0;
  for (const auto& id : candidates) {
    try {
      auto entry = store.get_blocking(id);
      if (!entry || entry->status != "paused" || entry->quota_paused_at <= 0) continue;
      const double paused_period = period_start(entry->quota_period, entry->quota_paused_at, clock_);
      const double current_period = period_start(entry->quota_period, now, clock_);
      if (current_period <= paused_period) continue;
      store.update_blocking(id, bj::object{{"status", "active"}, {"quota_paused_at", 0.0}});
      {
        std::lock_guard lock(mutex_);
        counters_[id] = Counter{0, 0, current_period};
      }
      quota_log()->info("Auto-resumed quota-paused entry '{}' (period ended: {})", id, entry->quota_period);
      ++resumed;
    } catch (const std::exception& e) {
      quota_log()->warn("Failed to auto-resume entry '{}': {}", id, e.what());
    }
  }

  if (resumed > 0) {
    try {
      cache_->reload_blocking();
      if (notifier_) notifier_();
    } catch (const std::exception& e) {
      quota_log()->warn("Failed to reload auth cache after auto-resume: {}", e.what());
    }
  }
  return resumed;
}

bool EntryQuotaTracker::count_and_check(const std::string& entry_id, std::int64_t tokens) {
  const double now = clock_.now();
  std::lock_guard lock(mutex_);
  auto it = limits_.find(entry_id);
  if (it == limits_.end()) return false;
  Counter& c = current_counter(entry_id, it->second, now);
  c.tokens_used += tokens;
  c.calls_used += 1;
  return exceeded_locked(entry_id, now);
}

void EntryQuotaTracker::pause_exceeded_blocking(const std::string& entry_id) {
  if (!store_ || !cache_) return;
  const double now = clock_.now();
  try {
    store_->update_blocking(entry_id, bj::object{{"status", "paused"}, {"quota_paused_at", now}});
    cache_->reload_blocking();
    if (notifier_) notifier_();
    quota_log()->warn("Entry '{}' auto-paused: quota exceeded (tokens_used in current period)", entry_id);
  } catch (const std::exception& e) {
    quota_log()->warn("Failed to auto-pause entry '{}': {}", entry_id, e.what());
  }
}

boost::asio::awaitable<bool> EntryQuotaTracker::record_and_check(std::string entry_id, std::int64_t tokens) {
  if (!count_and_check(entry_id, tokens)) co_return false;
  if (store_) {
    auto pause = [this, entry_id] { pause_exceeded_blocking(entry_id); };
    co_await base::run_blocking(std::move(pause));
  }
  co_return true;
}

void EntryQuotaTracker::sync_from_entries(const std::vector<Entry>& entries) {
  const double now = clock_.now();
  std::lock_guard lock(mutex_);
  std::unordered_set<std::string> present;
  for (const auto& e : entries) {
    present.insert(e.id);
    limits_[e.id] = QuotaLimits{e.quota_type, e.quota_period, e.quota_token_limit, e.quota_call_limit};
    auto seen = seen_.find(e.id);
    const bool was_quota_paused =
        seen != seen_.end() && seen->second.status == "paused" && seen->second.quota_paused_at > 0;
    if (was_quota_paused && e.status == "active" && e.quota_paused_at == 0)
      counters_[e.id] = Counter{0, 0, period_start(e.quota_period, now, clock_)};
    seen_[e.id] = SeenState{e.status, e.quota_paused_at};
  }
  std::erase_if(limits_, [&](const auto& kv) { return !present.contains(kv.first); });
  std::erase_if(counters_, [&](const auto& kv) { return !present.contains(kv.first); });
  std::erase_if(seen_, [&](const auto& kv) { return !present.contains(kv.first); });
}

void EntryQuotaTracker::restore_counter_blocking(const std::string& entry_id, const QuotaLimits& limits, double now) {
  const double start = period_start(limits.quota_period, now, clock_);
  auto [tokens, calls] = store_->db()->run_blocking([&](SQLite::Database& db) {
    SQLite::Statement q(db, R"(SELECT COALESCE(SUM(COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0)), 0),
                                      COUNT(*)
                               FROM request_log WHERE entry_id = ? AND timestamp >= ? AND status = 'success')");
    q.bind(1, entry_id);
    q.bind(2, start);
    q.executeStep();
    return std::pair<std::int64_t, std::int64_t>{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
  });
  std::lock_guard lock(mutex_);
  counters_[entry_id] = Counter{tokens, calls, start};
}

void EntryQuotaTracker::restore_entry_usage_blocking(const std::string& entry_id) {
  if (!store_) return;
  std::optional<QuotaLimits> l = limits(entry_id);
  if (!l || l->quota_type == "unlimited") return;
  restore_counter_blocking(entry_id, *l, clock_.now());
}

void EntryQuotaTracker::restore_from_store_blocking() {
  if (!store_) return;
  EntryStore& store = *store_;
  try {
    sync_from_entries(store.list_all_blocking(false));
    const double now = clock_.now();
    std::vector<std::pair<std::string, QuotaLimits>> limited;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, l] : limits_)
        if (l.quota_type != "unlimited") limited.emplace_back(id, l);
    }
    for (const auto& [id, l] : limited) {
      try {
        restore_counter_blocking(id, l, now);
      } catch (const std::exception& e) {
        quota_log()->debug("Failed to restore counter for {}: {}", id, e.what());
      }
    }
  } catch (const std::exception& e) {
    quota_log()->warn("Failed to restore quota counters from DB: {}", e.what());
  }
  std::size_t loaded;
  {
    std::lock_guard lock(mutex_);
    loaded = limits_.size();
  }
  quota_log()->info("Quota tracker initialized: {} entries loaded", loaded);
}

void EntryQuotaTracker::periodic_check_once_blocking() {
  try {
    reset_if_period_ended();
    auto_resume_expired_pauses_blocking();
  } catch (const std::exception& e) {
    quota_log()->warn("Quota periodic check error: {}", e.what());
  }
}

void EntryQuotaTracker::start_periodic_check(double interval_seconds) {
  const bool started = periodic_.start("quota-check", interval_seconds, [this] { periodic_check_once_blocking(); });
  if (started) quota_log()->info("Quota periodic check started (interval={}s)", interval_seconds);
}

void EntryQuotaTracker::stop_periodic_check_blocking() { periodic_.stop_blocking(); }

}  // namespace lumaro::stats
