// The agent's tools that look at the machine and run programs: file search
// (`find_file`), shell commands (`cli_exec`), a program's help and its
// place on the search path. Children run through base::process in their
// own session with an empty standard input and the effective search path in
// an explicit environment; a child still running at its time limit is
// killed with its whole group, and at most 1 MiB of each output stream is
// kept. Blocking; called on a worker by the registered tools.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <string>

#include "agent_config/tools/context.h"
#include "agent_config/tools/registry.h"

namespace lumaro::agent_config::tools {

inline constexpr std::size_t MAX_TOOL_OUTPUT_BYTES = 1024 * 1024;

class CliTools {
 public:
  explicit CliTools(std::shared_ptr<ToolContext> context) : ctx_(std::move(context)) {}

  bj::object find_file_blocking(const std::string& pattern, const std::string& start_dir, std::int64_t max_depth);
  // {stdout, stderr, code, success[, error]}. A dry run runs nothing.
  bj::object exec_blocking(const std::string& command, std::int64_t timeout);
  bj::object help_blocking(const std::string& tool);
  bj::object which_blocking(const std::string& name);
  // {running, pids}: `pgrep -f -- <name>`.
  bj::object app_is_running_blocking(const std::string& name);
  // {found, version, path, error}: `<cli_name> --version` by argv.
  bj::object app_version_blocking(const std::string& cli_name);

  double version_timeout_seconds = 10;

 private:
  // Adds the common tool folders that exist to the effective search path.
  void extend_search_path_blocking() const;
  std::shared_ptr<ToolContext> ctx_;
};

// Registers find_file, app_is_running, cli_exec, cli_help, cli_which and
// app_version.
void register_cli_tools(ToolRegistry& registry, std::shared_ptr<ToolContext> context);

}  // namespace lumaro::agent_config::tools
