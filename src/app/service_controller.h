// The gateway service under the tray: takes the port from the PortManager,
// spawns `<program> --server` as a child in its own session, waits until it
// answers GET /_service/status, records it in server.pid and app.lock, and
// stops it through POST /_service/stop, then by signals. A gateway counts as
// this tray's only when its status names this data directory and the socket
// listening on its port is this user's, held by this directory's service
// process; another directory's or another user's gateway on the recorded
// port is never adopted, stopped or signalled, and the service moves to a
// free port. Owns the tray's
// dashboard server and starts it once the service is ready. start() and
// stop() are serialised by the lifecycle lock and block for up to about 30
// and 13 s, so they run on worker threads; is_running(), wait_ready(),
// check_service_health() and get_active_port() take no lifecycle lock.
#pragma once

#include "app/app_instance.h"
#include "app/dashboard_control.h"
#include "app/port_manager.h"
#include "base/clock.h"
#include "base/process_child.h"
#include "base/sleeper.h"

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumaro::app {

inline constexpr double READY_TIMEOUT = 30.0;
inline constexpr double IPC_TIMEOUT = 3.0;
inline constexpr double STOP_TIMEOUT = 10.0;
// Ports one start may find taken at bind before it gives up.
inline constexpr std::size_t MAX_TAKEN_PORTS = 3;

// The configuration the child reads: its bind host and port.
class ServiceConfig {
 public:
  virtual ~ServiceConfig() = default;
  virtual std::string bind_host() = 0;
  virtual int configured_port() = 0;
  // Writes the port into the configuration (live and user_config.yaml).
  virtual void set_port(int port) = 0;
  // Asked before each spawn: the configuration files read as they stand
  // now; why no gateway is started on them (it names the file and line), or
  // std::nullopt when they read (and the bind host and port follow them).
  virtual std::optional<std::string> start_problem() { return std::nullopt; }
};

// What the tray needs of the controller (a recording fake in the tray's tests).
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual std::pair<bool, std::string> start() = 0;
  virtual std::pair<bool, std::string> stop() = 0;
  virtual bool is_running() = 0;
  // True once the service answers, within `timeout_seconds`.
  virtual bool wait_ready(double timeout_seconds) = 0;
  virtual bool check_service_health(std::optional<int> port = std::nullopt) = 0;
  virtual DashboardControl& dashboard() = 0;
};

struct ServiceControllerOptions {
  std::filesystem::path data_dir;
  // The program run as `<program> --server`.
  std::filesystem::path program = "/proc/self/exe";
  // The child's environment before ONDOVA_SERVER_DATA_DIR and LU_PORT are
  // set; std::nullopt takes this process's.
  std::optional<std::map<std::string, std::string>> environment{};
  // The child's working folder; std::nullopt: base::resource_root().
  std::optional<std::filesystem::path> cwd{};
  // Time stamps of the records and the readiness waits' deadlines; the
  // waits' pauses pass through the sleeper.
  const base::Clock* clock = &base::system_clock();
  const base::Sleeper* sleeper = &base::real_sleeper();
  double ready_timeout = READY_TIMEOUT;
  double ipc_timeout = IPC_TIMEOUT;
  double stop_timeout = STOP_TIMEOUT;
  double ready_poll = 0.3;
  // Who listens on a port; std::nullopt: /proc.
  std::function<std::unique_ptr<PortListenerLookup>()> listeners{};
};

class ServiceController final : public ServiceControl {
 public:
  ServiceController(ServiceControllerOptions options, ServiceConfig& config, DashboardControl& dashboard);
  ~ServiceController();
  ServiceController(const ServiceController&) = delete;
  ServiceController& operator=(const ServiceController&) = delete;

  std::pair<bool, std::string> start() override;
  std::pair<bool, std::string> stop() override;
  bool is_running() override;
  bool wait_ready(double timeout_seconds) override;
  bool check_service_health(std::optional<int> port = std::nullopt) override;
  std::optional<int> get_active_port();
  // Why the last start failed, until a start succeeds or a stop ends the
  // service on purpose; std::nullopt otherwise. Any thread.
  std::optional<std::string> start_failure() const;

  DashboardControl& dashboard() override { return dashboard_; }
  AppInstanceManager& instance_manager() { return instance_mgr_; }
  PortManager& port_manager() { return port_mgr_; }
  const std::filesystem::path& program() const { return program_; }
  // The pid of the child this controller spawned and still holds.
  std::optional<pid_t> child_pid() const;

 private:
  // What answers GET /_service/status on a port.
  struct Probe {
    bool answers = false;   // status 200
    bool names_us = false;  // and it names this data directory
    bool ours = false;      // and its listener is this user's service process of this directory
    std::string data_dir;   // the directory a foreign gateway named
  };
  Probe probe(int port);
  // Whether the socket listening on `port` is this user's, held by this
  // directory's service process: another local user's listener may answer
  // the status probe with any directory's name.
  bool listener_is_ours(int port) const;
  std::unique_ptr<PortListenerLookup> listener_lookup() const;
  std::string display_host(const std::string& bind_host) const;
  std::optional<pid_t> recorded_pid();
  bool is_ours(pid_t pid) const;
  // SIGTERM, up to `grace` for it to end, then SIGKILL; true when it ended.
  bool terminate_process(pid_t pid, double grace, const char* caller);
  bool kill_process_by_port(int port);
  // The service answers on `port` without an active port record (started
  // by hand, or its record gone): records the port, so that a restart after
  // it ends binds where agents reached it. Skipped while a start or stop
  // holds the lifecycle lock; never called with it held.
  void adopt_answering_service(int port);
  void clean_up_after_stop();
  // What the server record of app.lock says of the service `pid` (written
  // when the child is spawned): its port, and whether it has not answered
  // yet. std::nullopt when the record names another pid or no port.
  struct RecordedService {
    int port = 0;
    bool starting = false;
  };
  std::optional<RecordedService> recorded_service(pid_t pid) const;
  // A live gateway of this data directory that server.pid names and this
  // controller did not spawn: a tray that ended while its child started,
  // perhaps on a port it was moving to, left it where no port record points.
  // One still starting is waited for as a start of our own would be; it is
  // adopted once it answers on its recorded port, else stopped. The start's
  // result when it was adopted or survived its stop; std::nullopt when none
  // is left.
  std::optional<std::pair<bool, std::string>> settle_recorded_service(const std::string& host);
  // Starts the gateway on `port` (written into the configuration first;
  // `host` follows it). std::nullopt when another program holds the port,
  // found before the start or by the gateway's bind: the caller moves on.
  std::optional<std::pair<bool, std::string>> start_on(int port, std::string& host);
  // Keeps a failed start's text for start_failure(); gives the result back.
  std::pair<bool, std::string> note_start(std::pair<bool, std::string> result);
  std::shared_ptr<base::process::Child> take_child();

  const ServiceControllerOptions options_;
  const std::filesystem::path data_dir_;
  const std::filesystem::path program_;  // resolved: what /proc/<pid>/exe shows for our children
  ServiceConfig& config_;
  DashboardControl& dashboard_;
  AppInstanceManager instance_mgr_;
  PortManager port_mgr_;
  const std::filesystem::path pid_path_;

  // The executor of the child handles; never run (nothing waits on it).
  boost::asio::io_context io_;
  std::mutex lifecycle_;
  mutable std::mutex child_mu_;  // guards child_, child_port_, exit_logged_ and start_failure_
  std::shared_ptr<base::process::Child> child_;
  int child_port_ = 0;  // the port child_ was started on
  bool exit_logged_ = false;
  std::optional<std::string> start_failure_;
};

}  // namespace lumaro::app
