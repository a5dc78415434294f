// The config commands' seams as this build has them: the built-in catalogue
// and the machine's detector; the prompt ids, agent, snapshots and token
// tool belong to the configuration agent and answer FeatureUnavailable until
// it exists.
#pragma once

#include "cli/config_commands.h"

namespace lumaro::cli {

ConfigServices product_config_services();

}  // namespace lumaro::cli
