// The dashboard served in the test process by DashboardServer, the way the
// tray serves it: over a fresh data directory (the process shares one
// folder, emptied for each instance) and an installed configuration. Owned
// by the test thread; stops the dashboard on destruction.
#pragma once

#include "app/dashboard_server.h"
#include "fakes/test_server.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaro::main {
class LocalServers;
}
namespace lumaro::core {
class UpdateChecker;
}
namespace lumaro::download {
class DownloadManager;
}

namespace lumaro::fakes {

struct DashboardUnderTestOptions {
  std::string web_url;        // the platform (a FakeWebPlatform's url())
  std::string service_token;  // admits X-Service-Token
  int gateway_port = 0;       // server.port of the configuration; 0: a closed port
  std::string stats_db_path;  // empty: stats.db in the data directory
  bool start = true;          // start at construction (throws when it fails)
  // Application configuration: the home folder it works in (empty: $HOME),
  // the script registry (empty: web_url) and the keys its answers are
  // signed with (a FakeWebPlatform's registry_key().public_key).
  std::filesystem::path home;
  std::string registry_url;
  std::vector<std::string> registry_keys;
  // The local servers (platform, store, home, limits); absent: this
  // machine's defaults.
  std::shared_ptr<main::LocalServers> local_servers;
  // The update checker; absent: the dashboard's own.
  std::shared_ptr<core::UpdateChecker> updates;
  // The download registry, as the tray lends it; nullptr: the dashboard's own.
  download::DownloadManager* downloads = nullptr;
  // Seconds the start-up waits for the account; absent: the product's.
  std::optional<double> account_deadline;
};

// The data directory every DashboardUnderTest of this process uses.
std::filesystem::path dashboard_test_data_dir();

class DashboardUnderTest {
 public:
  explicit DashboardUnderTest(DashboardUnderTestOptions options = {});
  ~DashboardUnderTest();
  DashboardUnderTest(const DashboardUnderTest&) = delete;
  DashboardUnderTest& operator=(const DashboardUnderTest&) = delete;

  app::DashboardServer& server() { return *server_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(server_->port().value_or(0)); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  std::unique_ptr<app::DashboardServer> server_;
};

}  // namespace lumaro::fakes
