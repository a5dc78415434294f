// Small pieces the desktop shell's supervision files share: the tolerant
// YAML read, the liveness test of a recorded pid and the service pid file.
// Stateless; blocking (files, /proc); any thread.
#pragma once

#include <boost/json/object.hpp>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::app {

// The file's top-level mapping; std::nullopt when it is missing, unreadable,
// not YAML or not a mapping (logged at debug level).
std::optional<boost::json::object> atomic_read_yaml(const std::filesystem::path& path);

// Whether signal 0 reaches the pid: a process of another user counts as
// not alive, and so do 0 and negative pids.
bool is_process_alive(pid_t pid);

// Whether the pid is a process that has ended and not been reaped yet.
bool is_zombie(pid_t pid);

// A YAML number as an integer or a float; std::nullopt for anything else.
std::optional<double> as_number(const boost::json::value& v);
std::optional<long long> as_integer(const boost::json::value& v);

// "server.pid": the service child's pid as decimal text.
inline constexpr const char* SERVER_PID_FILE = "server.pid";
// The pid written there; std::nullopt when the file is missing, unreadable
// or holds no decimal number.
std::optional<pid_t> read_server_pid_blocking(const std::filesystem::path& data_dir);

// Whether `pid` is a process of this user running `program` as the service
// of `data_dir`: /proc/<pid>/exe is the program (a program replaced on disk
// since it started still counts by its path), its arguments are that
// program and "--server", and it was started for that data directory. A
// reused pid, and the gateway of another data directory, fail the test.
bool is_our_service_process(pid_t pid, const std::filesystem::path& program, const std::filesystem::path& data_dir);

// The data directory a process was started with: ONDOVA_SERVER_DATA_DIR of
// its initial environment (a relative one against its working folder).
// std::nullopt when it has none or its environment cannot be read (another
// user's process, no /proc).
std::optional<std::filesystem::path> process_data_dir(pid_t pid);

// Whether two paths name the same directory (symbolic links resolved, or
// the same file on disk).
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the sockets listening on `port` in the kernel's TCP tables (the
// texts of /proc/net/tcp and /proc/net/tcp6) all belong to `uid`: false
// when none listens there or any of them is another user's, who could
// answer for this user's gateway.
bool port_listeners_belong_to(std::string_view tcp_table, std::string_view tcp6_table, std::uint16_t port, uid_t uid);

// The same from this machine's tables, for this process's user. Where the
// system lists no tables (no /proc/net) there is nothing to tell, and the
// answer is true. Reads files.
bool port_listeners_are_ours_blocking(std::uint16_t port);

// Where /proc is missing (macOS): `ps -p <pid> -o command=` (3 s timeout),
// and whether its output is a service's command line (not empty, naming
// --server).
std::vector<std::string> ps_command_argv(pid_t pid);
bool is_service_command_line(std::string_view ps_output);

}  // namespace lumaro::app
