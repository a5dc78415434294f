#include "protocol/responses_converter.h"

#include "base/json.h"
#include "base/text.h"

#include <string>
#include <vector>

namespace lumaro::protocol {
namespace {

namespace bj = boost::json;

bool is_text_part(const bj::object& part) {
  std::string type = base::json::get_string(part, "type");
  return type == "output_text" || type == "input_text" || type == "text";
}

}  // namespace
bj::array responses_messages(const bj::object& body) {
  bj::array out;
  const bj::value* input = body.if_contains("input");
  if (input && input->is_string()) {
    out.push_back(bj::object{{"role", "user"}, {"content", input->get_string()}});
    return out;
  }
  if (input && input->is_array()) {
    for (const auto& item : input->get_array()) {
      const bj::object* o = item.if_object();
      if (!o || base::json::get_string(*o, "type") != "message") continue;
      std::string role = base::json::get_string(*o, "role");
      bj::object message{{"role", role.empty() ? "user" : role}};
      const bj::value* content = o->if_contains("content");
      if (content && content->is_string()) {
        message["content"] = content->get_string();
      } else {
        std::vector<std::string> texts;
        if (content && content->is_array()) {
          for (const auto& part : content->get_array()) {
            if (const bj::object* p = part.if_object(); p && is_text_part(*p))
              texts.push_back(base::json::get_string(*p, "text"));
          }
        }
        message["content"] = base::text::join(texts, "\n");
      }
      out.push_back(std::move(message));
    }
  }
  if (out.empty()) out.push_back(bj::object{{"role", "user"}, {"content", "Hello"}});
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
  bj::value text = "";
  const bj::array* choices = base::json::get_array(completion, "choices");
  if (choices && !choices->empty() && choices->front().is_object()) {
    if (const bj::object* message = base::json::get_object(choices->front().get_object(), "message")) {
      if (const bj::value* content = message->if_contains("content")) text = *content;
    }
  }
  bj::object part{{"type", "output_text"}, {"text", std::move(text)}};
  bj::object item{{"type", "message"}, {"id", "msg_1"}, {"content", bj::array{std::move(part)}}};
  return bj::object{
      {"id", "resp_1"},
      {"object", "response"},
      {"created_at", static_cast<std::int64_t>(clock.now())},
      {"status", "completed"},
      {"output", bj::array{std::move(item)}},
      {"usage", bj::object{{"input_tokens", usage.input_tokens},
                           {"output_tokens", usage.output_tokens},
                           {"total_tokens", add_counts(usage.prompt_tokens_gross(), usage.output_tokens)}}}};
}

}  // namespace lumaro::protocol
