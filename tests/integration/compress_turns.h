// A coding agent's turn as a Chat Completions client sends it, which prompt
// compression shrinks: a large pretty-printed tool answer (message 3) outside
// the protected recent messages, for model "m-chat".
#pragma once

#include <boost/json.hpp>

#include "base/json.h"

namespace lumaro::proxytest {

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

}  // namespace lumaro::proxytest
