// Supervision of the local model servers in the tray process: one record per
// instance label of the server started or reused, restarts of a server that
// died (at most MAX_CRASH_RESTART per label), the stop of every recorded
// server at quit, the auto-start of the configured local providers a while
// after launch, and the removal of earlier versions' autostart entries.
//
// Threads: its own health monitor and auto-start threads (each start there
// runs on an io_context of its own), the tray's launch and quit paths, and
// the dashboard's loop (registrations through ServerManager). One mutex
// guards the records; signals, liveness tests and starts happen outside it.
// Owned by the tray's composition root; the destructor ends its threads.
#pragma once

#include "base/sleeper.h"
#include "config/config.h"
#include "local_llm/server_manager.h"

#include <boost/json/object.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumaro::local_llm {

struct ProcessManagerOptions {
  // Seconds.
  double health_check_interval = 30;
  double auto_start_delay = 15;
  double stop_all_grace = 10;
  double stop_all_poll = 0.2;
  double stop_one_poll = 0.1;
  int stop_one_polls = 50;
  double serving_probe_timeout = 2;
  // The health monitor's and the auto-start's waits pass through this.
  const base::Sleeper* sleeper = &base::real_sleeper();
  // The configuration (default: the live one) and the LAN preference.
  std::function<std::shared_ptr<const config::AppConfig>()> load_config;
  std::function<bool()> lan_enabled;
};

class ProcessManager final : public Supervisor {
 public:
  static constexpr int MAX_CRASH_RESTART = 3;

  // Registers itself as the supervisor of `servers`, which outlives it.
  ProcessManager(ServerManager& servers, ProcessManagerOptions options = {});
  ~ProcessManager() override;
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  void register_child(const std::string& label, pid_t pid, int port, const std::string& host,
                      const std::string& model_name, const std::string& runner_path) override;
  void unregister_child(const std::string& label) override;

  std::optional<pid_t> get_pid(const std::string& label = "");
  std::optional<boost::json::object> get_child_info(const std::string& label = "");
  std::vector<boost::json::object> list_children();

  // Stops every recorded server (SIGTERM, up to the grace, SIGKILL) and
  // clears the records; no restart happens meanwhile. Any thread.
  void stop_all_blocking();
  bool stop_one_blocking(const std::string& label = "");
  // Schedules the auto-start once (a delay of 0 or less: the default).
  void start_all_configured(double delay = 0);
  // Removes earlier versions' autostart entries; the names removed.
  static std::vector<std::string> cleanup_legacy_autostart(const std::string& platform,
                                                           const std::filesystem::path& home,
                                                           const std::filesystem::path& data_dir, LocalPlatform& tools);

  // The port of a provider: digits after the first colon followed by digits
  // in openai_url, then anthropic_url; 8080 when none.
  static int extract_port(const config::ProviderConfig& provider);
  // One check of the health monitor (tests call it directly).
  void check_once();

 private:
  struct ChildInfo {
    std::string label;
    pid_t pid = 0;
    std::optional<base::process::ProcessIdentity> identity;
    int port = 0;
    std::string host;
    std::string model_name;
    std::string runner_path;
    double started_at = 0;
    int crash_count = 0;
  };
  bool alive(const ChildInfo& child);
  boost::json::object info_of(const ChildInfo& child);
  bool signal_child(const ChildInfo& child, int signal);
  void ensure_monitor();
  void monitor_loop(std::stop_token stop);
  void auto_start(std::stop_token stop, double delay);
  void restart_label(const std::string& label);
  void start_provider_blocking(const config::ProviderConfig& provider);
  std::shared_ptr<const config::AppConfig> config_snapshot();
  bool lan();
  // Waits up to `seconds` or until `stop` is requested; false when stopped.
  bool wait_for(std::stop_token& stop, double seconds);

  ServerManager& servers_;
  ProcessManagerOptions options_;
  std::mutex mu_;
  std::map<std::string, ChildInfo> children_;
  std::map<std::string, int> carried_crash_counts_;  // restarts in progress
  bool auto_start_scheduled_ = false;
  bool monitor_stopped_ = false;
  bool destroying_ = false;
  std::atomic<int> stop_generation_ = 0;  // stop_all_blocking calls so far
  std::jthread monitor_;
  std::jthread auto_start_;
};

}  // namespace lumaro::local_llm
