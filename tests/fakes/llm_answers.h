// Model answers for scripting FakeUpstream as a tool-calling model, in the
// Chat Completions form (tool_calls) and the Anthropic Messages form
// (tool_use blocks): a turn is either tool calls or a final text.
// Header-only; any thread.
#pragma once

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/fake_upstream.h"

namespace lumaro::fakes {

struct ToolUse {
  std::string id;
  std::string name;
  boost::json::object input;
};

// The provider protocol a model answer is written in.
enum class ModelProtocol { chat, messages };

inline boost::json::object chat_turn(const std::vector<ToolUse>& calls, const std::string& text = "") {
  boost::json::object message{{"role", "assistant"},
                              {"content", text.empty() ? boost::json::value(nullptr) : boost::json::value(text)}};
  if (!calls.empty()) {
    boost::json::array list;
    for (const auto& c : calls)
      list.push_back(boost::json::object{
          {"id", c.id},
          {"type", "function"},
          {"function", boost::json::object{{"name", c.name}, {"arguments", base::json::dump(c.input)}}}});
    message["tool_calls"] = std::move(list);
  }
  return {
      {"id", "chatcmpl-agent"},
      {"object", "chat.completion"},
      {"model", "pro-model"},
      {"choices",
       boost::json::array{boost::json::object{
           {"index", 0}, {"message", std::move(message)}, {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}}}};
}

inline boost::json::object messages_turn(const std::vector<ToolUse>& calls, const std::string& text = "") {
  boost::json::array content;
  if (!text.empty()) content.push_back(boost::json::object{{"type", "text"}, {"text", text}});
  for (const auto& c : calls)
    content.push_back(boost::json::object{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.input}});
  return {{"id", "msg-agent"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "pro-model"},
          {"content", std::move(content)},
          {"stop_reason", calls.empty() ? "end_turn" : "tool_use"}};
}

// A reply that asks for `calls` (and says `text`, when given).
inline ScriptedReply tool_use_reply(ModelProtocol protocol, const std::vector<ToolUse>& calls,
                                    const std::string& text = "") {
  return ScriptedReply::with_json(
      200, protocol == ModelProtocol::chat ? chat_turn(calls, text) : messages_turn(calls, text));
}

// A final text reply.
inline ScriptedReply text_reply(ModelProtocol protocol, const std::string& text) {
  return tool_use_reply(protocol, {}, text);
}

}  // namespace lumaro::fakes
