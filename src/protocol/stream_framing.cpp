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
  // Converted, the provider's type is the one its error has in the
  // client's protocol, as the same error in one piece says.
  if (said && !passes_through()) return error_frame(said->type, said->message);
  return status_frame(status, said ? std::string_view(said->message) : std::string_view());
}

std::string StreamFraming::status_frame(int status, std::string_view message) const {
  // The type is the status's, never the provider's own word for it: clients
  // decide by it whether to retry (a rate limit is retried, a refusal not),
  // and providers name their errors as they like (OpenAI's 429 says
  // "requests"). What the provider said is the message.
  if (status == 429)
    return error_frame("rate_limit_error", message.empty() ? "Upstream rate limited (429). Please retry." : message);
  return error_frame("api_error", message.empty() ? "Upstream HTTP " + std::to_string(status) : std::string(message));
}

}  // namespace lumaro::protocol
