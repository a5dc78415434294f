// The eight `token` sub-commands: create, list, get, update, delete,
// regenerate-key, pause and resume. Reads go through the entry store, every
// change through the entry service with Caller "cli" and the calling agent's
// id; each command opens the database itself and closes it before it
// returns. Output in text or, with --json, JSON. Borrows the run's context
// and agent authorisation; one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/agent_auth.h"
#include "cli/cli_context.h"

namespace lumaro::cli {

// The options of `token create` and `token update` as parsed (absent = not given).
struct TokenOptions {
  std::string entry_id;  // the positional id (update, get, ...)
  std::string protocol;  // create's positional protocol
  std::optional<std::string> name, id, protocol_option, status, routing, provider, model, quota_type, quota_period,
      compress, description, tags, exclusive, addition;
  std::optional<std::int64_t> quota_token_limit, quota_call_limit;
};

inline constexpr const char* ENTRY_ID_RULE_ERROR = "错误: id 只能包含字母、数字及 . _ -，最长 64 个字符";

class TokenCommands {
 public:
  TokenCommands(CliContext& context, AgentAuth& auth, std::string agent_id);

  // Each answers the exit status.
  int create(const TokenOptions& options);
  int list();
  int get(const std::string& entry_id);
  int update(const TokenOptions& options);
  int remove(const std::string& entry_id);
  int regenerate_key(const std::string& entry_id);
  int pause(const std::string& entry_id);
  int resume(const std::string& entry_id);

 private:
  void print_json(const boost::json::value& value);

  CliContext& ctx_;
  AgentAuth& auth_;
  std::string agent_id_;
};

}  // namespace lumaro::cli
