// The agents allowed to use the token and configuration commands, kept in
// `.authorized_agents.json` of the data directory, the two terminal prompts
// (authorisation and delete confirmation), and the resolution of the calling
// agent's id. AgentList is a value over the file's path: every change is a
// read-modify-write under the sidecar lock `.authorized_agents.json.lock`, so
// two tool processes never lose each other's change. AgentAuth borrows the
// list, the terminal and the output streams of one command-line run.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "base/clock.h"
#include "cli/terminal.h"

namespace lumaro::cli {

inline constexpr const char* AGENTS_FILE = ".authorized_agents.json";

class AgentList {
 public:
  AgentList(std::filesystem::path data_dir, const base::Clock& clock);

  // The `agents` object: agent id -> {name, authorized_at, last_used}. A
  // missing, unreadable or damaged file counts as an empty list.
  boost::json::object get_authorized_agents() const;
  bool is_agent_authorized(const std::string& agent_id) const;
  // Adds the agent (name, or the id when empty; authorized now; never used).
  void authorize_agent(const std::string& agent_id, const std::string& name);
  // False when the id is not in the list.
  bool revoke_agent(const std::string& agent_id);
  // Stamps last_used with now; nothing for an id not in the list.
  void update_agent_last_used(const std::string& agent_id);

  const std::filesystem::path& path() const { return path_; }

 private:
  // Reads the whole document under the lock, lets `change` edit its agents
  // and, when it answers true, writes the document back atomically (other
  // top-level members kept). Answers what `change` answered.
  bool change(const std::function<bool(boost::json::object& agents)>& change) const;

  std::filesystem::path path_;
  const base::Clock& clock_;
};

class AgentAuth {
 public:
  AgentAuth(AgentList& list, Terminal& terminal, std::ostream& out, std::ostream& err, const base::Clock& clock);

  // The caller's agent id (`--agent-id`, else ONDOVA_AGENT_ID; empty counts
  // as absent), asked for at the terminal when not authorised yet, with
  // last_used stamped; std::nullopt when refused (the texts are printed).
  std::optional<std::string> check_and_resolve_agent_id(const std::string& agent_id_option,
                                                        const std::string& agent_id_env,
                                                        const std::string& agent_name_env);

  // True when the user consented at a terminal; the agent is then added.
  bool prompt_authorize_agent(const std::string& agent_id, const std::string& name);
  // True when the user confirmed at a terminal.
  bool prompt_confirm_delete(const std::string& entry_id, const std::string& entry_name);
  bool check_confirm_delete(const std::string& entry_id, const std::string& entry_name) {
    return prompt_confirm_delete(entry_id, entry_name);
  }

  // The agent commands; each answers the exit status.
  int authorize(const std::string& agent_id, const std::string& name);
  int list();
  int revoke(const std::string& agent_id);

 private:
  // The trimmed, lower-cased answer, or std::nullopt at end of input or an interrupt.
  std::optional<std::string> ask(const std::string& question);

  AgentList& list_;
  Terminal& terminal_;
  std::ostream& out_;
  std::ostream& err_;
  const base::Clock& clock_;
};

}  // namespace lumaro::cli
