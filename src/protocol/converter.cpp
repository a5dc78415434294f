/*
 * Converts between the Chat and Messages JSON shapes in three directions: a Chat request into a
 * Messages request, a Messages answer into a Chat answer, and a Chat answer into a Messages
 * answer, along with finish and stop reasons and token counts. Request conversion first checks for
 * Chat-only members. It then builds turns through messages_turns, which holds tool results until
 * the next user turn, and then adds tools, tool_choice, sampling, output_config, max_tokens and
 * stop sequences. A Chat provider's reasoning reaches Messages clients as a thinking block whose
 * signature is GATEWAY_THINKING_SIGNATURE, optionally followed by a colon and the provider's
 * signed entry in base64; signed_reasoning_in and chat_reasoning_details turn it back. Failures
 * are returned as RequestRefusal or ConversionError values rather than thrown.
 */
#include "protocol/converter.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "protocol/chat_answer.h"
#include "protocol/data_url.h"
#include "protocol/usage.h"

#include <boost/json/array.hpp>
#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace lumaro::protocol {
namespace bj = boost::json;
using base::json::get_array;
using base::json::get_object;
using base::json::get_string;

// Tool calls override an empty or "stop" finish reason, so a Chat answer that calls tools reads as
// tool_use. Any other reason is looked up by the table's chat column, and an unknown reason passes
// through unchanged; for example, "stop" with calls gives "tool_use", while "length" with calls is
// decided by the table.
std::string stop_reason_for(std::string_view finish_reason, bool has_tool_calls) {
  if (has_tool_calls && (finish_reason.empty() || finish_reason == "stop")) return "tool_use";
  for (const auto& row : FINISH_REASONS) {
    if (row.chat == finish_reason) return std::string(row.messages);
  }
  return std::string(finish_reason);
}

// The reverse lookup, by the table's messages column; the first matching row wins.
std::string finish_reason_for(std::string_view stop_reason) {
  for (const auto& row : FINISH_REASONS) {
    if (row.messages == stop_reason) return std::string(row.chat);
  }
  return "stop";  // pause_turn and anything unknown
}

// Accepts a reason from either protocol: rows are matched by the chat column first, then by the
// messages column, and an empty view means neither matched.
std::string_view incomplete_reason_for(std::string_view finish_reason) {
  for (const auto& row : FINISH_REASONS) {
    if (row.chat == finish_reason) return row.responses_incomplete;
  }
  for (const auto& row : FINISH_REASONS) {
    if (row.messages == finish_reason) return row.responses_incomplete;
  }
  return {};
}

// Missing, null or blank arguments give {}, and an object is copied as is. A string that parses to
// an object gives that object. Anything else (cut-off JSON, an array, a number) is logged and
// replaced by {}, unlike tool_use_block, which keeps the text under "arguments".
bj::object tool_input_of(const bj::value* arguments, std::string_view call_id, std::string_view name) {
  if (arguments == nullptr || arguments->is_null()) return {};
  if (const bj::object* given = arguments->if_object()) return *given;
  if (arguments->is_string() && base::text::strip(arguments->get_string()).empty()) return {};
  if (arguments->is_string()) {
    if (auto parsed = base::json::parse_object(arguments->get_string())) return std::move(*parsed);
  }
  const std::string written =
      arguments->is_string() ? std::string(arguments->get_string()) : base::json::dump(*arguments);
  base::logger("lumaro.anthropic")
      ->warn("Tool call {} ({}): the provider's arguments are no JSON object and reach the client as {{}}: {}",
             base::log_safe(call_id), base::log_safe(name), base::log_safe(written, 2000));
  return {};
}

// A thinking object with no type counts as enabled because of the default; so {"thinking":{}}
// gives true, and no thinking member gives false.
bool asks_for_thinking(const bj::object& request) {
  const bj::object* thinking = get_object(request, "thinking");
  return thinking != nullptr && get_string(*thinking, "type", "enabled") != "disabled";
}

// reasoning_content is preferred; a non-string or empty value falls through to reasoning, and then
// to an empty string.
std::string chat_reasoning(const bj::object& message) {
  for (std::string_view key : {"reasoning_content", "reasoning"}) {
    const bj::value* v = message.if_contains(key);
    if (v != nullptr && v->is_string() && !v->get_string().empty()) return std::string(v->get_string());
  }
  return {};
}

// Only the first detail object with a non-empty signature is used; later signed details are
// ignored. Its text is dropped here because chat_reasoning_details puts the text back when the
// entry returns.
std::string chat_signed_reasoning(const bj::object& message) {
  const bj::array* details = get_array(message, "reasoning_details");
  if (details == nullptr) return {};
  for (const auto& detail : *details) {
    const bj::object* d = detail.if_object();
    if (d == nullptr || get_string(*d, "signature").empty()) continue;
    // Built anew rather than erased from, which would reorder the members.
    bj::object entry;
    for (const auto& [key, value] : *d) {
      if (key != "text") entry.emplace(key, value);
    }
    return base::json::dump(entry);
  }
  return {};
}

// The bare marker stands for nothing signed; otherwise the result is marker, colon and base64 of
// the entry, e.g. the entry "{}" gives the marker followed by ":e30=".
std::string gateway_thinking_signature(std::string_view signed_reasoning) {
  if (signed_reasoning.empty()) return std::string(GATEWAY_THINKING_SIGNATURE);
  return std::string(GATEWAY_THINKING_SIGNATURE) + ":" + base::crypto::base64_encode(signed_reasoning);
}

// The prefix must be followed by the end or by a colon, so the marker followed directly by other
// characters is not a gateway signature.
bool is_gateway_thinking_signature(std::string_view signature) {
  if (!signature.starts_with(GATEWAY_THINKING_SIGNATURE)) return false;
  signature.remove_prefix(GATEWAY_THINKING_SIGNATURE.size());
  return signature.empty() || signature.front() == ':';
}

// The bare marker is turned away first, because substr past its colon would start beyond the end.
// A payload that fails base64 decoding yields an empty string.
std::string signed_reasoning_in(std::string_view signature) {
  if (!is_gateway_thinking_signature(signature) || signature.size() == GATEWAY_THINKING_SIGNATURE.size()) return {};
  auto entry = base::crypto::base64_decode(signature.substr(GATEWAY_THINKING_SIGNATURE.size() + 1));
  return entry ? std::move(*entry) : std::string();
}

// Rebuilds Chat reasoning_details as a one-element array: the signed entry with the thinking text
// under "text". An empty or unparsable entry gives an empty array.
bj::array chat_reasoning_details(std::string_view signed_reasoning, std::string_view text) {
  if (signed_reasoning.empty()) return {};
  auto entry = base::json::parse_object(signed_reasoning);
  if (!entry) return {};
  (*entry)["text"] = text;
  return bj::array{std::move(*entry)};
}

// The cache counts appear only when non-zero, so a zero count leaves its member out.
bj::object messages_usage(const NormalizedUsage& u) {
  bj::object counts{{"input_tokens", u.input_tokens}, {"output_tokens", u.output_tokens}};
  if (u.cache_read_tokens) counts["cache_read_input_tokens"] = u.cache_read_tokens;
  if (u.cache_creation_tokens) counts["cache_creation_input_tokens"] = u.cache_creation_tokens;
  return counts;
}

bj::object chat_usage(const NormalizedUsage& u) {
  // prompt_tokens and total_tokens both use the gross prompt count, and total_tokens is summed
  // through add_counts.
  const std::int64_t prompt = u.prompt_tokens_gross();
  bj::object counts{{"prompt_tokens", prompt},
                    {"completion_tokens", u.output_tokens},
                    {"total_tokens", add_counts(prompt, u.output_tokens)}};
  // The cached_tokens detail is added only when cache reads are non-zero.
  if (u.cache_read_tokens) counts["prompt_tokens_details"] = bj::object{{"cached_tokens", u.cache_read_tokens}};
  return counts;
}

// A ConversionError becomes a runtime_error, while a RequestRefusal below becomes an
// invalid_argument, so the two stay apart by exception type.
void throw_exception_from_error(const ConversionError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

void throw_exception_from_error(const RequestRefusal& e, const boost::source_location& loc) {
  boost::throw_exception(std::invalid_argument(e.message), loc);
}

namespace {

// Non-objects, and objects whose type differs, give false.
bool has_type(const bj::value& block, std::string_view type) {
  return block.is_object() && get_string(block.get_object(), "type") == type;
}

// The text of a block list's "text" blocks joined with line feeds; `found`
// tells whether there was any such block at all.
std::string join_text_blocks(const bj::array& blocks, bool* found = nullptr) {
  std::string out;
  bool any = false;
  for (const auto& block : blocks) {
    if (!has_type(block, "text")) continue;
    // The separator goes only between text blocks, and an empty one still counts: [text "", text
    // "b"] gives "\nb".
    if (any) out += '\n';
    any = true;
    out += get_string(block.get_object(), "text");
  }
  if (found != nullptr) *found = any;
  return out;
}

// A message content as plain text: a string as is, a block list by its text
// blocks, anything else empty.
std::string content_text(const bj::value* content) {
  if (content == nullptr) return {};
  if (content->is_string()) return std::string(content->get_string());
  if (content->is_array()) return join_text_blocks(content->get_array());
  return {};
}

// A member set to null counts as absent, so "max_tokens": null falls back like a missing one.
bool present(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && !v->is_null();
}

bj::object text_block(std::string_view text) { return bj::object{{"type", "text"}, {"text", text}}; }

// A Chat provider's reasoning as the thinking block a Messages client reads,
// under the gateway's signature (with what the provider signed, if any).
bj::object thinking_block(std::string_view text, std::string_view signed_reasoning) {
  return bj::object{
      {"type", "thinking"}, {"thinking", text}, {"signature", gateway_thinking_signature(signed_reasoning)}};
}

// --- Chat request → Messages request ---------------------------------------

// A tool call of the client's history as a tool_use block. Messages takes
// only an object as its input: arguments that are no JSON object (a model
// wrote them broken, or cut off) are carried as the text they were, under
// "arguments", so that the model reads what it wrote.
bj::object tool_use_block(const bj::object& call) {
  const bj::object* function = get_object(call, "function");
  bj::object input;
  // A missing function or arguments member leaves input empty, as does null, through the last
  // branch below.
  if (const bj::value* args = function != nullptr ? function->if_contains("arguments") : nullptr) {
    if (const bj::object* given = args->if_object()) {
      input = *given;
    } else if (args->is_string() && base::text::strip(args->get_string()).empty()) {
      // No arguments.
    } else if (auto parsed = args->is_string() ? base::json::parse_object(args->get_string()) : std::nullopt) {
      input = std::move(*parsed);
    } else if (!args->is_null()) {
      // For example, the cut-off string {"a":1 becomes input {"arguments":"{\"a\":1"}, and the
      // number 5 becomes {"arguments":"5"}.
      input["arguments"] = args->is_string() ? std::string(args->get_string()) : base::json::dump(*args);
    }
  }
  return bj::object{{"type", "tool_use"},
                    {"id", get_string(call, "id")},
                    {"name", function != nullptr ? get_string(*function, "name") : std::string()},
                    {"input", std::move(input)}};
}

RequestRefusal no_messages_form(std::string_view what) {
  return RequestRefusal{fmt::format("{} has no Messages form and cannot be sent to this model's provider", what)};
}

// Builds the Messages `image` block of a Chat image part, or nothing.
std::optional<bj::object> image_block(const bj::object& part) {
  // An empty or missing url gives nothing, and user_blocks then drops the part without refusing. A
  // data URL becomes a base64 source, with image/png when it names no media type; any other URL is
  // sent as a url source.
  const bj::object* image_url = get_object(part, "image_url");
  std::string url = image_url != nullptr ? get_string(*image_url, "url") : std::string();
  if (url.empty()) return std::nullopt;
  if (auto data = parse_data_url(url)) {
    return bj::object{{"type", "image"},
                      {"source", bj::object{{"type", "base64"},
                                            {"media_type", data->media_type.empty() ? std::string_view("image/png")
                                                                                    : data->media_type},
                                            {"data", data->data}}}};
  }
  return bj::object{{"type", "image"}, {"source", bj::object{{"type", "url"}, {"url", url}}}};
}

// The Messages `document` block of a Chat file part holding a PDF.
Refusable<bj::object> document_block(const bj::object& part) {
  // Only PDF data URLs are accepted; any other type, or no parsable file_data, refuses the request
  // with the type named.
  const bj::object* file = get_object(part, "file");
  const std::string data_url = file != nullptr ? get_string(*file, "file_data") : std::string();
  auto data = parse_data_url(data_url);
  if (!data || data->media_type != "application/pdf") {
    return no_messages_form(data ? fmt::format("A file of type '{}'", data->media_type)
                                 : std::string("A file part without file_data"));
  }
  bj::object block{{"type", "document"},
                   {"source", bj::object{{"type", "base64"}, {"media_type", data->media_type}, {"data", data->data}}}};
  // The filename becomes the document's title only when non-empty.
  if (std::string name = get_string(*file, "filename"); !name.empty()) block["title"] = name;
  return block;
}

// A string gives one text block unless empty, and content that is neither a string nor an array
// gives no blocks. In a part list, non-object parts are skipped, and the first part of an unknown
// type refuses the whole request.
Refusable<bj::array> user_blocks(const bj::value* content) {
  bj::array blocks;
  if (content == nullptr) return blocks;
  if (content->is_string()) {
    if (!content->get_string().empty()) blocks.push_back(text_block(content->get_string()));
    return blocks;
  }
  if (!content->is_array()) return blocks;
  for (const auto& part : content->get_array()) {
    if (!part.is_object()) continue;
    const bj::object& p = part.get_object();
    std::string type = get_string(p, "type");
    if (type == "text") {
      // Messages refuses empty text blocks.
      if (std::string text = get_string(p, "text"); !text.empty()) blocks.push_back(text_block(text));
    } else if (type == "image_url") {
      if (auto image = image_block(p)) blocks.push_back(std::move(*image));
    } else if (type == "file") {
      auto document = document_block(p);
      if (!document) return document.error();
      blocks.push_back(std::move(*document));
    } else {
      return no_messages_form(fmt::format("A content part of type '{}'", type));
    }
  }
  return blocks;
}

// A tool message's content as the text of a tool result.
std::string tool_result_text(const bj::value* content) {
  // Null gives empty text, and arrays give their joined text blocks; any other value is sent as
  // its JSON, e.g. 42 gives "42".
  if (content == nullptr || content->is_null()) return {};
  if (content->is_string()) return std::string(content->get_string());
  if (content->is_array()) return join_text_blocks(content->get_array());
  return base::json::dump(*content);
}

// A Chat conversation as Messages turns, and the texts of its system and
// developer messages.
struct MessagesTurns {
  // System and developer texts in message order, wherever they appear in the conversation.
  std::vector<std::string> system_texts;
  bj::array messages;
};

// Walks the Chat messages once and keeps Messages' alternation of assistant and user turns. Tool
// results are buffered in held_results and released either as the start of the next user turn or
// as a user turn of their own.
Refusable<MessagesTurns> messages_turns(const bj::array* input) {
  MessagesTurns turns;
  bj::array& messages = turns.messages;
  bj::array held_results;  // tool results wait for the next user turn

  auto flush_results_as_user = [&] {
    if (held_results.empty()) return;
    messages.push_back(bj::object{{"role", "user"}, {"content", std::move(held_results)}});
    // Reassigned after the move so that the next results start from a surely empty list.
    held_results = bj::array{};
  };

  if (input == nullptr) return turns;
  for (const auto& entry : *input) {
    if (!entry.is_object()) continue;
    const bj::object& m = entry.get_object();
    // A message without a role is a user message, and any unknown role also goes to the user
    // branch at the end.
    const std::string role = get_string(m, "role", "user");
    const bj::value* content = m.if_contains("content");
    if (role == "system" || role == "developer") {
      std::string text = content_text(content);
      if (!text.empty()) turns.system_texts.push_back(std::move(text));
    } else if (role == "assistant") {
      // Results held from before this assistant message get their own user turn first, so they
      // stay ahead of the new calls.
      flush_results_as_user();
      bj::array blocks;
      if (std::string text = content_text(content); !text.empty()) blocks.push_back(text_block(text));
      if (const bj::array* calls = get_array(m, "tool_calls")) {
        for (const auto& call : *calls) {
          if (call.is_object()) blocks.push_back(tool_use_block(call.get_object()));
        }
      }
      // An assistant message with neither text nor calls adds nothing.
      if (blocks.empty()) continue;
      // Assistant messages in a row are one Messages turn: the tool results
      // must come in the user turn right after the one that holds the calls.
      bj::object* last = messages.empty() ? nullptr : messages.back().if_object();
      if (last != nullptr && get_string(*last, "role") == "assistant") {
        bj::array& own = (*last)["content"].as_array();
        for (auto& block : blocks) own.push_back(std::move(block));
      } else {
        messages.push_back(bj::object{{"role", "assistant"}, {"content", std::move(blocks)}});
      }
    } else if (role == "tool") {
      // Tool messages in a row collect here and become one user turn.
      held_results.push_back(bj::object{{"type", "tool_result"},
                                        {"tool_use_id", get_string(m, "tool_call_id")},
                                        {"content", tool_result_text(content)}});
    } else {
      auto own = user_blocks(content);
      if (!own) return own.error();
      // Held results go first, ahead of the user's own blocks: assistant(call A), tool(A), user
      // "ok" gives the user turn [tool_result A, text "ok"].
      bj::array blocks = std::move(held_results);
      held_results = bj::array{};
      for (auto& block : *own) blocks.push_back(std::move(block));
      // A user message with no blocks and no held results adds no turn.
      if (!blocks.empty()) messages.push_back(bj::object{{"role", "user"}, {"content", std::move(blocks)}});
    }
  }
  // Results after the last message still need a user turn of their own.
  flush_results_as_user();
  return turns;
}

// Members a Chat client may send that Messages has no form for.
std::optional<RequestRefusal> chat_only_members(const bj::object& request) {
  // Only a numeric n above 1 is refused; n = 1, or a non-number, passes.
  if (const bj::value* n = request.if_contains("n"); n && n->is_number() && n->to_number<double>() > 1)
    return no_messages_form("More than one choice (n > 1)");
  if (base::json::get_bool(request, "logprobs")) return no_messages_form("logprobs");
  if (const bj::value* top = request.if_contains("top_logprobs");
      top && top->is_number() && top->to_number<double>() > 0)
    return no_messages_form("top_logprobs");
  if (const bj::object* format = get_object(request, "response_format")) {
    // A response_format with no type reads as "" and is refused too.
    const std::string type = get_string(*format, "type");
    if (type != "text" && type != "json_schema" && type != "json_object")
      return no_messages_form(fmt::format("response_format '{}'", type));
  }
  return std::nullopt;
}

// The sampling members, the stream flag and the end user: a temperature
// above Messages' range 0-1 is sent as 1. Messages' metadata takes only
// user_id: the client's metadata.user_id, else its `user`; the rest of the
// client's metadata (labels for its own records) is not sent.
void copy_sampling(const bj::object& request, bj::object& out) {
  // The end user: the metadata's user_id, else `user`.
  const bj::object* metadata = get_object(request, "metadata");
  const bj::value* user_id = metadata != nullptr ? metadata->if_contains("user_id") : nullptr;
  auto names_user = [](const bj::value* v) { return v != nullptr && v->is_string() && !v->get_string().empty(); };
  if (!names_user(user_id)) user_id = request.if_contains("user");
  // metadata is never copied as given; it is rebuilt below from the chosen user name alone.
  for (std::string_view key : {"temperature", "top_p", "top_k", "metadata", "stream"}) {
    if (key == "metadata") {
      // Without a non-empty user name, no metadata is sent at all.
      if (names_user(user_id)) out[key] = bj::object{{"user_id", *user_id}};
    } else if (const bj::value* v = request.if_contains(key)) {
      // The other keys are copied unchanged, including null values.
      out[key] = *v;
    }
  }
  // The clamp runs after the copy: 1.7 is sent as 1, and values at or below 1 are left as they
  // are.
  if (bj::value* temperature = out.if_contains("temperature");
      temperature && temperature->is_number() && temperature->to_number<double>() > 1)
    *temperature = 1;
}

// A JSON schema the answer must follow (response_format json_schema) as
// Messages' output_config; nothing without one.
std::optional<bj::object> messages_output_config(const bj::object& request) {
  const bj::object* format = get_object(request, "response_format");
  // Only json_schema produces a config; a missing schema is sent as an empty object, and the
  // schema's other members are not carried.
  if (format == nullptr || get_string(*format, "type") != "json_schema") return std::nullopt;
  const bj::object* json_schema = get_object(*format, "json_schema");
  const bj::value* schema = json_schema != nullptr ? json_schema->if_contains("schema") : nullptr;
  return bj::object{
      {"format", bj::object{{"type", "json_schema"}, {"schema", schema != nullptr ? *schema : bj::object{}}}}};
}

// Chat tool_choice and parallel_tool_calls as one Messages tool_choice.
Refusable<std::optional<bj::object>> messages_tool_choice(const bj::object& request) {
  // null, absent or "auto" gives no tool_choice unless calls must come one at a time, in which
  // case it becomes auto. "required" maps to any, "none" to none, and a function object to tool
  // with its name; anything else refuses the request.
  const bj::value* choice = request.if_contains("tool_choice");
  const bj::value* parallel = request.if_contains("parallel_tool_calls");
  // Calls one at a time mean something only beside tools.
  const bj::array* tools = get_array(request, "tools");
  const bool one_at_a_time =
      parallel != nullptr && parallel->is_bool() && !parallel->get_bool() && tools != nullptr && !tools->empty();
  bj::object out;
  if (choice == nullptr || choice->is_null() || (choice->is_string() && choice->get_string() == "auto")) {
    if (!one_at_a_time) return std::optional<bj::object>();
    out["type"] = "auto";
  } else if (choice->is_string() && choice->get_string() == "required") {
    out["type"] = "any";
  } else if (choice->is_string() && choice->get_string() == "none") {
    out["type"] = "none";
  } else if (const bj::object* named = choice->if_object(); named && get_string(*named, "type") == "function") {
    const bj::object* function = get_object(*named, "function");
    out["type"] = "tool";
    out["name"] = function != nullptr ? get_string(*function, "name") : std::string();
  } else {
    return no_messages_form(fmt::format("The tool_choice {}", base::json::dump(*choice)));
  }
  // For example, tools present with parallel_tool_calls false and no choice give
  // {"type":"auto","disable_parallel_tool_use":true}; none never takes the flag.
  if (one_at_a_time && get_string(out, "type") != "none") out["disable_parallel_tool_use"] = true;
  return std::optional<bj::object>(std::move(out));
}

// Chat function tools are converted; a tool already in Messages shape (name and input_schema)
// passes as is; anything else gives nothing and is skipped by the caller.
std::optional<bj::object> messages_tool(const bj::value& tool) {
  if (!tool.is_object()) return std::nullopt;
  const bj::object& t = tool.get_object();
  if (get_string(t, "type") == "function") {
    const bj::object* function = get_object(t, "function");
    bj::object schema;
    if (function != nullptr) {
      if (const bj::object* params = get_object(*function, "parameters")) schema = *params;
    }
    // Messages takes only an object schema: a tool without parameters takes
    // none, and a schema that names no type describes an object (its type
    // first, where schemas name it).
    if (schema.empty()) {
      schema = bj::object{{"type", "object"}, {"properties", bj::object{}}};
    } else if (!schema.contains("type")) {
      // For example, {"properties":{...}} becomes {"type":"object","properties":{...}}, with the
      // type as the first member.
      bj::object typed{{"type", "object"}};
      for (const auto& member : schema) typed.emplace(member.key(), member.value());
      schema = std::move(typed);
    }
    return bj::object{{"name", function != nullptr ? get_string(*function, "name") : std::string()},
                      {"description", function != nullptr ? get_string(*function, "description") : std::string()},
                      {"input_schema", std::move(schema)}};
  }
  if (t.contains("name") && t.contains("input_schema")) return t;
  return std::nullopt;
}

}  // namespace

Converted<bj::object> messages_answer_from_chat(const bj::object& completion, bool with_thinking) {
  bj::object choice;
  // A missing choices member is tolerated as an empty choice; choices present but not a non-empty
  // array is a ConversionError.
  if (const bj::value* choices = completion.if_contains("choices")) {
    if (!choices->is_array() || choices->get_array().empty()) return ConversionError{"chat answer has no choices"};
    const bj::value& first = choices->get_array().front();
    // A first choice that is no object leaves the choice empty, which later gives one empty text
    // block.
    if (first.is_object()) choice = first.get_object();
  }
  const bj::object* found = get_object(choice, "message");
  const bj::object message = found != nullptr ? *found : bj::object{};

  const bj::array* calls = get_array(message, "tool_calls");
  const bool has_calls = calls != nullptr && !calls->empty();
  // A finish reason that is no string counts as none given.
  const bj::value* finish = choice.if_contains("finish_reason");
  const std::string stop_reason = stop_reason_for(
      finish != nullptr && finish->is_string() ? std::string_view(finish->get_string()) : "", has_calls);

  bj::array content;
  ChatContent said = chat_content(message);
  // The thinking block comes first and appears only when the caller asks for it and the provider
  // gave reasoning.
  if (with_thinking && !said.reasoning.empty())
    content.push_back(thinking_block(said.reasoning, chat_signed_reasoning(message)));
  // An answer that only calls tools has no text block.
  if (!said.text.empty() || !has_calls) content.push_back(text_block(said.text));
  if (has_calls) {
    for (const auto& entry : *calls) {
      // Non-object entries are skipped, and broken arguments reach the client as {} through
      // tool_input_of.
      if (!entry.is_object()) continue;
      const bj::object& call = entry.get_object();
      const bj::object* function = get_object(call, "function");
      const std::string id = chat_call_id(call);
      const std::string name = function != nullptr ? get_string(*function, "name") : std::string();
      bj::object input = tool_input_of(function != nullptr ? function->if_contains("arguments") : nullptr, id, name);
      content.push_back(bj::object{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}});
    }
  }

  // Messages clients know their answers by a msg_ id.
  std::string id = get_string(completion, "id", "unknown");
  // For example, "chatcmpl-1" becomes "msg_chatcmpl-1", and a missing id becomes "msg_unknown".
  if (!id.starts_with("msg_")) id.insert(0, "msg_");
  return bj::object{{"id", std::move(id)},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"content", std::move(content)},
                    {"model", get_string(completion, "model")},
                    {"stop_reason", stop_reason},
                    {"stop_sequence", nullptr},
                    {"usage", messages_usage(normalize_openai(get_object(completion, "usage")))}};
}

Refusable<bj::object> messages_request_from_chat(const bj::object& request) {
  // The refusal checks run before anything is built, so a refused request yields no partial
  // output.
  if (auto refusal = chat_only_members(request)) return *refusal;
  auto turns = messages_turns(get_array(request, "messages"));
  if (!turns) return turns.error();

  bj::object out;
  out["model"] = get_string(request, "model");
  // Multiple system and developer texts are joined with line feeds into one system string.
  if (!turns->system_texts.empty()) out["system"] = base::text::join(turns->system_texts, "\n");
  out["messages"] = std::move(turns->messages);
  if (const bj::array* tools = get_array(request, "tools")) {
    bj::array converted;
    for (const auto& tool : *tools) {
      if (auto t = messages_tool(tool)) converted.push_back(std::move(*t));
    }
    // A tools list from which nothing converts is left out entirely.
    if (!converted.empty()) out["tools"] = std::move(converted);
  }
  auto tool_choice = messages_tool_choice(request);
  if (!tool_choice) return tool_choice.error();
  if (*tool_choice) out["tool_choice"] = std::move(**tool_choice);
  copy_sampling(request, out);
  if (auto output_config = messages_output_config(request)) out["output_config"] = std::move(*output_config);
  // JSON mode (response_format json_object) is left out: Chat takes it only
  // with a prompt that asks for JSON, which the model reads all the same.
  if (present(request, "max_tokens")) {
    // max_tokens wins over max_completion_tokens, and null counts as absent for both; with neither
    // given, 4096 is sent.
    out["max_tokens"] = request.at("max_tokens");
  } else if (present(request, "max_completion_tokens")) {
    out["max_tokens"] = request.at("max_completion_tokens");
  } else {
    out["max_tokens"] = 4096;
  }
  // A null stop means "no stop sequences"; [null] would be refused upstream.
  if (present(request, "stop")) {
    const bj::value& stop = request.at("stop");
    // A single stop value is wrapped, e.g. "END" becomes ["END"].
    out["stop_sequences"] = stop.is_array() ? stop : bj::value(bj::array{stop});
  }
  // The thinking member is copied as is, whatever its value.
  if (const bj::value* thinking = request.if_contains("thinking")) out["thinking"] = *thinking;
  return out;
}

// Text blocks are joined with line feeds, and tool_use blocks become function calls whose input is
// dumped as an arguments string, {} when missing. Other block types, such as thinking, are not
// carried.
bj::object chat_answer_from_messages(const bj::object& message, const base::Clock& clock) {
  std::vector<std::string> texts;
  bj::array tool_calls;
  if (const bj::array* blocks = get_array(message, "content")) {
    for (const auto& entry : *blocks) {
      if (!entry.is_object()) continue;
      const bj::object& block = entry.get_object();
      std::string type = get_string(block, "type");
      if (type == "text") {
        texts.push_back(get_string(block, "text"));
      } else if (type == "tool_use") {
        const bj::value* input = block.if_contains("input");
        tool_calls.push_back(bj::object{
            {"id", get_string(block, "id")},
            {"type", "function"},
            {"function", bj::object{{"name", get_string(block, "name")},
                                    {"arguments", base::json::dump(input != nullptr ? *input : bj::object{})}}}});
      }
    }
  }
  std::string text;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text += '\n';
    text += texts[i];
  }
  // content is always a string, "" when the answer had no text blocks.
  bj::object chat_message{{"role", "assistant"}, {"content", text}};
  if (!tool_calls.empty()) chat_message["tool_calls"] = std::move(tool_calls);

  return bj::object{
      {"id", get_string(message, "id", "chatcmpl-converted")},
      {"object", "chat.completion"},
      {"created", static_cast<std::int64_t>(clock.now())},
      {"model", get_string(message, "model")},
      {"choices", bj::array{bj::object{{"index", 0},
                                       {"message", std::move(chat_message)},
                                       {"finish_reason", finish_reason_for(get_string(message, "stop_reason"))}}}},
      {"usage", chat_usage(normalize_anthropic({get_object(message, "usage")}))},
  };
}

}  // namespace lumaro::protocol
