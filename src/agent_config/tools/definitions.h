// The agent's tools as the model sees them: name, description and JSON
// parameter schema of each, in the order they are offered.
#pragma once

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace lumaro::agent_config::tools {

struct ToolDefinition {
  std::string name;
  std::string description;
  boost::json::object parameters;
};

const std::vector<ToolDefinition>& tool_definitions();

}  // namespace lumaro::agent_config::tools
