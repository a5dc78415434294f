// Scripted, recording fakes of the configuration agent's seams: the agent
// run, the snapshot manager and the token tool. A test fills the script of
// one FakeConfigAgentSeams; every object its factories make reads that
// script and writes its log of calls. Header-only; safe from any thread.
#pragma once

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent_config/config_agent.h"

namespace lumaro::fakes {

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

struct ConfigAgentCall {
  std::string app_id;
  stats::Entry entry;
  bool dry_run = false;
};

class FakeConfigAgentSeams {
 public:
  // --- the script (set before the commands) ---
  // The agent's answer; empty: a successful result for the call's app and entry.
  boost::json::object agent_result;
  // Snapshot records, each with its app_id.
  boost::json::array snapshots;
  // restore answers by snapshot id; absent: the manager's "not found" shape.
  std::map<std::string, boost::json::object> restore_answers;
  // token_create's answer.
  boost::json::object token_answer;
  // token_delete's answer; empty: deleted.
  boost::json::object token_delete_answer;
  // The agent's run throws this text instead of answering, when not empty.
  std::string agent_throws;

  // --- what was asked ---
  std::vector<ConfigAgentCall> agent_calls() const {
    std::lock_guard lock(mu_);
    return agent_calls_;
  }
  // "list:<app id>", "restore:<snapshot id>", "token:<protocol>:<name>",
  // "delete:<entry id>".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::unique_ptr<agent_config::ConfigAgent> config_agent() { return std::make_unique<Agent>(*this); }
  std::unique_ptr<agent_config::SnapshotManager> snapshot_manager() { return std::make_unique<Snapshots>(*this); }
  std::unique_ptr<agent_config::TokenTool> token_tool() { return std::make_unique<Tokens>(*this); }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  struct Agent final : agent_config::ConfigAgent {
    explicit Agent(FakeConfigAgentSeams& f) : f(f) {}
    boost::asio::awaitable<boost::json::object> run(std::string app_id, stats::Entry entry, bool dry_run) override {
      {
        std::lock_guard lock(f.mu_);
        f.agent_calls_.push_back({app_id, entry, dry_run});
      }
      if (!f.agent_throws.empty()) throw std::runtime_error(f.agent_throws);
      co_return f.agent_result.empty() ? config_result(app_id, entry.id, true) : f.agent_result;
    }
    FakeConfigAgentSeams& f;
  };

  struct Snapshots final : agent_config::SnapshotManager {
    explicit Snapshots(FakeConfigAgentSeams& f) : f(f) {}
    boost::json::object list_snapshots_blocking(const std::string& app_id) override {
      f.record("list:" + app_id);
      boost::json::array kept;
      for (const auto& r : f.snapshots)
        if (app_id.empty() || r.as_object().at("app_id").as_string() == app_id) kept.push_back(r);
      return boost::json::object{{"snapshots", std::move(kept)}};
    }
    boost::json::object restore_blocking(const std::string& snapshot_id) override {
      f.record("restore:" + snapshot_id);
      auto it = f.restore_answers.find(snapshot_id);
      if (it != f.restore_answers.end()) return it->second;
      return boost::json::object{{"ok", false},
                                 {"error", "快照 " + snapshot_id + " 不存在"},
                                 {"restored", boost::json::array{}},
                                 {"failed", boost::json::array{}}};
    }
    FakeConfigAgentSeams& f;
  };

  struct Tokens final : agent_config::TokenTool {
    explicit Tokens(FakeConfigAgentSeams& f) : f(f) {}
    boost::json::object token_create_blocking(const std::string& protocol, const std::string& name) override {
      f.record("token:" + protocol + ":" + name);
      return f.token_answer;
    }
    boost::json::object token_delete_blocking(const std::string& entry_id) override {
      f.record("delete:" + entry_id);
      if (!f.token_delete_answer.empty()) return f.token_delete_answer;
      return boost::json::object{{"entry_id", entry_id}, {"deleted", true}};
    }
    FakeConfigAgentSeams& f;
  };

  mutable std::mutex mu_;
  std::vector<ConfigAgentCall> agent_calls_;
  std::vector<std::string> calls_;
};

}  // namespace lumaro::fakes
