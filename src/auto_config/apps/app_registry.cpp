#include "auto_config/apps/app_registry.h"

namespace lumaro::auto_config {

namespace {

const char* const APPS_JSON =
#include "builtin_apps.json.inc"
    ;

const char* const SCRIPTS_JSON =
#include "builtin_scripts.json.inc"
    ;

}  // namespace

const bj::array& builtin_default_scripts() {
  static const bj::array rows = bj::parse(APPS_JSON).as_array();
  return rows;
}

const bj::object& builtin_config_scripts() {
  static const bj::object scripts = bj::parse(SCRIPTS_JSON).as_object();
  return scripts;
}

std::vector<const bj::object*> get_builtin_apps() {
  std::vector<const bj::object*> rows;
  for (const auto& row : builtin_default_scripts()) rows.push_back(&row.as_object());
  return rows;
}

const bj::object* get_builtin_app(std::string_view app_id) {
  for (const auto& row : builtin_default_scripts()) {
    const auto& map = row.as_object();
    if (const auto* id = map.if_contains("id"); id && id->is_string() && id->get_string() == app_id) return &map;
  }
  return nullptr;
}

const bj::object* get_builtin_config_script(std::string_view app_id) {
  const auto* script = builtin_config_scripts().if_contains(app_id);
  return script ? &script->as_object() : nullptr;
}

std::optional<CLIConfig> builtin_cli_config(std::string_view app_id) {
  const auto* script = get_builtin_config_script(app_id);
  if (!script) return std::nullopt;
  return ConfigScript::from_dict(*script).cli_config;
}

}  // namespace lumaro::auto_config
