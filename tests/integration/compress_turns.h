// Coding agents' conversations that prompt compression shrinks, as their
// clients send them.
#pragma once

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/agent_session.h"

namespace lumaro::proxytest {

// A turn as a Chat Completions client sends it: a large pretty-printed tool
// answer (message 3) outside the protected recent messages, for model
// "m-chat".
inline boost::json::object chat_tool_turn() {
  namespace bj = boost::json;
  bj::array rows;
  for (int i = 0; i < 400; ++i) rows.push_back(bj::object{{"line", i}, {"text", "warning: unused variable"}});
  bj::array messages{
      bj::object{{"role", "system"}, {"content", "You are a coding agent."}},
      bj::object{{"role", "user"}, {"content", "Build it."}},
      bj::object{
          {"role", "assistant"},
          {"content", nullptr},
          {"tool_calls", bj::array{bj::object{{"id", "call_build"},
                                              {"type", "function"},
                                              {"function", bj::object{{"name", "build"}, {"arguments", "{}"}}}}}}},
      bj::object{{"role", "tool"}, {"tool_call_id", "call_build"}, {"content", base::json::dump_indented(rows, 4)}},
      bj::object{{"role", "assistant"}, {"content", "It built with warnings."}},
      bj::object{{"role", "user"}, {"content", "Fix them."}},
      bj::object{{"role", "assistant"}, {"content", "Which first?"}},
      bj::object{{"role", "user"}, {"content", "The first."}},
  };
  return bj::object{{"model", "m-chat"}, {"max_tokens", 256}, {"messages", messages}};
}

// The tool outputs of an agent's session (fakes::agent_session), against
// the default threshold of 500 estimated tokens:
//   1. "ok" and three blanks: the list is short.
//   2. a grep of 55 lines with trailing blanks, under 500 tokens alone; the
//      list passes 500.
//   3. a build log of 60 lines with one trailing blank: over 500 alone;
//      trimming it saves no whole token.
//   4. a pretty-printed JSON answer that compaction shrinks a lot.
inline std::vector<std::string> session_outputs() {
  std::string grep;
  for (int i = 0; i < 55; ++i) grep += "src/mod/file_" + std::to_string(10 + i) + ".cpp: 12 matches  \n";
  std::string build;
  for (int i = 0; i < 60; ++i)
    build += "[" + std::to_string(10 + i) + "/69] Building CXX object f" + std::to_string(10 + i) + ".cpp.o" +
             (i == 30 ? " " : "") + "\n";
  boost::json::array rows;
  for (int i = 0; i < 200; ++i) rows.push_back(boost::json::object{{"id", i}, {"state", "ok"}});
  return {"ok   \n", grep, build, base::json::dump_indented(rows, 4)};
}

inline boost::json::array agent_session(bool messages_form) {
  return fakes::agent_session("Find where the settings are read, then fix the build.", session_outputs(), "I'll look.",
                              messages_form);
}

}  // namespace lumaro::proxytest
