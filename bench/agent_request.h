// A request body shaped like what coding agents send to /v1/messages: a long
// system prompt, 60 turns that alternate text, tool_use and tool_result
// blocks, and 20 tool definitions; about 130 KB once dumped (a longer
// conversation grows by about 2 KB a turn). Deterministic,
// so runs compare. Shared by every benchmark that needs a realistic body.
#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace lumaro::bench {

// The whole request, built once per call; `turns` a multiple of 3 ends it
// on a tool result.
boost::json::value agent_request(int turns = 60);

// The same request as compact JSON text.
std::string agent_request_text();

}  // namespace lumaro::bench
