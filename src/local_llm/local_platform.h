// What the local servers ask of the operating system beyond POSIX: the
// listeners of a TCP port and the names of processes, and the autostart
// places of earlier versions (launchctl, the Windows Run key). Linux answers
// from /proc; macOS and Windows through their tools (lsof, ps, netstat,
// tasklist, taskkill, launchctl), whose command lines and output parsing are
// here so they are tested anywhere. Implementations are thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::local_llm {

class LocalPlatform {
 public:
  virtual ~LocalPlatform() = default;
  // Runs a system tool to its end (time limit in seconds); its standard
  // output when it exits 0, std::nullopt otherwise.
  virtual std::optional<std::string> run_tool(const std::vector<std::string>& argv, double timeout) = 0;
  // Sends a signal to a process that is not our child; false when it fails.
  virtual bool send_signal(pid_t pid, int signal) = 0;
  // The values of the current user's Run key; std::nullopt without registry access.
  virtual std::optional<std::vector<std::string>> run_key_values() = 0;
  virtual bool delete_run_key_value(const std::string& name) = 0;
};

// The real one: tools as child processes, kill(2), no registry (not Windows).
LocalPlatform& system_local_platform();

// The pids of the processes listening on TCP `port` (any address), on
// `platform` ("mac", "win", anything else: Linux's /proc).
std::vector<pid_t> listener_pids(LocalPlatform& tools, std::string_view platform, int port);
// The program name of `pid` (file name of its executable or of its first
// argument); empty when unknown.
std::vector<std::string> process_names(LocalPlatform& tools, std::string_view platform, pid_t pid);

// Command lines and their parsers.
std::vector<std::string> lsof_listeners_args(int port);  // lsof -nP -iTCP:<port> -sTCP:LISTEN -t
std::vector<pid_t> parse_lsof_pids(std::string_view output);
std::vector<std::string> netstat_args();  // netstat -ano
// Pids (last column) of the LISTENING lines whose local address ends with ":<port>".
std::vector<pid_t> parse_netstat_listeners(std::string_view output, int port);
std::vector<std::string> taskkill_args(pid_t pid);  // taskkill /F /PID <pid>
std::vector<std::string> ps_comm_args(pid_t pid);   // ps -p <pid> -o comm=
std::vector<std::string> tasklist_args(pid_t pid);  // tasklist /FI "PID eq <pid>" /FO CSV /NH
// The image name of tasklist's CSV line; empty when there is none.
std::string parse_tasklist_name(std::string_view output);

// Linux: the pids whose open descriptors include a listening TCP socket on `port`.
std::vector<pid_t> linux_listener_pids(int port);
// Linux: file names of /proc/<pid>/exe and of its first argument.
std::vector<std::string> linux_process_names(pid_t pid);

}  // namespace lumaro::local_llm
