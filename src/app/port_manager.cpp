#include "app/port_manager.h"

#include "app/supervision_files.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/tcp_sockets.h"
#include "base/yaml.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace lumaro::app {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

base::Logger port_manager_log() { return base::logger("lumaro.app.port_manager"); }

std::optional<pid_t> parse_pid(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return pid;
}

class ProcListeners final : public PortListenerLookup {
 public:
  std::vector<pid_t> listener_pids(std::uint16_t port) override {
    std::vector<pid_t> pids;
    for (const auto& listener : base::tcp_sockets::listeners_of_port_blocking(port)) {
      pids.insert(pids.end(), listener.pids.begin(), listener.pids.end());
    }
    return pids;
  }
};

}  // namespace

std::string_view to_string(PortVerifyResult r) {
  switch (r) {
    case PortVerifyResult::port_free: return "port_free";
    case PortVerifyResult::port_ours: return "port_ours";
    case PortVerifyResult::port_others: return "port_others";
  }
  return "port_others";
}

std::unique_ptr<PortListenerLookup> make_proc_listener_lookup() { return std::make_unique<ProcListeners>(); }

std::vector<std::string> lsof_listener_argv(int port) {
  return {"lsof", "-ti", ":" + std::to_string(port), "-sTCP:LISTEN"};
}

std::vector<std::string> netstat_argv() { return {"netstat", "-ano"}; }

std::optional<pid_t> parse_lsof_listener(std::string_view output) {
  if (output.empty()) return std::nullopt;
  return parse_pid(output.substr(0, output.find('\n')));
}

std::optional<pid_t> parse_netstat_listener(std::string_view output, int port) {
  const std::string needle = ":" + std::to_string(port);
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.find(needle) == std::string_view::npos || line.find("LISTENING") == std::string_view::npos) continue;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    const auto space = line.find_last_of(" \t");
    if (auto pid = parse_pid(space == std::string_view::npos ? line : line.substr(space + 1))) return pid;
  }
  return std::nullopt;
}

bool is_port_in_use(const std::string& host, int port, double timeout_seconds) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host == "0.0.0.0" ? "127.0.0.1" : host, ec);
  if (ec || port <= 0 || port > 65535) return false;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  bool connected = false;
  socket.async_connect({address, static_cast<unsigned short>(port)},
                       [&](boost::system::error_code e) { connected = !e; });
  io.run_for(std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000)));
  return connected;
}

std::string port_signature(pid_t pid, int port) {
  const std::string text = fmt::format("{}:{}:{}", pid, port, pid);
  return "sha256:" + base::crypto::sha256_hex(text).substr(0, 16);
}

PortManager::PortManager(fs::path data_dir, fs::path program, const base::Clock& clock,
                         std::unique_ptr<PortListenerLookup> listeners)
    : data_dir_(std::move(data_dir)),
      path_(data_dir_ / config::PORT_STATE_FILE),
      program_(std::move(program)),
      clock_(clock),
      listeners_(std::move(listeners)) {
  base::files::ensure_dir_blocking(data_dir_);
}

std::optional<PortState> PortManager::read_blocking() const { return config::read_port_state_blocking(path_); }

void PortManager::write_blocking(const PortState& state) const {
  base::files::atomic_write_blocking(path_, dump_port_state(state));
}

PortVerifyResult PortManager::verify_port(int port) const {
  if (!is_port_in_use("127.0.0.1", port)) return PortVerifyResult::port_free;
  const auto recorded = read_server_pid_blocking(data_dir_);
  if (!recorded) return PortVerifyResult::port_others;
  const auto pids = listeners_->listener_pids(static_cast<std::uint16_t>(port));
  for (pid_t pid : pids) {
    // A pid reused by another program is not the recorded service.
    if (pid == *recorded && is_process_alive(pid) && is_our_service_process(pid, program_, data_dir_)) {
      return PortVerifyResult::port_ours;
    }
  }
  return PortVerifyResult::port_others;
}

int PortManager::get_or_allocate_port() {
  auto record = read_blocking();
  // Agents were given the recorded port, whether the service that last had
  // it is running or was stopped: it is kept while free or ours.
  if (record && record->allocated_port) {
    const int port = *record->allocated_port;
    switch (verify_port(port)) {
      case PortVerifyResult::port_free:
        port_manager_log()->info("Previously allocated port {} is now free, reusing", port);
        break;
      case PortVerifyResult::port_ours: port_manager_log()->info("Using allocated port {} (ours)", port); break;
      case PortVerifyResult::port_others:
        port_manager_log()->warn("Allocated port {} is occupied by another application, scanning for new port...",
                                 port);
        return free_port_blocking(record, {port});
    }
    record->last_verified = clock_.now();
    record->status = "active";
    write_blocking(*record);
    return port;
  }
  return free_port_blocking(record, {});
}

int PortManager::next_port_after_failed_bind(const std::vector<int>& refused) {
  port_manager_log()->warn("The gateway could not listen on port {}: another program took it", refused.back());
  return free_port_blocking(read_blocking(), refused);
}

int PortManager::free_port_blocking(const std::optional<PortState>& record, const std::vector<int>& refused) const {
  const auto range = record ? record->port_range : PORT_RANGE;
  auto usable = [&](int port) {
    return std::find(refused.begin(), refused.end(), port) == refused.end() && !is_port_in_use("127.0.0.1", port);
  };
  if (usable(DEFAULT_PORT)) return DEFAULT_PORT;
  for (int port = range.first; port <= range.second; ++port)
    if (usable(port)) return port;
  throw PortAllocationError(fmt::format("无法在端口范围 {}-{} 内找到可用端口", range.first, range.second));
}

void PortManager::mark_active(int port) {
  auto record = read_blocking();
  const double now = clock_.now();
  if (record && record->allocated_port == port) {
    record->status = "active";
    record->last_verified = now;
    if (record->moved_from == port) record->moved_from.reset();  // back where the apps are
    write_blocking(*record);
    return;
  }
  // The apps' port: where an earlier move left them, else the port served before.
  const std::optional<int> from = record && record->moved_from ? record->moved_from
                                  : record                     ? record->allocated_port
                                                               : std::nullopt;
  PortState fresh;
  fresh.allocated_port = port;
  fresh.port_range = record ? record->port_range : PORT_RANGE;
  fresh.allocated_at = record ? record->allocated_at : std::optional<double>(now);
  fresh.last_verified = now;
  fresh.status = "active";
  fresh.signature = port_signature(::getpid(), port);
  if (from != port) fresh.moved_from = from;
  write_blocking(fresh);
  if (fresh.moved_from)
    port_manager_log()->warn(
        "Port {} is held by another program; the gateway moves to port {}. Apps configured at port {} must be "
        "configured again",
        *from, port, *from);
  port_manager_log()->info("Allocated new port: {}", port);
}

void PortManager::adopt_port(int port) {
  auto record = read_blocking();
  if (record && record->allocated_port && record->status == "active") return;
  const double now = clock_.now();
  PortState adopted = record.value_or(PortState{});
  adopted.allocated_port = port;
  if (!record) adopted.allocated_at = now;
  adopted.last_verified = now;
  adopted.status = "active";
  adopted.signature = port_signature(::getpid(), port);
  write_blocking(adopted);
  port_manager_log()->info("Adopted port {} of the running service", port);
}

void PortManager::release_port(std::optional<int> port) {
  auto record = read_blocking();
  if (!record || !record->allocated_port) return;
  if (port && *port != *record->allocated_port) return;
  record->status = "released";
  write_blocking(*record);
  port_manager_log()->info("Released port {}", *record->allocated_port);
}

std::optional<int> PortManager::get_allocated_port() const {
  auto record = read_blocking();
  if (record && record->allocated_port && record->status == "active") return record->allocated_port;
  return std::nullopt;
}

bool migrate_from_old_format(const fs::path& data_dir, const base::Clock& clock) {
  auto mlog = base::logger("lumaro.app.migration");
  bool written = false;
  try {
    base::files::ensure_dir_blocking(data_dir);
    const fs::path state = data_dir / "port.state";
    const fs::path user = data_dir / "user_config.yaml";
    std::error_code ec;
    if (!fs::exists(state, ec) && fs::exists(user, ec)) {
      try {
        auto document = base::yaml::load_file_blocking(user);
        std::optional<long long> port;
        if (!document.is_null()) {
          const auto* root = document.if_object();
          if (!root) throw std::runtime_error("user_config.yaml is not a mapping");
          if (auto it = root->find("server"); it != root->end() && !it->value().is_null()) {
            const auto* server = it->value().if_object();
            if (!server) throw std::runtime_error("server is not a mapping");
            if (auto p = server->find("port"); p != server->end() && !p->value().is_null()) {
              port = as_integer(p->value());
              if (!port) throw std::runtime_error("server.port is not an integer");
            }
          }
        }
        if (port && *port != 0) {
          if (*port < 1 || *port > 65535) throw std::runtime_error("server.port is not a port");
          const double now = clock.now();
          PortState fresh;
          fresh.allocated_port = static_cast<int>(*port);
          fresh.allocated_at = now;
          fresh.last_verified = now;
          fresh.status = "active";
          fresh.signature = port_signature(::getpid(), static_cast<int>(*port));
          base::files::atomic_write_blocking(state, dump_port_state(fresh));
          written = true;
          mlog->info("Migrated port {} from user_config.yaml → port.state", *port);
        }
      } catch (const std::exception& e) {
        mlog->warn("Failed to migrate port config: {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    mlog->warn("Failed to migrate port config: {}", e.what());
  }
  if (written) {
    mlog->info("Migration completed");
  } else {
    mlog->debug("No migration needed");
  }
  return true;
}

}  // namespace lumaro::app
