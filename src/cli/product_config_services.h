// The config commands' seams as this build has them: the built-in catalogue
// and the machine's detector, the agent's snapshots under the user's home;
// the prompt ids, agent and token tool belong to the configuration agent and
// answer FeatureUnavailable until it exists.
#pragma once

#include "cli/config_commands.h"

namespace lumaro::cli {

ConfigServices product_config_services();

}  // namespace lumaro::cli
