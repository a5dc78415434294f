// The prompt-compression engine as the front ends see it: one call per
// request that may shorten the message list before it goes upstream. The
// process installs one engine at start-up; until a real one exists the
// installed engine reports every request as skipped ("unavailable"), so the
// front ends' road is the same with or without compression.
// The engine lives as long as the process; compress() runs on the caller's
// event loop and may hand its work to the worker pool.
#pragma once

#include "stats/entry.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace lumaro::compress {

// One compression outcome. When `skipped` is set the caller sends its own
// messages unchanged and `messages` need not hold them.
struct CompressResult {
  boost::json::array messages;
  std::int64_t tokens_before = 0;
  std::int64_t tokens_after = 0;
  std::int64_t tokens_saved = 0;
  double compression_ratio = 0.0;  // saved / before, a fraction
  std::string profile_id;
  bool skipped = false;
  std::string skip_reason;
  double latency_ms = 0.0;

  static CompressResult skip(std::string reason) {
    CompressResult r;
    r.skipped = true;
    r.skip_reason = std::move(reason);
    return r;
  }
};

class CompressionEngine {
 public:
  virtual ~CompressionEngine() = default;
  // May throw; callers treat a failure as "not compressed".
  virtual boost::asio::awaitable<CompressResult> compress(const stats::Entry& entry, std::string_view label,
                                                          const boost::json::array& messages,
                                                          std::string_view model) = 0;
};

// Compresses nothing: every result is skipped with reason "unavailable".
class UnavailableEngine final : public CompressionEngine {
 public:
  boost::asio::awaitable<CompressResult> compress(const stats::Entry& entry, std::string_view label,
                                                  const boost::json::array& messages,
                                                  std::string_view model) override;
};

// The installed engine, else an UnavailableEngine.
CompressionEngine& get_engine();
// Replaces the process's engine; call with no request in flight.
void install_engine(std::unique_ptr<CompressionEngine> engine);

}  // namespace lumaro::compress
