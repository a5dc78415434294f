// Recording stand-ins for the configuration agent's seams: the agent run,
// the snapshot manager and the token tool. Each answers what the test
// scripted and remembers every call. Header-only; one test thread (the token
// tool may be called from a worker thread, one call at a time).
#pragma once

#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "agent_config/config_agent.h"

namespace lumaro::fakes {

struct ConfigAgentCall {
  std::string app_id;
  stats::Entry entry;
  bool dry_run = false;
};

// The result map of a run, members in the agent's order.
inline boost::json::object config_result(const std::string& app_id, const std::string& entry_id, bool success) {
  return boost::json::object{{"app_id", app_id},
                             {"entry_id", entry_id},
                             {"success", success},
                             {"snapshot_id", nullptr},
                             {"config_method", "agent"},
                             {"applied_changes", boost::json::array{}},
                             {"warnings", boost::json::array{}},
                             {"errors", boost::json::array{}},
                             {"verification", nullptr},
                             {"requires_restart", false},
                             {"restart_message", ""},
                             {"llm_calls", 0},
                             {"tool_calls", 0},
                             {"duration_ms", 0.0},
                             {"env_info", nullptr}};
}

// Answers `result` (app_id, entry_id and a dry run's success filled from the
// call when the result leaves them empty) and records every run in `calls`.
class FakeConfigAgent final : public agent_config::ConfigAgent {
 public:
  FakeConfigAgent(std::vector<ConfigAgentCall>& calls, boost::json::object result)
      : calls_(calls), result_(std::move(result)) {}
  boost::asio::awaitable<boost::json::object> run(std::string app_id, stats::Entry entry, bool dry_run) override {
    calls_.push_back({app_id, entry, dry_run});
    boost::json::object out = result_;
    if (out.empty()) out = config_result(app_id, entry.id, true);
    co_return out;
  }

 private:
  std::vector<ConfigAgentCall>& calls_;
  boost::json::object result_;
};

// Snapshots listed from `records` (each with its app_id); restore answers a
// scripted answer for a known id, else the manager's "not found" shape.
class FakeSnapshotManager final : public agent_config::SnapshotManager {
 public:
  boost::json::array records;
  std::map<std::string, boost::json::object> restore_answers;
  std::vector<std::string> calls;

  boost::json::object list_snapshots_blocking(const std::string& app_id) override {
    calls.push_back("list:" + app_id);
    boost::json::array kept;
    for (const auto& r : records)
      if (app_id.empty() || r.as_object().at("app_id").as_string() == app_id) kept.push_back(r);
    return boost::json::object{{"snapshots", std::move(kept)}};
  }
  boost::json::object restore_blocking(const std::string& snapshot_id) override {
    calls.push_back("restore:" + snapshot_id);
    auto it = restore_answers.find(snapshot_id);
    if (it != restore_answers.end()) return it->second;
    return boost::json::object{{"ok", false},
                               {"error", "快照 " + snapshot_id + " 不存在"},
                               {"restored", boost::json::array{}},
                               {"failed", boost::json::array{}}};
  }
};

// Answers `answer` and records (protocol, name) of every call.
class FakeTokenTool final : public agent_config::TokenTool {
 public:
  boost::json::object answer;
  std::vector<std::pair<std::string, std::string>> calls;

  boost::json::object token_create_blocking(const std::string& protocol, const std::string& name) override {
    calls.emplace_back(protocol, name);
    return answer;
  }
};

}  // namespace lumaro::fakes
