/*
 * Keeps the shared app.lock YAML record that lets only one tray process run and that publishes the
 * local server's state. Each method that changes the record takes a FileLock on its path, reads
 * and parses it (a missing or malformed file reads as absent), changes its tray or server section
 * and writes the whole record back with a fresh last_updated; the other section is carried over. A
 * tray counts as live only while its process is alive and its heartbeat is within
 * HEARTBEAT_TIMEOUT, so the holder must keep calling refresh_heartbeat. held_ records whether this
 * instance took the tray lock.
 */
#include "app/app_instance.h"

#include "app/supervision_files.h"
#include "base/files.h"
#include "base/log.h"
#include "base/yaml.h"

#include <unistd.h>

#include <cmath>
#include <stdexcept>

namespace lumaro::app {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

base::Logger app_instance_log() { return base::logger("lumaro.app.instance"); }

// Logs show the process and heartbeat checks as the words True and False.
const char* py_bool(bool b) { return b ? "True" : "False"; }

// An empty status is accepted as is; callers turn any other unknown text into "stopped".
bool allowed_status(const std::string& s) {
  return s.empty() || s == "starting" || s == "running" || s == "stopping" || s == "stopped";
}

// A record's value: null or an empty mapping is no record.
const bj::object* record_of(const bj::object& document, const char* key) {
  auto it = document.find(key);
  if (it == document.end() || it->value().is_null()) return nullptr;
  const auto* object = it->value().if_object();
  if (!object) throw std::runtime_error(std::string(key) + " is not a mapping");
  return object->empty() ? nullptr : object;
}

// A missing key gives the fallback; a present value that as_number rejects throws.
double number_member(const bj::object& o, const char* key, double fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  auto n = as_number(it->value());
  if (!n) throw std::runtime_error(std::string(key) + " is not a number");
  return *n;
}

// Missing and null give nullopt alike, so a tray with no pid parses as pid 0.
std::optional<long long> optional_integer(const bj::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  auto n = as_integer(it->value());
  if (!n) throw std::runtime_error(std::string(key) + " is not an integer");
  return n;
}

}  // namespace

// A missing version keeps LockState's default. An unknown server status such as "crashed" becomes
// "stopped", and started_at stays unset unless given.
LockState parse_lock_state(const bj::object& document) {
  LockState state;
  if (auto it = document.find("version"); it != document.end() && !it->value().is_null()) {
    auto v = as_integer(it->value());
    if (!v) throw std::runtime_error("version is not an integer");
    state.version = *v;
  }
  state.last_updated = number_member(document, "last_updated", 0.0);
  if (const auto* tray = record_of(document, "tray")) {
    TrayState t;
    t.pid = optional_integer(*tray, "pid").value_or(0);
    t.started_at = number_member(*tray, "started_at", 0.0);
    t.heartbeat_at = number_member(*tray, "heartbeat_at", 0.0);
    state.tray = t;
  }
  if (const auto* server = record_of(document, "server")) {
    ServerState s;
    s.pid = optional_integer(*server, "pid");
    s.port = optional_integer(*server, "port");
    if (auto it = server->find("host"); it != server->end() && !it->value().is_null()) {
      if (!it->value().is_string()) throw std::runtime_error("host is not a string");
      s.host = std::string(it->value().get_string());
    }
    if (auto it = server->find("lan_enabled"); it != server->end() && !it->value().is_null()) {
      if (!it->value().is_bool()) throw std::runtime_error("lan_enabled is not a boolean");
      s.lan_enabled = it->value().get_bool();
    }
    if (auto it = server->find("status"); it != server->end() && !it->value().is_null()) {
      if (!it->value().is_string()) throw std::runtime_error("status is not a string");
      s.status = std::string(it->value().get_string());
    }
    if (!allowed_status(s.status)) s.status = "stopped";
    if (auto it = server->find("started_at"); it != server->end() && !it->value().is_null()) {
      s.started_at = number_member(*server, "started_at", 0.0);
    }
    state.server = s;
  }
  return state;
}

// Alphabetical order comes from insertion order, which bj::object keeps. Unset server fields are
// written as null, while an absent tray or server section is left out entirely.
std::string dump_lock_state(const LockState& state) {
  // Keys in alphabetical order at every level.
  bj::object document;
  document["last_updated"] = state.last_updated;
  if (state.server) {
    const auto& s = *state.server;
    bj::object server;
    server["host"] = s.host;
    server["lan_enabled"] = s.lan_enabled;
    server["pid"] = s.pid ? bj::value(*s.pid) : bj::value(nullptr);
    server["port"] = s.port ? bj::value(*s.port) : bj::value(nullptr);
    server["started_at"] = s.started_at ? bj::value(*s.started_at) : bj::value(nullptr);
    server["status"] = s.status;
    document["server"] = std::move(server);
  }
  if (state.tray) {
    bj::object tray;
    tray["heartbeat_at"] = state.tray->heartbeat_at;
    tray["pid"] = state.tray->pid;
    tray["started_at"] = state.tray->started_at;
    document["tray"] = std::move(tray);
  }
  document["version"] = state.version;
  return base::yaml::dump(document);
}

// A pid of zero or less selects this process; the data directory is made at once so every later
// lock and write has its folder.
AppInstanceManager::AppInstanceManager(fs::path data_dir, const base::Clock& clock, pid_t own_pid)
    : data_dir_(std::move(data_dir)),
      lock_path_(data_dir_ / "app.lock"),
      clock_(clock),
      own_pid_(own_pid > 0 ? own_pid : ::getpid()) {
  base::files::ensure_dir_blocking(data_dir_);
}

// A parse failure is logged and reported as no record, so the next writer replaces the bad file
// with a fresh one.
std::optional<LockState> AppInstanceManager::read_blocking() const {
  auto document = atomic_read_yaml(lock_path_);
  if (!document) return std::nullopt;
  try {
    return parse_lock_state(*document);
  } catch (const std::exception& e) {
    app_instance_log()->warn("Failed to parse lock file: {}", e.what());
    return std::nullopt;
  }
}

// Stamps last_updated into the caller's state, hence the non-const reference. Callers hold the
// FileLock around the read and this write.
void AppInstanceManager::write_blocking(LockState& state) const {
  state.last_updated = clock_.now();
  base::files::atomic_write_blocking(lock_path_, dump_lock_state(state));
}

// A heartbeat of 0 means none was ever written. The check is strict: a heartbeat exactly
// HEARTBEAT_TIMEOUT seconds old is already stale.
bool AppInstanceManager::heartbeat_alive(const TrayState& tray) const {
  return tray.heartbeat_at > 0 && clock_.now() - tray.heartbeat_at < HEARTBEAT_TIMEOUT;
}

bool AppInstanceManager::tray_live(const TrayState& tray) const {
  return is_process_alive(static_cast<pid_t>(tray.pid)) && heartbeat_alive(tray);
}

// Three outcomes: a live record with our pid is renewed; a live record of another pid refuses; a
// missing or stale record is replaced by ours. The replacement keeps only the server section.
bool AppInstanceManager::acquire_tray_lock() {
  try {
    base::files::FileLock guard(lock_path_);
    auto state = read_blocking();
    if (state && state->tray) {
      const auto& tray = *state->tray;
      if (tray_live(tray)) {
        if (tray.pid == own_pid_) {
          app_instance_log()->debug("Tray lock already held by this process");
          held_ = true;
          // Renewing the heartbeat keeps the record live for another timeout.
          state->tray->heartbeat_at = clock_.now();
          write_blocking(*state);
          return true;
        }
        app_instance_log()->warn("Another tray is running (PID {}), heartbeat {}", tray.pid,
                                 static_cast<long long>(tray.heartbeat_at));
        return false;
      }
      app_instance_log()->info("Stale tray lock found (PID {}, alive={}, heartbeat_ok={}), cleaning up", tray.pid,
                               py_bool(is_process_alive(static_cast<pid_t>(tray.pid))), py_bool(heartbeat_alive(tray)));
    }
    const double now = clock_.now();
    LockState fresh;
    fresh.tray = TrayState{own_pid_, now, now};
    // Keeps the server's published state across the takeover.
    if (state) fresh.server = state->server;
    write_blocking(fresh);
    held_ = true;
    app_instance_log()->info("Tray lock acquired (PID {})", own_pid_);
    return true;
  } catch (const std::exception& e) {
    app_instance_log()->error("Failed to acquire tray lock: {}", e.what());
    return false;
  }
}

// held_ is cleared before the file work, so a failed write still leaves this instance not holding.
// The tray section is removed only when it still names our pid.
void AppInstanceManager::release_tray_lock() {
  if (!held_) return;
  held_ = false;
  try {
    base::files::FileLock guard(lock_path_);
    auto state = read_blocking();
    if (state && state->tray && state->tray->pid == own_pid_) {
      state->tray.reset();
      write_blocking(*state);
      app_instance_log()->info("Tray lock released");
    }
  } catch (const std::exception& e) {
    app_instance_log()->warn("Failed to release tray lock: {}", e.what());
  }
}

void AppInstanceManager::refresh_heartbeat() {
  if (!held_) return;
  try {
    base::files::FileLock guard(lock_path_);
    auto state = read_blocking();
    if (state && state->tray) {
      if (state->tray->pid != own_pid_) return;  // another tray took over: never write over it
      state->tray->heartbeat_at = clock_.now();
    } else {
      // Our record was lost (an unreadable file replaced by a server
      // update): put it back, or a second tray would start once it is stale.
      const double now = clock_.now();
      if (!state) state.emplace();
      state->tray = TrayState{own_pid_, now, now};
    }
    write_blocking(*state);
  } catch (const std::exception& e) {
    app_instance_log()->debug("Failed to refresh heartbeat: {}", e.what());
  }
}

void AppInstanceManager::update_server_state(const ServerUpdate& update) {
  try {
    base::files::FileLock guard(lock_path_);
    LockState state = read_blocking().value_or(LockState{});
    ServerState server = state.server.value_or(ServerState{});
    if (update.pid) server.pid = *update.pid;
    if (update.port) server.port = *update.port;
    if (update.host) {
      server.host = *update.host;
      server.lan_enabled = *update.host != "127.0.0.1";
    }
    if (update.lan_enabled) server.lan_enabled = *update.lan_enabled;
    if (update.status) {
      server.status = allowed_status(*update.status) ? *update.status : "stopped";
      if (server.status == "running" && !server.started_at) server.started_at = clock_.now();
      if (server.status == "stopped") server.started_at.reset();
    }
    state.server = server;
    write_blocking(state);
  } catch (const std::exception& e) {
    app_instance_log()->warn("Failed to update server state: {}", e.what());
  }
}

// Reads without the FileLock, so the answer may already be out of date. A record naming our own
// pid is never "another" tray.
bool AppInstanceManager::is_another_tray_running() const {
  auto state = read_blocking();
  if (!state || !state->tray || state->tray->pid == own_pid_) return false;
  return tray_live(*state->tray);
}

// Checks the heartbeat alone, not whether the process is alive.
bool AppInstanceManager::is_tray_heartbeat_alive() const {
  auto state = read_blocking();
  return state && state->tray && heartbeat_alive(*state->tray);
}

// True when there is no tray record or a stale one was removed; false when a live tray holds it or
// on error. The server section is kept.
bool AppInstanceManager::cleanup_stale_lock() {
  try {
    base::files::FileLock guard(lock_path_);
    auto state = read_blocking();
    if (!state || !state->tray) return true;
    const auto& tray = *state->tray;
    if (tray_live(tray)) return false;
    app_instance_log()->info("Cleaning stale lock: PID={}, alive={}, heartbeat_ok={}", tray.pid,
                             py_bool(is_process_alive(static_cast<pid_t>(tray.pid))), py_bool(heartbeat_alive(tray)));
    LockState fresh;
    fresh.server = state->server;
    write_blocking(fresh);
    return true;
  } catch (const std::exception& e) {
    app_instance_log()->error("Failed to cleanup stale lock: {}", e.what());
    return false;
  }
}

}  // namespace lumaro::app
