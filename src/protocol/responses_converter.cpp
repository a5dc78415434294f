#include "protocol/responses_converter.h"

#include "base/json.h"
#include "base/text.h"

#include <atomic>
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

std::string new_response_id(std::int64_t created_at) {
  return "resp_" + std::to_string(created_at) + "_" + std::to_string(response_counter.fetch_add(1) + 1);
}

std::string output_item_id(std::string_view response_id, bool message, std::size_t index) {
  std::string_view rest = response_id.starts_with("resp_") ? response_id.substr(5) : response_id;
  return std::string(message ? "msg_" : "fc_") + std::string(rest) + "_" + std::to_string(index);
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
  if (input && input->is_array()) {
    for (const auto& entry : input->get_array()) {
      const bj::object* o = entry.if_object();
      if (!o) continue;
      std::string type = base::json::get_string(*o, "type");
      // A message may leave out its type.
      if (type.empty() && o->contains("role")) type = "message";
      if (type == "message") {
        std::string role = base::json::get_string(*o, "role");
        out.push_back(
            bj::object{{"role", role.empty() ? "user" : role}, {"content", text_of(o->if_contains("content"))}});
      } else if (type == "function_call") {
        bj::object call{
            {"id", base::json::get_string(*o, "call_id")},
            {"type", "function"},
            {"function", bj::object{{"name", base::json::get_string(*o, "name")}, {"arguments", arguments_of(*o)}}}};
        // Calls made together are one assistant turn, with its text if any.
        bj::object* last = out.size() > leading ? out.back().if_object() : nullptr;
        if (last && base::json::get_string(*last, "role") == "assistant") {
          bj::value& calls = (*last)["tool_calls"];
          if (!calls.is_array()) calls = bj::array();
          calls.get_array().push_back(std::move(call));
        } else {
          out.push_back(
              bj::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", bj::array{std::move(call)}}});
        }
      } else if (type == "function_call_output") {
        out.push_back(bj::object{{"role", "tool"},
                                 {"tool_call_id", base::json::get_string(*o, "call_id")},
                                 {"content", text_of(o->if_contains("output"))}});
      }
    }
  }
  if (out.size() == leading) out.push_back(bj::object{{"role", "user"}, {"content", "Hello"}});
  return out;
}

bj::object responses_chat_body(const bj::object& body, std::string_view model, bj::array messages) {
  bj::object chat{
      {"model", model}, {"messages", std::move(messages)}, {"stream", base::json::get_bool(body, "stream")}};
  // Without asking, a Chat upstream reports no usage and the stream would
  // count as empty.
  if (base::json::get_bool(body, "stream")) chat["stream_options"] = bj::object{{"include_usage", true}};
  const bj::value* temperature = body.if_contains("temperature");
  chat["temperature"] = temperature && temperature->is_number() ? *temperature : bj::value(1.0);
  const bj::value* max_tokens = body.if_contains("max_output_tokens");
  chat["max_tokens"] = max_tokens && max_tokens->is_number() ? *max_tokens : bj::value(4096);
  const bj::array* tools = base::json::get_array(body, "tools");
  if (tools && !tools->empty()) {
    bj::array converted;
    for (const auto& tool : *tools) {
      const bj::object* t = tool.if_object();
      if (!t || base::json::get_string(*t, "type") != "function") continue;
      const bj::value* parameters = t->if_contains("parameters");
      bj::object function{{"name", base::json::get_string(*t, "name")},
                          {"description", base::json::get_string(*t, "description")},
                          {"parameters", parameters && !parameters->is_null() ? *parameters : bj::object()}};
      converted.push_back(bj::object{{"type", "function"}, {"function", std::move(function)}});
    }
    chat["tools"] = std::move(converted);
  }
  return chat;
}

bj::object responses_answer_from_chat(const bj::object& completion, const NormalizedUsage& usage,
                                      const base::Clock& clock) {
  const bj::object* message = nullptr;
  const bj::array* choices = base::json::get_array(completion, "choices");
  if (choices && !choices->empty() && choices->front().is_object())
    message = base::json::get_object(choices->front().get_object(), "message");
  static const bj::object none;
  if (!message) message = &none;

  const auto created_at = static_cast<std::int64_t>(clock.now());
  const std::string id = new_response_id(created_at);
  bj::array output;
  const bj::array* calls = base::json::get_array(*message, "tool_calls");
  std::string text = text_of(message->if_contains("content"));
  if (!text.empty() || !calls || calls->empty()) {
    output.push_back(bj::object{{"type", "message"},
                                {"id", output_item_id(id, true, output.size())},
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
      output.push_back(bj::object{{"type", "function_call"},
                                  {"id", output_item_id(id, false, output.size())},
                                  {"status", "completed"},
                                  {"call_id", base::json::get_string(*call, "id")},
                                  {"name", base::json::get_string(*function, "name")},
                                  {"arguments", std::move(arguments)}});
    }
  }
  return bj::object{{"id", id},
                    {"object", "response"},
                    {"created_at", created_at},
                    {"status", "completed"},
                    {"model", base::json::get_string(completion, "model")},
                    {"output", std::move(output)},
                    {"usage", responses_usage(usage)}};
}

}  // namespace lumaro::protocol
