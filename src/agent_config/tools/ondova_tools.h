// The agent's token tools: make, list and read the gateway's entries
// (forwarding tokens), and delete one that their caller made. Each call opens a statistics-database connection of
// its own and closes it before it answers, so the process's shared entry
// store and cache stay bound to their own connection; after a create the
// context's entry cache, when there is one, is reloaded so that the key
// works in this process at once (a running gateway finds the new row
// through its change check). A dry run makes nothing. Blocking; called on a
// worker by the registered tools, or directly by `config setup`.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "agent_config/config_agent.h"
#include "agent_config/tools/context.h"
#include "agent_config/tools/registry.h"

namespace lumaro::agent_config::tools {

class OndovaTools final : public TokenTool {
 public:
  explicit OndovaTools(std::shared_ptr<ToolContext> context) : ctx_(std::move(context)) {}

  // {api_key, base_url, entry_id, name, protocol} with the plain key, or
  // {error}. A dry run answers dry_run true, entry_id "" and a placeholder
  // key, and opens nothing.
  bj::object token_create_blocking(const std::string& protocol, const std::string& name) override;
  // {entry_id, deleted} or {error}; the context's entry cache, when there
  // is one, is reloaded after a deletion. Called only for a token of the
  // caller's own making (no model reaches it).
  bj::object token_delete_blocking(const std::string& entry_id) override;
  // {tokens: [{entry_id, name, protocol, status, api_key_prefix}]}, system
  // entries left out; or {error, tokens: []}.
  bj::object token_list_blocking();
  // {entry_id, name, protocol, status, api_key, api_key_prefix, base_url}
  // with the plain key, or {error}.
  bj::object token_get_blocking(const std::string& entry_id);

 private:
  void reload_entry_cache();

  std::shared_ptr<ToolContext> ctx_;
};

// The plain keys of every entry of the statistics database of the
// configuration (system entries included), on a connection of its own.
// Throws when the database cannot be read.
std::vector<std::string> stored_entry_keys_blocking();

inline constexpr const char* TOKEN_NOT_OF_RUN = "只能查看本次配置使用或创建的令牌: ";

// Registers ondova_token_create, ondova_token_list and ondova_token_get.
// The model never sees a key: a token the run creates shows as
// "<<ONDOVA_API_KEY:<entry id>>>" and goes into the run's key table so that
// the write tools can put it in place; ondova_token_get reads only the run's
// own entry and the tokens the run created, each with its placeholder.
void register_ondova_tools(ToolRegistry& registry, std::shared_ptr<ToolContext> context);

}  // namespace lumaro::agent_config::tools
