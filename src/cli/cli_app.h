// The command tree of ondova-cli and its dispatch: parses the command line,
// prints the self-description when no command is given, runs the agent
// commands, resolves and authorises the calling agent for the token and
// config commands, and answers the exit status (0 done, 1 refused or
// failed, 2 command line not understood). One call per process (or test).
#pragma once

#include <string>
#include <vector>

#include "cli/cli_context.h"

namespace lumaro::cli {

// `args` without the program name. Failures no command handles (the data
// directory or the database cannot be opened) print one diagnostic line on
// the error stream and answer 1.
int run_cli(const std::vector<std::string>& args, CliContext& context);

}  // namespace lumaro::cli
