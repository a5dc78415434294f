// The one caller of the compression library on the request path.
// HeadroomClient turns one library call into a CompressResult and never
// throws; LengthPredictor proposes a target ratio from the expected answer
// length; MemoryBridge opens the local memory store when there is one.
// One of each per process, held by the CompressRuntime (runtime.h). Each is
// re-initialised whole (start-up or a finished model download) while calls
// run on the engine's workers: a call sees the old state or the new one.
#pragma once

#include <boost/json/array.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compress/capabilities.h"
#include "compress/compress_result.h"
#include "compress/headroom.h"

namespace lumaro::compress {

// The base values of the library's configuration record.
struct AdapterConfig {
  bool compress_system_messages = true;
  bool compress_user_messages = false;
  std::int64_t protect_recent = 4;
};

struct AdapterCall {
  bool compress_system_messages = false;
  bool compress_user_messages = false;
  std::int64_t protect_recent = 4;
  std::int64_t min_tokens = 500;
  std::optional<double> target_ratio;
  bool image = false;
  std::optional<std::int64_t> tokens_before;  // the estimator's count, when known
  // Lossless, each message judged alone (headroom::CompressOptions); the
  // image step, which lowers detail, does not run.
  bool per_message = false;
};

// The library's compress entry point, a seam for tests of the failure paths.
using LibraryCompress = std::function<headroom::Compressed(const boost::json::array&, const headroom::CompressOptions&,
                                                           const headroom::CompressConfig*)>;

class HeadroomClient {
 public:
  // Without `library`, headroom::compress.
  explicit HeadroomClient(LibraryCompress library = {});
  HeadroomClient(const HeadroomClient&) = delete;
  HeadroomClient& operator=(const HeadroomClient&) = delete;

  void initialize(CapabilitiesPtr caps, const AdapterConfig& config = {});
  bool is_available() const;
  std::string get_version() const;
  // Whether initialize() built the library's configuration record.
  bool config_built() const;
  // Skips with headroom_not_initialized, empty_messages,
  // headroom_internal_failure or "error:<type>"; never throws.
  CompressResult compress(const boost::json::array& messages, std::string_view model, const AdapterCall& call) const;

 private:
  struct State;
  const LibraryCompress library_;
  std::atomic<std::shared_ptr<const State>> state_;
};

bool has_image_content(const boost::json::array& messages);
// Lowers image detail after text compression; a failure leaves the result.
CompressResult compress_image_in_result(CompressResult result);

// Characters of text contents and text parts, / 3.
std::int64_t adapter_token_estimate(const boost::json::array& messages);
// Crushes long unprotected texts with the structured-data crusher; nothing
// when no message changed or the list is below `min_tokens`.
std::optional<CompressResult> structured_fallback(const boost::json::array& messages, bool compress_system,
                                                  bool compress_user, std::int64_t protect_recent,
                                                  std::int64_t min_tokens);

struct LengthPrediction {
  bool available = false;
  std::int64_t estimated_tokens = 0;
};

class LengthPredictor {
 public:
  void initialize(const CapabilitiesPtr& caps);
  bool is_available() const;
  // The expected answer length from the prompt's features; 0 (no opinion)
  // when the feature extractor gives no output-length figure, as the
  // built-in one never does: a long question is no reason to cut.
  LengthPrediction predict(const boost::json::array& messages, std::string_view model) const;
  static std::optional<double> suggest_target_ratio(const LengthPrediction& prediction);

 private:
  std::atomic<bool> available_{false};
};

class MemoryBridge {
 public:
  // There is no local memory store in this build: the bridge stays inactive.
  void initialize(const CapabilitiesPtr& caps);
  bool is_active() const;

 private:
  std::atomic<bool> active_{false};
};

}  // namespace lumaro::compress
