// RequestRecord: the statistics of one proxied request or classifier call,
// made by the front ends and the classifier, queued by the live tracker and
// written by the reporter as one request_log row. A plain value.
#pragma once

#include <cstdint>
#include <string>

namespace lumaro::stats {

struct RequestRecord {
  double timestamp = 0.0;
  std::string client;  // entry id, "unknown" without one, "classifier"
  std::string target_model;
  std::string classification;
  std::string status;  // "success", "error" or "timeout"
  std::string error_type;
  double latency_ms = 0.0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  double queue_wait_ms = 0.0;
  std::string entry_id;
  std::string entry_type;
  std::string protocol;
  std::string source_model;
  std::string category_id;
  std::int64_t tokens_saved_by_compress = 0;
  double compression_ratio = 0.0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t reasoning_tokens = 0;
  std::string provider;

  bool operator==(const RequestRecord&) const = default;
};

}  // namespace lumaro::stats
