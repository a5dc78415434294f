// The five `config` sub-commands: setup, list, status, snapshots and
// rollback, over the seams of application detection, the script registry,
// the prompt ids and the configuration agent (ConfigServices). Borrows the
// run's context; one thread (the agent's run on an event loop of its own).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_config/config_agent.h"
#include "auto_config/app_services.h"
#include "auto_config/apps/models.h"
#include "cli/cli_context.h"

namespace lumaro::cli {

// What the config commands run on, one object per command. Owned by the
// process's root (or a test); the factories are called on the command's thread.
struct ConfigServices {
  // The catalogue (registry client) and the detector.
  auto_config::services::AppServiceFactories apps;
  // The configurable app ids, sorted, each once: the agent's built-in prompt
  // names and the registry's app ids. Blocking.
  std::function<std::vector<std::string>()> load_all_prompt_ids;
  std::function<std::unique_ptr<agent_config::ConfigAgent>()> config_agent;
  std::function<std::unique_ptr<agent_config::SnapshotManager>()> snapshot_manager;
  std::function<std::unique_ptr<agent_config::TokenTool>()> token_tool;
};

class ConfigCommands {
 public:
  ConfigCommands(CliContext& context, std::string agent_id);

  // Each answers the exit status: 1 when the outcome is a failure.
  int setup(const std::string& app_id, const std::optional<std::string>& entry_id, bool dry_run);
  int list();
  int status(const std::string& app_id);
  int snapshots(const std::string& app_id);
  int rollback(const std::string& snapshot_id);

 private:
  void print_json(const boost::json::value& value);
  int unavailable();
  int setup_steps(const std::string& app_id, const std::optional<std::string>& entry_id, bool dry_run);
  // Deletes the token `setup` made for a run that did not configure its
  // app, and says so on `note`.
  void remove_made_token(const std::string& made_id, std::ostream& note);
  // What `status` tells the user of an app to apply again (left at a port
  // the gateway moved away from, or holding a token it no longer takes):
  // the dashboard's re-apply and this caller's command when `setup`
  // configures the app; for a paused token, its resumption.
  std::string cure(const auto_config::DetectedApp& app);
  int list_steps();
  int snapshots_steps(const std::string& app_id);
  int rollback_steps(const std::string& snapshot_id);

  CliContext& ctx_;
  std::string agent_id_;
  std::vector<auto_config::AppInfo> catalogue_;  // status: the catalogue it detected
  // status: the apps `setup` configures, read when a cure is first named.
  std::optional<std::vector<std::string>> setup_ids_;
};

}  // namespace lumaro::cli
