// The seams of the configuration agent that the command-line tool and the
// dashboard call: the agent run itself, its snapshots and its token tool.
// Each is an interface so that the agent library implements it and tests
// stand in for it. Until that library exists, the product implementations
// (unavailable.h) answer FeatureUnavailable.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <stdexcept>
#include <string>

#include "stats/entry.h"

namespace lumaro::agent_config {

inline constexpr const char* FEATURE_UNAVAILABLE = "该功能尚未提供";
// The error of a run its caller cancelled (a signal to the command).
inline constexpr const char* RUN_STOPPED = "配置已中断，未完成";

// Thrown by a seam whose implementation is not available in this build.
class FeatureUnavailable : public std::runtime_error {
 public:
  FeatureUnavailable() : std::runtime_error(FEATURE_UNAVAILABLE) {}
};

// One configuration of one application by the LLM agent. Made per run by
// its caller; runs on the caller's event loop.
class ConfigAgent {
 public:
  virtual ~ConfigAgent() = default;
  // The agent's result map, members in this order: app_id, entry_id,
  // success, snapshot_id, config_method, applied_changes, warnings, errors,
  // verification, requires_restart, restart_message, llm_calls, tool_calls,
  // duration_ms, env_info, restored_files. A dry run writes nothing. A run
  // that does not configure its app, cancelled ones included, puts back
  // the files it changed (restored_files) and deletes the tokens it made.
  virtual boost::asio::awaitable<boost::json::object> run(std::string app_id, stats::Entry entry, bool dry_run) = 0;
};

// The snapshots the agent takes of the files it changes. Made per use;
// plain file work on the caller's thread.
class SnapshotManager {
 public:
  virtual ~SnapshotManager() = default;
  // {"snapshots": [records with snapshot_id, timestamp, entry_id,
  // file_count, app_id]}; all apps (newest first) when `app_id` is empty.
  virtual boost::json::object list_snapshots_blocking(const std::string& app_id) = 0;
  // {"ok", "restored": [paths], "failed": [{path, error}]}; an unknown id,
  // or one that is not a plain name, answers ok false with error
  // "快照 <id> 不存在".
  virtual boost::json::object restore_blocking(const std::string& snapshot_id) = 0;
};

// The agent's token tool, also called directly by `config setup`.
class TokenTool {
 public:
  virtual ~TokenTool() = default;
  // Creates an entry: {api_key, base_url, entry_id, name, protocol}, or {error}.
  virtual boost::json::object token_create_blocking(const std::string& protocol, const std::string& name) = 0;
  // Deletes an entry this tool created: {entry_id, deleted} (false when it
  // was already gone), or {error}.
  virtual boost::json::object token_delete_blocking(const std::string& entry_id) = 0;
};

}  // namespace lumaro::agent_config
