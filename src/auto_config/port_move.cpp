#include "auto_config/port_move.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "auto_config/apps/models.h"
#include "base/log.h"
#include "config/port_state.h"

namespace lumaro::auto_config::services {

namespace {

// The catalogue, the client closed in every case; std::nullopt when it
// cannot be read (nothing is then known about the apps).
std::optional<std::vector<AppInfo>> catalogue_blocking(const AppServiceFactories& apps) {
  std::unique_ptr<RegistryClient> client = apps.registry_client();
  std::optional<std::vector<AppInfo>> catalogue;
  try {
    catalogue = client->list_apps_blocking();
  } catch (const std::exception& e) {
    base::logger("lumaro.auto-config.port-move")
        ->warn("Cannot read the app catalogue; the port move stays: {}", e.what());
  }
  try {
    client->close_blocking();
  } catch (const std::exception&) {
  }
  return catalogue;
}

}  // namespace

void end_port_move_when_none_left_blocking(const AppServiceFactories& apps, const std::filesystem::path& data_dir,
                                           int port) {
  const std::filesystem::path record_path = data_dir / config::PORT_STATE_FILE;
  const auto record = config::read_port_state_blocking(record_path);
  if (!record || record->allocated_port != port || !record->moved_from) return;
  const std::optional<std::vector<AppInfo>> catalogue = catalogue_blocking(apps);
  if (!catalogue) return;
  const std::vector<DetectedApp> detected = apps.app_detector()->detect_all_blocking(*catalogue);
  if (std::any_of(detected.begin(), detected.end(), [port](const DetectedApp& d) { return left_at_old_port(d, port); }))
    return;
  config::clear_port_move_blocking(record_path, port);
}

}  // namespace lumaro::auto_config::services
