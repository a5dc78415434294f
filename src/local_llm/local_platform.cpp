/*
 * Finds which processes listen on a TCP port and what programs they are, per platform. On "mac"
 * and "win" it builds command lines for lsof, ps, netstat and tasklist, runs them through a
 * LocalPlatform, and parses their text output; on any other platform it asks base::tcp_sockets and
 * reads /proc directly. The builders and parsers are free functions so they can be tested on any
 * host, and listener_pids and process_names mostly choose among them. SystemPlatform is the one
 * process-wide implementation, running real child processes.
 */
#include "local_llm/local_platform.h"

#include "base/process.h"
#include "base/tcp_sockets.h"
#include "base/text.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace lumaro::local_llm {
namespace fs = std::filesystem;

namespace {

class SystemPlatform final : public LocalPlatform {
 public:
  std::optional<std::string> run_tool(const std::vector<std::string>& argv, double timeout) override {
    base::process::ProcessOptions o;
    o.argv = argv;
    o.timeout_seconds = timeout;
    auto r = base::process::run_blocking(o);
    // Any result run_blocking does not call ok, such as a nonzero exit, yields nullopt and its
    // standard output is dropped.
    if (!r.ok()) return std::nullopt;
    return std::move(r.out);
  }
  // The pid > 0 test matters because kill(2) with 0 signals the caller's whole process group and
  // with -1 every process it may signal.
  bool send_signal(pid_t pid, int signal) override { return pid > 0 && ::kill(pid, signal) == 0; }
  // With no registry here, cleanup of Run-key entries through this platform finds nothing to
  // remove.
  std::optional<std::vector<std::string>> run_key_values() override { return std::nullopt; }
  bool delete_run_key_value(const std::string&) override { return false; }
};

// Accepts only 1 to 10 ASCII digits after trimming, with a positive value: " 903 " gives 903,
// while "bogus", "-5", "0" and "" give nullopt.
std::optional<pid_t> to_pid(std::string_view text) {
  text = base::text::strip(text);
  if (text.empty() || text.size() > 10) return std::nullopt;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return static_cast<pid_t>(v);
}

}  // namespace

// One function-local static instance, built on the first call and shared by every caller.
LocalPlatform& system_local_platform() {
  static SystemPlatform platform;
  return platform;
}

std::vector<std::string> lsof_listeners_args(int port) {
  return {"lsof", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"};
}

// lsof -t prints one pid per line; duplicates are dropped and first-seen order is kept, so
// "812\n812\n 903 \nbogus\n0\n" becomes {812, 903}.
std::vector<pid_t> parse_lsof_pids(std::string_view output) {
  std::vector<pid_t> pids;
  for (const auto& line : base::text::split(output, "\n"))
    if (auto pid = to_pid(line); pid && std::find(pids.begin(), pids.end(), *pid) == pids.end()) pids.push_back(*pid);
  return pids;
}

std::vector<std::string> netstat_args() { return {"netstat", "-ano"}; }

std::vector<pid_t> parse_netstat_listeners(std::string_view output, int port) {
  std::vector<pid_t> pids;
  const std::string suffix = ":" + std::to_string(port);
  // Rows of other shapes fall out of the field test below: a UDP row has four fields and no state,
  // and the header row's fourth word is "Foreign".
  for (const auto& line : base::text::split(output, "\n")) {
    const auto fields = base::text::split(line);
    // Proto, local address, foreign address, state, pid.
    if (fields.size() < 5 || fields[3] != "LISTENING" || !fields[1].ends_with(suffix)) continue;
    if (auto pid = to_pid(fields.back()); pid && std::find(pids.begin(), pids.end(), *pid) == pids.end())
      pids.push_back(*pid);
  }
  return pids;
}

std::vector<std::string> taskkill_args(pid_t pid) { return {"taskkill", "/F", "/PID", std::to_string(pid)}; }
std::vector<std::string> ps_comm_args(pid_t pid) { return {"ps", "-p", std::to_string(pid), "-o", "comm="}; }
std::vector<std::string> tasklist_args(pid_t pid) {
  return {"tasklist", "/FI", "PID eq " + std::to_string(pid), "/FO", "CSV", "/NH"};
}

// Takes the first double-quoted CSV field; output without a leading quote, such as tasklist's INFO
// message for an unknown pid, or with an unclosed quote, gives the empty string.
std::string parse_tasklist_name(std::string_view output) {
  const std::string_view line = base::text::strip(output);
  if (!line.starts_with('"')) return "";
  const auto end = line.find('"', 1);
  return end == std::string_view::npos ? "" : std::string(line.substr(1, end - 1));
}

std::vector<pid_t> linux_listener_pids(int port) {
  std::vector<pid_t> pids;
  // Out-of-range ports return nothing, which also keeps the uint16 cast below from wrapping, e.g.
  // 65536 to 0.
  if (port <= 0 || port > 65535) return pids;
  // Several listening sockets of one process, such as IPv4 and IPv6, yield its pid once.
  for (const auto& listener : base::tcp_sockets::listeners_of_port_blocking(static_cast<std::uint16_t>(port)))
    for (pid_t pid : listener.pids)
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  return pids;
}

std::vector<std::string> linux_process_names(pid_t pid) {
  std::vector<std::string> names;
  const fs::path dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  // If the exe link cannot be read, ec is set and that name is skipped rather than reported as an
  // error.
  const fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    // A replaced executable reads "<path> (deleted)".
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    names.push_back(name);
  }
  std::ifstream cmdline(dir / "cmdline", std::ios::binary);
  std::string first;
  // Only the first NUL-terminated argument is read; an empty or unreadable cmdline adds no name,
  // so the result holds zero, one or two entries, possibly the same name twice.
  if (cmdline && std::getline(cmdline, first, '\0') && !first.empty()) names.push_back(fs::path(first).filename());
  return names;
}

// A failed tool run returns an empty list, the same as no listeners; the Linux path does not use
// `tools` at all.
std::vector<pid_t> listener_pids(LocalPlatform& tools, std::string_view platform, int port) {
  if (platform == "mac") {
    auto out = tools.run_tool(lsof_listeners_args(port), 10);
    return out ? parse_lsof_pids(*out) : std::vector<pid_t>{};
  }
  if (platform == "win") {
    auto out = tools.run_tool(netstat_args(), 10);
    return out ? parse_netstat_listeners(*out, port) : std::vector<pid_t>{};
  }
  return linux_listener_pids(port);
}

// ps -o comm= may print a full path, so only its file name is kept; empty output means unknown.
std::vector<std::string> process_names(LocalPlatform& tools, std::string_view platform, pid_t pid) {
  if (platform == "mac") {
    auto out = tools.run_tool(ps_comm_args(pid), 5);
    if (!out || base::text::strip(*out).empty()) return {};
    return {fs::path(std::string(base::text::strip(*out))).filename().string()};
  }
  if (platform == "win") {
    auto out = tools.run_tool(tasklist_args(pid), 5);
    if (!out) return {};
    std::string name = parse_tasklist_name(*out);
    return name.empty() ? std::vector<std::string>{} : std::vector<std::string>{name};
  }
  return linux_process_names(pid);
}

}  // namespace lumaro::local_llm
