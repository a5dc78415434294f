// The tray's single-instance lock and the record of its gateway child, both
// in the YAML file app.lock of the data directory. A tray proves it lives by
// rewriting its heartbeat every 10 s; a tray record whose heartbeat is 90 s
// old or older is stale even when its pid is still in use. Every operation
// reads the file afresh and does its read-modify-write under app.lock.lock,
// so two managers of one process and two trays started together are
// serialised. Blocking (files); any thread.
#pragma once

#include "base/clock.h"

#include <boost/json/object.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace lumaro::app {

inline constexpr double HEARTBEAT_TIMEOUT = 90.0;

struct TrayState {
  long long pid = 0;
  double started_at = 0.0;
  double heartbeat_at = 0.0;
};

struct ServerState {
  std::optional<long long> pid{};
  std::optional<long long> port{};
  std::string host = "127.0.0.1";
  bool lan_enabled = false;
  std::string status = "stopped";  // starting, running, stopping, stopped or ""
  std::optional<double> started_at{};
};

struct LockState {
  long long version = 1;
  std::optional<TrayState> tray{};
  std::optional<ServerState> server{};
  double last_updated = 0.0;
};

// A partial change of the server record: members left empty stay as they
// are; pid and port given as std::nullopt inside are cleared.
struct ServerUpdate {
  std::optional<std::optional<long long>> pid{};
  std::optional<std::optional<long long>> port{};
  std::optional<std::string> host{};
  std::optional<bool> lan_enabled{};
  std::optional<std::string> status{};
};

class AppInstanceManager {
 public:
  // `own_pid` 0 takes this process's pid.
  explicit AppInstanceManager(std::filesystem::path data_dir, const base::Clock& clock = base::system_clock(),
                              pid_t own_pid = 0);

  bool acquire_tray_lock();
  void release_tray_lock();
  void refresh_heartbeat();
  void update_server_state(const ServerUpdate& update);
  bool is_another_tray_running() const;
  bool is_tray_heartbeat_alive() const;
  bool cleanup_stale_lock();

  // The document as it reads now; std::nullopt when there is none.
  std::optional<LockState> read_blocking() const;
  bool held() const { return held_; }
  const std::filesystem::path& lock_path() const { return lock_path_; }

 private:
  bool heartbeat_alive(const TrayState& tray) const;
  bool tray_live(const TrayState& tray) const;
  void write_blocking(LockState& state) const;

  const std::filesystem::path data_dir_;
  const std::filesystem::path lock_path_;
  const base::Clock& clock_;
  const pid_t own_pid_;
  bool held_ = false;
};

// The document's YAML text and back (tests and the manager).
std::string dump_lock_state(const LockState& state);
// Throws std::runtime_error when a record cannot be built.
LockState parse_lock_state(const boost::json::object& document);

}  // namespace lumaro::app
