// The agent's tools as the model sees them: name, description and JSON
// parameter schema of each, in the order they are offered.
#pragma once

#include "agent_config/tools/registry.h"

#include <boost/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace lumaro::agent_config::tools {

struct ToolDefinition {
  std::string name;
  std::string description;
  boost::json::object parameters;
};

const std::vector<ToolDefinition>& tool_definitions();

// A tool that blocks (files, processes): run on the worker pool.
using BlockingTool = std::function<boost::json::object(const boost::json::object& arguments)>;

// Registers the defined tool `name` with its description and schema.
void register_blocking_tool(ToolRegistry& registry, const std::string& name, BlockingTool operation);

}  // namespace lumaro::agent_config::tools
