// The agent's tools that look at the machine and run programs: the system's
// facts (`os_info`), file search (`find_file`), the app's own commands
// (`cli_exec`: an argv, never a shell, of a program the app declares), a
// program's help and its place on the search path. What differs on
// Windows and macOS (process list, console encoding, tool folders)
// follows the context's platform. Children run through base::process in their
// own session with an empty standard input and the effective search path in
// an explicit environment; a child still running at its time limit is
// killed with its whole group, and at most 1 MiB of each output stream is
// kept. Blocking; called on a worker by the registered tools.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/tools/context.h"
#include "agent_config/tools/registry.h"

namespace lumaro::agent_config::tools {

inline constexpr std::size_t MAX_TOOL_OUTPUT_BYTES = 1024 * 1024;
inline constexpr const char* KEY_PLACEHOLDER_START = "<<ONDOVA_API_KEY";
inline constexpr const char* PLACEHOLDER_UNQUOTED = "占位符含有 < 和 >，在命令里必须加引号，如 '<<ONDOVA_API_KEY>>'";

// A command the app's forms allow: the words after the program, and what
// its standard input gets (the key, when the form takes it there).
struct CommandForm {
  std::vector<std::string> args;
  std::string stdin_data;
  std::string refused_value;  // a member's value that is not the gateway's, with the reason
};
inline constexpr std::int64_t MAX_EXEC_TIMEOUT = 120;  // seconds

class CliTools {
 public:
  explicit CliTools(std::shared_ptr<ToolContext> context) : ctx_(std::move(context)) {}

  // {platform, system, release, version, arch, shell, home, path_dirs,
  // path_count, is_frozen}, after the login shell's search-path refresh.
  bj::object os_info_blocking();
  bj::object find_file_blocking(const std::string& pattern, const std::string& start_dir, std::int64_t max_depth);
  // {stdout, stderr, code, success[, error]}: `command` split into words
  // (quotes and backslashes as a shell would, a leading "~/" put as the
  // home), run when its first word names one of the context's programs, it
  // holds no shell syntax (pipes, redirections, lists, substitutions) and
  // its words are --version, a help form or one of the context's command
  // forms. A key placeholder is allowed only where a form takes the key on
  // standard input. Anything else is refused (`refused` true, the reason
  // in `error`). At most MAX_EXEC_TIMEOUT seconds. A dry run runs nothing.
  bj::object exec_blocking(const std::string& command, std::int64_t timeout);
  bj::object help_blocking(const std::string& tool);
  bj::object which_blocking(const std::string& name);
  // {running, pids}: `pgrep -f -- <name>` (Windows: tasklist).
  bj::object app_is_running_blocking(const std::string& name);
  // {found, version, path, error}: `<cli_name> --version` by argv.
  bj::object app_version_blocking(const std::string& cli_name);

  double version_timeout_seconds = 10;

 private:
  // The words after the program as they run, when the context's command
  // forms allow them.
  std::optional<CommandForm> allowed_form(const std::vector<std::string>& args) const;
  std::optional<CommandForm> match_form(const std::vector<std::string>& form,
                                        const std::vector<std::string>& args) const;
  // The context's platform with its home filled in.
  auto_config::Platform platform() const;
  // Adds the common tool folders that exist to the effective search path.
  void extend_search_path_blocking() const;
  std::shared_ptr<ToolContext> ctx_;
};

// The refusal of any command that is not the app's own: "只允许运行 <app> 自身的命令".
std::string only_own_commands(const std::string& app_id);

// The refusal of a command outside the app's forms, naming them.
std::string only_config_commands(const std::string& app_id, const std::vector<std::string>& forms);
// The refusal of a key placeholder among the arguments of `program`.
std::string key_not_in_argv(const std::string& program);
// True when `command` holds a key placeholder outside quotes and would
// split into words with it quoted.
bool bare_placeholder(std::string_view command);

// The words of `command` as a POSIX shell would split them (single and
// double quotes, backslash escapes), with no expansion; std::nullopt when
// it holds shell syntax outside quotes (| & ; < > ( ) $ ` or a line break),
// "$" or "`" inside double quotes, or an unclosed quote.
std::optional<std::vector<std::string>> command_words(std::string_view command);

// The process ids in `tasklist` output: the second field of each line that
// names `name` (ignoring case), has at least two fields and is not the
// "No tasks" notice.
bj::array tasklist_pids(std::string_view output, std::string_view name);

// Registers os_info, find_file, app_is_running, cli_exec, cli_help, cli_which and
// app_version.
void register_cli_tools(ToolRegistry& registry, std::shared_ptr<ToolContext> context);

}  // namespace lumaro::agent_config::tools
