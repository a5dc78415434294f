// The accounting of one proxied request, done exactly once whichever way
// the request ends: one lowering of the entry's in-flight count, one slot
// release, one request record with its live-metrics outcome, and the quota
// only after a success. A front end's handler (or the stream producer it
// hands over to) owns the object; it lives on the gateway's event loop and
// borrows the services table. Should the owner be destroyed before
// finishing (cancelled at shutdown or while it routes or waits, an
// unexpected exception), the destructor does what is left, recording the
// request as an error "Cancelled" once routing has begun.
#pragma once

#include "protocol/usage.h"
#include "proxy/services.h"
#include "stats/records.h"
#include "stats/stats_tracker.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::proxy {

// How a request that reached the scheduler ended.
struct Outcome {
  std::string status = "success";  // "success", "error" or "timeout"
  std::string error_type;
  std::string model;     // the model that answered (the backup's after a switch)
  std::string provider;  // the provider that served
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t reasoning_tokens = 0;
  std::string token_source;
  std::optional<double> latency_ms;  // unset: since the start time
  bool zero_queue_wait = false;      // failures record no queue wait
  bool keeps_compression = true;     // failures record no compression saving
  // How the provider itself failed the call, for the provider's live
  // verdicts; unset when the failure was not the provider's (a refusal, a
  // cancellation, an answer too large to take).
  std::optional<stats::UpstreamFailure> upstream_failure;

  // The upstream's counts, token source "upstream".
  void take_usage(const protocol::NormalizedUsage& usage);
};

// Fills an input count the upstream did not report from the prompt's text:
// the counter's estimate and source, or source "local" for no text.
void estimate_input(Outcome& outcome, std::string_view prompt_text);

class RequestAccounting {
 public:
  RequestAccounting(const ProxyServices& services, std::string protocol);
  ~RequestAccounting();
  RequestAccounting(const RequestAccounting&) = delete;
  RequestAccounting& operator=(const RequestAccounting&) = delete;

  // The entry is counted in flight from here until finish or destruction.
  void count_in(EntryPtr entry);
  const EntryPtr& entry() const { return entry_; }

  // The start time of every latency: just before routing. From here the
  // request gets a record however it ends.
  void start_clock();
  double elapsed_ms() const;

  // The usage read so far, which the record made at teardown keeps.
  protocol::NormalizedUsage usage_so_far;

  // What routing chose; the record and the slot key are built from it.
  std::string target_model;
  std::string label;
  std::string domain;
  std::string context;   // category id or ""
  std::string provider;  // selected provider, may be ""
  std::int64_t tokens_saved = 0;
  double compression_ratio = 0.0;
  // The record's classification: the label's class, or the label itself.
  bool map_classification = true;

  // A failure of the request after its slot was taken: an error of the
  // target model at the selected provider, with no queue wait and no
  // compression saving.
  Outcome failure(std::string error_type) const;

  // Waits for the slot of (target_model, context, provider).
  boost::asio::awaitable<control::SchedulerResult> schedule(const ConfigPtr& cfg);
  double queue_wait_ms() const { return queue_wait_ms_; }

  // A refusal before the scheduler: only the in-flight count goes down, and
  // no record is made.
  void finish_refused();
  // No slot within the queue time-out: a "timeout" record. The scheduler
  // has already counted the time-out in the live metrics.
  void finish_queue_timeout(const std::string& error_word);
  // The final step of a request that held a slot. The quota is awaited
  // before the slot goes back; every step runs at most once even when this
  // is cancelled half-way.
  boost::asio::awaitable<void> finish(Outcome outcome);

  stats::RequestRecord make_record(const Outcome& outcome) const;

 private:
  void record(const Outcome& outcome);
  void release();
  void uncount();

  const ProxyServices& services_;
  std::string protocol_;
  EntryPtr entry_;
  bool counted_ = false;
  bool started_ = false;
  bool recorded_ = false;
  bool released_ = false;
  double start_ = 0;
  double queue_wait_ms_ = 0;
  std::unique_ptr<control::RequestScheduler> scheduler_;
};

}  // namespace lumaro::proxy
