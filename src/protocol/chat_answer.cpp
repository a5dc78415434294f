/*
 * Turns a Chat Completions message or stream delta into text plus reasoning, and gives each tool
 * call an id. chat_content starts the reasoning from chat_reasoning and then reads content. A
 * string becomes the text. In a list of parts, "text" parts append to the text and "thinking"
 * parts append to the reasoning through add_thinking. Anything else goes to left_out, which warns
 * once per type when the caller shares one LoggedPartTypes list across a stream.
 */
#include "protocol/chat_answer.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "protocol/converter.h"

#include <boost/json/array.hpp>

#include <algorithm>

namespace lumaro::protocol {
namespace bj = boost::json;
using base::json::get_string;

namespace {

// Every kind not listed (int64, uint64, double) is named "number".
const char* json_type_name(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::object: return "object";
    case bj::kind::array: return "array";
    case bj::kind::string: return "string";
    case bj::kind::bool_: return "boolean";
    case bj::kind::null: return "null";
    default: return "number";
  }
}

// A part the client cannot be given is left out, and said so.
void left_out(std::string_view type, LoggedPartTypes* logged) {
  // Without a list, every call warns. With a list, a type already in it returns silently; a new
  // type is recorded and then warned about. Two "image" parts therefore give one warning.
  if (logged != nullptr) {
    if (std::find(logged->begin(), logged->end(), type) != logged->end()) return;
    logged->emplace_back(type);
  }
  base::logger("lumaro.anthropic")
      ->warn("A content part of type '{}' in the provider's answer has no form for the client and is left out",
             base::log_safe(type));
}

// The text pieces of a thinking part: a list of text parts, or a string.
void add_thinking(const bj::value* thinking, std::string& out, LoggedPartTypes* logged) {
  if (thinking == nullptr || thinking->is_null()) return;
  if (thinking->is_string()) {
    out += thinking->get_string();
    return;
  }
  // A thinking value that is neither a string nor an array is reported as, for example, "thinking
  // number".
  if (!thinking->is_array()) return left_out(std::string("thinking ") + json_type_name(*thinking), logged);
  for (const auto& piece : thinking->get_array()) {
    const bj::object* p = piece.if_object();
    // A piece that is not an object gets its JSON type name, which is never "text", so p is
    // dereferenced only when it is non-null.
    const std::string type = p != nullptr ? get_string(*p, "type") : json_type_name(piece);
    if (type == "text") out += get_string(*p, "text");
    else left_out("thinking " + type, logged);
  }
}

}  // namespace

ChatContent chat_content(const bj::object& message, LoggedPartTypes* logged) {
  ChatContent out;
  out.reasoning = chat_reasoning(message);
  const bj::value* content = message.if_contains("content");
  // Missing or null content leaves the text empty but keeps the reasoning already read.
  if (content == nullptr || content->is_null()) return out;
  if (content->is_string()) {
    out.text = content->get_string();
    return out;
  }
  if (!content->is_array()) {
    left_out(std::string("content ") + json_type_name(*content), logged);
    return out;
  }
  for (const auto& part : content->get_array()) {
    const bj::object* p = part.if_object();
    // A part that is not an object takes a JSON type name, never "text" or "thinking", so p is not
    // dereferenced when it is null.
    const std::string type = p != nullptr ? get_string(*p, "type") : json_type_name(part);
    // Text parts join with no separator, so "Hel" then "lo" gives "Hello".
    if (type == "text") out.text += get_string(*p, "text");
    else if (type == "thinking") add_thinking(p->if_contains("thinking"), out.reasoning, logged);
    else left_out(type, logged);
  }
  return out;
}

std::string new_call_id() { return "call_" + base::crypto::token_hex(12); }

std::string chat_call_id(const bj::object& call) {
  std::string id = get_string(call, "id");
  // An empty id is treated like a missing one and replaced by a fresh "call_" id.
  return id.empty() ? new_call_id() : id;
}

}  // namespace lumaro::protocol
