// StatsTracker: live counters per model slot (in flight, queued, outcomes,
// token totals, latency samples, recent errors) and the bounded queue of
// request records waiting for the reporter. One per process, owned by the
// composition root and lent to the request path, the reporter and routing;
// any thread: one lock guards everything and is held for a few field
// updates only.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "stats/records.h"
#include "stats/slot_key.h"

namespace lumaro::stats {

// The live metrics are keyed by the limiter's own slot key; the older name
// stays for callers that still spell it.
using MetricsKey = SlotKey;

struct SuccessTokens {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t compress_saved_tokens = 0;
  std::int64_t reasoning_tokens = 0;
};

struct RecentError {
  double timestamp = 0.0;
  std::string type;
  double latency_ms = 0.0;
};

// What a call that reached for a provider told about it when it failed:
// its kind (a client error kind such as "ConnectError", or "http_<status>"),
// the address called (scheme, host and port only) and the error's text.
struct UpstreamFailure {
  std::string type;
  std::string address;
  std::string message;
  double timestamp = 0.0;  // set by the tracker
};

struct ModelMetrics {
  std::string model;
  std::string provider;
  std::int64_t active_requests = 0;
  std::int64_t queued_requests = 0;
  std::int64_t max_concurrent = 2;
  std::int64_t total_calls = 0;
  std::int64_t success_calls = 0;
  std::int64_t error_calls = 0;
  std::int64_t timeout_calls = 0;
  std::int64_t total_input_tokens = 0;
  std::int64_t total_output_tokens = 0;
  std::int64_t total_cache_creation_tokens = 0;
  std::int64_t total_cache_read_tokens = 0;
  std::int64_t total_compress_saved_tokens = 0;
  std::int64_t total_reasoning_tokens = 0;
  std::int64_t source_upstream_count = 0;
  std::int64_t source_local_count = 0;
  std::int64_t source_estimate_count = 0;
  std::deque<double> latency_samples;
  std::deque<RecentError> recent_errors;
  // The provider's own verdicts on calls that reached for it (a refusal or
  // a cancellation before the call says nothing about the provider): the
  // failures since its last success, that success's time (0: none yet) and
  // the newest failure.
  std::int64_t failures_since_success = 0;
  double last_success_at = 0.0;
  std::optional<UpstreamFailure> last_failure;

  // The serialised form, with total_tokens and the latency figures.
  boost::json::object to_json() const;
};

class StatsTracker {
 public:
  static constexpr std::size_t SAMPLE_LIMIT = 1000;
  static constexpr std::size_t ERROR_LIMIT = 10;
  // Records waiting for the reporter while the database stays unwritable.
  static constexpr std::size_t DEFAULT_QUEUE_LIMIT = 50000;

  explicit StatsTracker(const base::Clock& clock = base::system_clock(), std::size_t queue_limit = DEFAULT_QUEUE_LIMIT);

  // Creates the key's metrics with that slot limit, or sets the limit.
  void ensure_model(const SlotKey& key, std::int64_t max_concurrent = 2);

  // Each creates the key's metrics (limit 2) when missing; decrements stop at 0.
  void inc_active(const SlotKey& key);
  void dec_active(const SlotKey& key);
  void inc_queued(const SlotKey& key);
  void dec_queued(const SlotKey& key);

  // token_source: "upstream", "local" or "estimate" (others count in none).
  void record_success(const SlotKey& key, double latency_ms, const SuccessTokens& tokens,
                      std::string_view token_source);
  void record_error(const SlotKey& key, std::string_view error_type, double latency_ms = 0.0);
  void record_timeout(const SlotKey& key);
  // A call that reached the provider: it answered, or how it failed.
  void record_upstream_success(const SlotKey& key);
  void record_upstream_failure(const SlotKey& key, UpstreamFailure failure);

  // Appends to the pending queue; past the limit the oldest record is dropped
  // with a warning.
  void add_record(RequestRecord record);
  // The whole queue, leaving it empty.
  std::vector<RequestRecord> drain_records();
  // Puts records of a failed flush back in front of newer ones (they are
  // older), then trims the oldest past the limit.
  void requeue_records(std::vector<RequestRecord> records);
  std::size_t pending_records() const;

  // Every key's serialised metrics keyed by the output form of its key.
  boost::json::object get_metrics() const;
  // {model: metrics} from the bare model key, else from (provider, context,
  // model); empty when neither exists.
  boost::json::object get_metrics(std::string_view model, std::string_view provider = "",
                                  std::string_view context = "") const;
  // Serialised metrics by structured key, for callers that match their own
  // slot keys before rendering (the live-figures endpoint).
  std::map<SlotKey, boost::json::object> metrics_by_key() const;
  // Requests waiting for the slot; 0 for an unknown key (the router's view).
  std::int64_t queued_requests(const SlotKey& key) const;

  double get_uptime() const;

  // Forgets all metrics and records (tests).
  void clear();

 private:
  ModelMetrics& metrics_locked(const SlotKey& key);

  const base::Clock& clock_;
  const std::size_t queue_limit_;
  const double created_;
  mutable std::mutex mutex_;
  std::map<SlotKey, ModelMetrics> metrics_;
  std::deque<RequestRecord> pending_;
  bool overflow_reported_ = false;
};

// Start-up: a slot for every key of concurrency.per_model, in order, with its
// limit. A "<provider>::<model>" key (split at the first "::") names both; a
// bare model takes the provider `provider_for` resolves ("" for none).
void ensure_per_model_slots(StatsTracker& tracker, const std::vector<std::pair<std::string, std::int64_t>>& per_model,
                            const std::function<std::string(std::string_view model)>& provider_for);

// Serialised metrics keyed by the output form of their keys (what
// get_metrics() answers), for callers that adjusted metrics_by_key().
boost::json::object metrics_to_json(std::map<SlotKey, boost::json::object> metrics);

// {"uptime_seconds", "models", "total_tokens": {"input", "output"}} from
// rendered metrics (the `/_service/stats` body).
boost::json::object live_figures(double uptime_seconds, const boost::json::object& models);

}  // namespace lumaro::stats
