// The program's own application catalogue (21 rows) and declarative
// configuration scripts (11), compiled in from data/builtin_apps.json and
// data/builtin_scripts.json. They serve when the web platform's registry
// cannot, and are the base that registry data is merged into. Parsed once;
// the maps are shared and never changed: whoever needs to change one works
// on a copy. Any thread, no I/O.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "auto_config/apps/models.h"

namespace lumaro::auto_config {

// The catalogue rows in catalogue order, in their map form.
const bj::array& builtin_default_scripts();
// The scripts by application id, in their map form.
const bj::object& builtin_config_scripts();

// A new list holding the 21 rows.
std::vector<const bj::object*> get_builtin_apps();
// The row with that id, or null.
const bj::object* get_builtin_app(std::string_view app_id);
// The script of that application, or null.
const bj::object* get_builtin_config_script(std::string_view app_id);

// The command set of the built-in script of an application (the executor's
// fallback for a "cli" script without one), or std::nullopt.
std::optional<CLIConfig> builtin_cli_config(std::string_view app_id);

}  // namespace lumaro::auto_config
