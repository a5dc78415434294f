/*
 * Makes one call of the configured `pro` model for the configuration agent and reads its reply
 * back in one shape. The run keeps its conversation in the Chat Completions form. call_model reads
 * the configuration on every call and uses the Messages protocol when the model's downstream
 * protocol is "anthropic", the Chat Completions protocol otherwise. For Messages, messages_form
 * converts the conversation and the system message is sent on its own. Either reply becomes a
 * ModelAnswer whose tool calls are in the Chat Completions form, so arguments_of and name_of read
 * every call the same way.
 */
#include "agent_config/agent_model.h"

#include <boost/asio/this_coro.hpp>

#include <stdexcept>

#include "agent_config/agent.h"
#include "base/excerpt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "http/client.h"

namespace lumaro::agent_config {

namespace {

namespace asio = boost::asio;

base::Logger model_log() { return base::logger("lumaro.agent-config.agent"); }

constexpr const char* NO_PRO_MODEL = "未配置复杂问题模型（cfg.models.pro），无法使用 Agent 配置";

// A call of the Messages form ({id, name, input}) in the Chat Completions form.
bj::object chat_form_call(const bj::object& block) {
  // An input that is missing or not a map becomes an empty map; the arguments go out as that map's
  // JSON text, the way the Chat Completions form carries them.
  const auto* input = block.if_contains("input");
  const bj::value arguments = input && input->is_object() ? *input : bj::value(bj::object{});
  return {{"id", base::json::get_string(block, "id")},
          {"type", "function"},
          {"function",
           bj::object{{"name", base::json::get_string(block, "name")}, {"arguments", base::json::dump(arguments)}}}};
}

// The conversation (Chat Completions form) as Messages: the system message
// left out, assistant turns as text and tool_use blocks, tool answers as
// user turns with one tool_result block.
bj::array messages_form(const bj::array& conversation) {
  bj::array out;
  // Each element must be a map; roles other than user, assistant and tool, the system message
  // among them, add nothing to the result.
  for (const auto& m : conversation) {
    const bj::object& message = m.as_object();
    const std::string role = base::json::get_string(message, "role");
    if (role == "user") {
      out.push_back(bj::object{{"role", "user"}, {"content", base::json::get_string(message, "content")}});
    } else if (role == "assistant") {
      bj::array blocks;
      // An empty text adds no block, so an assistant turn that only calls tools holds just its
      // tool_use blocks.
      if (std::string text = base::json::get_string(message, "content"); !text.empty())
        blocks.push_back(bj::object{{"type", "text"}, {"text", text}});
      if (const bj::array* calls = base::json::get_array(message, "tool_calls")) {
        for (const auto& c : *calls) {
          const bj::object& call = c.as_object();
          // name_of and arguments_of turn the Chat Completions call, whose arguments may be a JSON
          // text, back into a name and a map for the input.
          blocks.push_back(bj::object{{"type", "tool_use"},
                                      {"id", base::json::get_string(call, "id")},
                                      {"name", name_of(call)},
                                      {"input", arguments_of(call)}});
        }
      }
      out.push_back(bj::object{{"role", "assistant"}, {"content", std::move(blocks)}});
    } else if (role == "tool") {
      // Each tool answer becomes a user turn of its own holding one tool_result block, matched to
      // its call by tool_use_id.
      out.push_back(
          bj::object{{"role", "user"},
                     {"content", bj::array{bj::object{{"type", "tool_result"},
                                                      {"tool_use_id", base::json::get_string(message, "tool_call_id")},
                                                      {"content", base::json::get_string(message, "content")}}}}});
    }
  }
  return out;
}

std::string joined_texts(const bj::array& blocks) {
  std::vector<std::string> parts;
  for (const auto& b : blocks) {
    // Blocks that are not maps or not of type text are skipped; the texts are joined with line
    // breaks, and no text blocks give an empty text.
    if (!b.is_object()) continue;
    const bj::object& block = b.get_object();
    if (base::json::get_string(block, "type") == "text") parts.push_back(base::json::get_string(block, "text"));
  }
  return base::text::join(parts, "\n");
}

ModelAnswer read_messages_answer(const bj::object& body) {
  ModelAnswer answer;
  const bj::array* content = base::json::get_array(body, "content");
  // A body without a content list answers no text and no tool calls.
  if (!content) return answer;
  answer.text = joined_texts(*content);
  for (const auto& b : *content) {
    if (b.is_object() && base::json::get_string(b.get_object(), "type") == "tool_use")
      answer.tool_calls.push_back(chat_form_call(b.get_object()));
  }
  return answer;
}

ModelAnswer read_chat_answer(const bj::object& body) {
  ModelAnswer answer;
  const auto* choices = body.if_contains("choices");
  // A body with no choices at all answers an empty answer, but choices that are present and not a
  // non-empty list throw.
  if (!choices) return answer;
  if (!choices->is_array() || choices->get_array().empty()) throw std::runtime_error("模型回复中没有 choices");
  const auto& first = choices->get_array().front();
  const bj::object* message = first.is_object() ? base::json::get_object(first.get_object(), "message") : nullptr;
  // Only the first choice is read; one without a message map answers an empty answer.
  if (!message) return answer;
  if (const bj::array* calls = base::json::get_array(*message, "tool_calls")) {
    for (const auto& c : *calls)
      if (c.is_object()) answer.tool_calls.push_back(c.get_object());
  }
  if (const auto* content = message->if_contains("content")) {
    // Content may be a plain string or a list of blocks, whose text blocks are joined as for the
    // Messages form.
    if (content->is_string()) answer.text = std::string(content->get_string());
    if (content->is_array()) answer.text = joined_texts(content->get_array());
  }
  return answer;
}

std::string strip_suffix(std::string url, std::string_view suffix) {
  if (url.ends_with(suffix)) url.resize(url.size() - suffix.size());
  return url;
}

}  // namespace

// Reads only arguments below "function"; a text that does not parse as a JSON map, or arguments of
// any other type, give an empty map.
bj::object arguments_of(const bj::object& call) {
  const bj::object* function = base::json::get_object(call, "function");
  if (!function) return {};
  const auto* arguments = function->if_contains("arguments");
  if (!arguments) return {};
  if (arguments->is_object()) return arguments->get_object();
  if (arguments->is_string()) return base::json::parse_object(arguments->get_string()).value_or(bj::object{});
  return {};
}

std::string name_of(const bj::object& call) {
  const bj::object* function = base::json::get_object(call, "function");
  // Takes function.name when the call has a function map, else the call's own name, so calls of
  // both forms are read.
  return function ? base::json::get_string(*function, "name") : base::json::get_string(call, "name");
}

asio::awaitable<ModelAnswer> call_model(const bj::array& conversation, const tools::ToolRegistry& registry) {
  // The configuration is read on each call, so a changed model, key or address takes effect at the
  // run's next model call.
  const std::shared_ptr<const config::AppConfig> cfg = config::get_config();
  const std::string& model = cfg->models.pro;
  if (model.empty()) throw std::runtime_error(NO_PRO_MODEL);
  const std::string key = cfg->get_model_api_key(model);
  const std::string protocol = cfg->get_downstream_protocol(model);
  const bool messages = protocol == "anthropic";

  http::Headers headers{{"Content-Type", "application/json"}};
  std::string endpoint;
  bj::object body;
  if (messages) {
    const std::string base = strip_suffix(strip_suffix(cfg->get_model_url(model, "anthropic"), "/"), "/v1");
    endpoint = base + "/v1/messages";
    headers.emplace_back("x-api-key", key);
    headers.emplace_back("anthropic-version", "2023-06-01");
    // The conversation must hold at least its system message: the first element is left out of
    // messages and sent as the separate system member.
    bj::array rest(conversation.begin() + 1, conversation.end());
    body = {{"model", model},
            {"messages", messages_form(rest)},
            {"tools", registry.get_anthropic_tools_definition()},
            {"max_tokens", 4096},
            {"temperature", 0.1}};
    const std::string system = base::json::get_string(conversation.front().as_object(), "content");
    // An empty system text sends no system member.
    if (!system.empty()) body["system"] = system;
    model_log()->debug("Anthropic LLM 调用: {}, model={}", endpoint, model);
  } else {
    const std::string base = strip_suffix(cfg->get_model_url(model, "openai"), "/");
    endpoint = base + "/chat/completions";
    headers.emplace_back("Authorization", "Bearer " + key);
    // Here the whole conversation, the system message included, goes as messages.
    body = {{"model", model},        {"messages", conversation}, {"tools", registry.get_openai_tools_definition()},
            {"tool_choice", "auto"}, {"max_tokens", 4096},       {"temperature", 0.1}};
    model_log()->debug("OpenAI LLM 调用: {}, model={}, messages={}", endpoint, model, conversation.size());
  }

  http::Timeouts timeouts;
  // LLM_TIMEOUT (120) applies to connecting, reading and writing alike.
  timeouts.connect = timeouts.read = timeouts.write = LLM_TIMEOUT;
  http::ClientRequest request("POST", endpoint, std::move(headers), base::json::dump(body), timeouts);
  // Replies are read up to 16 MiB and refusal bodies up to 64 KiB, which are then masked and cut
  // to PROVIDER_TEXT_CHARS.
  request.max_body = 16 * 1024 * 1024;
  request.max_error_body = 64 * 1024;
  http::Client client(co_await asio::this_coro::executor);
  auto answer = co_await client.request(std::move(request));
  // A transport failure throws its kind and its message, with the key masked and the message cut.
  if (!answer) {
    throw std::runtime_error(std::string(to_string(answer.error().kind)) + ": " +
                             base::text::masked_excerpt(answer.error().message, {key}, tools::PROVIDER_TEXT_CHARS));
  }
  const http::ClientResponse& response = answer.value();
  // A refusal may echo the key it was sent: masked before it is cut, so
  // that the cut never leaves a part of it to show.
  if (response.status < 200 || response.status >= 300) {
    throw std::runtime_error("HTTP " + std::to_string(response.status) + ": " +
                             base::text::masked_excerpt(response.body, {key}, tools::PROVIDER_TEXT_CHARS));
  }
  std::optional<bj::value> parsed = base::json::parse(response.body);
  // A reply that is not JSON throws, while valid JSON that is not a map answers an empty answer
  // rather than an error.
  if (!parsed) throw std::runtime_error("模型回复不是 JSON");
  if (!parsed->is_object()) co_return ModelAnswer{};
  co_return messages ? read_messages_answer(parsed->get_object()) : read_chat_answer(parsed->get_object());
}

}  // namespace lumaro::agent_config
