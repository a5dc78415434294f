#include "protocol/responses_converter.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "protocol/chat_answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace lumaro::protocol {
namespace {

namespace bj = boost::json;

// Answers made in the same second still get different ids.
std::atomic<std::uint64_t> response_counter{0};

bool is_text_part(const bj::object& part) {
  std::string type = base::json::get_string(part, "type");
  return type == "output_text" || type == "input_text" || type == "text";
}

// A text that may come as a string or as a list of text parts.
std::string text_of(const bj::value* content) {
  if (content == nullptr || content->is_null()) return {};
  if (content->is_string()) return std::string(content->get_string());
  if (!content->is_array()) return base::json::dump(*content);
  std::vector<std::string> texts;
  for (const auto& part : content->get_array()) {
    if (const bj::object* p = part.if_object(); p && is_text_part(*p))
      texts.push_back(base::json::get_string(*p, "text"));
  }
  return base::text::join(texts, "\n");
}

// A function call's arguments as the JSON text Chat carries.
std::string arguments_of(const bj::object& o) {
  const bj::value* args = o.if_contains("arguments");
  if (args == nullptr || args->is_null()) return "{}";
  return args->is_string() ? std::string(args->get_string()) : base::json::dump(*args);
}

// --- Responses request → Chat request

RequestRefusal no_chat_form_for(std::string_view what) {
  return RequestRefusal{
      fmt::format("{} has no Chat Completions form and cannot be sent to this model's provider", what)};
}

// The Chat part of a Responses image or file part; nothing for one Chat
// has no form for (responses_chat_refusal names it).
std::optional<bj::object> chat_media_part(const bj::object& part) {
  const std::string type = base::json::get_string(part, "type");
  if (type == "input_image") {
    const std::string url = base::json::get_string(part, "image_url");
    if (url.empty()) return std::nullopt;
    bj::object image{{"url", url}};
    if (std::string detail = base::json::get_string(part, "detail"); !detail.empty()) image["detail"] = detail;
    return bj::object{{"type", "image_url"}, {"image_url", std::move(image)}};
  }
  if (type == "input_file") {
    if (part.contains("file_url")) return std::nullopt;
    bj::object file;
    for (std::string_view key : {"filename", "file_data", "file_id"}) {
      if (std::string value = base::json::get_string(part, key); !value.empty()) file[key] = value;
    }
    return bj::object{{"type", "file"}, {"file", std::move(file)}};
  }
  return std::nullopt;
}

bool is_media_part(const bj::value& part) {
  const bj::object* p = part.if_object();
  if (p == nullptr) return false;
  const std::string type = base::json::get_string(*p, "type");
  return type == "input_image" || type == "input_file";
}

// A content for Chat: its text, or, when it holds an image or a file, its
// text and media parts in order.
bj::value chat_content(const bj::value* content) {
  if (content == nullptr || !content->is_array()) return bj::value(text_of(content));
  const bj::array& parts = content->get_array();
  if (std::none_of(parts.begin(), parts.end(), is_media_part)) return bj::value(text_of(content));
  bj::array out;
  for (const auto& part : parts) {
    const bj::object* p = part.if_object();
    if (p == nullptr) continue;
    if (is_text_part(*p)) {
      out.push_back(bj::object{{"type", "text"}, {"text", base::json::get_string(*p, "text")}});
    } else if (auto media = chat_media_part(*p)) {
      out.push_back(std::move(*media));
    }
  }
  return out;
}

// The media parts of an input item that Chat has no form for.
std::optional<RequestRefusal> unsendable_part(const bj::value* content) {
  if (content == nullptr || !content->is_array()) return std::nullopt;
  for (const auto& part : content->get_array()) {
    if (is_media_part(part) && !chat_media_part(part.get_object())) {
      const bj::object& p = part.get_object();
      return no_chat_form_for(fmt::format("An {} given by {}", base::json::get_string(p, "type"),
                                          p.contains("file_url") ? "file_url" : "file_id"));
    }
  }
  return std::nullopt;
}

// A custom tool as the function a Chat model can call: one string
// parameter, CUSTOM_TOOL_INPUT, holds the tool's free-form input; a grammar the
// input must follow is told in the description.
bj::object chat_custom_tool(const bj::object& tool) {
  std::string description = base::json::get_string(tool, "description");
  if (const bj::object* format = base::json::get_object(tool, "format");
      format && base::json::get_string(*format, "type") == "grammar") {
    if (!description.empty()) description += "\n\n";
    description += fmt::format("The input follows this {} grammar:\n{}", base::json::get_string(*format, "syntax"),
                               base::json::get_string(*format, "definition"));
  }
  bj::object parameters{{"type", "object"},
                        {"properties", bj::object{{CUSTOM_TOOL_INPUT, bj::object{{"type", "string"}}}}},
                        {"required", bj::array{CUSTOM_TOOL_INPUT}},
                        {"additionalProperties", false}};
  return bj::object{{"type", "function"},
                    {"function", bj::object{{"name", base::json::get_string(tool, "name")},
                                            {"description", std::move(description)},
                                            {"parameters", std::move(parameters)}}}};
}

// The arguments of a call to a custom tool: its input as the function's
// one parameter.
std::string custom_arguments(std::string_view input) {
  return base::json::dump(bj::object{{CUSTOM_TOOL_INPUT, input}});
}

// Function tools, those of a namespace tool among them, and custom tools as
// functions; other tool types are the provider's own and are left out
// (left_out_tools names them).
bj::array chat_function_tools(const bj::array* tools) {
  bj::array out;
  if (tools == nullptr) return out;
  for (const auto& tool : *tools) {
    const bj::object* t = tool.if_object();
    if (!t) continue;
    const std::string type = base::json::get_string(*t, "type");
    if (type == "namespace") {
      for (auto& inner : chat_function_tools(base::json::get_array(*t, "tools"))) out.push_back(std::move(inner));
      continue;
    }
    if (type == "custom") {
      out.push_back(chat_custom_tool(*t));
      continue;
    }
    if (type != "function") continue;
    const bj::value* parameters = t->if_contains("parameters");
    bj::object function{{"name", base::json::get_string(*t, "name")},
                        {"description", base::json::get_string(*t, "description")},
                        {"parameters", parameters && !parameters->is_null() ? *parameters : bj::object()}};
    out.push_back(bj::object{{"type", "function"}, {"function", std::move(function)}});
  }
  return out;
}

// The Chat form of a Responses tool_choice, or nothing for one it has none.
std::optional<bj::value> chat_tool_choice_of(const bj::value& choice) {
  if (choice.is_string()) {
    const std::string_view mode = choice.get_string();
    if (mode == "auto" || mode == "none" || mode == "required") return choice;
    return std::nullopt;
  }
  const bj::object* named = choice.if_object();
  // A custom tool is a function to the Chat model.
  const std::string type = named ? base::json::get_string(*named, "type") : std::string();
  if (type != "function" && type != "custom") return std::nullopt;
  return bj::value(
      bj::object{{"type", "function"}, {"function", bj::object{{"name", base::json::get_string(*named, "name")}}}});
}

// The `response_format` of the body's text.format; nothing for plain text.
std::optional<bj::object> response_format_of(const bj::object& body) {
  const bj::object* text = base::json::get_object(body, "text");
  const bj::object* format = text ? base::json::get_object(*text, "format") : nullptr;
  const std::string type = format ? base::json::get_string(*format, "type") : std::string();
  if (type == "json_object") return bj::object{{"type", "json_object"}};
  if (type != "json_schema") return std::nullopt;
  bj::object schema;
  for (std::string_view key : {"name", "description", "schema", "strict"}) {
    if (const bj::value* v = format->if_contains(key)) schema[key] = *v;
  }
  return bj::object{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
}

bool is_tool_output(std::string_view type) {
  return type == "function_call_output" || type == "custom_tool_call_output";
}

// The input items a Chat request carries.
bool has_chat_form(std::string_view type) {
  return type == "message" || type == "function_call" || type == "custom_tool_call" || is_tool_output(type) ||
         type == "reasoning";
}

// The texts of a reasoning item's `key` parts joined.
std::string part_texts(const bj::object& item, std::string_view key) {
  std::string text;
  if (const bj::array* parts = base::json::get_array(item, key)) {
    for (const auto& part : *parts) {
      if (const bj::object* p = part.if_object()) text += base::json::get_string(*p, "text");
    }
  }
  return text;
}

// The text of a reasoning item: its reasoning_text content, else the text
// of the gateway's encrypted_content (a client that keeps no state sends
// only that, with at most a summary), else its summary; with what the
// provider signed, which only the gateway's encrypted_content carries.
// Another provider's encrypted_content cannot be read here: `unreadable`
// counts it.
GatewayReasoning reasoning_of(const bj::object& item, std::size_t& unreadable) {
  const std::string encrypted = base::json::get_string(item, "encrypted_content");
  std::optional<GatewayReasoning> ours;
  if (!encrypted.empty()) {
    ours = gateway_reasoning(encrypted);
    if (!ours) ++unreadable;
  }
  GatewayReasoning reasoning{part_texts(item, "content"), ours ? std::move(ours->signed_reasoning) : std::string()};
  if (reasoning.text.empty()) reasoning.text = ours ? std::move(ours->text) : part_texts(item, "summary");
  return reasoning;
}

// The assistant-side items between two user or tool-output items, as the
// one assistant turn a Chat provider made of them, whatever their order: a
// Chat provider refuses a history in which anything stands between the turn
// that called tools and the tool messages that answer it.
class AssistantTurn {
 public:
  bool empty() const { return !any_text_ && reasoning_.empty() && calls_.empty(); }

  // The pieces of a text are joined as they came: a gateway that split one
  // Chat answer into several items gives it back whole.
  void add_text(bj::value content) {
    if (content.is_string()) {
      text_ += content.get_string();
    } else {
      move_text_to_parts();
      for (auto& part : content.get_array()) parts_.push_back(std::move(part));
    }
    any_text_ = true;
  }
  void add_reasoning(const GatewayReasoning& reasoning) {
    reasoning_ += reasoning.text;
    for (auto& entry : chat_reasoning_details(reasoning.signed_reasoning, reasoning.text))
      details_.push_back(std::move(entry));
  }
  void add_call(bj::object call) { calls_.push_back(std::move(call)); }

  // The turn as a Chat message, appended to `out`; nothing when it is empty.
  void flush(bj::array& out) {
    if (empty()) return;
    bj::object message{{"role", "assistant"}};
    if (!parts_.empty()) {
      move_text_to_parts();
      message["content"] = std::move(parts_);
    } else if (any_text_ || calls_.empty()) {
      message["content"] = std::move(text_);
    } else {
      message["content"] = nullptr;
    }
    if (!calls_.empty()) message["tool_calls"] = std::move(calls_);
    if (!reasoning_.empty()) message["reasoning_content"] = std::move(reasoning_);
    if (!details_.empty()) message["reasoning_details"] = std::move(details_);
    out.push_back(std::move(message));
    *this = AssistantTurn();
  }

 private:
  // Once a piece has images or files, the turn's content is a list of parts.
  void move_text_to_parts() {
    if (!text_.empty()) parts_.push_back(bj::object{{"type", "text"}, {"text", std::move(text_)}});
    text_.clear();
  }

  bool any_text_ = false;
  std::string text_;
  bj::array parts_;
  std::string reasoning_;
  bj::array details_;  // what the provider signed of the reasoning
  bj::array calls_;
};

// What a Responses request asks that a Chat request cannot carry.
std::optional<RequestRefusal> responses_chat_refusal(const bj::object& body) {
  if (!base::json::get_string(body, "previous_response_id").empty()) {
    return RequestRefusal{
        "previous_response_id cannot be used with this model: the gateway keeps no responses; send the whole input"};
  }
  // State the provider would hold for the client: without it the model
  // would answer without the history or instructions it names.
  if (const bj::value* conversation = body.if_contains("conversation"); conversation && !conversation->is_null()) {
    return RequestRefusal{
        "conversation cannot be used with this model: the gateway keeps no conversations; send the whole input"};
  }
  if (const bj::value* prompt = body.if_contains("prompt"); prompt && !prompt->is_null()) {
    return RequestRefusal{
        "prompt cannot be used with this model: the gateway keeps no prompt templates; send the instructions and "
        "input themselves"};
  }
  if (const bj::array* input = base::json::get_array(body, "input")) {
    for (const auto& item : *input) {
      const bj::object* o = item.if_object();
      if (o == nullptr) continue;
      const std::string type = base::json::get_string(*o, "type");
      if (type == "item_reference") {
        return RequestRefusal{
            "An item_reference cannot be used with this model: the gateway keeps no responses; send the whole "
            "input, or ask with store: false so that the client sends its items themselves"};
      }
      if (!type.empty() && !has_chat_form(type))
        return no_chat_form_for(fmt::format("An input item of type '{}'", type));
      if (auto refusal = unsendable_part(o->if_contains(is_tool_output(type) ? "output" : "content"))) return refusal;
    }
  }
  if (const bj::value* choice = body.if_contains("tool_choice"); choice && !choice->is_null()) {
    if (!chat_tool_choice_of(*choice))
      return no_chat_form_for(fmt::format("The tool_choice {}", base::json::dump(*choice)));
  }
  const bj::object* text = base::json::get_object(body, "text");
  const bj::object* format = text ? base::json::get_object(*text, "format") : nullptr;
  if (const std::string type = format ? base::json::get_string(*format, "type") : std::string();
      !type.empty() && type != "text" && type != "json_schema" && type != "json_object")
    return no_chat_form_for(fmt::format("text.format '{}'", type));
  return std::nullopt;
}

}  // namespace

bj::object output_text_part(std::string_view text) {
  return bj::object{{"type", "output_text"}, {"text", text}, {"annotations", bj::array()}};
}

bj::object responses_usage(const NormalizedUsage& usage) {
  // The prompt as the Chat provider counted it: cache reads are part of it
  // (and named apart), so input + output = total.
  const std::int64_t input = add_counts(usage.input_tokens, usage.cache_read_tokens);
  return bj::object{{"input_tokens", input},
                    {"input_tokens_details", bj::object{{"cached_tokens", usage.cache_read_tokens}}},
                    {"output_tokens", usage.output_tokens},
                    {"output_tokens_details", bj::object{{"reasoning_tokens", usage.reasoning_tokens}}},
                    {"total_tokens", add_counts(input, usage.output_tokens)}};
}

ReasoningAsked reasoning_asked(const bj::object& body) {
  ReasoningAsked asked;
  if (const bj::object* reasoning = base::json::get_object(body, "reasoning")) {
    const bj::value* summary = reasoning->if_contains("summary");
    asked.summary = summary != nullptr && !summary->is_null();
  }
  if (const bj::array* include = base::json::get_array(body, "include")) {
    asked.encrypted_content = std::any_of(include->begin(), include->end(), [](const bj::value& v) {
      return v.is_string() && v.get_string() == "reasoning.encrypted_content";
    });
  }
  return asked;
}

std::string gateway_encrypted_prefix() { return std::string(GATEWAY_THINKING_SIGNATURE) + ":"; }

std::string gateway_encrypted_suffix(std::string_view signed_reasoning) {
  return signed_reasoning.empty() ? std::string() : ":" + base::crypto::base64_encode(signed_reasoning);
}

std::string gateway_encrypted_content(std::string_view text, std::string_view signed_reasoning) {
  return gateway_encrypted_prefix() + base::crypto::base64_encode(text) + gateway_encrypted_suffix(signed_reasoning);
}

std::optional<GatewayReasoning> gateway_reasoning(std::string_view encrypted_content) {
  const std::string prefix = gateway_encrypted_prefix();
  if (!encrypted_content.starts_with(prefix)) return std::nullopt;
  encrypted_content.remove_prefix(prefix.size());
  const std::size_t colon = encrypted_content.find(':');
  auto text = base::crypto::base64_decode(encrypted_content.substr(0, colon));
  if (!text || !base::utf8::is_valid(*text)) return std::nullopt;
  GatewayReasoning ours{std::move(*text), {}};
  if (colon != std::string_view::npos) {
    auto entry = base::crypto::base64_decode(encrypted_content.substr(colon + 1));
    if (!entry) return std::nullopt;
    ours.signed_reasoning = std::move(*entry);
  }
  return ours;
}

bj::object summary_text_part(std::string_view text) { return bj::object{{"type", "summary_text"}, {"text", text}}; }

bj::object reasoning_item(std::string_view id, std::string_view text, ReasoningAsked asked,
                          std::string_view signed_reasoning) {
  bj::array summary;
  bj::array content;
  if (!text.empty()) {
    if (asked.summary) summary.push_back(summary_text_part(text));
    content.push_back(bj::object{{"type", "reasoning_text"}, {"text", text}});
  }
  bj::object item{{"id", id}, {"type", "reasoning"}, {"summary", std::move(summary)}, {"content", std::move(content)}};
  if ((asked.encrypted_content || !signed_reasoning.empty()) && !text.empty())
    item["encrypted_content"] = gateway_encrypted_content(text, signed_reasoning);
  return item;
}

std::string custom_tool_input(std::string_view arguments) {
  if (auto parsed = base::json::parse_object(arguments)) {
    if (const bj::value* input = parsed->if_contains(CUSTOM_TOOL_INPUT); input && input->is_string())
      return std::string(input->get_string());
  }
  return std::string(arguments);
}

ToolNames custom_tool_names(const bj::object& body) {
  ToolNames names;
  if (const bj::array* tools = base::json::get_array(body, "tools")) {
    for (const auto& tool : *tools) {
      const bj::object* t = tool.if_object();
      if (t && base::json::get_string(*t, "type") == "custom") names.push_back(base::json::get_string(*t, "name"));
    }
  }
  return names;
}

ToolNames left_out_tools(const bj::object& body) {
  ToolNames names;
  if (const bj::array* tools = base::json::get_array(body, "tools")) {
    for (const auto& tool : *tools) {
      const bj::object* t = tool.if_object();
      if (t == nullptr) continue;
      const std::string type = base::json::get_string(*t, "type");
      if (type == "function" || type == "custom" || type == "namespace") continue;
      const std::string name = base::json::get_string(*t, "name");
      names.push_back(name.empty() ? type : type + " " + name);
    }
  }
  return names;
}

std::string new_response_id(std::int64_t created_at) {
  return "resp_" + std::to_string(created_at) + "_" + std::to_string(response_counter.fetch_add(1) + 1);
}

std::string output_item_id(std::string_view response_id, std::string_view prefix, std::size_t index) {
  std::string_view rest = response_id.starts_with("resp_") ? response_id.substr(5) : response_id;
  return std::string(prefix) + std::string(rest) + "_" + std::to_string(index);
}

bj::array responses_messages(const bj::object& body) {
  bj::array out;
  if (std::string instructions = base::json::get_string(body, "instructions"); !instructions.empty())
    out.push_back(bj::object{{"role", "system"}, {"content", instructions}});
  const std::size_t leading = out.size();
  const bj::value* input = body.if_contains("input");
  if (input && input->is_string()) {
    out.push_back(bj::object{{"role", "user"}, {"content", input->get_string()}});
    return out;
  }
  // Images and files of tool outputs follow the run of tool messages as a
  // user message: nothing may stand between a tool call and its output.
  bj::array attached;
  auto attach = [&out, &attached] {
    if (attached.empty()) return;
    out.push_back(bj::object{{"role", "user"}, {"content", std::move(attached)}});
    attached = bj::array();
  };
  // The text of reasoning items goes back as the reasoning_content of its
  // assistant turn, as a Chat provider gave it: reasoning models that called
  // tools need it in the next turn. Reasoning alone is a turn of its own.
  AssistantTurn turn;
  std::size_t unreadable = 0;
  if (input && input->is_array()) {
    for (const auto& entry : input->get_array()) {
      const bj::object* o = entry.if_object();
      if (!o) continue;
      std::string type = base::json::get_string(*o, "type");
      // A message may leave out its type.
      if (type.empty() && o->contains("role")) type = "message";
      const std::string role = base::json::get_string(*o, "role");
      if (!is_tool_output(type)) attach();
      if (type == "reasoning") {
        turn.add_reasoning(reasoning_of(*o, unreadable));
      } else if (type == "message" && role == "assistant") {
        turn.add_text(chat_content(o->if_contains("content")));
      } else if (type == "function_call" || type == "custom_tool_call") {
        const bool custom = type == "custom_tool_call";
        turn.add_call(bj::object{
            {"id", base::json::get_string(*o, "call_id")},
            {"type", "function"},
            {"function", bj::object{{"name", base::json::get_string(*o, "name")},
                                    {"arguments", custom ? custom_arguments(base::json::get_string(*o, "input"))
                                                         : arguments_of(*o)}}}});
      } else if (type == "message") {
        turn.flush(out);
        out.push_back(
            bj::object{{"role", role.empty() ? "user" : role}, {"content", chat_content(o->if_contains("content"))}});
      } else if (is_tool_output(type)) {
        turn.flush(out);
        const bj::value* output = o->if_contains("output");
        if (bj::value parts = chat_content(output); parts.is_array()) {
          for (auto& part : parts.get_array()) {
            if (base::json::get_string(part.get_object(), "type") != "text") attached.push_back(std::move(part));
          }
        }
        out.push_back(bj::object{
            {"role", "tool"}, {"tool_call_id", base::json::get_string(*o, "call_id")}, {"content", text_of(output)}});
      }
    }
  }
  turn.flush(out);
  attach();
  if (unreadable > 0) {
    base::logger("lumaro.responses")
        ->info(
            "{} reasoning item(s) carry another provider's encrypted_content, which a Chat Completions provider "
            "cannot read: left out",
            unreadable);
  }
  if (out.size() == leading) out.push_back(bj::object{{"role", "user"}, {"content", "Hello"}});
  return out;
}

Refusable<bj::object> responses_chat_body(const bj::object& body, std::string_view model, bj::array messages) {
  if (auto refusal = responses_chat_refusal(body)) return *refusal;
  bj::object chat{
      {"model", model}, {"messages", std::move(messages)}, {"stream", base::json::get_bool(body, "stream")}};
  // Without asking, a Chat upstream reports no usage and the stream would
  // count as empty.
  if (base::json::get_bool(body, "stream")) chat["stream_options"] = bj::object{{"include_usage", true}};
  // Only what the client gave: the provider's own defaults hold otherwise.
  for (std::string_view key : {"temperature", "top_p"}) {
    if (const bj::value* v = body.if_contains(key); v && v->is_number()) chat[key] = *v;
  }
  if (const bj::value* max_tokens = body.if_contains("max_output_tokens"); max_tokens && max_tokens->is_number())
    chat["max_tokens"] = *max_tokens;
  // Chat takes tool_choice and parallel_tool_calls only beside tools (an
  // empty list of them not at all).
  if (bj::array tools = chat_function_tools(base::json::get_array(body, "tools")); !tools.empty()) {
    chat["tools"] = std::move(tools);
    if (const bj::value* choice = body.if_contains("tool_choice"); choice && !choice->is_null())
      chat["tool_choice"] = *chat_tool_choice_of(*choice);
    if (const bj::value* parallel = body.if_contains("parallel_tool_calls"); parallel && parallel->is_bool())
      chat["parallel_tool_calls"] = *parallel;
  }
  if (auto format = response_format_of(body)) chat["response_format"] = std::move(*format);
  return chat;
}

bj::object responses_answer_from_chat(const bj::object& completion, const NormalizedUsage& usage,
                                      const base::Clock& clock, const ToolNames& custom_tools,
                                      ReasoningAsked reasoning) {
  const bj::object* message = nullptr;
  std::string_view incomplete;
  const bj::array* choices = base::json::get_array(completion, "choices");
  if (choices && !choices->empty() && choices->front().is_object()) {
    message = base::json::get_object(choices->front().get_object(), "message");
    incomplete = incomplete_reason_for(base::json::get_string(choices->front().get_object(), "finish_reason"));
  }
  static const bj::object none;
  if (!message) message = &none;

  const auto created_at = static_cast<std::int64_t>(clock.now());
  const std::string id = new_response_id(created_at);
  bj::array output;
  // The provider's reasoning leads, as a Responses model's does.
  ChatContent said = chat_content(*message);
  if (!said.reasoning.empty())
    output.push_back(reasoning_item(output_item_id(id, "rs_", output.size()), said.reasoning, reasoning,
                                    chat_signed_reasoning(*message)));
  const bj::array* calls = base::json::get_array(*message, "tool_calls");
  std::string& text = said.text;
  if (!text.empty() || !calls || calls->empty()) {
    output.push_back(bj::object{{"type", "message"},
                                {"id", output_item_id(id, "msg_", output.size())},
                                {"status", "completed"},
                                {"role", "assistant"},
                                {"content", bj::array{output_text_part(text)}}});
  }
  if (calls) {
    for (const auto& entry : *calls) {
      const bj::object* call = entry.if_object();
      if (!call) continue;
      const bj::object* function = base::json::get_object(*call, "function");
      if (!function) function = &none;
      // A call without argument text has the empty object as arguments.
      std::string arguments = arguments_of(*function);
      if (arguments.empty()) arguments = "{}";
      const std::string name = base::json::get_string(*function, "name");
      const std::string call_id = chat_call_id(*call);
      if (std::find(custom_tools.begin(), custom_tools.end(), name) != custom_tools.end()) {
        output.push_back(bj::object{{"type", "custom_tool_call"},
                                    {"id", output_item_id(id, "ctc_", output.size())},
                                    {"status", "completed"},
                                    {"call_id", call_id},
                                    {"name", name},
                                    {"input", custom_tool_input(arguments)}});
        continue;
      }
      output.push_back(bj::object{{"type", "function_call"},
                                  {"id", output_item_id(id, "fc_", output.size())},
                                  {"status", "completed"},
                                  {"call_id", call_id},
                                  {"name", base::json::get_string(*function, "name")},
                                  {"arguments", std::move(arguments)}});
    }
  }
  bj::object answer{{"id", id},
                    {"object", "response"},
                    {"created_at", created_at},
                    {"status", incomplete.empty() ? "completed" : "incomplete"},
                    {"model", base::json::get_string(completion, "model")},
                    {"output", std::move(output)},
                    {"usage", responses_usage(usage)}};
  // A cut or withheld answer says why it is incomplete.
  if (!incomplete.empty()) answer["incomplete_details"] = bj::object{{"reason", incomplete}};
  return answer;
}

}  // namespace lumaro::protocol
