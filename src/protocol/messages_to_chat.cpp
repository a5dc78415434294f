// A Messages request as a Chat Completions request (chat_request_from_messages):
// the turns with their tool calls, tool results, images
// and documents, and the members Chat names differently.
#include "protocol/converter.h"

#include "base/json.h"
#include "protocol/data_url.h"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace lumaro::protocol {
namespace {

namespace bj = boost::json;
using base::json::get_object;
using base::json::get_string;

// Chat takes at most this many stop sequences.
constexpr std::size_t MAX_CHAT_STOP = 4;

RequestRefusal no_chat_form(std::string_view what) {
  return RequestRefusal{
      fmt::format("{} has no Chat Completions form and cannot be sent to this model's provider", what)};
}

// --- Content blocks → Chat content parts

bj::object chat_text_part(std::string_view text) { return bj::object{{"type", "text"}, {"text", text}}; }

Refusable<bj::object> image_url_part(const bj::object& block) {
  const bj::object* source = get_object(block, "source");
  const std::string kind = source != nullptr ? get_string(*source, "type") : std::string();
  std::string url;
  if (kind == "base64") url = base64_data_url(get_string(*source, "media_type"), get_string(*source, "data"));
  else if (kind == "url") url = get_string(*source, "url");
  else return no_chat_form(fmt::format("An image with source '{}'", kind));
  return bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", std::move(url)}}}};
}

// A PDF becomes a file part; a plain-text document its text.
Refusable<bj::object> document_part(const bj::object& block) {
  const bj::object* source = get_object(block, "source");
  const std::string kind = source != nullptr ? get_string(*source, "type") : std::string();
  const std::string media = source != nullptr ? get_string(*source, "media_type") : std::string();
  if (kind == "text") return chat_text_part(get_string(*source, "data"));
  if (kind != "base64" || media != "application/pdf")
    return no_chat_form(fmt::format("A document with source '{}' of type '{}'", kind, media));
  const std::string title = get_string(block, "title");
  return bj::object{{"type", "file"},
                    {"file", bj::object{{"filename", title.empty() ? std::string("document.pdf") : title},
                                        {"file_data", base64_data_url(media, get_string(*source, "data"))}}}};
}

// The Chat part of a user block other than a tool result.
Refusable<bj::object> user_part(const bj::object& block) {
  const std::string type = get_string(block, "type");
  if (type == "text") return chat_text_part(get_string(block, "text"));
  if (type == "image") return image_url_part(block);
  if (type == "document") return document_part(block);
  return no_chat_form(fmt::format("A content block of type '{}'", type));
}

// User content from parts: their text when all are text, else the parts.
bj::value user_content(bj::array parts) {
  const bool all_text = std::all_of(parts.begin(), parts.end(),
                                    [](const bj::value& p) { return get_string(p.get_object(), "type") == "text"; });
  if (!all_text) return parts;
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += '\n';
    text += get_string(parts[i].get_object(), "text");
  }
  return bj::value(std::move(text));
}

// --- Turns

// The tool call ids of the last assistant turn, in the order of the calls.
using CallOrder = std::vector<std::string>;

// An assistant message adds its calls to `calls`.
Refusable<bj::object> assistant_message(const bj::object& message, CallOrder& calls) {
  bj::object out = message;
  const bj::value* content = message.if_contains("content");
  if (content == nullptr || !content->is_array()) return out;
  std::string text;
  bool any_text = false;
  std::string reasoning;
  bj::array details;
  bj::array tool_calls;
  for (const auto& entry : content->get_array()) {
    const bj::object* block = entry.if_object();
    if (block == nullptr) continue;
    const std::string type = get_string(*block, "type");
    if (type == "text") {
      if (any_text) text += '\n';
      any_text = true;
      text += get_string(*block, "text");
    } else if (const std::string signature = get_string(*block, "signature");
               type == "thinking" && (signature.empty() || is_gateway_thinking_signature(signature))) {
      // Reasoning unsigned or signed by this gateway is a Chat provider's
      // reasoning_content as the gateway gave it to the client: it goes
      // back where it came from, with what the provider signed of it, as
      // reasoning models that called tools need it in the next turn.
      const std::string thinking = get_string(*block, "thinking");
      reasoning += thinking;
      for (auto& entry : chat_reasoning_details(signed_reasoning_in(signature), thinking))
        details.push_back(std::move(entry));
    } else if (type == "tool_use") {
      const bj::value* input = block->if_contains("input");
      calls.push_back(get_string(*block, "id"));
      tool_calls.push_back(bj::object{
          {"id", calls.back()},
          {"type", "function"},
          {"function", bj::object{{"name", get_string(*block, "name")},
                                  {"arguments", base::json::dump(input != nullptr ? *input : bj::object{})}}}});
    } else if (type != "thinking" && type != "redacted_thinking") {
      // Signed reasoning is a Messages provider's, which only it can read
      // back, and is left behind; anything else the model said or did would
      // be lost.
      return no_chat_form(fmt::format("A content block of type '{}'", type));
    }
  }
  out["content"] = std::move(text);
  if (!reasoning.empty()) out["reasoning_content"] = std::move(reasoning);
  if (!details.empty()) out["reasoning_details"] = std::move(details);
  if (!tool_calls.empty()) out["tool_calls"] = std::move(tool_calls);
  return out;
}

// `next`, an assistant message, joined to the assistant message before it:
// texts joined with a line feed, reasoning (with its signed details) and
// tool calls after its own.
void join_assistant(bj::object& into, bj::object next) {
  const std::string text = get_string(into, "content");
  const std::string more = get_string(next, "content");
  into["content"] = text.empty() ? more : more.empty() ? text : text + '\n' + more;
  if (std::string reasoning = get_string(next, "reasoning_content"); !reasoning.empty())
    into["reasoning_content"] = get_string(into, "reasoning_content") + reasoning;
  for (std::string_view key : {"reasoning_details", "tool_calls"}) {
    bj::value* more_items = next.if_contains(key);
    if (more_items == nullptr || !more_items->is_array()) continue;
    bj::value& own = into[key];
    if (!own.is_array()) own = bj::array();
    for (auto& item : more_items->get_array()) own.get_array().push_back(std::move(item));
  }
}

struct ToolResult {
  std::size_t order;  // the place of its call in the assistant turn
  bj::object message;
};

// A tool result as a "tool" message; images and documents in it go to
// `attached`, which follows the tool messages as a user message.
Refusable<ToolResult> tool_result(const bj::object& block, const CallOrder& calls, bj::array& attached) {
  const std::string id = get_string(block, "tool_use_id");
  std::string text;
  const bj::value* content = block.if_contains("content");
  if (content != nullptr && content->is_string()) text = content->get_string();
  if (content != nullptr && content->is_array()) {
    bool any_text = false;
    for (const auto& entry : content->get_array()) {
      const bj::object* inner = entry.if_object();
      if (inner == nullptr) continue;
      auto part = user_part(*inner);
      if (!part) return part.error();
      if (get_string(*part, "type") != "text") {
        attached.push_back(std::move(*part));
        continue;
      }
      if (any_text) text += '\n';
      any_text = true;
      text += get_string(*part, "text");
    }
  }
  const auto found = std::find(calls.begin(), calls.end(), id);
  return ToolResult{static_cast<std::size_t>(found - calls.begin()),
                    bj::object{{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(text)}}};
}

// A user turn: its tool results as tool messages in the order of the
// calls, then one user message with what the results attached and the
// turn's own blocks.
Refusable<void> append_user_turn(const bj::object& message, const CallOrder& calls, bj::array& out) {
  const bj::value* content = message.if_contains("content");
  if (content == nullptr || !content->is_array()) {
    out.push_back(message);
    return {};
  }
  std::vector<ToolResult> results;
  bj::array attached;
  bj::array own;
  for (const auto& entry : content->get_array()) {
    const bj::object* block = entry.if_object();
    if (block == nullptr) continue;
    if (get_string(*block, "type") == "tool_result") {
      auto result = tool_result(*block, calls, attached);
      if (!result) return result.error();
      results.push_back(std::move(*result));
      continue;
    }
    auto part = user_part(*block);
    if (!part) return part.error();
    own.push_back(std::move(*part));
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const ToolResult& a, const ToolResult& b) { return a.order < b.order; });
  for (auto& result : results) out.push_back(std::move(result.message));
  for (auto& part : own) attached.push_back(std::move(part));
  if (!attached.empty() || results.empty()) {
    bj::object user = message;
    user["content"] = user_content(std::move(attached));
    out.push_back(std::move(user));
  }
  return {};
}

std::optional<bj::object> system_message(const bj::value& system) {
  if (system.is_string()) return bj::object{{"role", "system"}, {"content", system.get_string()}};
  if (!system.is_array()) return std::nullopt;
  std::string text;
  bool any = false;
  for (const auto& block : system.get_array()) {
    if (!block.is_object() || get_string(block.get_object(), "type") != "text") continue;
    if (any) text += '\n';
    any = true;
    text += get_string(block.get_object(), "text");
  }
  if (!any) return std::nullopt;
  return bj::object{{"role", "system"}, {"content", std::move(text)}};
}

Refusable<bj::array> chat_messages(const bj::value& messages, const std::optional<bj::object>& system) {
  bj::array out;
  if (system) out.push_back(*system);
  if (!messages.is_array()) return out;
  CallOrder calls;
  for (const auto& entry : messages.get_array()) {
    const bj::object* message = entry.if_object();
    if (message == nullptr) {
      out.push_back(entry);
      continue;
    }
    if (get_string(*message, "role") == "assistant") {
      auto converted = assistant_message(*message, calls);
      if (!converted) return converted.error();
      // Assistant turns in a row are one turn to a Chat provider, whose
      // tool messages must follow the turn that holds their calls.
      if (bj::object* last = out.empty() ? nullptr : out.back().if_object();
          last != nullptr && get_string(*last, "role") == "assistant") {
        join_assistant(*last, std::move(*converted));
      } else {
        out.push_back(std::move(*converted));
      }
      continue;
    }
    if (auto appended = append_user_turn(*message, calls, out); !appended) return appended.error();
    calls.clear();
  }
  return out;
}

// --- Members Chat names differently

Refusable<bj::array> function_tools(const bj::value& tools) {
  bj::array out;
  if (!tools.is_array()) return out;
  for (const auto& entry : tools.get_array()) {
    const bj::object* tool = entry.if_object();
    if (tool == nullptr) continue;
    const std::string type = get_string(*tool, "type");
    if ((!type.empty() && type != "custom") || !tool->contains("input_schema"))
      return no_chat_form(fmt::format("The tool '{}' of type '{}'", get_string(*tool, "name"), type));
    bj::object function{{"name", get_string(*tool, "name")}};
    if (const bj::value* description = tool->if_contains("description"); description && description->is_string())
      function["description"] = *description;
    function["parameters"] = tool->at("input_schema");
    out.push_back(bj::object{{"type", "function"}, {"function", std::move(function)}});
  }
  return out;
}

Refusable<bj::value> chat_tool_choice(const bj::value& choice) {
  const bj::object* c = choice.if_object();
  const std::string type = c != nullptr ? get_string(*c, "type") : std::string();
  if (type == "auto" || type == "none") return bj::value(type);
  if (type == "any") return bj::value("required");
  if (type == "tool")
    return bj::value(bj::object{{"type", "function"}, {"function", bj::object{{"name", get_string(*c, "name")}}}});
  return no_chat_form(fmt::format("The tool_choice '{}'", c != nullptr ? type : base::json::dump(choice)));
}

Refusable<bj::value> chat_stop(const bj::value& stop_sequences) {
  const bj::array* list = stop_sequences.if_array();
  if (list != nullptr && list->size() > MAX_CHAT_STOP) {
    return RequestRefusal{fmt::format("stop_sequences: this model's provider takes at most {} stop sequences, not {}",
                                      MAX_CHAT_STOP, list->size())};
  }
  return stop_sequences;
}

// output_config: its reasoning effort is, like thinking, a Messages-only
// hint and stays behind; a JSON schema the answer must follow becomes
// response_format. Anything else in it would be lost.
Refusable<std::optional<bj::object>> chat_response_format(const bj::value& config) {
  const bj::object* members = config.if_object();
  std::optional<bj::object> out;
  if (members == nullptr) return out;
  for (const auto& member : *members) {
    const bj::object* format = member.value().if_object();
    if (member.key() == "format" && format != nullptr && get_string(*format, "type") == "json_schema") {
      const bj::value* schema = format->if_contains("schema");
      out = bj::object{
          {"type", "json_schema"},
          {"json_schema",
           bj::object{{"name", "output"}, {"schema", schema != nullptr ? *schema : bj::object{}}, {"strict", true}}}};
    } else if (member.key() != "effort" && !(member.key() == "format" && member.value().is_null())) {
      return no_chat_form(
          fmt::format("output_config.{} {}", std::string(member.key()), base::json::dump(member.value())));
    }
  }
  return out;
}

// Members a Chat provider does not know and is not sent.
bool messages_only(std::string_view key) {
  return key == "system" || key == "anthropic_version" || key == "metadata" || key == "thinking" || key == "top_k" ||
         key == "context_management" || key == "output_config";
}

// One member of the request, in its Chat form, added to `out`.
Refusable<void> add_chat_member(const bj::object& request, std::string_view key, const bj::value& value,
                                const std::optional<bj::object>& system, bj::object& out) {
  if (key == "output_config") {
    auto format = chat_response_format(value);
    if (!format) return format.error();
    if (*format) out.emplace("response_format", std::move(**format));
  }
  if (messages_only(key)) return {};
  if (key == "messages") {
    auto messages = chat_messages(value, system);
    if (!messages) return messages.error();
    out.emplace(key, std::move(*messages));
  } else if (key == "tools") {
    auto tools = function_tools(value);
    if (!tools) return tools.error();
    if (!tools->empty()) out.emplace(key, std::move(*tools));
  } else if (key == "tool_choice") {
    auto choice = chat_tool_choice(value);
    if (!choice) return choice.error();
    out.emplace(key, std::move(*choice));
    // Chat takes parallel_tool_calls only beside tools.
    const bj::array* tools = base::json::get_array(request, "tools");
    if (base::json::get_bool(value.get_object(), "disable_parallel_tool_use") && tools && !tools->empty())
      out.emplace("parallel_tool_calls", false);
  } else if (key == "stop_sequences") {
    auto stop = chat_stop(value);
    if (!stop) return stop.error();
    const bool none = stop->is_null() || (stop->is_array() && stop->get_array().empty());
    if (!none) out.emplace("stop", std::move(*stop));
  } else {
    out.emplace(key, value);
  }
  return {};
}

}  // namespace

Refusable<bj::object> chat_request_from_messages(const bj::object& request) {
  std::optional<bj::object> system;
  if (const bj::value* s = request.if_contains("system")) system = system_message(*s);

  bj::object out;
  for (const auto& member : request) {
    if (auto added = add_chat_member(request, member.key(), member.value(), system, out); !added) return added.error();
  }
  if (system && !request.contains("messages")) out["messages"] = bj::array{*system};
  const bj::value* max_tokens = out.if_contains("max_tokens");
  if (max_tokens == nullptr || max_tokens->is_null()) out["max_tokens"] = 4096;
  // Chat upstreams report the usage of a stream only when asked; without it
  // converted streams would be accounted with no tokens.
  if (base::json::get_bool(out, "stream") && !out.contains("stream_options")) {
    out["stream_options"] = bj::object{{"include_usage", true}};
  }
  return out;
}

}  // namespace lumaro::protocol
