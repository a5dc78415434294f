// The error shapes of the three client protocols: the body of an error
// answer and the error frame of a stream. Messages: {"type":"error",
// "error":{"type","code"?,"message"}}; Chat Completions: {"error":{"message",
// "type","code"?}}; Responses: {"type":"error","error":{"message","type",
// "code"?}}. A `code` left empty is left out. Pure functions; any thread.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace lumaro::protocol {

// --- Messages
boost::json::object messages_error_body(std::string_view type, std::string_view message, std::string_view code = {});
// The body as one "event: error" frame.
std::string messages_error_frame(std::string_view type, std::string_view message);

// --- Chat Completions
// The inner error object, {"message","type","code"?}, which the Responses
// shape shares.
boost::json::object chat_error_object(std::string_view type, std::string_view message, std::string_view code = {});
boost::json::object chat_error_body(std::string_view type, std::string_view message, std::string_view code = {});
// The body as one "data:" frame.
std::string chat_error_frame(std::string_view type, std::string_view message, std::string_view code = {});
// The frame of a stream that gave up: the error's text as the whole error.
std::string chat_failure_frame(std::string_view error);

// --- An upstream's error answer
// What a provider's error body says, in whichever protocol's shape it came:
// its error type ("api_error" where it names none), its message (a body
// that is no JSON is its own message) and its code (empty where it has
// none). Nothing for a body that says nothing.
struct UpstreamError {
  std::string type;
  std::string message;
  std::string code;
};
std::optional<UpstreamError> read_upstream_error(std::string_view body);

// --- Responses
boost::json::object responses_error_body(std::string_view type, std::string_view message, std::string_view code = {});
// A failure of the call: {"type":"error","error":{"message"}} only.
boost::json::object responses_failure_body(std::string_view message);
// A refused stream's one frame: "data: {"type":"response.error","error":{"message","type"}}".
std::string responses_refusal_frame(std::string_view type, std::string_view message);

}  // namespace lumaro::protocol
