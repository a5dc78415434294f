// The command-line method of ConfigExecutor: get and set commands of a
// script, the Claude Code environment, the executable check, the command
// record, the rollback of that record and the search-path refresh.
#include <cstdlib>

#include "auto_config/apps/executor.h"
#include "auto_config/converters/json_converter.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/search_path.h"
#include "base/shell.h"
#include "base/text.h"
#include "base/utf8.h"

namespace lumaro::auto_config {

namespace fs = std::filesystem;

// The executor's logger (executor.cpp), for the steps it runs.
base::Logger exec_log();

namespace {

// Output bytes go through decode_output for the platform system name and then base::text::strip,
// so captured values and the expect_match search work on the decoded text; a tool that prints
// "model: old" and a newline is stored as just "model: old".
std::string clean(const std::string& bytes, std::string_view system) {
  return std::string(base::text::strip(decode_output(bytes, system)));
}

// Copies the process result field by field; only the two output streams are changed, both cleaned
// as above, while the error text, exit code and timeout and spawn flags pass through unchanged.
CommandOutcome outcome_of(const base::process::ProcessResult& run, std::string_view system) {
  CommandOutcome o;
  o.ok = run.ok();
  o.timed_out = run.timed_out;
  o.spawn_failed = run.spawn_failed;
  o.exit_code = run.exit_code;
  o.out = clean(run.out, system);
  o.err = clean(run.err, system);
  o.error = run.error;
  return o;
}

// A command with no platform, or an empty one, runs on every system; otherwise its platform must
// equal the system name exactly, so an entry marked "win32" is skipped on any other system.
bool for_this_system(const CLICommand& c, const std::string& system) {
  return !c.platform || c.platform->empty() || *c.platform == system;
}

bj::value resolve_json_content(const bj::value& v, const Variables& variables) {
  return resolve_template(v, variables);
}

// Returns an empty string when the command has no words, and that empty word matches none of the
// Claude names.
std::string first_word(std::string_view command) {
  const auto words = base::text::split(command);
  return words.empty() ? "" : words.front();
}

}  // namespace

// The command goes to /bin/sh -c, so its quoting and shell syntax are read by that shell; without
// an explicit environment the child gets the search-path module's child environment.
CommandOutcome ConfigExecutor::run_shell_blocking(const std::string& command, double timeout_seconds,
                                                  const std::optional<Environment>& env) const {
  base::process::ProcessOptions options;
  options.argv = {"/bin/sh", "-c", command};
  options.env = env ? *env : base::search_path::child_environment();
  options.timeout_seconds = timeout_seconds;
  return outcome_of(base::process::run_blocking(options), platform_.system);
}

// Only a first word equal to one of these five spellings counts as Claude; any other path to the
// same binary gets no extra variables. Returns nullopt, so the caller falls back to the plain
// child environment, when neither api_key nor base_url is non-empty in the variables.
std::optional<Environment> ConfigExecutor::build_cli_env(std::string_view command, const Variables& variables,
                                                         std::string_view protocol) {
  static const std::string_view claude[] = {"claude", "claude.exe", "claude.cmd", "./claude", "~/.local/bin/claude"};
  const std::string word = first_word(command);
  if (std::find(std::begin(claude), std::end(claude), word) == std::end(claude)) return std::nullopt;
  const auto get = [&](const char* name) {
    const auto it = variables.find(name);
    return it == variables.end() ? std::string() : it->second;
  };
  const std::string key = get("api_key"), base_url = get("base_url");
  if (key.empty() && base_url.empty()) return std::nullopt;
  Environment env = base::search_path::child_environment();
  if (!key.empty()) {
    // With the openai or responses protocol the key travels as ANTHROPIC_AUTH_TOKEN and
    // ANTHROPIC_API_KEY is set to an empty string, present but blank; any other protocol puts the
    // key in ANTHROPIC_API_KEY.
    if (protocol == "openai" || protocol == "responses") {
      env["ANTHROPIC_AUTH_TOKEN"] = key;
      env["ANTHROPIC_API_KEY"] = "";
    } else {
      env["ANTHROPIC_API_KEY"] = key;
    }
  }
  if (!base_url.empty()) env["ANTHROPIC_BASE_URL"] = base_url;
  return env;
}

void ConfigExecutor::refresh_search_path_blocking() const {
  const auto added = auto_config::refresh_search_path_blocking(platform_);
  if (added.empty()) return;
  // On win32 the added folders are listed joined by semicolons; elsewhere only the system name and
  // their count are logged. An empty list logs nothing.
  if (platform_.system == "win32") {
    exec_log()->info("Windows PATH 已刷新，新增 {} 条: {}", added.size(), base::text::join(added, ";"));
  } else {
    exec_log()->info("PATH 已刷新（{}），新增 {} 条", platform_.system, added.size());
  }
}

bool ConfigExecutor::apply_cli_config(const ConfigScript& script, const Variables& variables, ConfigResult& result,
                                      bool dry_run) {
  // A script without a CLI section, or whose get, set and unset lists are all empty, fails before
  // the search path is refreshed or anything runs.
  if (!script.cli_config || (script.cli_config->get_commands.empty() && script.cli_config->set_commands.empty() &&
                             script.cli_config->unset_commands.empty())) {
    result.errors.push_back("❌ 未配置 CLI 命令");
    return false;
  }
  const CLIConfig& cli = *script.cli_config;
  // Refreshed first so that the tool check below and every child environment see folders newly
  // found on the search path.
  refresh_search_path_blocking();
  // The variables must hold "protocol"; at throws when it is missing.
  const std::string& protocol = variables.at("protocol");
  // Picks the Claude environment for a resolved command when build_cli_env gives one, else the
  // plain child environment.
  const auto env_for = [&](const std::string& resolved) {
    auto env = build_cli_env(resolved, variables, protocol);
    return env ? *env : base::search_path::child_environment();
  };

  if (!dry_run) {
    // Only the first set command that applies to this system is checked, on the first word of its
    // unresolved text; the break ends the loop after that one. A missing tool fails before any get
    // command runs, so no backup and no record exist. Dry runs skip the check.
    for (const auto& c : cli.set_commands) {
      if (!for_this_system(c, platform_.system)) continue;
      const std::string binary = first_word(c.command);
      if (!base::search_path::which_blocking(binary)) {
        result.errors.push_back("❌ 未找到 CLI 工具「" + binary + "」，请先安装并确保其在系统 PATH 中");
        return false;
      }
      break;
    }
  }

  // The backup object exists whenever get commands exist, even in a dry run or when every get
  // command fails.
  if (!cli.get_commands.empty()) result.cli_backup = bj::object();
  for (const auto& c : cli.get_commands) {
    if (!for_this_system(c, platform_.system)) continue;
    const std::string resolved = substitute(c.command, variables, true);
    if (dry_run) {
      result.applied_changes.push_back("🔍 预览: " + mask(c.description.empty() ? resolved : c.description));
      continue;
    }
    const auto run = run_shell_blocking(resolved, static_cast<double>(c.timeout), env_for(resolved));
    // A failing get command is only logged: the backup does not stop the set commands. The message
    // prefers stderr, then the process error, then the exit code.
    if (!run.ok) {
      exec_log()->warn(
          "CLI 备份命令失败: {} → {}", mask(resolved),
          mask(run.err.empty() ? run.error.empty() ? "命令返回码 " + std::to_string(run.exit_code) : run.error
                               : run.err));
      continue;
    }
    // Stored under the command's label; for the Hermes test script that is its description.
    if (c.capture_output) (*result.cli_backup)[c.label()] = run.out;
  }

  // Becomes true after the first set command that succeeds; it decides whether a later failure
  // still writes an undo record.
  bool any_ran = false;
  for (const auto& c : cli.set_commands) {
    if (!for_this_system(c, platform_.system)) continue;
    const std::string resolved = substitute(c.command, variables, true);
    // Masked so the key shows as, for example, sk-l****cdef in previews and change lines.
    const std::string shown = mask(c.description.empty() ? resolved : c.description);
    if (dry_run) {
      result.applied_changes.push_back("🔍 预览: " + shown);
      continue;
    }
    std::string failure;  // the whole error line
    try {
      CommandOutcome run;
      if (!c.json_content) {
        run = run_shell_blocking(resolved, static_cast<double>(c.timeout), env_for(resolved));
      } else {
        // Without a shell: the JSON document is one more argument, as it is.
        auto argv = platform_.system == "win32" ? base::shell::split_windows(resolved) : base::shell::split(resolved);
        if (argv.empty()) throw std::runtime_error("空命令");
        // The first word becomes the full path found on the search path when one is found;
        // otherwise it stays as written.
        if (const auto full = base::search_path::which_blocking(argv.front())) argv.front() = full->string();
        // The template is resolved, then dumped and appended as one argument after all split
        // words.
        argv.push_back(base::json::dump(resolve_json_content(*c.json_content, variables)));
        base::process::ProcessOptions options;
        options.argv = std::move(argv);
        options.env = env_for(resolved);
        options.timeout_seconds = static_cast<double>(c.timeout);
        run = outcome_of(base::process::run_blocking(options), platform_.system);
      }
      // Checks run in this order: timeout, then a spawn failure or negative exit code, then a
      // non-zero exit with stderr or the code, then expect_match. The match lowercases both sides,
      // so "Saved" is found in "all SAVED".
      if (run.timed_out) {
        failure = "❌ CLI 命令超时: " + mask(resolved);
      } else if (run.spawn_failed || run.exit_code < 0) {
        failure = "❌ CLI 异常: " + mask(run.error);
      } else if (run.exit_code != 0) {
        failure = "❌ CLI 失败: " + mask(run.err.empty() ? "命令返回码 " + std::to_string(run.exit_code) : run.err);
      } else if (c.expect_match &&
                 base::text::lower(run.out).find(base::text::lower(*c.expect_match)) == std::string::npos) {
        failure = "❌ CLI 失败: 输出不包含预期内容: '" + *c.expect_match + "'";
      }
    } catch (const std::exception& e) {
      // Exceptions from splitting, the empty command or the process call become a CLI exception
      // line like any other failure.
      failure = "❌ CLI 异常: " + mask(e.what());
    }
    if (!failure.empty()) {
      result.errors.push_back(failure);
      // What already ran can still be undone.
      if (any_ran) {
        // The record is written only when an earlier set command in this run succeeded, so a
        // failing first command leaves no record. A failed write adds its own error line after the
        // command's.
        try {
          store_.record_cli_backup_blocking(script.app_id, cli, result.entry_id, apply_id_);
        } catch (const std::exception& e) {
          result.errors.push_back(std::string("❌ ") + e.what());
        }
      }
      // Stops here, so later set commands never run.
      return false;
    }
    any_ran = true;
    result.applied_changes.push_back("✅ CLI: " + shown);
  }

  // Reached only when every applicable set command succeeded. The record is written whenever the
  // script has set commands, even if all were skipped for this system; if writing fails, the apply
  // fails although the commands ran.
  if (!dry_run && !cli.set_commands.empty()) {
    try {
      store_.record_cli_backup_blocking(script.app_id, cli, result.entry_id, apply_id_);
    } catch (const std::exception& e) {
      result.errors.push_back(std::string("❌ ") + e.what());
      return false;
    }
  }
  return true;
}

// Rebuilds the unset and set commands from a stored record, runs the unset ones for this system
// through the shell, and removes the record only when nothing failed or there is nothing to run.
ConfigResult ConfigExecutor::rollback_cli(std::string_view app_id, const bj::object& record) {
  ConfigResult result;
  result.app_id = std::string(app_id);
  result.entry_id = base::json::get_string(record, "entry_id");
  const std::string id = base::json::get_string(record, "id");
  // Allowed keys for object-form commands; string items skip this check and go straight to
  // CLICommand::from_value.
  static const std::string_view fields[] = {"command",       "description",  "platform",       "timeout",
                                            "check_success", "expect_match", "capture_output", "json_content"};
  std::vector<CLICommand> unset, set;
  // An unknown key or parse error in either list ends the rollback with one error line and leaves
  // the record in place.
  try {
    for (const auto* key : {"unset_commands", "set_commands"}) {
      const auto* list = base::json::get_array(record, key);
      if (!list) continue;
      for (const auto& item : *list) {
        if (item.is_object()) {
          for (const auto& [field, v] : item.get_object()) {
            if (std::find(std::begin(fields), std::end(fields), field) == std::end(fields)) {
              throw ScriptError("未知的命令字段: " + std::string(field));
            }
          }
        }
        (std::string_view(key) == "unset_commands" ? unset : set).push_back(CLICommand::from_value(item));
      }
    }
  } catch (const std::exception& e) {
    result.errors.push_back(std::string("回滚失败: ") + e.what());
    return result;
  }

  // A record without unset commands cannot be undone, so it is removed with a warning and success
  // is not set here.
  if (unset.empty()) {
    result.warnings.push_back(set.empty() ? "⚠️ 无回退命令"
                                          : "⚠️ 无 unset 命令，无法回退 CLI 配置");
    store_.remove_blocking(app_id, id);
    return result;
  }
  for (const auto& c : unset) {
    if (!for_this_system(c, platform_.system)) continue;
    // Stored unresolved, so run as stored.
    const auto run = run_shell_blocking(c.command, static_cast<double>(c.timeout));
    if (run.ok) {
      result.applied_changes.push_back("✅ CLI 回退: " + c.label());
      continue;
    }
    // Reason order matches the apply side: timeout, then spawn failure or negative code with the
    // process error, then stderr or the exit code.
    std::string why = run.timed_out ? "命令超时"
                      : run.spawn_failed || run.exit_code < 0
                          ? run.error
                          : (run.err.empty() ? "命令返回码 " + std::to_string(run.exit_code) : run.err);
    result.errors.push_back("❌ CLI 回退失败: " + c.label() + " → " + why);
  }
  if (!result.errors.empty()) return result;  // the record stays, so the undo can be tried again
  // Every applicable unset command succeeded, so the record is removed below.
  result.success = true;
  result.config_method = "cli";
  result.applied_changes.push_back("🔙 已通过 CLI 命令恢复 " + std::string(app_id) + " 配置");
  store_.remove_blocking(app_id, id);
  return result;
}

}  // namespace lumaro::auto_config
