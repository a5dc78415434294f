/*
 * Implements the config agent, snapshot manager and token tool seams so that every call throws
 * FeatureUnavailable without doing any work.
 */
#include "agent_config/unavailable.h"

namespace lumaro::agent_config {

// The unreachable co_return makes run a coroutine, so the exception surfaces when the result is
// awaited rather than when run is called.
boost::asio::awaitable<boost::json::object> UnavailableConfigAgent::run(std::string, stats::Entry, bool) {
  throw FeatureUnavailable();
  co_return boost::json::object{};
}

boost::json::object UnavailableSnapshotManager::list_snapshots_blocking(const std::string&) {
  throw FeatureUnavailable();
}

boost::json::object UnavailableSnapshotManager::restore_blocking(const std::string&) { throw FeatureUnavailable(); }

boost::json::object UnavailableTokenTool::token_create_blocking(const std::string&, const std::string&) {
  throw FeatureUnavailable();
}

boost::json::object UnavailableTokenTool::token_delete_blocking(const std::string&) { throw FeatureUnavailable(); }

}  // namespace lumaro::agent_config
