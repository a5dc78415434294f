// The program's own services behind app_services.h: the script registry
// merged with the built-in catalogue and scripts, detection and rollback are
// the real ones of apps/, and the strategy router and prompt store, which
// this program does not have yet, say so in their answers. Any thread.
#pragma once

#include "auto_config/app_services.h"
#include "auto_config/apps/platform.h"
#include "auto_config/apps/registry.h"

namespace lumaro::auto_config::services {

// What a service that this program does not provide yet answers.
inline constexpr const char* NOT_PROVIDED = "该功能尚未提供";

// The web platform's script registry with its verified cache, merged with
// the built-in catalogue and scripts (apps/registry's RegistryClient).
class PlatformRegistryClient final : public RegistryClient {
 public:
  explicit PlatformRegistryClient(RegistryOptions options = {}) : client_(std::move(options)) {}

  bool sync_all_blocking() override { return client_.sync_all_blocking(); }
  bj::object sync_status_blocking() override { return client_.get_sync_status_blocking(); }
  std::vector<AppInfo> list_apps_blocking() override { return client_.list_apps_blocking(); }
  std::optional<ConfigScript> get_script_blocking(std::string_view app_id, std::string_view fallback_method) override;
  std::optional<std::string> builtin_config_method(std::string_view app_id) override;
  std::optional<bj::object> builtin_script(std::string_view app_id) override;
  void close_blocking() override { client_.close_blocking(); }

 private:
  auto_config::RegistryClient client_;
};

// apps/discovery's detector on this machine.
class MachineAppDetector final : public AppDetector {
 public:
  explicit MachineAppDetector(Platform platform = {}) : platform_(std::move(platform)) {}
  std::vector<DetectedApp> detect_all_blocking(const std::vector<AppInfo>& apps) override;

 private:
  Platform platform_;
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
  boost::asio::awaitable<bj::object> route(std::string app_id, stats::Entry entry, bool dry_run,
                                           std::string mode) override;
  boost::asio::awaitable<bj::object> get_config_mode(std::string app_id) override;
  void close() noexcept override {}
};

// No prompts.
class EmptyPromptStore final : public PromptStore {
 public:
  bj::array list_prompts_blocking() override { return {}; }
  std::optional<bj::object> get_prompt_blocking(std::string_view) override { return std::nullopt; }
};

struct AppServiceOptions {
  Platform platform{};         // the machine: home folder (cache, detection) and system
  RegistryOptions registry{};  // its `platform` is replaced by the one above
};

// Factories of the classes above.
AppServiceFactories builtin_app_services(AppServiceOptions options = {});

}  // namespace lumaro::auto_config::services
