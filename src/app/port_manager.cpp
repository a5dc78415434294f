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

bool valid_range(long long low, long long high) { return low >= 1 && high <= 65535 && low <= high; }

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

PortState parse_port_state(const bj::object& document) {
  PortState state;
  auto member = [&](const char* key) -> const bj::value* {
    auto it = document.find(key);
    return it == document.end() || it->value().is_null() ? nullptr : &it->value();
  };
  if (auto* v = member("version")) {
    auto n = as_integer(*v);
    if (!n) throw std::runtime_error("version is not an integer");
    state.version = *n;
  }
  if (auto* v = member("allocated_port")) {
    auto n = as_integer(*v);
    if (!n || *n < 1 || *n > 65535) throw std::runtime_error("allocated_port is not a port");
    state.allocated_port = static_cast<int>(*n);
  }
  if (auto* v = member("port_range")) {
    // Anything but two ports, low to high, reads as the default range.
    const auto* list = v->if_array();
    if (list && list->size() == 2) {
      auto low = as_integer((*list)[0]);
      auto high = as_integer((*list)[1]);
      if (low && high && valid_range(*low, *high)) state.port_range = {static_cast<int>(*low), static_cast<int>(*high)};
    }
  }
  for (auto [key, target] : {std::pair{"allocated_at", &state.allocated_at}, {"last_verified", &state.last_verified}}) {
    if (auto* v = member(key)) {
      auto n = as_number(*v);
      if (!n) throw std::runtime_error(std::string(key) + " is not a number");
      *target = *n;
    }
  }
  if (auto* v = member("moved_from")) {
    auto n = as_integer(*v);
    if (!n || *n < 1 || *n > 65535) throw std::runtime_error("moved_from is not a port");
    state.moved_from = static_cast<int>(*n);
  }
  for (auto [key, target] : {std::pair{"status", &state.status}, {"signature", &state.signature}}) {
    if (auto* v = member(key)) {
      if (!v->is_string()) throw std::runtime_error(std::string(key) + " is not a string");
      *target = std::string(v->get_string());
    }
  }
  return state;
}

std::string dump_port_state(const PortState& state) {
  auto opt = [](const auto& o) { return o ? bj::value(*o) : bj::value(nullptr); };
  bj::object document;
  document["allocated_at"] = opt(state.allocated_at);
  document["allocated_port"] = opt(state.allocated_port);
  document["last_verified"] = opt(state.last_verified);
  if (state.moved_from) document["moved_from"] = *state.moved_from;
  document["port_range"] = bj::array{state.port_range.first, state.port_range.second};
  document["signature"] = state.signature;
  document["status"] = state.status;
  document["version"] = state.version;
  return base::yaml::dump(document);
}

PortManager::PortManager(fs::path data_dir, fs::path program, const base::Clock& clock,
                         std::unique_ptr<PortListenerLookup> listeners)
    : data_dir_(std::move(data_dir)),
      path_(data_dir_ / "port.state"),
      program_(std::move(program)),
      clock_(clock),
      listeners_(std::move(listeners)) {
  base::files::ensure_dir_blocking(data_dir_);
}

std::optional<PortState> PortManager::read_blocking() const {
  auto document = atomic_read_yaml(path_);
  if (!document) return std::nullopt;
  try {
    return parse_port_state(*document);
  } catch (const std::exception& e) {
    port_manager_log()->warn("Failed to parse port state: {}", e.what());
    return std::nullopt;
  }
}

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
  std::optional<int> taken;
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
        taken = port;
        break;
    }
    if (!taken) {
      record->last_verified = clock_.now();
      record->status = "active";
      record->moved_from.reset();
      write_blocking(*record);
      return port;
    }
  }
  const auto range = record ? record->port_range : PORT_RANGE;
  std::optional<int> candidate;
  if (!is_port_in_use("127.0.0.1", DEFAULT_PORT)) {
    candidate = DEFAULT_PORT;
  } else {
    for (int port = range.first; port <= range.second && !candidate; ++port) {
      if (!is_port_in_use("127.0.0.1", port)) candidate = port;
    }
  }
  if (!candidate) {
    throw PortAllocationError(fmt::format("无法在端口范围 {}-{} 内找到可用端口", range.first, range.second));
  }
  const double now = clock_.now();
  PortState fresh;
  fresh.allocated_port = candidate;
  fresh.port_range = range;
  fresh.allocated_at = record ? record->allocated_at : std::optional<double>(now);
  fresh.last_verified = now;
  fresh.status = "active";
  fresh.signature = port_signature(::getpid(), *candidate);
  fresh.moved_from = taken;
  write_blocking(fresh);
  if (taken)
    port_manager_log()->warn(
        "Port {} is held by another program; the gateway moves to port {}. Apps configured at port {} must be "
        "configured again",
        *taken, *candidate, *taken);
  port_manager_log()->info("Allocated new port: {}", *candidate);
  return *candidate;
}

void PortManager::mark_active(int port) {
  auto record = read_blocking();
  if (!record || record->allocated_port != port) return;
  record->status = "active";
  record->last_verified = clock_.now();
  write_blocking(*record);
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
