/*
 * Builds a run's tool registry in two passes: every entry of the definitions table is first
 * registered with a placeholder operation, fixing names, descriptions, parameters and order, then
 * each tool group binds its real operations to those entries with the shared context.
 */
#include "agent_config/tools/all_tools.h"

#include <stdexcept>

#include "agent_config/tools/cli_tools.h"
#include "agent_config/tools/definitions.h"
#include "agent_config/tools/file_tools.h"
#include "agent_config/tools/ondova_tools.h"
#include "agent_config/tools/validation_tools.h"

namespace lumaro::agent_config::tools {

ToolRegistry& register_all_tools(ToolRegistry& registry, std::shared_ptr<ToolContext> context) {
  // Every name first, in the table's order; each group then puts its
  // operations in those places.
  for (const ToolDefinition& d : tool_definitions()) {
    registry.register_tool(
        d.name,
        [name = d.name](bj::object) -> boost::asio::awaitable<bj::value> {
          // A tool no group binds fails loudly when called; the unreachable co_return is what
          // makes this lambda a coroutine returning an awaitable.
          throw std::logic_error("tool " + name + " has no operation");
          co_return bj::value();
        },
        d.description, d.parameters);
  }
  register_cli_tools(registry, context);
  register_file_tools(registry, context);
  register_ondova_tools(registry, context);
  register_validation_tools(registry, context);
  return registry;
}

}  // namespace lumaro::agent_config::tools
