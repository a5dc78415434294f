// The config commands' seams as this build has them: application detection
// is real; the catalogue is empty until the registry client exists; the
// prompt ids, agent, snapshots and token tool belong to the configuration
// agent and answer FeatureUnavailable until it exists. Owned by the
// process's root; one thread.
#pragma once

#include "agent_config/unavailable.h"
#include "cli/config_commands.h"

namespace lumaro::cli {

class ProductConfigServices final : public ConfigServices {
 public:
  boost::asio::awaitable<std::vector<std::string>> load_all_prompt_ids() override;
  boost::asio::awaitable<std::vector<auto_config::AppInfo>> list_apps() override;
  boost::asio::awaitable<std::vector<auto_config::DetectedApp>> detect_all(
      std::vector<auto_config::AppInfo> apps) override;
  std::unique_ptr<agent_config::ConfigAgent> make_config_agent() override;
  std::unique_ptr<agent_config::SnapshotManager> make_snapshot_manager() override;
  agent_config::TokenTool& token_tool() override { return token_tool_; }

 private:
  agent_config::UnavailableTokenTool token_tool_;
};

}  // namespace lumaro::cli
