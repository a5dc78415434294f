// An agent's session as its client sends it, in the Messages or the Chat
// Completions form: the task, then per tool output the assistant's words with
// its call ("call_<n>" of the tool "run", no arguments) and the result (a
// tool_result block in a user message, or a tool message). An agent resends
// the whole history each turn; turn k (from 1) is the first 1 + 2k messages.
#pragma once

#include <boost/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace lumaro::fakes {

inline boost::json::array agent_session(std::string_view task, const std::vector<std::string>& outputs,
                                        std::string_view say, bool messages_form) {
  namespace bj = boost::json;
  bj::array out{bj::object{{"role", "user"}, {"content", task}}};
  int n = 0;
  for (const auto& output : outputs) {
    std::string id = "call_" + std::to_string(++n);
    if (messages_form) {
      out.push_back(bj::object{
          {"role", "assistant"},
          {"content",
           bj::array{bj::object{{"type", "text"}, {"text", say}},
                     bj::object{{"type", "tool_use"}, {"id", id}, {"name", "run"}, {"input", bj::object{}}}}}});
      out.push_back(bj::object{
          {"role", "user"},
          {"content", bj::array{bj::object{{"type", "tool_result"}, {"tool_use_id", id}, {"content", output}}}}});
    } else {
      out.push_back(bj::object{
          {"role", "assistant"},
          {"content", say},
          {"tool_calls",
           bj::array{bj::object{
               {"id", id}, {"type", "function"}, {"function", bj::object{{"name", "run"}, {"arguments", "{}"}}}}}}});
      out.push_back(bj::object{{"role", "tool"}, {"tool_call_id", id}, {"content", output}});
    }
  }
  return out;
}

}  // namespace lumaro::fakes
