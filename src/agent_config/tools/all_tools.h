// The whole tool table of one configuration-agent run.
#pragma once

#include <memory>

#include "agent_config/tools/context.h"
#include "agent_config/tools/registry.h"

namespace lumaro::agent_config::tools {

// Puts the 21 tools on `registry`, in the order the model is shown them,
// all bound to the run's `context`. Answers the registry.
ToolRegistry& register_all_tools(ToolRegistry& registry, std::shared_ptr<ToolContext> context);

}  // namespace lumaro::agent_config::tools
