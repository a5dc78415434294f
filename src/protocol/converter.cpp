#include "protocol/converter.h"

#include "base/json.h"
#include "protocol/usage.h"

#include <boost/json/array.hpp>
#include <boost/throw_exception.hpp>

#include <optional>
#include <stdexcept>
#include <vector>

namespace lumaro::protocol {
namespace bj = boost::json;
using base::json::get_array;
using base::json::get_object;
using base::json::get_string;

std::string stop_reason_for(std::string_view finish_reason) {
  if (finish_reason == "stop") return "end_turn";
  if (finish_reason == "length") return "max_tokens";
  if (finish_reason == "tool_calls") return "tool_use";
  return std::string(finish_reason);  // content_filter and anything unknown
}

std::string finish_reason_for(std::string_view stop_reason) {
  if (stop_reason == "max_tokens") return "length";
  if (stop_reason == "tool_use") return "tool_calls";
  // A refusal is the model declining to answer: a Chat client knows it as a
  // filtered answer, not as a finished one.
  if (stop_reason == "content_filter" || stop_reason == "refusal") return "content_filter";
  return "stop";  // end_turn, stop_sequence and anything unknown
}

bool asks_for_thinking(const bj::object& request) {
  const bj::object* thinking = get_object(request, "thinking");
  return thinking != nullptr && get_string(*thinking, "type", "enabled") != "disabled";
}

bj::object messages_usage(const NormalizedUsage& u) {
  bj::object counts{{"input_tokens", u.input_tokens}, {"output_tokens", u.output_tokens}};
  if (u.cache_read_tokens) counts["cache_read_input_tokens"] = u.cache_read_tokens;
  if (u.cache_creation_tokens) counts["cache_creation_input_tokens"] = u.cache_creation_tokens;
  return counts;
}

bj::object chat_usage(const NormalizedUsage& u) {
  const std::int64_t prompt = u.prompt_tokens_gross();
  bj::object counts{{"prompt_tokens", prompt},
                    {"completion_tokens", u.output_tokens},
                    {"total_tokens", add_counts(prompt, u.output_tokens)}};
  if (u.cache_read_tokens) counts["prompt_tokens_details"] = bj::object{{"cached_tokens", u.cache_read_tokens}};
  return counts;
}

void throw_exception_from_error(const ConversionError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

namespace {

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

bool present(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && !v->is_null();
}

bj::object text_block(std::string_view text) { return bj::object{{"type", "text"}, {"text", text}}; }

// A Chat provider's reasoning as the thinking block a Messages client reads.
// There is no signature to give: the provider signed nothing.
bj::object thinking_block(std::string_view text) {
  return bj::object{{"type", "thinking"}, {"thinking", text}, {"signature", ""}};
}

// --- Messages request → Chat request --------------------------------------

std::optional<bj::object> system_message(const bj::value& system) {
  if (system.is_string()) return bj::object{{"role", "system"}, {"content", system.get_string()}};
  if (system.is_array()) {
    bool found = false;
    std::string text = join_text_blocks(system.get_array(), &found);
    if (found) return bj::object{{"role", "system"}, {"content", text}};
  }
  return std::nullopt;
}

bj::value flatten_message(const bj::value& message) {
  if (!message.is_object()) return message;
  const bj::object& m = message.get_object();
  const bj::value* content = m.if_contains("content");
  if (content == nullptr || !content->is_array()) return message;
  bj::object out = m;
  out["content"] = join_text_blocks(content->get_array());
  return out;
}

// --- Chat request → Messages request ---------------------------------------

bj::object tool_use_block(const bj::object& call) {
  const bj::object* function = get_object(call, "function");
  bj::value input = bj::object{};
  if (function != nullptr) {
    if (const bj::value* args = function->if_contains("arguments")) {
      if (args->is_string()) {
        // A model that wrote broken arguments still gets its call through.
        if (auto parsed = base::json::parse(args->get_string())) input = std::move(*parsed);
      } else if (args->is_object()) {
        input = *args;
      }
    }
  }
  return bj::object{{"type", "tool_use"},
                    {"id", get_string(call, "id")},
                    {"name", function != nullptr ? get_string(*function, "name") : std::string()},
                    {"input", std::move(input)}};
}

// Builds the Messages `image` block of a Chat image part, or nothing.
std::optional<bj::object> image_block(const bj::object& part) {
  const bj::object* image_url = get_object(part, "image_url");
  std::string url = image_url != nullptr ? get_string(*image_url, "url") : std::string();
  if (url.empty()) return std::nullopt;
  if (url.starts_with("data:")) {
    std::string_view u = url;
    std::size_t comma = u.find(',');
    std::string_view header = u.substr(0, comma);
    std::string_view data = comma == std::string_view::npos ? std::string_view() : u.substr(comma + 1);
    std::string_view media = header.substr(0, header.find(';')).substr(5);
    return bj::object{{"type", "image"},
                      {"source", bj::object{{"type", "base64"},
                                            {"media_type", media.empty() ? std::string_view("image/png") : media},
                                            {"data", data}}}};
  }
  return bj::object{{"type", "image"}, {"source", bj::object{{"type", "url"}, {"url", url}}}};
}

bj::array user_blocks(const bj::value* content) {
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
      blocks.push_back(text_block(get_string(p, "text")));
    } else if (type == "image_url") {
      if (auto image = image_block(p)) blocks.push_back(std::move(*image));
    }
  }
  return blocks;
}

std::optional<bj::object> messages_tool(const bj::value& tool) {
  if (!tool.is_object()) return std::nullopt;
  const bj::object& t = tool.get_object();
  if (get_string(t, "type") == "function") {
    const bj::object* function = get_object(t, "function");
    bj::object schema;
    if (function != nullptr) {
      if (const bj::object* params = get_object(*function, "parameters")) schema = *params;
    }
    return bj::object{{"name", function != nullptr ? get_string(*function, "name") : std::string()},
                      {"description", function != nullptr ? get_string(*function, "description") : std::string()},
                      {"input_schema", std::move(schema)}};
  }
  if (t.contains("name") && t.contains("input_schema")) return t;
  return std::nullopt;
}

}  // namespace

bj::object AnthropicToOpenAI::convert_request(const bj::object& request) {
  std::optional<bj::object> system;
  if (const bj::value* s = request.if_contains("system")) system = system_message(*s);

  bj::object out;
  for (const auto& member : request) {
    std::string_view key = member.key();
    if (key == "system" || key == "anthropic_version" || key == "metadata") continue;
    if (key == "messages" && member.value().is_array()) {
      bj::array messages;
      if (system) messages.push_back(*system);
      for (const auto& m : member.value().get_array()) messages.push_back(flatten_message(m));
      out.emplace(key, std::move(messages));
      continue;
    }
    out.emplace(key, member.value());
  }
  if (system && !request.contains("messages")) out["messages"] = bj::array{*system};
  if (!present(out, "max_tokens")) out["max_tokens"] = 4096;
  // Chat upstreams report the usage of a stream only when asked; without it
  // converted streams would be accounted with no tokens.
  if (base::json::get_bool(out, "stream") && !out.contains("stream_options")) {
    out["stream_options"] = bj::object{{"include_usage", true}};
  }
  return out;
}

Converted<bj::object> AnthropicToOpenAI::convert_response(const bj::object& completion, bool with_thinking) {
  bj::object choice;
  if (const bj::value* choices = completion.if_contains("choices")) {
    if (!choices->is_array() || choices->get_array().empty()) return ConversionError{"chat answer has no choices"};
    const bj::value& first = choices->get_array().front();
    if (first.is_object()) choice = first.get_object();
  }
  const bj::object* found = get_object(choice, "message");
  const bj::object message = found != nullptr ? *found : bj::object{};

  bj::value stop_reason = "";
  if (const bj::value* finish = choice.if_contains("finish_reason")) {
    stop_reason = finish->is_string() ? bj::value(stop_reason_for(finish->get_string())) : *finish;
  }

  bj::array content;
  if (with_thinking) {
    if (std::string reasoning = get_string(message, "reasoning_content"); !reasoning.empty())
      content.push_back(thinking_block(reasoning));
  }
  content.push_back(text_block(get_string(message, "content")));
  const bj::array* calls = get_array(message, "tool_calls");
  if (calls != nullptr && !calls->empty()) {
    for (const auto& entry : *calls) {
      if (!entry.is_object()) continue;
      const bj::object& call = entry.get_object();
      const bj::object* function = get_object(call, "function");
      bj::value input = bj::object{};
      const bj::value* args = function != nullptr ? function->if_contains("arguments") : nullptr;
      if (args != nullptr && !args->is_null()) {
        // Arguments that are not JSON text stay the text they were: the
        // call still reaches the client, as it does in a stream.
        std::optional<bj::value> parsed;
        if (args->is_string()) parsed = base::json::parse(args->get_string());
        input = parsed ? std::move(*parsed) : *args;
      }
      content.push_back(bj::object{{"type", "tool_use"},
                                   {"id", get_string(call, "id")},
                                   {"name", function != nullptr ? get_string(*function, "name") : std::string()},
                                   {"input", std::move(input)}});
    }
    stop_reason = "tool_use";
  }

  // Messages clients know their answers by a msg_ id.
  std::string id = get_string(completion, "id", "unknown");
  if (!id.starts_with("msg_")) id.insert(0, "msg_");
  return bj::object{{"id", std::move(id)},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"content", std::move(content)},
                    {"model", get_string(completion, "model")},
                    {"stop_reason", std::move(stop_reason)},
                    {"stop_sequence", nullptr},
                    {"usage", messages_usage(normalize_openai(get_object(completion, "usage")))}};
}

bj::object OpenAIToAnthropic::convert_request(const bj::object& request) {
  std::vector<std::string> system_texts;
  bj::array messages;
  bj::array held_results;  // tool results wait for the next user turn

  auto flush_results_as_user = [&] {
    if (held_results.empty()) return;
    messages.push_back(bj::object{{"role", "user"}, {"content", std::move(held_results)}});
    held_results = bj::array{};
  };

  if (const bj::array* input = get_array(request, "messages")) {
    for (const auto& entry : *input) {
      if (!entry.is_object()) continue;
      const bj::object& m = entry.get_object();
      const std::string role = get_string(m, "role", "user");
      const bj::value* content = m.if_contains("content");
      if (role == "system") {
        std::string text = content_text(content);
        if (!text.empty()) system_texts.push_back(std::move(text));
      } else if (role == "assistant") {
        flush_results_as_user();
        bj::array blocks;
        if (std::string text = content_text(content); !text.empty()) blocks.push_back(text_block(text));
        if (const bj::array* calls = get_array(m, "tool_calls")) {
          for (const auto& call : *calls) {
            if (call.is_object()) blocks.push_back(tool_use_block(call.get_object()));
          }
        }
        if (!blocks.empty()) messages.push_back(bj::object{{"role", "assistant"}, {"content", std::move(blocks)}});
      } else if (role == "tool") {
        bj::value result_content = content != nullptr && content->is_string()
                                       ? bj::value(content->get_string())
                                       : bj::value(base::json::dump(content != nullptr ? *content : bj::value()));
        held_results.push_back(bj::object{{"type", "tool_result"},
                                          {"tool_use_id", get_string(m, "tool_call_id")},
                                          {"content", std::move(result_content)}});
      } else {
        bj::array blocks = std::move(held_results);
        held_results = bj::array{};
        for (auto& block : user_blocks(content)) blocks.push_back(std::move(block));
        if (!blocks.empty()) messages.push_back(bj::object{{"role", "user"}, {"content", std::move(blocks)}});
      }
    }
  }
  flush_results_as_user();

  bj::object out;
  out["model"] = get_string(request, "model");
  if (!system_texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < system_texts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += system_texts[i];
    }
    out["system"] = joined;
  }
  out["messages"] = std::move(messages);
  if (const bj::array* tools = get_array(request, "tools")) {
    bj::array converted;
    for (const auto& tool : *tools) {
      if (auto t = messages_tool(tool)) converted.push_back(std::move(*t));
    }
    if (!converted.empty()) out["tools"] = std::move(converted);
  }
  for (std::string_view key : {"temperature", "top_p", "top_k", "metadata", "stream"}) {
    if (const bj::value* v = request.if_contains(key)) out[key] = *v;
  }
  if (present(request, "max_tokens")) {
    out["max_tokens"] = request.at("max_tokens");
  } else if (present(request, "max_completion_tokens")) {
    out["max_tokens"] = request.at("max_completion_tokens");
  } else {
    out["max_tokens"] = 4096;
  }
  // A null stop means "no stop sequences"; [null] would be refused upstream.
  if (present(request, "stop")) {
    const bj::value& stop = request.at("stop");
    out["stop_sequences"] = stop.is_array() ? stop : bj::value(bj::array{stop});
  }
  if (const bj::value* thinking = request.if_contains("thinking")) out["thinking"] = *thinking;
  return out;
}

bj::object OpenAIToAnthropic::convert_response(const bj::object& message, const base::Clock& clock) {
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
  bj::object chat_message{{"role", "assistant"}, {"content", text}};
  if (!tool_calls.empty()) chat_message["tool_calls"] = std::move(tool_calls);

  std::string stop_reason = get_string(message, "stop_reason");
  if (stop_reason.empty()) stop_reason = "end_turn";

  return bj::object{
      {"id", get_string(message, "id", "chatcmpl-converted")},
      {"object", "chat.completion"},
      {"created", static_cast<std::int64_t>(clock.now())},
      {"model", get_string(message, "model")},
      {"choices",
       bj::array{bj::object{
           {"index", 0}, {"message", std::move(chat_message)}, {"finish_reason", finish_reason_for(stop_reason)}}}},
      {"usage", chat_usage(normalize_anthropic({get_object(message, "usage")}))},
  };
}

}  // namespace lumaro::protocol
