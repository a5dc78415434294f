// The product implementations of the agent seams until the configuration
// agent is built: every call throws FeatureUnavailable. Stateless.
#pragma once

#include "agent_config/config_agent.h"

namespace lumaro::agent_config {

class UnavailableConfigAgent final : public ConfigAgent {
 public:
  boost::asio::awaitable<boost::json::object> run(std::string app_id, stats::Entry entry, bool dry_run) override;
};

class UnavailableSnapshotManager final : public SnapshotManager {
 public:
  boost::json::object list_snapshots_blocking(const std::string& app_id) override;
  boost::json::object restore_blocking(const std::string& snapshot_id) override;
};

class UnavailableTokenTool final : public TokenTool {
 public:
  boost::json::object token_create_blocking(const std::string& protocol, const std::string& name) override;
  boost::json::object token_delete_blocking(const std::string& entry_id) override;
};

}  // namespace lumaro::agent_config
