// The five `config` sub-commands: setup, list, status, snapshots and
// rollback, over the seams of application detection, the script registry,
// the prompt store and the configuration agent (ConfigServices). Borrows the
// run's context; one thread, one event loop per command.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_config/config_agent.h"
#include "auto_config/apps/models.h"
#include "cli/cli_context.h"

namespace lumaro::cli {

// What the config commands run on. Owned by the process's root (or a test).
class ConfigServices {
 public:
  virtual ~ConfigServices() = default;
  // The configurable app ids, sorted, each once.
  virtual boost::asio::awaitable<std::vector<std::string>> load_all_prompt_ids() = 0;
  // The catalogue of a fresh registry client (closed before this returns);
  // throws when it cannot be had.
  virtual boost::asio::awaitable<std::vector<auto_config::AppInfo>> list_apps() = 0;
  // One record per application, in input order.
  virtual boost::asio::awaitable<std::vector<auto_config::DetectedApp>> detect_all(
      std::vector<auto_config::AppInfo> apps) = 0;
  virtual std::unique_ptr<agent_config::ConfigAgent> make_config_agent() = 0;
  virtual std::unique_ptr<agent_config::SnapshotManager> make_snapshot_manager() = 0;
  virtual agent_config::TokenTool& token_tool() = 0;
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
  boost::asio::awaitable<int> setup_on_loop(std::string app_id, std::optional<std::string> entry_id, bool dry_run);
  boost::asio::awaitable<int> list_on_loop();
  boost::asio::awaitable<int> status_on_loop(std::string app_id);

  CliContext& ctx_;
  std::string agent_id_;
};

}  // namespace lumaro::cli
