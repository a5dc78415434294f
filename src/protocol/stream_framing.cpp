#include "protocol/stream_framing.h"

#include "protocol/sse.h"

namespace lumaro::protocol {

std::size_t StreamFraming::complete_prefix(std::string_view pending) const { return complete_events(pending); }

std::string StreamFraming::status_frame(int status) const {
  if (status == 429) return error_frame("rate_limit_error", "Upstream rate limited (429). Please retry.");
  return error_frame("api_error", "Upstream HTTP " + std::to_string(status));
}

}  // namespace lumaro::protocol
