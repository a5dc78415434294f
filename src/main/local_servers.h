// The tray's local model servers as the dashboard and the tray see them:
// the runner tools, the servers and their supervision, built from the
// configuration (or from options in tests), and the wizard's progress record
// they write. Owned by the tray's composition root (or by a dashboard running
// without a tray); the dashboard's routers borrow it. Thread-safe.
#pragma once

#include "admin/admin_context.h"
#include "local_llm/binary_manager.h"
#include "local_llm/process_manager.h"
#include "local_llm/progress.h"
#include "local_llm/server_manager.h"

#include <memory>
#include <string>
#include <vector>

namespace lumaro::main {

struct LocalServersOptions {
  local_llm::BinaryManagerOptions binaries;
  local_llm::ServerManagerOptions servers;
  local_llm::ProcessManagerOptions processes;
};

// This machine's: the configured release folder and hubs, the runner store
// in the data directory, the user's home. Blocking (reads the keys file).
LocalServersOptions default_local_servers_options_blocking();

class LocalServers final : public admin::LocalServerManager {
 public:
  explicit LocalServers(LocalServersOptions options);
  ~LocalServers() override;

  void stop_blocking(const std::string& label) override;
  std::vector<std::string> cleanup_legacy_autostart() override;
  void start_all_configured(double delay_seconds) override;
  void stop_all_blocking() override;

  local_llm::DownloadProgress& progress() { return progress_; }
  local_llm::BinaryManager& binaries() { return binaries_; }
  local_llm::ServerManager& servers() { return servers_; }
  local_llm::ProcessManager& processes() { return processes_; }

 private:
  local_llm::DownloadProgress progress_;  // first: the others write into it
  local_llm::BinaryManager binaries_;
  local_llm::ServerManager servers_;
  local_llm::ProcessManager processes_;  // after servers_: it is their supervisor
};

}  // namespace lumaro::main
