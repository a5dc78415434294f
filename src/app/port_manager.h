// The gateway service's port: chosen once from 8788-8988 (8788 first),
// recorded in port.state of the data directory, kept while it is free or
// held by this system's own service, and moved only when another program
// holds it. Also the one-time copy of an old installation's server.port into
// port.state. Keeps nothing in memory: every operation reads the file
// afresh. Blocking (files, connection probes, /proc); any thread; callers
// serialise the writers (the service controller's lifecycle lock).
#pragma once

#include "config/port_state.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaro::base {
class Clock;
}

namespace lumaro::app {

using config::DEFAULT_PORT;
using config::PORT_RANGE;
using config::PortState;

enum class PortVerifyResult { port_free, port_ours, port_others };
std::string_view to_string(PortVerifyResult r);

// No port of the range could be had.
class PortAllocationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Who listens on a TCP port. On Linux /proc (base::tcp_sockets); the
// command-line tools of other systems are parsed by the functions below.
class PortListenerLookup {
 public:
  virtual ~PortListenerLookup() = default;
  // The pids of the processes listening on the port (any address); empty
  // when unknown.
  virtual std::vector<pid_t> listener_pids(std::uint16_t port) = 0;
};
std::unique_ptr<PortListenerLookup> make_proc_listener_lookup();

// The tools other systems name a port's listener with (5 s timeout each).
std::vector<std::string> lsof_listener_argv(int port);  // lsof -ti :<port> -sTCP:LISTEN
std::vector<std::string> netstat_argv();                // netstat -ano

// `lsof -ti :<port> -sTCP:LISTEN`: the first line's pid.
std::optional<pid_t> parse_lsof_listener(std::string_view output);
// `netstat -ano`: the last column of the first line naming ":<port>" and
// LISTENING, when it is a number.
std::optional<pid_t> parse_netstat_listener(std::string_view output, int port);

// A TCP connection to the port succeeds within 0.5 s ("0.0.0.0" is probed
// as 127.0.0.1).
bool is_port_in_use(const std::string& host, int port, double timeout_seconds = 0.5);

std::string port_signature(pid_t pid, int port);

class PortManager {
 public:
  // `program` is the service's executable: a listener counts as ours only
  // when it is the pid of server.pid running that program as the service.
  PortManager(std::filesystem::path data_dir, std::filesystem::path program, const base::Clock& clock,
              std::unique_ptr<PortListenerLookup> listeners = make_proc_listener_lookup());

  // The port this start tries: the recorded one while it is free or ours
  // (its record refreshed), else a free port of the range (8788 first),
  // which is written nowhere: a port becomes the gateway's only once the
  // gateway served on it (mark_active). Throws PortAllocationError ("无法在
  // 端口范围 <low>-<high> 内找到可用端口").
  int get_or_allocate_port();
  // The gateway could not listen on the last of `refused` (ports this start
  // found taken at bind): another free port of the range, none of them.
  // Writes nothing. Throws PortAllocationError.
  int next_port_after_failed_bind(const std::vector<int>& refused);
  // The gateway answered on `port`: recorded as its port, status "active".
  // A port other than the recorded one is a move, warned and kept in
  // `moved_from` as the port the apps were given (the recorded one, or the
  // one an earlier move left); serving on that port again ends the move.
  void mark_active(int port);
  // A service found answering on `port` while no record names an active
  // port: records `port` as the active one (range and allocated_at kept),
  // so a restart binds where that service was reached. Otherwise nothing.
  void adopt_port(int port);
  void release_port(std::optional<int> port = std::nullopt);
  std::optional<int> get_allocated_port() const;
  PortVerifyResult verify_port(int port) const;

  std::optional<PortState> read_blocking() const;
  const std::filesystem::path& state_path() const { return path_; }

 private:
  void write_blocking(const PortState& state) const;
  // A free port of the range other than `refused` (8788 first).
  int free_port_blocking(const std::optional<PortState>& record, const std::vector<int>& refused) const;

  const std::filesystem::path data_dir_;
  const std::filesystem::path path_;
  const std::filesystem::path program_;
  const base::Clock& clock_;
  std::unique_ptr<PortListenerLookup> listeners_;
};

// Copies user_config.yaml's server.port into a fresh port.state once. Always
// true.
bool migrate_from_old_format(const std::filesystem::path& data_dir, const base::Clock& clock);

using config::dump_port_state;
using config::parse_port_state;

}  // namespace lumaro::app
