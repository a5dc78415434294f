#include "cli/product_config_services.h"

#include "auto_config/apps/discovery.h"

namespace lumaro::cli {

boost::asio::awaitable<std::vector<std::string>> ProductConfigServices::load_all_prompt_ids() {
  throw agent_config::FeatureUnavailable();
  co_return std::vector<std::string>{};
}

boost::asio::awaitable<std::vector<auto_config::AppInfo>> ProductConfigServices::list_apps() {
  co_return std::vector<auto_config::AppInfo>{};
}

boost::asio::awaitable<std::vector<auto_config::DetectedApp>> ProductConfigServices::detect_all(
    std::vector<auto_config::AppInfo> apps) {
  auto_config::AppDetector detector;
  co_return co_await detector.detect_all(std::move(apps));
}

std::unique_ptr<agent_config::ConfigAgent> ProductConfigServices::make_config_agent() {
  return std::make_unique<agent_config::UnavailableConfigAgent>();
}

std::unique_ptr<agent_config::SnapshotManager> ProductConfigServices::make_snapshot_manager() {
  return std::make_unique<agent_config::UnavailableSnapshotManager>();
}

}  // namespace lumaro::cli
