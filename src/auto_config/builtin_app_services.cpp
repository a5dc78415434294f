#include "auto_config/builtin_app_services.h"

#include "auto_config/apps/app_registry.h"
#include "auto_config/apps/discovery.h"
#include "auto_config/apps/executor.h"
#include "stats/entry.h"

namespace lumaro::auto_config::services {

bj::object BuiltinRegistryClient::sync_status_blocking() {
  return {{"status", "never"}, {"last_sync", nullptr}, {"app_count", 0}};
}

std::vector<AppInfo> BuiltinRegistryClient::list_apps_blocking() {
  std::vector<AppInfo> apps;
  for (const bj::object* row : get_builtin_apps()) apps.push_back(AppInfo::from_dict(*row));
  return apps;
}

std::optional<ConfigScript> BuiltinRegistryClient::get_script_blocking(std::string_view app_id,
                                                                       std::string_view /*fallback_method*/) {
  // Built-in scripts name their method; the fallback serves cached registry scripts.
  const bj::object* script = get_builtin_config_script(app_id);
  if (!script) return std::nullopt;
  return ConfigScript::from_dict(*script);
}

std::optional<std::string> BuiltinRegistryClient::builtin_config_method(std::string_view app_id) {
  const bj::object* row = get_builtin_app(app_id);
  if (!row) return std::nullopt;
  const bj::value* method = row->if_contains("config_method");
  if (!method || !method->is_string() || method->get_string().empty()) return std::nullopt;
  return std::string(method->get_string());
}

std::optional<bj::object> BuiltinRegistryClient::builtin_script(std::string_view app_id) {
  const bj::object* script = get_builtin_config_script(app_id);
  if (!script) return std::nullopt;
  return *script;
}

std::vector<DetectedApp> MachineAppDetector::detect_all_blocking(const std::vector<AppInfo>& apps) {
  return auto_config::AppDetector().detect_all_blocking(apps);
}

std::optional<bj::object> DeclarativeConfigExecutor::rollback_blocking(std::string_view app_id,
                                                                       const std::optional<std::string>& backup_id) {
  auto result = auto_config::ConfigExecutor().rollback_blocking(app_id, backup_id);
  if (!result) return std::nullopt;
  return result->to_dict();
}

bj::array DeclarativeConfigExecutor::get_backups_blocking() {
  return auto_config::ConfigExecutor().get_backups_blocking();
}

std::optional<ConfigScript> DeclarativeConfigExecutor::apply_protocol_override(const ConfigScript& script,
                                                                               std::string_view protocol) {
  const ProtocolOverride* variant = script.override_for(protocol);
  if (!variant) return std::nullopt;
  return auto_config::ConfigExecutor::apply_protocol_override(script, *variant);
}

bj::object UnavailableStrategyRouter::route_blocking(std::string_view app_id, const stats::Entry& entry,
                                                     bool /*dry_run*/, std::string_view /*mode*/) {
  return {{"app_id", app_id},
          {"entry_id", entry.id},
          {"success", false},
          {"config_method", "none"},
          {"errors", bj::array{NOT_PROVIDED}}};
}

bj::object UnavailableStrategyRouter::get_config_mode_blocking(std::string_view /*app_id*/) {
  return {{"mode", "none"}, {"agent_available", false}, {"declarative_available", false}, {"reason", NOT_PROVIDED}};
}

AppServiceFactories builtin_app_services() {
  return {
      .registry_client = [] { return std::make_unique<BuiltinRegistryClient>(); },
      .app_detector = [] { return std::make_unique<MachineAppDetector>(); },
      .config_executor = [] { return std::make_unique<DeclarativeConfigExecutor>(); },
      .strategy_router = [] { return std::make_unique<UnavailableStrategyRouter>(); },
      .prompt_store = [] { return std::make_unique<EmptyPromptStore>(); },
  };
}

}  // namespace lumaro::auto_config::services
