/*
 * Builds the error bodies and stream frames of the three client protocols as Boost.JSON objects,
 * framed by event_frame or data_frame, and reads a provider's error answer back into
 * UpstreamError. Responses bodies share chat_error_object for their inner error.
 * read_upstream_error tries the known JSON shapes in turn and falls back to the body's own text.
 */
#include "protocol/errors.h"

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "protocol/sse.h"

namespace lumaro::protocol {

namespace bj = boost::json;

bj::object messages_error_body(std::string_view type, std::string_view message, std::string_view code) {
  bj::object error;
  error["type"] = type;
  // Boost.JSON objects keep insertion order, so the Messages error reads type, code, message.
  if (!code.empty()) error["code"] = code;
  error["message"] = message;
  return bj::object{{"type", "error"}, {"error", std::move(error)}};
}

std::string messages_error_frame(std::string_view type, std::string_view message) {
  return event_frame("error", messages_error_body(type, message));
}

bj::object chat_error_object(std::string_view type, std::string_view message, std::string_view code) {
  bj::object error{{"message", message}, {"type", type}};
  if (!code.empty()) error["code"] = code;
  return error;
}

bj::object chat_error_body(std::string_view type, std::string_view message, std::string_view code) {
  return bj::object{{"error", chat_error_object(type, message, code)}};
}

std::string chat_error_frame(std::string_view type, std::string_view message, std::string_view code) {
  return data_frame(chat_error_body(type, message, code));
}

// Here `error` is a bare string, not an object.
std::string chat_failure_frame(std::string_view error) { return data_frame(bj::object{{"error", error}}); }

namespace {

// A member that names something: a string as it is, a number as its text.
std::string name_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(v->get_string());
  // A numeric code such as 429 becomes the text "429"; booleans, null, arrays and objects give
  // empty.
  if (v->is_int64() || v->is_uint64()) return base::json::dump(*v);
  return {};
}

// The longest stretch of a body that is no JSON kept as the message.
constexpr std::size_t MAX_PLAIN_MESSAGE = 500;

}  // namespace

std::optional<UpstreamError> read_upstream_error(std::string_view body) {
  UpstreamError e;
  // Messages: {"type":"error","error":{"type","message"}}; Chat and
  // Responses: {"error":{"message","type","code"}}; some providers put a
  // string in `error`, or the message at the top.
  if (auto parsed = base::json::parse_object(body)) {
    const bj::value* error = parsed->if_contains("error");
    if (error != nullptr && error->is_object()) {
      const bj::object& o = error->get_object();
      e.type = name_of(o, "type");
      e.message = name_of(o, "message");
      e.code = name_of(o, "code");
    } else if (error != nullptr && error->is_string()) {
      e.message = std::string(error->get_string());
    }
    // Fallbacks for providers that put the message at the top, as message or detail.
    if (e.message.empty()) e.message = name_of(*parsed, "message");
    if (e.message.empty()) e.message = name_of(*parsed, "detail");
    // A JSON body with no message anywhere yields nothing, even if it names a type or code.
    if (e.message.empty()) return std::nullopt;
  } else {
    // Text that is not JSON is stripped, made valid UTF-8 and cut to MAX_PLAIN_MESSAGE; a blank
    // body yields nothing.
    const std::string text = base::utf8::sanitize(base::text::strip(body));
    e.message = base::utf8::cut(text, MAX_PLAIN_MESSAGE);
    if (e.message.empty()) return std::nullopt;
  }
  if (e.type.empty()) e.type = "api_error";
  return e;
}

bj::object responses_error_body(std::string_view type, std::string_view message, std::string_view code) {
  return bj::object{{"type", "error"}, {"error", chat_error_object(type, message, code)}};
}

bj::object responses_failure_body(std::string_view message) {
  return bj::object{{"type", "error"}, {"error", bj::object{{"message", message}}}};
}

// Unlike the error body, the refusal frame's type is response.error, and it never carries a code.
std::string responses_refusal_frame(std::string_view type, std::string_view message) {
  return data_frame(
      bj::object{{"type", "response.error"}, {"error", bj::object{{"message", message}, {"type", type}}}});
}

}  // namespace lumaro::protocol
