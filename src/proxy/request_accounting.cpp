/*
 * Carries out the once-only accounting of one proxied request. Three flags guard the three side
 * effects: `counted_` guards the entry's in-flight count, `recorded_` guards the request record,
 * and `released_` guards the slot. Each effect therefore happens at most once, whichever of
 * finish, finish_refused, finish_queue_timeout or the destructor reaches it first. record turns an
 * Outcome into a record through make_record and feeds the tracker's live metrics. The destructor
 * records a "Cancelled" error only when a scheduler is held or the clock was started and nothing
 * was recorded yet.
 */
#include "proxy/request_accounting.h"

#include "base/log.h"
#include "router/labels.h"
#include "token_counter/counter.h"

namespace lumaro::proxy {
namespace {

base::Logger request_accounting_log() { return base::logger("lumaro.proxy"); }

}  // namespace

// Overwrites all five counts, including any earlier estimate, and marks them as the upstream's
// own.
void Outcome::take_usage(const protocol::NormalizedUsage& usage) {
  input_tokens = usage.input_tokens;
  output_tokens = usage.output_tokens;
  cache_creation_tokens = usage.cache_creation_tokens;
  cache_read_tokens = usage.cache_read_tokens;
  reasoning_tokens = usage.reasoning_tokens;
  token_source = std::string(token_counter::SOURCE_UPSTREAM);
}

// `o.model` must already be set, because the counter estimates per model; empty text leaves
// input_tokens as it was.
void estimate_input(Outcome& o, std::string_view text) {
  if (text.empty()) {
    o.token_source = "local";
    return;
  }
  auto counted = token_counter::get_counter().count(text, o.model);
  o.input_tokens = counted.tokens;
  o.token_source = counted.source;
}

RequestAccounting::RequestAccounting(const ProxyServices& services, std::string protocol)
    : services_(services), protocol_(std::move(protocol)) {}

// Leaves latency_ms unset, so make_record measures the latency from start_clock.
Outcome RequestAccounting::failure(std::string error_type) const {
  Outcome o;
  o.status = "error";
  o.error_type = std::move(error_type);
  o.model = target_model;
  o.provider = provider;
  o.zero_queue_wait = true;
  o.keeps_compression = false;
  return o;
}

// The body sits in a try because an exception leaving a destructor ends the program with
// std::terminate.
RequestAccounting::~RequestAccounting() {
  try {
    // A request that ends while it routes (its client left during its
    // classification) is a departure like one that ends in the queue.
    if ((scheduler_ || started_) && !recorded_) {
      Outcome o = failure("Cancelled");
      // Keeps partial counts only when some usage was read; an all-default usage leaves the error
      // record with zero tokens and the failure's empty source.
      if (usage_so_far != protocol::NormalizedUsage{}) o.take_usage(usage_so_far);
      record(o);
    }
    // Both calls are no-ops when finish already ran them.
    release();
    uncount();
  } catch (const std::exception& e) {
    request_accounting_log()->error("Request accounting at teardown failed: {}", e.what());
  }
}

// Counts at most once; `entry_` is still replaced on a repeated call, and uncount lowers the count
// of whichever entry it then holds.
void RequestAccounting::count_in(EntryPtr entry) {
  entry_ = std::move(entry);
  if (entry_ && !counted_) {
    services_.entries.inc_active(entry_->id);
    counted_ = true;
  }
}

void RequestAccounting::start_clock() {
  start_ = services_.clock.monotonic();
  started_ = true;
}

// The clock's monotonic time is in seconds: a start of 12.5 and a now of 12.75 give 250 ms.
double RequestAccounting::elapsed_ms() const { return (services_.clock.monotonic() - start_) * 1000.0; }

// The scheduler is created before the first await, so a cancellation while waiting leaves it set
// and the destructor records "Cancelled". The limiter is synced to the config's limits before the
// slot is requested.
boost::asio::awaitable<control::SchedulerResult> RequestAccounting::schedule(const ConfigPtr& cfg) {
  scheduler_ = std::make_unique<control::RequestScheduler>(services_.scheduling.limiter(),
                                                           services_.scheduling.slot_observer(), services_.clock);
  auto settings = services_.scheduling.settings(cfg);
  co_await services_.scheduling.limiter().ensure_synced(*settings.limits);
  auto result = co_await scheduler_->schedule(target_model, label, context, provider, settings);
  queue_wait_ms_ = result.queue_wait_ms;
  if (!result.acquired) {
    // Nothing is held; the destructor must not record a cancellation.
    scheduler_.reset();
  }
  co_return result;
}

// Setting recorded_ stops both record and the destructor from writing a record later.
void RequestAccounting::finish_refused() {
  recorded_ = true;  // a refusal leaves no record
  uncount();
}

// Bypasses record, so no live-metrics error is added. The latency is fixed at 0 rather than
// measured, and the queue wait is kept as measured.
void RequestAccounting::finish_queue_timeout(const std::string& error_word) {
  Outcome o;
  o.status = "timeout";
  o.error_type = error_word;
  o.model = target_model;
  o.provider = provider;
  o.latency_ms = 0;
  if (!recorded_) {
    recorded_ = true;
    services_.accounting.tracker().add_record(make_record(o));
  }
  uncount();
}

// The record is written before the quota await, so a cancellation during that await cannot lose
// it. The destructor then does the release and uncount. A quota failure is only logged and never
// fails the request.
boost::asio::awaitable<void> RequestAccounting::finish(Outcome outcome) {
  if (!recorded_) {
    record(outcome);
    if (outcome.status == "success" && entry_) {
      try {
        co_await services_.accounting.record_quota(entry_->id,
                                                   protocol::add_counts(outcome.input_tokens, outcome.output_tokens));
      } catch (const std::exception& e) {
        request_accounting_log()->warn("Quota check for entry {} failed: {}", entry_->id, e.what());
      }
    }
  }
  release();
  uncount();
}

void RequestAccounting::record(const Outcome& outcome) {
  if (recorded_) return;
  recorded_ = true;
  auto rec = make_record(outcome);
  stats::MetricsKey key{outcome.provider, context, outcome.model};
  // Only a success adds token counts, including the compression saving, to the live metrics.
  if (outcome.status == "success") {
    stats::SuccessTokens tokens{outcome.input_tokens,      outcome.output_tokens, outcome.cache_creation_tokens,
                                outcome.cache_read_tokens, tokens_saved,          outcome.reasoning_tokens};
    services_.accounting.tracker().record_success(key, rec.latency_ms, tokens, outcome.token_source);
    services_.accounting.tracker().record_upstream_success(key);
  } else {
    // Before routing chose a model there is none to count the error against.
    if (!outcome.model.empty()) services_.accounting.tracker().record_error(key, outcome.error_type, rec.latency_ms);
    if (outcome.upstream_failure)
      services_.accounting.tracker().record_upstream_failure(key, *outcome.upstream_failure);
  }
  // Every recorded outcome, success or not, lands in the request records.
  services_.accounting.tracker().add_record(std::move(rec));
}

void RequestAccounting::release() {
  if (released_) return;
  released_ = true;
  if (scheduler_) scheduler_->release();
}

// `entry_` is non-null here because count_in sets counted_ only with an entry present.
void RequestAccounting::uncount() {
  if (!counted_) return;
  counted_ = false;
  services_.entries.dec_active(entry_->id);
}

stats::RequestRecord RequestAccounting::make_record(const Outcome& o) const {
  stats::RequestRecord r;
  r.timestamp = services_.clock.now();
  r.client = entry_ ? entry_->id : "unknown";
  r.target_model = o.model;
  // Holds whether or not routing set a label.
  r.classification = map_classification ? router::get_classification_label(label) : label;
  r.status = o.status;
  r.error_type = o.error_type;
  // An explicit 0, as a queue time-out sets, stays 0 rather than falling back to the elapsed time.
  r.latency_ms = o.latency_ms ? *o.latency_ms : elapsed_ms();
  r.input_tokens = o.input_tokens;
  r.output_tokens = o.output_tokens;
  r.total_tokens = protocol::add_counts(o.input_tokens, o.output_tokens);
  // A zero_queue_wait outcome (failure's default) records 0 even after a long queue wait.
  r.queue_wait_ms = o.zero_queue_wait ? 0.0 : queue_wait_ms_;
  if (entry_) {
    r.entry_id = entry_->id;
    r.entry_type = entry_->type;
  }
  r.protocol = protocol_;
  r.source_model = domain;
  r.category_id = domain;
  // With keeps_compression false (failure's default) both the saving and the ratio are zeroed.
  r.tokens_saved_by_compress = o.keeps_compression ? tokens_saved : 0;
  r.compression_ratio = o.keeps_compression ? compression_ratio : 0.0;
  r.cache_creation_tokens = o.cache_creation_tokens;
  r.cache_read_tokens = o.cache_read_tokens;
  r.reasoning_tokens = o.reasoning_tokens;
  r.provider = o.provider;
  return r;
}

}  // namespace lumaro::proxy
