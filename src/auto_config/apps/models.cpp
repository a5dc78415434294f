/*
 * Turns boost::json maps from the application catalogue and from configuration scripts into the
 * records of models.h, and writes those records back as maps. A small set of key readers in the
 * anonymous namespace decides what an absent, null, empty or wrongly typed value means. The text,
 * map, list and flag readers throw ScriptError on a wrong type, while the integer reader quietly
 * falls back to its default. Detection results are checked against the gateway's current port and
 * the token state to decide whether an app must be configured again and what note to show.
 * make_variables builds an entry's template values, and substitute fills {{name}} placeholders
 * with them.
 */
#include "auto_config/apps/models.h"

#include <algorithm>
#include <cctype>

#include "base/shell.h"
#include "base/text.h"
#include "stats/entry.h"

namespace lumaro::auto_config {

namespace {

// Readers, one per key rule. A null value counts as absent everywhere.

const bj::value* member(const bj::object& o, std::string_view key) {
  // if_contains gives null for a missing key, and an explicit JSON null is folded into the same
  // answer, so every reader below takes its fallback for both.
  const auto* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// The message names the key and the wanted kind; for example fail("env_vars", "a map") gives
// "'env_vars' must be a map". It is noreturn, so scalar_text needs no return after calling it.
[[noreturn]] void fail(std::string_view key, std::string_view wanted) {
  throw ScriptError("'" + std::string(key) + "' must be " + std::string(wanted));
}

// Whole numbers count as text and are written in decimal, so 3 becomes "3". Booleans, fractions,
// lists and maps throw with the key named.
std::string scalar_text(const bj::value& v, std::string_view key) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  fail(key, "a text");
}

// Absent: the fallback.
std::string text(const bj::object& o, std::string_view key, std::string_view fallback = "") {
  const auto* v = member(o, key);
  return v ? scalar_text(*v, key) : std::string(fallback);
}

// Absent or empty: the fallback.
std::string text_or_empty(const bj::object& o, std::string_view key, std::string_view fallback) {
  // text is called without a fallback, so an absent key and an explicit "" both come back empty
  // and both pick `fallback`.
  auto t = text(o, key);
  return t.empty() ? std::string(fallback) : t;
}

// Absent: nothing; empty stays empty.
std::optional<std::string> optional_text(const bj::object& o, std::string_view key) {
  // Unlike text, a present empty string stays a set value, so "pre_script": "" gives "" rather
  // than nullopt.
  const auto* v = member(o, key);
  if (!v) return std::nullopt;
  return scalar_text(*v, key);
}

bool flag(const bj::object& o, std::string_view key, bool fallback) {
  const auto* v = member(o, key);
  if (!v) return fallback;
  if (!v->is_bool()) fail(key, "true or false");
  return v->get_bool();
}

// This reader never throws. A text, a boolean, a fraction or a number above INT64_MAX all give the
// fallback; for example "timeout": "10" yields the default.
std::int64_t integer(const bj::object& o, std::string_view key, std::int64_t fallback) {
  const auto* v = member(o, key);
  if (v && v->is_int64()) return v->get_int64();
  if (v && v->is_uint64() && v->get_uint64() <= INT64_MAX) return static_cast<std::int64_t>(v->get_uint64());
  return fallback;
}

// The returned pointer refers into `o` and stays valid only while `o` is alive and unchanged.
const bj::object* map_of(const bj::object& o, std::string_view key) {
  const auto* v = member(o, key);
  if (!v) return nullptr;
  if (!v->is_object()) fail(key, "a map");
  return &v->get_object();
}

const bj::array* list_of(const bj::object& o, std::string_view key) {
  const auto* v = member(o, key);
  if (!v) return nullptr;
  if (!v->is_array()) fail(key, "a list");
  return &v->get_array();
}

// `key` names the whole list in the error, since the items have no key of their own.
std::vector<std::string> texts(const bj::array& list, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(scalar_text(item, key));
  return out;
}

std::vector<std::string> text_list(const bj::object& o, std::string_view key) {
  const auto* list = list_of(o, key);
  return list ? texts(*list, key) : std::vector<std::string>{};
}

bj::array to_array(const std::vector<std::string>& items) {
  bj::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

bj::value optional_value(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }

// An absent list gives no commands. Each item may be a command text or a map, read by
// CLICommand::from_value, which throws on anything else.
std::vector<CLICommand> commands(const bj::object& o, std::string_view key) {
  std::vector<CLICommand> out;
  if (const auto* list = list_of(o, key)) {
    for (const auto& item : *list) out.push_back(CLICommand::from_value(item));
  }
  return out;
}

bj::array command_maps(const std::vector<CLICommand>& list) {
  bj::array out;
  for (const auto& c : list) out.emplace_back(c.to_dict());
  return out;
}

// The error always names config_files, even when the list comes from a protocol override.
std::vector<ConfigFileEntry> file_rules(const bj::array& list) {
  std::vector<ConfigFileEntry> out;
  for (const auto& item : list) {
    if (!item.is_object()) fail("config_files", "a list of maps");
    out.push_back(ConfigFileEntry::from_dict(item.get_object()));
  }
  return out;
}

}  // namespace

AppInfo AppInfo::from_dict(const bj::object& data) {
  AppInfo a;
  a.id = text(data, "id");
  a.name = text(data, "name");
  a.description = text(data, "description");
  a.category = text(data, "category");
  // protocols is replaced only when the key is present. An absent key keeps the default
  // {"openai"}, but an explicit empty list leaves none, and own_protocol then falls back to
  // "openai".
  if (const auto* list = list_of(data, "protocols")) a.protocols = texts(*list, "protocols");
  a.platforms = text_list(data, "platforms");
  a.config_script_url = text(data, "config_script_url");
  // The catalogue key is script_version. If it is missing or not a whole number, the version is 1.
  a.config_script_version = integer(data, "script_version", 1);
  a.icon_url = text(data, "icon");
  a.homepage = text(data, "homepage");
  a.config_method = text(data, "config_method", "file");
  a.tags = text_list(data, "tags");
  // A non-map detection_hints throws here. The "detection" key is read only when detection_hints
  // is absent, null or an empty map.
  const auto* hints = map_of(data, "detection_hints");
  if (!hints || hints->empty()) hints = map_of(data, "detection");
  // When neither key gives a map, detection_hints stays an empty object.
  if (hints) a.detection_hints = *hints;
  a.gateway_members = text_list(data, "gateway_members");
  a.config_commands = text_list(data, "config_commands");
  a.needed_members = text_list(data, "needed_members");
  a.check_command = text(data, "check_command");
  a.check_expect = text(data, "check_expect");
  return a;
}

std::string own_protocol(const AppInfo& app) { return app.protocols.empty() ? "openai" : app.protocols.front(); }

bj::object DetectedApp::to_dict() const {
  // In the map, the problem text stands in for token_state and token_status; current_key_hash and
  // token_state themselves are never written.
  const std::string problem = token_problem(*this);
  return {{"app_id", app_id},
          {"display_name", display_name},
          {"version", optional_value(version)},
          {"config_paths", to_array(config_paths)},
          {"detection_method", detection_method},
          {"is_configured", is_configured},
          {"gateway_ports", bj::value_from(gateway_ports)},
          {"current_entry_id", optional_value(current_entry_id)},
          {"token_problem", problem.empty() ? bj::value(nullptr) : bj::value(problem)},
          {"error", optional_value(error)}};
}

// With ports {8788, 9000} and gateway 9000 the result is false, since one port still matches; with
// gateway 8800 it is true. An app with no known loopback port is never counted as left behind.
bool left_at_old_port(const DetectedApp& app, int gateway_port) {
  return app.installed() && app.is_configured && !app.gateway_ports.empty() &&
         std::find(app.gateway_ports.begin(), app.gateway_ports.end(), gateway_port) == app.gateway_ports.end();
}

std::string token_problem(const DetectedApp& app) {
  // When current_entry_id is unset, the prefix ends with an empty id.
  const std::string token = "令牌 " + app.current_entry_id.value_or("");
  switch (app.token_state) {
    case TokenState::unchecked:
    // A key that was never looked up has no problem, so it never makes needs_apply true by itself.
    case TokenState::active: return "";
    case TokenState::deleted: return token + " 已删除";
    case TokenState::rekeyed: return token + " 的 Key 已重新生成，配置中的是旧 Key";
    case TokenState::paused: return token + " 已暂停";
    case TokenState::disabled: return token + " 已停用";
    case TokenState::inactive: return token + " 当前不可用（状态 " + app.token_status + "）";
  }
  // Reached only for a TokenState value outside the listed ones.
  return "";
}

bool needs_apply(const DetectedApp& app, int gateway_port) {
  // The token check carries the same installed-and-configured guard that left_at_old_port applies
  // to the port check.
  return left_at_old_port(app, gateway_port) || (app.installed() && app.is_configured && !token_problem(app).empty());
}

std::string needs_apply_note(const DetectedApp& app, int gateway_port) {
  // The function returns early here, so the notes below are built only for an app that
  // needs_apply.
  if (!needs_apply(app, gateway_port)) return "";
  std::vector<std::string> notes;
  if (left_at_old_port(app, gateway_port)) {
    std::string ports;
    // Ports are listed in file order with the separator between them; {8788, 8790} gives 8788, the
    // separator, then 8790.
    for (int port : app.gateway_ports) ports += (ports.empty() ? "" : "、") + std::to_string(port);
    notes.push_back("配置指向端口 " + ports + "，网关现在在端口 " + std::to_string(gateway_port));
  }
  if (std::string problem = token_problem(app); !problem.empty()) notes.push_back(std::move(problem));
  // The port note comes first, then the token problem. When only one note exists, no separator
  // appears.
  return base::text::join(notes, "；");
}

CLICommand CLICommand::from_value(const bj::value& item) {
  CLICommand c;
  // A bare text sets only the command; every other field keeps its default.
  if (item.is_string()) {
    c.command = std::string(item.get_string());
    return c;
  }
  if (!item.is_object()) fail("cli_config", "a list of command texts or maps");
  const auto& o = item.get_object();
  // member treats null as absent, so "command": null also throws here. A present command that is
  // not text throws inside text below.
  if (!member(o, "command")) throw ScriptError("a command map has no 'command'");
  c.command = text(o, "command");
  c.description = text(o, "description");
  c.platform = optional_text(o, "platform");
  // Anything but a positive whole number of seconds is the default.
  c.timeout = integer(o, "timeout", 30);
  if (c.timeout <= 0) c.timeout = 30;
  c.check_success = flag(o, "check_success", true);
  c.expect_match = optional_text(o, "expect_match");
  c.capture_output = flag(o, "capture_output", false);
  // json_content is set only for a map. An absent or null key leaves it unset, and a non-map
  // throws.
  if (const auto* content = map_of(o, "json_content")) c.json_content = *content;
  return c;
}

bj::object CLICommand::to_dict() const {
  // All eight keys are always written, with unset optionals as null, which is why a bare text
  // command gives the full map checked in the test.
  return {{"command", command},
          {"description", description},
          {"platform", optional_value(platform)},
          {"timeout", timeout},
          {"check_success", check_success},
          {"expect_match", optional_value(expect_match)},
          {"capture_output", capture_output},
          {"json_content", json_content ? bj::value(*json_content) : bj::value(nullptr)}};
}

CLIConfig CLIConfig::from_dict(const bj::object& data) {
  CLIConfig c;
  // Missing lists give empty vectors, and to_dict always writes all three keys, which operator==
  // relies on when comparing maps.
  c.get_commands = commands(data, "get_commands");
  c.set_commands = commands(data, "set_commands");
  c.unset_commands = commands(data, "unset_commands");
  return c;
}

bj::object CLIConfig::to_dict() const {
  return {{"get_commands", command_maps(get_commands)},
          {"set_commands", command_maps(set_commands)},
          {"unset_commands", command_maps(unset_commands)}};
}

ConfigFileEntry ConfigFileEntry::from_dict(const bj::object& data) {
  ConfigFileEntry f;
  f.path = text(data, "path");
  // format is "json" when the key is absent or null.
  f.format = text(data, "format", "json");
  f.platform = optional_text(data, "platform");
  f.platforms = text_list(data, "platforms");
  f.create_if_missing = flag(data, "create_if_missing", false);
  // Any non-null JSON value is kept as it is.
  if (const auto* v = member(data, "default_content")) f.default_content = *v;
  // In the map form the key is "template"; a non-map template throws.
  if (const auto* t = map_of(data, "template")) f.template_ = *t;
  f.optional = flag(data, "optional", false);
  if (const auto* m = map_of(data, "env_mappings")) f.env_mappings = *m;
  if (const auto* ops = list_of(data, "array_operations")) f.array_operations = *ops;
  return f;
}

bj::object ConfigFileEntry::to_dict() const {
  // All ten keys are always written, with default_content null when it was absent.
  return {{"path", path},
          {"format", format},
          {"platform", optional_value(platform)},
          {"platforms", to_array(platforms)},
          {"create_if_missing", create_if_missing},
          {"default_content", default_content},
          {"template", template_},
          {"optional", optional},
          {"env_mappings", env_mappings},
          {"array_operations", array_operations}};
}

ProtocolOverride ProtocolOverride::from_dict(const bj::object& data) {
  ProtocolOverride p;
  // An empty config_files list counts as not given, so the script's own files stay in force.
  // ConfigScript::from_dict instead keeps an empty list.
  if (const auto* list = list_of(data, "config_files"); list && !list->empty()) p.config_files = file_rules(*list);
  // env_vars is taken even when empty, so {} overrides the script's variables with none.
  if (const auto* env = map_of(data, "env_vars")) p.env_vars = *env;
  // An empty cli_config map likewise leaves the script's commands in force.
  if (const auto* cli = map_of(data, "cli_config"); cli && !cli->empty()) p.cli_config = CLIConfig::from_dict(*cli);
  p.config_method = optional_text(data, "config_method");
  p.extra_env_clear = text_list(data, "extra_env_clear");
  p.notes = optional_text(data, "notes");
  return p;
}

bj::object ProtocolOverride::to_dict() const {
  // Only set fields are written, and an empty extra_env_clear is left out too, so an override with
  // nothing set maps to {}.
  bj::object out;
  if (config_files) {
    bj::array files;
    for (const auto& f : *config_files) files.emplace_back(f.to_dict());
    out["config_files"] = std::move(files);
  }
  if (env_vars) out["env_vars"] = *env_vars;
  if (cli_config) out["cli_config"] = cli_config->to_dict();
  if (config_method) out["config_method"] = *config_method;
  if (!extra_env_clear.empty()) out["extra_env_clear"] = to_array(extra_env_clear);
  if (notes) out["notes"] = *notes;
  return out;
}

ConfigScript ConfigScript::from_dict(const bj::object& data, std::string_view fallback_method) {
  ConfigScript s;
  const bj::object* app = map_of(data, "app");
  // no_app lets the reads below use the same calls when there is no app map. It lives to the end
  // of this function, which is as long as `app` is used.
  const bj::object no_app;
  if (!app) app = &no_app;
  // app.id wins unless it is absent or empty. The top-level app_id is read first in any case, so a
  // malformed top-level app_id throws even when app.id is given.
  s.app_id = text_or_empty(*app, "id", text(data, "app_id"));
  s.name = text_or_empty(*app, "name", text(data, "name"));
  // script_version and min_client_version come from the app map only; top-level keys of those
  // names are ignored.
  s.script_version = integer(*app, "script_version", 1);
  s.min_client_version = text(*app, "min_client_version", "0.0.0");
  // The method is chosen in this order: a non-empty config_method, then fallback_method, then
  // "file".
  s.config_method = text_or_empty(data, "config_method", fallback_method.empty() ? "file" : fallback_method);
  // An empty list is kept here as no file rules, unlike in ProtocolOverride.
  if (const auto* list = list_of(data, "config_files")) s.config_files = file_rules(*list);
  if (const auto* env = map_of(data, "env_vars")) s.env_vars = *env;
  if (const auto* cli = map_of(data, "cli_config"); cli && !cli->empty()) s.cli_config = CLIConfig::from_dict(*cli);
  // verify accepts several shapes without throwing. A map is one step, a list keeps only its map
  // items, and any other value gives no steps.
  if (const auto* v = member(data, "verify")) {
    if (v->is_object()) {
      s.verify.push_back(v->get_object());
    } else if (v->is_array()) {
      for (const auto& step : v->get_array()) {
        if (step.is_object()) s.verify.push_back(step.get_object());
      }
    }
  }
  s.pre_script = optional_text(data, "pre_script");
  s.post_script = optional_text(data, "post_script");
  s.notes = optional_text(data, "notes");
  s.config_type = text(data, "config_type", "normal");
  if (const auto* guide = map_of(data, "guide")) s.guide = *guide;
  // A protocol_overrides value that is not a map is ignored. Entries that are not maps, or are
  // empty maps, are skipped, so override_for finds nothing for them.
  if (const auto* v = member(data, "protocol_overrides"); v && v->is_object()) {
    for (const auto& [protocol, value] : v->get_object()) {
      if (!value.is_object() || value.get_object().empty()) continue;
      // Overrides keep the member order of the script's map.
      s.protocol_overrides.emplace_back(std::string(protocol), ProtocolOverride::from_dict(value.get_object()));
    }
  }
  return s;
}

const ProtocolOverride* ConfigScript::override_for(std::string_view protocol) const {
  // A linear search that returns the first pair whose protocol matches, or nullptr when none does.
  for (const auto& [word, o] : protocol_overrides) {
    if (word == protocol) return &o;
  }
  return nullptr;
}

ConfigResult ConfigResult::agent_run() {
  ConfigResult r;
  // Only config_method marks the kind, because is_agent_run compares it. A result whose
  // config_method is changed later writes the other map.
  r.config_method = AGENT_CONFIG_METHOD;
  return r;
}

bj::object ConfigResult::to_dict() const {
  // A generic lambda, so the same helper serves the string, bool and object optionals alike.
  auto optional = [](const auto& v) { return v ? bj::value(*v) : bj::value(nullptr); };
  if (is_agent_run()) {
    return {{"app_id", app_id},
            {"entry_id", entry_id},
            {"success", success},
            {"snapshot_id", optional(snapshot_id)},
            {"config_method", config_method},
            {"applied_changes", to_array(applied_changes)},
            {"warnings", to_array(warnings)},
            {"errors", to_array(errors)},
            {"verification", optional(verification)},
            {"requires_restart", requires_restart},
            {"restart_message", restart_message},
            {"llm_calls", llm_calls},
            {"tool_calls", tool_calls},
            {"duration_ms", duration_ms},
            {"env_info", optional(env_info)},
            {"restored_files", to_array(restored_files)}};
  }
  return {{"app_id", app_id},
          {"entry_id", entry_id},
          {"success", success},
          {"backup_path", backup_path ? bj::value(backup_path->string()) : bj::value(nullptr)},
          {"config_method", config_method},
          {"created_files", to_array(created_files)},
          {"cli_backup", optional(cli_backup)},
          {"applied_changes", to_array(applied_changes)},
          {"warnings", to_array(warnings)},
          {"errors", to_array(errors)},
          {"verification", optional(verification)},
          {"requires_restart", requires_restart},
          {"restart_message", restart_message}};
}

Variables make_variables(const stats::Entry& entry, int port) {
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  // Any protocol other than the two below, including an empty one, keeps chat_completion.
  std::string api_mode = "chat_completion";
  if (entry.protocol == "anthropic") api_mode = "anthropic_message";
  if (entry.protocol == "responses") api_mode = "responses";
  return {{"api_key", entry.api_key},   {"api_key_prefix", entry.api_key_prefix},
          {"base_url", base_url},       {"base_url_v1", base_url + "/v1"},
          {"protocol", entry.protocol}, {"entry_id", entry.id},
          {"entry_name", entry.name},   {"api_mode", api_mode}};
}

std::string substitute(std::string_view text, const Variables& variables, bool shell_quote) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Each pass finds the next "{{" from i; the text before it is copied only once it is known
    // whether the placeholder is replaced.
    const auto open = text.find("{{", i);
    if (open == std::string_view::npos) break;
    std::size_t end = open + 2;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    // A placeholder counts only when its name is non-empty and "}}" follows it directly, so "{{api
    // key}}" and "{{}}" fail here.
    const bool closed = end > open + 2 && text.substr(end, 2) == "}}";
    // A string_view lookup works because Variables is ordered by std::less<>.
    const auto found = closed ? variables.find(text.substr(open + 2, end - open - 2)) : variables.end();
    // For "{{{base_url}}}", the name at 0 is empty, so "{" is copied and i becomes 1. At 1,
    // base_url is found and replaced, and the final "}" is copied after the loop.
    if (found == variables.end()) {
      out.append(text.substr(i, open + 1 - i));  // keep one brace; the rest may still open a placeholder
      i = open + 1;
      continue;
    }
    out.append(text.substr(i, open - i));
    // Only the value is quoted. Scanning resumes after "}}", so a value that itself holds
    // "{{name}}" is never substituted again.
    out += shell_quote ? base::shell::quote(found->second) : found->second;
    i = end + 2;
  }
  // This copies whatever follows the last match, including an unclosed trailing placeholder such
  // as "{{base_url".
  out.append(text.substr(i));
  return out;
}

}  // namespace lumaro::auto_config
