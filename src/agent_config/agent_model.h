// The configuration agent's side of its model: one call of the configured
// complex-question model (`pro`) at its provider, in the Anthropic Messages
// or the OpenAI Chat Completions protocol as the provider speaks, with the
// run's conversation and tools, and its answer read back in one form.
// Runs on the caller's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "agent_config/tools/registry.h"

namespace lumaro::agent_config {

namespace bj = boost::json;

struct ModelAnswer {
  std::vector<bj::object> tool_calls;  // in the Chat Completions form
  std::string text;
};

// One model call with the conversation (Chat Completions form, system
// message first); throws std::runtime_error with the reason when it fails.
boost::asio::awaitable<ModelAnswer> call_model(const bj::array& conversation, const tools::ToolRegistry& registry);

// The arguments of a tool call (a map, or a JSON text of one); empty when
// there are none.
bj::object arguments_of(const bj::object& call);
// The tool a call names.
std::string name_of(const bj::object& call);

}  // namespace lumaro::agent_config
