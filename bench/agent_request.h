// A coding agent's request as agents send it to the gateway: a long system
// prompt, tool definitions and a conversation of tool calls and results,
// about 130 KB of JSON. The same every time (no randomness), so runs compare.
#pragma once

#include <boost/json/value.hpp>

namespace lumaro::bench {

// The request body: model, max_tokens, system, tools and messages.
boost::json::value make_agent_request();

}  // namespace lumaro::bench
