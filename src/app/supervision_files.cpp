/*
 * Decides through /proc whether a recorded service process is still running and is this program's
 * server for the same data directory. read_server_pid_blocking takes the pid from its file,
 * is_process_alive and is_zombie test that pid, and is_our_service_process checks the owner, the
 * executable, the --server flag and the data directory in turn, using process_data_dir and
 * same_directory for the last. The port checks parse the kernel's TCP tables to see whether a
 * port's listeners belong to the current user. Every read here blocks.
 */
#include "app/supervision_files.h"

#include "base/files.h"
#include "base/log.h"
#include "base/tcp_sockets.h"
#include "base/yaml.h"
#include "config/paths.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

namespace lumaro::app {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A missing file, a parse error (logged at debug level) and a top level that is not a mapping all
// give nullopt, so callers cannot tell them apart.
std::optional<bj::object> atomic_read_yaml(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    auto value = base::yaml::load_file_blocking(path);
    if (auto* object = value.if_object()) return std::move(*object);
    return std::nullopt;
  } catch (const std::exception& e) {
    base::logger("lumaro.app.instance")->debug("Failed to read YAML {}: {}", path.string(), e.what());
    return std::nullopt;
  }
}

// Signal 0 only checks that the process exists and may be signalled; kill fails for another user's
// process, so such a process counts as not alive. pid <= 0 is refused because kill would then
// target process groups.
bool is_process_alive(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0;
}

// The command name in /proc/<pid>/stat sits in parentheses and may itself contain ')' or spaces,
// so the state letter is read two characters past the last ')'. For "123 (srv) Z 1" that is index
// 10, 'Z'. An unreadable file counts as not a zombie.
bool is_zombie(pid_t pid) {
  if (pid <= 0) return false;
  auto stat = base::files::read_text_blocking("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto end = stat->rfind(')');
  return end != std::string::npos && end + 2 < stat->size() && (*stat)[end + 2] == 'Z';
}

// Every JSON number widens to double, so 64-bit values above 2^53 can lose precision.
std::optional<double> as_number(const bj::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

// Doubles are refused even when whole, such as 3.0, and unsigned values above INT64_MAX give
// nullopt.
std::optional<long long> as_integer(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<long long>(v.get_uint64());
  }
  return std::nullopt;
}

// Only trailing newline, CR and space and leading spaces are trimmed, so "42\n" gives 42, while "4
// 2", "42a" or an empty file give nullopt. from_chars accepts a leading '-'.
std::optional<pid_t> read_server_pid_blocking(const fs::path& data_dir) {
  auto text = base::files::read_text_blocking(data_dir / SERVER_PID_FILE);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return pid;
}

namespace {

// The path the kernel shows for a program, without the suffix it adds once
// the file was replaced or removed.
std::string without_deleted_suffix(std::string path) {
  constexpr std::string_view SUFFIX = " (deleted)";
  if (path.ends_with(SUFFIX)) path.resize(path.size() - SUFFIX.size());
  return path;
}

}  // namespace

// environ holds the exec-time environment as NUL-separated entries. The first entry whose value is
// non-empty wins, and a relative value is joined to the process's cwd, because it was relative to
// that process. Another user's environ is unreadable, which gives nullopt.
std::optional<fs::path> process_data_dir(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  auto environ_text = base::files::read_text_blocking(proc / "environ");
  if (!environ_text) return std::nullopt;
  const std::string wanted = std::string(config::ENV_DATA_DIR) + "=";
  std::string_view rest = *environ_text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.starts_with(wanted) && entry.size() > wanted.size()) {
      fs::path dir(entry.substr(wanted.size()));
      if (dir.is_relative()) {
        std::error_code ec;
        const fs::path cwd = fs::read_symlink(proc / "cwd", ec);
        if (ec) return std::nullopt;
        dir = cwd / dir;
      }
      return dir;
    }
    // The last entry may have no trailing NUL.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Canonical forms match paths that differ by symlinks, "." or "..", even when they do not exist;
// fs::equivalent then catches the same directory reached by other routes. Any error counts as
// different.
bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ec_a, ec_b;
  const fs::path ca = fs::weakly_canonical(a, ec_a);
  const fs::path cb = fs::weakly_canonical(b, ec_b);
  if (!ec_a && !ec_b && ca == cb) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

bool is_our_service_process(pid_t pid, const fs::path& program, const fs::path& data_dir) {
  if (pid <= 0) return false;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  struct stat info {};
  // The owner of /proc/<pid> is the process's uid, so another user's processes are rejected.
  if (::stat(proc.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return false;
  std::error_code ec;
  const fs::path exe = fs::read_symlink(proc / "exe", ec);
  if (ec) return false;
  const fs::path wanted = fs::weakly_canonical(program, ec);
  if (ec) return false;
  // After the binary is replaced or removed, the kernel appends " (deleted)" to the exe link; it
  // is stripped so a server still running the old file matches.
  if (fs::path(without_deleted_suffix(exe.string())) != wanted) return false;
  auto cmdline = base::files::read_text_blocking(proc / "cmdline");
  if (!cmdline) return false;
  std::vector<std::string> args;
  std::string_view rest = *cmdline;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // argv[0] plus at least one argument is needed to carry --server.
  if (args.size() < 2) return false;
  bool server = false;
  for (std::size_t i = 1; i < args.size(); ++i) server |= args[i] == "--server";
  // argv[0] names the program as it was started: by its path, or by a name
  // that resolves to the same file.
  const fs::path first = fs::weakly_canonical(args[0], ec);
  // If argv[0] cannot be canonicalized from here, it is accepted; otherwise a canonical match or
  // the same file name is enough.
  if (!server || !(ec || first == wanted || fs::path(args[0]).filename() == wanted.filename())) return false;
  // The same program serves every data directory: only ours counts.
  const auto dir = process_data_dir(pid);
  return dir && same_directory(*dir, data_dir);
}

// Both tables are checked. Any listener on the port owned by another uid gives false at once, and
// with no listener at all the answer is also false.
bool port_listeners_belong_to(std::string_view tcp_table, std::string_view tcp6_table, std::uint16_t port, uid_t uid) {
  namespace tcp = base::tcp_sockets;
  bool listening = false;
  for (std::string_view table : {tcp_table, tcp6_table}) {
    for (const auto& socket : tcp::parse_table(table)) {
      if (socket.state != tcp::TCP_LISTEN || socket.local.port != port) continue;
      if (socket.uid != uid) return false;
      listening = true;
    }
  }
  return listening;
}

bool port_listeners_are_ours_blocking(std::uint16_t port) {
  const auto tcp = base::files::read_text_blocking("/proc/net/tcp");
  const auto tcp6 = base::files::read_text_blocking("/proc/net/tcp6");
  // With neither table readable nothing can disprove ownership, so the answer is true; a single
  // unreadable table is treated as empty.
  if (!tcp && !tcp6) return true;
  return port_listeners_belong_to(tcp.value_or(""), tcp6.value_or(""), port, ::geteuid());
}

// The empty header in "command=" makes ps print only the full command line, without a header row.
std::vector<std::string> ps_command_argv(pid_t pid) { return {"ps", "-p", std::to_string(pid), "-o", "command="}; }

// This is a plain substring test: "--server" anywhere in the trimmed output counts.
bool is_service_command_line(std::string_view ps_output) {
  while (!ps_output.empty() && (ps_output.back() == '\n' || ps_output.back() == ' ')) ps_output.remove_suffix(1);
  return !ps_output.empty() && ps_output.find("--server") != std::string_view::npos;
}

}  // namespace lumaro::app
