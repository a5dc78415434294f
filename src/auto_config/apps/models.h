// The records of application auto-configuration: catalogue rows, detection
// results, declarative configuration scripts and their outcome, and the
// template variables of one entry. Plain values over boost::json objects
// (member order kept); any thread.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaro::stats {
struct Entry;
}

namespace lumaro::auto_config {

namespace bj = boost::json;

// A script or catalogue row that cannot be read (a list or text where a map
// belongs, a command without `command`, ...). Callers treat the script as missing.
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row of the application catalogue.
struct AppInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::vector<std::string> protocols{"openai"};
  std::vector<std::string> platforms;
  std::string config_script_url;
  std::int64_t config_script_version = 1;
  std::string icon_url;
  std::string homepage;
  std::string config_method = "file";
  std::vector<std::string> tags;
  bj::object detection_hints;
  // What the configuration agent may change: the members of the app's
  // files that the gateway needs (dot paths, see agent_config/member_guard.h)
  // and the forms of the app's configuration commands (words after the
  // program; "<member>" an allowed member, "<value>" any word but an option, "<key:stdin>"
  // the key, handed over on standard input instead, together with the
  // option word before it, such as "--value").
  std::vector<std::string> gateway_members;
  std::vector<std::string> config_commands;
  // What a configured app must show, checked by the product after a run
  // that says it succeeded: the members (of gateway_members) that the
  // files written must hold, and a command of the app (program and words)
  // whose output must hold `check_expect` as one of its lines.
  std::vector<std::string> needed_members;
  std::string check_command;
  std::string check_expect;

  static AppInfo from_dict(const bj::object& data);
};

// The protocol of a token made for the application: the first protocol of
// its row (what its configuration is written for; the others are variants
// of it), "openai" when the row lists none.
std::string own_protocol(const AppInfo& app);

// What became of the token whose key an application's files hold.
enum class TokenState {
  unchecked,  // no key found, or not looked up
  active,
  deleted,  // no entry holds the key, nor has the key's entry id
  rekeyed,  // the key's entry has another key now
  paused,
  disabled,
  inactive,  // another status
};

// What detection found out about one application on this machine.
struct DetectedApp {
  std::string app_id;
  std::string display_name;
  std::optional<std::string> version;
  std::vector<std::string> config_paths;
  std::string detection_method;
  bool is_configured = false;
  // The loopback ports ("127.0.0.1:<port>", "localhost:", "[::1]:") that
  // the files pointing the application at the gateway name, in file order.
  std::vector<int> gateway_ports;
  // The entry whose key those files hold (its id, read from the key), and
  // the key's SHA-256: the key the application will send, itself not kept.
  std::optional<std::string> current_entry_id;
  std::optional<std::string> current_key_hash;
  // Whether that key is an active token of the gateway, once checked
  // against its entries (check_tokens_blocking).
  TokenState token_state = TokenState::unchecked;
  std::string token_status;  // the entry's status when it is neither active, paused nor disabled
  std::optional<std::string> error;

  // Found, and without an error.
  bool installed() const { return !detection_method.empty() && (!error || error->empty()); }
  bj::object to_dict() const;
};

// Configured, but only at loopback ports the gateway no longer listens on
// (it moved away from them).
bool left_at_old_port(const DetectedApp& app, int gateway_port);
// Why the key the application will send is no active token of the gateway
// ("令牌 <id> 已删除", "已暂停", ...); "" when it is one or was not checked.
std::string token_problem(const DetectedApp& app);
// Configured, but left at an old port or holding a key the gateway no
// longer takes: the application must be configured again.
bool needs_apply(const DetectedApp& app, int gateway_port);
// What such an application is told: "配置指向端口 <its ports>，网关现在在端口
// <port>" and the token's problem, joined by "；"; "" when it needs nothing.
std::string needs_apply_note(const DetectedApp& app, int gateway_port);
// The cure of such an application outside the dashboard's application page
// (whose "应用" button re-applies it in one click).
inline constexpr const char* REAPPLY_IN_DASHBOARD = "请在 Dashboard 的 应用配置 中重新“应用”";

struct CLICommand {
  std::string command;
  std::string description;
  std::optional<std::string> platform;  // "darwin", "win32" or "linux"; unset: every system
  std::int64_t timeout = 30;
  bool check_success = true;  // carried only: a failing set command always fails
  std::optional<std::string> expect_match;
  bool capture_output = false;
  std::optional<bj::object> json_content;

  // A command text, or a map of the eight keys (null values take the defaults).
  static CLICommand from_value(const bj::value& item);
  bj::object to_dict() const;
  // The description when set, else the command as given.
  const std::string& label() const { return description.empty() ? command : description; }
};

struct CLIConfig {
  std::vector<CLICommand> get_commands;
  std::vector<CLICommand> set_commands;
  std::vector<CLICommand> unset_commands;

  static CLIConfig from_dict(const bj::object& data);
  bj::object to_dict() const;
  bool operator==(const CLIConfig& other) const { return to_dict() == other.to_dict(); }
};

// One file rule of a script.
struct ConfigFileEntry {
  std::string path;
  std::string format = "json";
  std::optional<std::string> platform;
  std::vector<std::string> platforms;
  bool create_if_missing = false;
  bj::value default_content;  // map, list or null
  bj::object template_;       // dot path -> template value (`template` in the map form)
  bool optional = false;
  bj::object env_mappings;  // environment-file key -> variable name
  bj::array array_operations;

  static ConfigFileEntry from_dict(const bj::object& data);
  bj::object to_dict() const;
};

// A per-protocol variant of a script; an unset field leaves the script's.
struct ProtocolOverride {
  std::optional<std::vector<ConfigFileEntry>> config_files;
  std::optional<bj::object> env_vars;
  std::optional<CLIConfig> cli_config;
  std::optional<std::string> config_method;
  std::vector<std::string> extra_env_clear;
  std::optional<std::string> notes;

  static ProtocolOverride from_dict(const bj::object& data);
  bj::object to_dict() const;
};

struct ConfigScript {
  std::string app_id;
  std::string name;
  std::int64_t script_version = 1;
  std::string min_client_version = "0.0.0";  // carried only
  std::vector<ConfigFileEntry> config_files;
  bj::object env_vars;  // variable name -> template, in script order
  std::vector<bj::object> verify;
  std::optional<std::string> pre_script;  // carried only
  std::optional<std::string> post_script;
  std::optional<std::string> notes;
  std::string config_type = "normal";
  std::string config_method = "file";
  std::optional<CLIConfig> cli_config;
  std::optional<bj::object> guide;
  std::vector<std::pair<std::string, ProtocolOverride>> protocol_overrides;

  // `fallback_method` stands in for an absent or empty `config_method`.
  static ConfigScript from_dict(const bj::object& data, std::string_view fallback_method = "");
  const ProtocolOverride* override_for(std::string_view protocol) const;
};

// How the configuration agent's runs mark their ConfigResult.
inline constexpr const char* AGENT_CONFIG_METHOD = "agent";

// The outcome of one configuration step for one application and entry: a
// declarative apply or rollback (config_method "file", "cli", "env", "auto",
// "auto(file)"), or a run of the configuration agent (AGENT_CONFIG_METHOD).
// Both report the same lines and flags; each kind fills its own members
// below, and to_dict() writes the map of the kind that made it.
struct ConfigResult {
  std::string app_id;
  std::string entry_id;
  bool success = false;
  std::string config_method = "file";
  std::vector<std::string> applied_changes;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::optional<bool> verification;
  bool requires_restart = false;
  std::string restart_message;

  // Declarative: what its undo restores.
  std::optional<std::filesystem::path> backup_path;
  std::vector<std::string> created_files;
  std::optional<bj::object> cli_backup;

  // The agent's run: its snapshot, its counts and its environment report.
  std::optional<std::string> snapshot_id;
  std::int64_t llm_calls = 0;
  std::int64_t tool_calls = 0;
  double duration_ms = 0.0;
  std::optional<bj::object> env_info;
  // The files a run that did not configure its app put back as they were.
  std::vector<std::string> restored_files;

  // An empty result of the agent's kind.
  static ConfigResult agent_run();
  bool is_agent_run() const { return config_method == AGENT_CONFIG_METHOD; }

  // Declarative (13 members): app_id, entry_id, success, backup_path,
  // config_method, created_files, cli_backup, applied_changes, warnings,
  // errors, verification, requires_restart, restart_message. The agent's
  // (16): app_id, entry_id, success, snapshot_id, config_method,
  // applied_changes, warnings, errors, verification, requires_restart,
  // restart_message, llm_calls, tool_calls, duration_ms, env_info,
  // restored_files.
  bj::object to_dict() const;
};

// The template variables of one entry: api_key, api_key_prefix, base_url,
// base_url_v1, protocol, entry_id, entry_name, api_mode.
using Variables = std::map<std::string, std::string, std::less<>>;

Variables make_variables(const stats::Entry& entry, int port);

// `text` with every {{name}} whose name is a variable replaced by its value
// (quoted for the shell when `shell_quote`); other placeholders stay.
std::string substitute(std::string_view text, const Variables& variables, bool shell_quote = false);

}  // namespace lumaro::auto_config
