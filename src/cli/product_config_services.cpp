/*
 * Assembles the ConfigServices this build runs on. It combines the built-in catalogue and
 * detector, a blocking prompt-id loader, the configuration agent factory built from empty options
 * and an empty prompt source, a folder snapshot manager, and a token tool.
 */
#include "cli/product_config_services.h"

#include "agent_config/products.h"
#include "agent_config/prompt_registry.h"
#include "agent_config/snapshot_manager.h"
#include "agent_config/tools/ondova_tools.h"
#include "auto_config/builtin_app_services.h"

namespace lumaro::cli {

ConfigServices product_config_services() {
  ConfigServices services;
  services.apps = auto_config::services::builtin_app_services();
  services.load_all_prompt_ids = [] { return agent_config::load_all_prompt_ids_blocking(); };
  services.config_agent = agent_config::config_agent_factory({}, agent_config::prompt_source({}));
  // Each call builds a new manager rooted at the current user's write roots, so no snapshot state
  // is shared between commands.
  services.snapshot_manager = [] {
    return std::make_unique<agent_config::FolderSnapshotManager>(agent_config::WriteRoots::for_user());
  };
  // Each token tool gets a fresh ToolContext of its own.
  services.token_tool = [] {
    return std::make_unique<agent_config::tools::OndovaTools>(std::make_shared<agent_config::tools::ToolContext>());
  };
  return services;
}

}  // namespace lumaro::cli
