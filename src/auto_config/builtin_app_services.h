// The program's own services behind app_services.h: the built-in catalogue
// and scripts stand in for the script registry, detection and rollback are
// the real ones of apps/, and the strategy router and prompt store, which
// this program does not have yet, say so in their answers. Any thread.
#pragma once

#include "auto_config/app_services.h"

namespace lumaro::auto_config::services {

// What a service that this program does not provide yet answers.
inline constexpr const char* NOT_PROVIDED = "该功能尚未提供";

// Catalogue and scripts from the built-in tables only; never synchronised.
class BuiltinRegistryClient final : public RegistryClient {
 public:
  bj::object sync_status_blocking() override;
  std::vector<AppInfo> list_apps_blocking() override;
  std::optional<ConfigScript> get_script_blocking(std::string_view app_id, std::string_view fallback_method) override;
  std::optional<std::string> builtin_config_method(std::string_view app_id) override;
  std::optional<bj::object> builtin_script(std::string_view app_id) override;
  void close_blocking() override {}
};

// apps/discovery's detector on this machine.
class MachineAppDetector final : public AppDetector {
 public:
  std::vector<DetectedApp> detect_all_blocking(const std::vector<AppInfo>& apps) override;
};

// apps/executor's rollback and backups in the default backup folder.
class DeclarativeConfigExecutor final : public ConfigExecutor {
 public:
  std::optional<bj::object> rollback_blocking(std::string_view app_id,
                                              const std::optional<std::string>& backup_id) override;
  bj::array get_backups_blocking() override;
  std::optional<ConfigScript> apply_protocol_override(const ConfigScript& script, std::string_view protocol) override;
};

// Routes nothing: every result is a failure saying the service is missing.
class UnavailableStrategyRouter final : public StrategyRouter {
 public:
  bj::object route_blocking(std::string_view app_id, const stats::Entry& entry, bool dry_run,
                            std::string_view mode) override;
  bj::object get_config_mode_blocking(std::string_view app_id) override;
  void close_blocking() override {}
};

// No prompts.
class EmptyPromptStore final : public PromptStore {
 public:
  bj::array list_prompts_blocking() override { return {}; }
  std::optional<bj::object> get_prompt_blocking(std::string_view) override { return std::nullopt; }
};

// Factories of the classes above.
AppServiceFactories builtin_app_services();

}  // namespace lumaro::auto_config::services
