#include "protocol/errors.h"

#include "protocol/sse.h"

namespace lumaro::protocol {

namespace bj = boost::json;

bj::object messages_error_body(std::string_view type, std::string_view message, std::string_view code) {
  bj::object error;
  error["type"] = type;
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

std::string chat_failure_frame(std::string_view error) { return data_frame(bj::object{{"error", error}}); }

bj::object responses_error_body(std::string_view type, std::string_view message, std::string_view code) {
  return bj::object{{"type", "error"}, {"error", chat_error_object(type, message, code)}};
}

bj::object responses_failure_body(std::string_view message) {
  return bj::object{{"type", "error"}, {"error", bj::object{{"message", message}}}};
}

std::string responses_refusal_frame(std::string_view type, std::string_view message) {
  return data_frame(
      bj::object{{"type", "response.error"}, {"error", bj::object{{"message", message}, {"type", type}}}});
}

}  // namespace lumaro::protocol
