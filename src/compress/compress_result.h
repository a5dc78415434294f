// CompressResult: the outcome of one compression, what the front ends read.
// A plain value; any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::compress {

struct CompressResult {
  boost::json::array messages;  // what to send: compressed, or the incoming ones when skipped
  std::int64_t tokens_before = 0;
  std::int64_t tokens_after = 0;
  std::int64_t tokens_saved = 0;
  double compression_ratio = 0.0;  // saved / before
  std::vector<std::string> transforms_applied;
  std::string profile_id;
  bool skipped = false;
  std::string skip_reason;
  double latency_ms = 0.0;

  static CompressResult skip(boost::json::array messages, std::string_view reason);

  boost::json::object to_dict() const;
  // Missing or ill-typed members take the defaults.
  static CompressResult from_dict(const boost::json::object& o);
  bool operator==(const CompressResult&) const = default;
};

// The same result with its messages in storage of their own
// (base::json::detach): messages the library built from a request's body may
// still point into that body's arena. What keeps a result past its request,
// such as the engine's cache, takes it through here.
CompressResult detach(CompressResult r);

}  // namespace lumaro::compress
