#include "protocol/stream_framing.h"

#include "base/json.h"
#include "protocol/sse.h"

namespace lumaro::protocol {

std::string upstream_error_text(const boost::json::object& event) {
  const boost::json::value* error = event.if_contains("error");
  if (error == nullptr || error->is_null()) {
    std::string message = base::json::get_string(event, "message");
    return message.empty() ? "Upstream stream error" : message;
  }
  if (error->is_string()) return std::string(error->get_string());
  if (error->is_object()) {
    if (std::string message = base::json::get_string(error->get_object(), "message"); !message.empty()) return message;
  }
  return base::json::dump(*error);
}

std::size_t StreamFraming::complete_prefix(std::string_view pending) const { return complete_events(pending); }

std::string StreamFraming::upstream_error_frame(int status, const std::optional<UpstreamError>& said) {
  if (said) return error_frame(said->type, said->message);
  return status_frame(status);
}

std::string StreamFraming::status_frame(int status) const {
  if (status == 429) return error_frame("rate_limit_error", "Upstream rate limited (429). Please retry.");
  return error_frame("api_error", "Upstream HTTP " + std::to_string(status));
}

}  // namespace lumaro::protocol
