/*
 * Holds per-slot live metrics and a bounded queue of request records in memory, all guarded by one
 * mutex. Writers report concurrency changes and call outcomes against a SlotKey, and a slot's
 * ModelMetrics is created on first use; readers copy the data under the lock and build JSON
 * outside it, deriving percentiles and averages from the kept latency samples. Records wait in
 * pending_ until drain_records takes them; requeue_records can put them back in front, and both
 * the add and the requeue path drop the oldest records beyond queue_limit_. Free helpers
 * pre-create slots from configured limits, key the metrics by their string form, and sum token
 * totals into a live summary.
 */
#include "stats/stats_tracker.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <numeric>

#include "base/log.h"

namespace lumaro::stats {
namespace bj = boost::json;

namespace {

base::Logger stats_tracker_log() { return base::logger("lumaro.stats.tracker"); }

// The sample at floor(q * n) of the sorted samples, once there are at least
// `min_samples` of them.
double percentile(const std::vector<double>& sorted, double q, std::size_t min_samples) {
  // Below min_samples the result is 0, so a percentile is reported only once enough samples exist.
  if (sorted.empty() || sorted.size() < min_samples) return 0.0;
  // The cast floors q * n: with 20 samples and q 0.95 the index is 19, the last one; with 4
  // samples p50 takes index 2, the upper middle. The min in the next line keeps q values of 1 or
  // more inside the vector.
  auto index = static_cast<std::size_t>(q * static_cast<double>(sorted.size()));
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

bj::object ModelMetrics::to_json() const {
  // The deque is copied before sorting because to_json is const and the stored samples must keep
  // their arrival order for trimming.
  std::vector<double> sorted(latency_samples.begin(), latency_samples.end());
  std::sort(sorted.begin(), sorted.end());
  const double avg =
      sorted.empty() ? 0.0 : std::accumulate(sorted.begin(), sorted.end(), 0.0) / static_cast<double>(sorted.size());

  bj::object o;
  o["model"] = model;
  o["provider"] = provider;
  o["active_requests"] = active_requests;
  o["queued_requests"] = queued_requests;
  o["max_concurrent"] = max_concurrent;
  o["total_calls"] = total_calls;
  o["success_calls"] = success_calls;
  o["error_calls"] = error_calls;
  o["timeout_calls"] = timeout_calls;
  o["total_input_tokens"] = total_input_tokens;
  o["total_output_tokens"] = total_output_tokens;
  o["total_cache_creation_tokens"] = total_cache_creation_tokens;
  o["total_cache_read_tokens"] = total_cache_read_tokens;
  o["total_compress_saved_tokens"] = total_compress_saved_tokens;
  o["total_reasoning_tokens"] = total_reasoning_tokens;
  o["source_upstream_count"] = source_upstream_count;
  o["source_local_count"] = source_local_count;
  o["source_estimate_count"] = source_estimate_count;
  // total_tokens counts input plus output only; cache and reasoning tokens are not added.
  o["total_tokens"] = total_input_tokens + total_output_tokens;
  // The 1, 20 and 100 sample minimums mean p95 reads 0 until there are 20 samples and p99 until
  // there are 100.
  o["latency_p50"] = percentile(sorted, 0.5, 1);
  o["latency_p95"] = percentile(sorted, 0.95, 20);
  o["latency_p99"] = percentile(sorted, 0.99, 100);
  o["latency_avg"] = avg;
  o["latency_max"] = sorted.empty() ? 0.0 : sorted.back();
  bj::array errors;
  for (const auto& e : recent_errors)
    errors.push_back(bj::object{{"timestamp", e.timestamp}, {"type", e.type}, {"latency_ms", e.latency_ms}});
  o["recent_errors"] = std::move(errors);
  o["failures_since_success"] = failures_since_success;
  o["last_success_at"] = last_success_at;
  // A slot that has never failed upstream reports last_failure as JSON null.
  if (last_failure)
    o["last_failure"] = bj::object{{"timestamp", last_failure->timestamp},
                                   {"type", last_failure->type},
                                   {"address", last_failure->address},
                                   {"message", last_failure->message}};
  else o["last_failure"] = nullptr;
  return o;
}

// A queue limit of 0 is raised to 1; created_ comes from the monotonic clock, so uptime is not
// affected by wall-clock changes.
StatsTracker::StatsTracker(const base::Clock& clock, std::size_t queue_limit)
    : clock_(clock), queue_limit_(std::max<std::size_t>(1, queue_limit)), created_(clock.monotonic()) {}

// Callers must already hold mutex_. try_emplace builds a slot only once, and model and provider
// are copied from the key only then; the key's context part is not stored in the metrics.
ModelMetrics& StatsTracker::metrics_locked(const SlotKey& key) {
  auto [it, inserted] = metrics_.try_emplace(key);
  if (inserted) {
    it->second.model = key.model;
    it->second.provider = key.provider;
  }
  return it->second;
}

void StatsTracker::ensure_model(const SlotKey& key, std::int64_t max_concurrent) {
  std::lock_guard lock(mutex_);
  metrics_locked(key).max_concurrent = max_concurrent;
}

void StatsTracker::inc_active(const SlotKey& key) {
  std::lock_guard lock(mutex_);
  ++metrics_locked(key).active_requests;
}

void StatsTracker::dec_active(const SlotKey& key) {
  std::lock_guard lock(mutex_);
  auto& m = metrics_locked(key);
  // Clamped at zero, so a decrement without a matching increment does not go negative.
  m.active_requests = std::max<std::int64_t>(0, m.active_requests - 1);
}

void StatsTracker::inc_queued(const SlotKey& key) {
  std::lock_guard lock(mutex_);
  ++metrics_locked(key).queued_requests;
}

void StatsTracker::dec_queued(const SlotKey& key) {
  std::lock_guard lock(mutex_);
  auto& m = metrics_locked(key);
  m.queued_requests = std::max<std::int64_t>(0, m.queued_requests - 1);
}

void StatsTracker::record_success(const SlotKey& key, double latency_ms, const SuccessTokens& t,
                                  std::string_view token_source) {
  std::lock_guard lock(mutex_);
  auto& m = metrics_locked(key);
  ++m.total_calls;
  ++m.success_calls;
  m.total_input_tokens += t.input_tokens;
  m.total_output_tokens += t.output_tokens;
  m.total_cache_creation_tokens += t.cache_creation_tokens;
  m.total_cache_read_tokens += t.cache_read_tokens;
  m.total_compress_saved_tokens += t.compress_saved_tokens;
  m.total_reasoning_tokens += t.reasoning_tokens;
  // Any other token_source value adds to no source counter, so the three counts can sum to less
  // than success_calls.
  if (token_source == "upstream") ++m.source_upstream_count;
  else if (token_source == "local") ++m.source_local_count;
  else if (token_source == "estimate") ++m.source_estimate_count;
  m.latency_samples.push_back(latency_ms);
  while (m.latency_samples.size() > SAMPLE_LIMIT) m.latency_samples.pop_front();
}

void StatsTracker::record_error(const SlotKey& key, std::string_view error_type, double latency_ms) {
  const double now = clock_.now();
  std::lock_guard lock(mutex_);
  auto& m = metrics_locked(key);
  ++m.total_calls;
  ++m.error_calls;
  m.recent_errors.push_back(RecentError{now, std::string(error_type), latency_ms});
  while (m.recent_errors.size() > ERROR_LIMIT) m.recent_errors.pop_front();
}

// A timeout adds no latency sample and no recent error, so it raises only total_calls and
// timeout_calls, never error_calls.
void StatsTracker::record_timeout(const SlotKey& key) {
  std::lock_guard lock(mutex_);
  auto& m = metrics_locked(key);
  ++m.total_calls;
  ++m.timeout_calls;
}

void StatsTracker::record_upstream_success(const SlotKey& key) {
  const double now = clock_.now();
  std::lock_guard lock(mutex_);
  auto& m = metrics_locked(key);
  // A success resets the consecutive-failure count that record_upstream_failure raises.
  m.failures_since_success = 0;
  m.last_success_at = now;
}

void StatsTracker::record_upstream_failure(const SlotKey& key, UpstreamFailure failure) {
  failure.timestamp = clock_.now();
  std::lock_guard lock(mutex_);
  auto& m = metrics_locked(key);
  ++m.failures_since_success;
  m.last_failure = std::move(failure);
}

void StatsTracker::add_record(RequestRecord record) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(record));
  // Within the limit nothing is dropped; past it, exactly one record (the oldest) goes per add.
  if (pending_.size() <= queue_limit_) return;
  pending_.pop_front();
  // The warning is logged once until drain_records or clear resets overflow_reported_, not on
  // every dropped record.
  if (!overflow_reported_) {
    overflow_reported_ = true;
    stats_tracker_log()->warn("Request record queue full ({} records); dropping the oldest until the next flush",
                              queue_limit_);
  }
}

std::vector<RequestRecord> StatsTracker::drain_records() {
  std::lock_guard lock(mutex_);
  // Records are moved out in queue order, oldest first, and the queue is left empty.
  std::vector<RequestRecord> out(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  overflow_reported_ = false;
  return out;
}

void StatsTracker::requeue_records(std::vector<RequestRecord> records) {
  std::lock_guard lock(mutex_);
  // Requeued records go in front of any added since the drain, keeping the whole queue oldest
  // first.
  pending_.insert(pending_.begin(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  if (pending_.size() <= queue_limit_) return;
  // With a limit of 5, 3 newer records and 4 requeued ones make 7, so the 2 oldest requeued
  // records are erased; this warning is logged on each such requeue.
  const std::size_t dropped = pending_.size() - queue_limit_;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(dropped));
  stats_tracker_log()->warn("Request record queue full ({} records); dropped the {} oldest", queue_limit_, dropped);
}

std::size_t StatsTracker::pending_records() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::map<SlotKey, bj::object> StatsTracker::metrics_by_key() const {
  // The map is copied under the lock and turned into JSON afterwards, so sorting samples never
  // happens while writers are blocked.
  std::map<SlotKey, ModelMetrics> copy;
  {
    std::lock_guard lock(mutex_);
    copy = metrics_;
  }
  std::map<SlotKey, bj::object> out;
  for (const auto& [key, m] : copy) out.emplace(key, m.to_json());
  return out;
}

bj::object metrics_to_json(std::map<SlotKey, bj::object> metrics) {
  bj::object out;
  // Entries follow std::map order of the SlotKeys, and boost::json::object keeps that insertion
  // order.
  for (auto& [key, json] : metrics) out[key.str()] = std::move(json);
  return out;
}

bj::object StatsTracker::get_metrics() const { return metrics_to_json(metrics_by_key()); }

bj::object StatsTracker::get_metrics(std::string_view model, std::string_view provider,
                                     std::string_view context) const {
  std::optional<ModelMetrics> found;
  {
    std::lock_guard lock(mutex_);
    // A slot keyed by the model alone (empty provider and context) is preferred over the
    // provider-and-context slot; the result is keyed by model and stays empty when neither slot
    // exists.
    auto it = metrics_.find(SlotKey{"", "", std::string(model)});
    if (it == metrics_.end())
      it = metrics_.find(SlotKey{std::string(provider), std::string(context), std::string(model)});
    if (it != metrics_.end()) found = it->second;
  }
  bj::object out;
  if (found) out[model] = found->to_json();
  return out;
}

std::int64_t StatsTracker::queued_requests(const SlotKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = metrics_.find(key);
  // A missing slot reads as 0 and, unlike metrics_locked, is not created.
  return it == metrics_.end() ? 0 : it->second.queued_requests;
}

double StatsTracker::get_uptime() const { return clock_.monotonic() - created_; }

// created_ is kept, so get_uptime keeps counting across a clear.
void StatsTracker::clear() {
  std::lock_guard lock(mutex_);
  metrics_.clear();
  pending_.clear();
  overflow_reported_ = false;
}

void ensure_per_model_slots(StatsTracker& tracker, const std::vector<std::pair<std::string, std::int64_t>>& per_model,
                            const std::function<std::string(std::string_view model)>& provider_for) {
  for (const auto& [key, limit] : per_model) {
    // A key such as "p1::m" is split at its first "::" into provider p1 and model m; the context
    // part is always empty.
    const auto split = key.find("::");
    if (split != std::string::npos) {
      tracker.ensure_model(SlotKey{key.substr(0, split), "", key.substr(split + 2)}, limit);
    } else {
      // Without "::" the provider comes from provider_for, or is empty when no function is given.
      tracker.ensure_model(SlotKey{provider_for ? provider_for(key) : std::string(), "", key}, limit);
    }
  }
}

bj::object live_figures(double uptime_seconds, const bj::object& models) {
  std::int64_t input = 0;
  std::int64_t output = 0;
  for (const auto& [key, value] : models) {
    // Non-object values and totals not held as signed 64-bit integers are skipped rather than
    // converted.
    if (!value.is_object()) continue;
    const auto& m = value.get_object();
    if (auto* v = m.if_contains("total_input_tokens"); v && v->is_int64()) input += v->get_int64();
    if (auto* v = m.if_contains("total_output_tokens"); v && v->is_int64()) output += v->get_int64();
  }
  bj::object out;
  out["uptime_seconds"] = uptime_seconds;
  // The models object is copied whole next to the summed token totals.
  out["models"] = models;
  out["total_tokens"] = bj::object{{"input", input}, {"output", output}};
  return out;
}

}  // namespace lumaro::stats
