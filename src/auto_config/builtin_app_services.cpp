/*
 * Adapts the auto_config classes to the app service interfaces. The registry client wraps
 * RegistryClient and the built-in tables. The detector and executor build a new AppDetector or
 * ConfigExecutor for each call. The strategy router and prompt store offer nothing.
 * builtin_app_services returns factories that each build a new object on every call.
 */
#include "auto_config/builtin_app_services.h"

#include "auto_config/apps/app_registry.h"
#include "auto_config/apps/discovery.h"
#include "auto_config/apps/executor.h"
#include "stats/entry.h"

namespace lumaro::auto_config::services {

std::optional<ConfigScript> PlatformRegistryClient::get_script_blocking(std::string_view app_id,
                                                                        std::string_view fallback_method) {
  // The registry hands out one script for every platform.
  const std::optional<std::string> fallback =
      fallback_method.empty() ? std::nullopt : std::optional<std::string>(fallback_method);
  // The empty platform is passed because RegistryClient does not use it.
  return client_.get_script_blocking(app_id, std::nullopt, fallback);
}

std::optional<std::string> PlatformRegistryClient::builtin_config_method(std::string_view app_id) {
  const bj::object* row = get_builtin_app(app_id);
  if (!row) return std::nullopt;
  const bj::value* method = row->if_contains("config_method");
  // A missing, non-string or empty config_method all read as none, so callers need not tell them
  // apart.
  if (!method || !method->is_string() || method->get_string().empty()) return std::nullopt;
  return std::string(method->get_string());
}

std::optional<bj::object> PlatformRegistryClient::builtin_script(std::string_view app_id) {
  const bj::object* script = get_builtin_config_script(app_id);
  if (!script) return std::nullopt;
  // The caller gets its own copy of the built-in row.
  return *script;
}

std::vector<DetectedApp> MachineAppDetector::detect_all_blocking(const std::vector<AppInfo>& apps) {
  return auto_config::AppDetector(platform_).detect_all_blocking(apps);
}

std::optional<bj::object> DeclarativeConfigExecutor::rollback_blocking(std::string_view app_id,
                                                                       const std::optional<std::string>& backup_id) {
  // A new executor per call; nullopt when it returns nothing, else its result as a JSON object.
  auto result = auto_config::ConfigExecutor().rollback_blocking(app_id, backup_id);
  if (!result) return std::nullopt;
  return result->to_dict();
}

bj::array DeclarativeConfigExecutor::get_backups_blocking() {
  return auto_config::ConfigExecutor().get_backups_blocking();
}

std::optional<ConfigScript> DeclarativeConfigExecutor::apply_protocol_override(const ConfigScript& script,
                                                                               std::string_view protocol) {
  // No override for the protocol gives nullopt rather than the unchanged script, so callers can
  // tell the two cases apart.
  const ProtocolOverride* variant = script.override_for(protocol);
  if (!variant) return std::nullopt;
  return auto_config::ConfigExecutor::apply_protocol_override(script, *variant);
}

// Every call fails: success false, config_method "none" and NOT_PROVIDED as the only error,
// whatever the entry or mode.
boost::asio::awaitable<bj::object> UnavailableStrategyRouter::route(std::string app_id, stats::Entry entry,
                                                                    bool /*dry_run*/, std::string /*mode*/) {
  co_return bj::object{{"app_id", app_id},
                       {"entry_id", entry.id},
                       {"success", false},
                       {"config_method", "none"},
                       {"errors", bj::array{NOT_PROVIDED}}};
}

boost::asio::awaitable<bj::object> UnavailableStrategyRouter::get_config_mode(std::string /*app_id*/) {
  co_return bj::object{
      {"mode", "none"}, {"agent_available", false}, {"declarative_available", false}, {"reason", NOT_PROVIDED}};
}

AppServiceFactories builtin_app_services(AppServiceOptions options) {
  // The registry takes the service's Platform, so its default cache folder lies under the same
  // home that the detector is given.
  options.registry.platform = options.platform;
  return {
      .registry_client = [registry = options.registry] { return std::make_unique<PlatformRegistryClient>(registry); },
      .app_detector = [platform = options.platform] { return std::make_unique<MachineAppDetector>(platform); },
      .config_executor = [] { return std::make_unique<DeclarativeConfigExecutor>(); },
      .strategy_router = [] { return std::make_unique<UnavailableStrategyRouter>(); },
      .prompt_store = [] { return std::make_unique<EmptyPromptStore>(); },
  };
}

}  // namespace lumaro::auto_config::services
