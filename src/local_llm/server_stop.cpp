// Stopping local servers: by label (the runner's stop, else the registry's
// orphan, else whatever of ours holds the port) and by port.
#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/utf8.h"
#include "local_llm/runner_tools.h"
#include "local_llm/server_common.h"
#include "local_llm/server_manager.h"

#include <csignal>

namespace lumaro::local_llm {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;
namespace proc = base::process;

namespace {

using detail::child_env;
using detail::http_get;
using detail::probe_host;
using detail::shown;

// Stops local model servers and clears their records. stop tries, for a label, the runner's own
// stop command, then, when the label has no saved state, the registry entry whose port still
// answers, then whatever of ours listens on the state's port or DEFAULT_PORT; the label's state
// and the port's registry entry are cleared afterwards whether or not anything stopped. stop_port
// kills the listener on one port and clears each state and registry entry for it. Killing goes
// through kill_by_port, which only signals processes that is_our_server accepts.
base::Logger server_stop_log() { return base::logger("lumaro.local_llm.server_manager"); }

}  // namespace

// Any HTTP answer from /health, even an error status, counts as in use; only a missing answer
// means free.
asio::awaitable<bool> ServerManager::is_port_in_use(std::string host, int port) {
  std::string url = "http://" + probe_host(host) + ":" + std::to_string(port) + "/health";
  const auto answer = co_await http_get(std::move(url), options_.probe_timeout);
  co_return answer.has_value();
}

// host is ignored: listeners are found by port alone. Returns true when at least one kill was
// sent; an exception from the blocking part is logged and yields false.
asio::awaitable<bool> ServerManager::kill_by_port(std::string host, int port) {
  (void)host;
  auto kill = [this, port] {
    bool killed = false;
    for (const pid_t pid : listener_pids(system(), options_.platform, port)) {
      if (!is_our_server(pid)) {
        server_stop_log()->warn("Port {} is held by another program (PID {}); not stopped", port, pid);
        continue;
      }
      bool sent = false;
      if (options_.platform == "win") {
        // On Windows the kill counts as sent when run_tool returned a value.
        sent = system().run_tool(taskkill_args(pid), 10).has_value();
      } else {
        // Elsewhere SIGKILL is sent, which the process cannot catch.
        sent = signal_server(pid, SIGKILL);
      }
      killed = killed || sent;
    }
    return killed;
  };
  bool killed = false;
  try {
    killed = co_await base::run_blocking(kill);
    if (killed) server_stop_log()->info("Killed process on port {}", port);
  } catch (const std::exception& e) {
    server_stop_log()->warn("Failed to kill by port {}: {}", port, e.what());
  }
  co_return killed;
}

// The state is read before anything stops, so its runner path, port and host are known;
// DEFAULT_PORT and DEFAULT_HOST fill in what it lacks.
asio::awaitable<bool> ServerManager::stop(std::string label) {
  auto read = [this, &label] { return get_state(label); };
  const bj::object state = co_await base::run_blocking(read);
  const std::string runner = base::json::get_string(state, "runner_path");
  int port = static_cast<int>(base::json::get_int(state, "port", DEFAULT_PORT));
  std::string host = base::json::get_string(state, "host", DEFAULT_HOST);
  Supervisor* supervisor = nullptr;
  {
    std::lock_guard lock(mu_);
    // Only the pointer read happens under mu_; the unregister call runs outside the lock.
    supervisor = supervisor_;
  }
  if (supervisor) supervisor->unregister_child(label);
  bool stopped = false;

  auto run_stop = [this, &runner, &label]() -> std::optional<proc::ProcessResult> {
    std::error_code ec;
    // With no runner path, or a path that is not a regular file, no stop command runs.
    if (runner.empty() || !fs::is_regular_file(runner, ec)) return std::nullopt;
    proc::ProcessOptions o;
    o.argv.push_back(runner);
    for (auto& a : runner_tools::stop_args(label)) o.argv.push_back(a);
    o.cwd = fs::path(runner).parent_path();
    o.env = child_env(options_.home);
    o.timeout_seconds = options_.stop_timeout;
    return proc::run_blocking(o);
  };
  if (auto r = co_await base::run_blocking(run_stop)) {
    // Only exit code 0 counts as stopped; any other outcome falls through to the port-based
    // attempts.
    if (r->spawn_failed || r->timed_out) {
      server_stop_log()->warn("Runner stop command failed: {}", r->error);
    } else if (r->exit_code == 0) {
      stopped = true;
      server_stop_log()->info("Runner stop command succeeded (label={})", shown(label));
    } else {
      server_stop_log()->warn("Runner stop returned code {}: {}", r->exit_code, base::utf8::cut(r->err, 200));
    }
  }

  // The registry is searched only when the label has no saved state: the first entry with this
  // label whose port answers is killed, and the loop ends after it whether or not the kill
  // succeeded.
  if (!stopped && state.empty()) {
    auto registry = [this] { return load_registry_blocking(); };
    for (const auto& e : co_await base::run_blocking(registry)) {
      const auto& entry = e.as_object();
      if (base::json::get_string(entry, "label") != label) continue;
      const int p = static_cast<int>(base::json::get_int(entry, "port"));
      const std::string h = base::json::get_string(entry, "host", DEFAULT_HOST);
      if (p <= 0) continue;
      const bool in_use = co_await is_port_in_use(h, p);
      if (!in_use) continue;
      port = p;
      host = h;
      stopped = co_await kill_by_port(h, p);
      if (stopped)
        server_stop_log()->info("Stopped orphan instance (label={}) on port {} via registry", shown(label), p);
      break;
    }
  }
  if (!stopped) {
    const bool in_use = co_await is_port_in_use(host, port);
    if (in_use) stopped = co_await kill_by_port(host, port);
  }

  // Records are cleared even when nothing was stopped; port is the last one targeted, which may
  // come from the registry.
  auto clear = [this, &label, port] {
    clear_state_blocking(label);
    unregister_instance(port);
  };
  co_await base::run_blocking(clear);
  server_stop_log()->info("Local LLM server stopped and state cleared (label={})", shown(label));
  co_return stopped;
}

// Records for the port are cleared even when nothing answered or the kill failed.
asio::awaitable<bool> ServerManager::stop_port(int port, std::string host) {
  bool stopped = false;
  const bool in_use = co_await is_port_in_use(host, port);
  if (in_use) {
    stopped = co_await kill_by_port(host, port);
    if (stopped) server_stop_log()->info("Stopped local LLM instance on port {} (host={})", port, host);
  }
  auto clear = [this, port] {
    for (const auto& s : list_all_states_blocking()) {
      if (base::json::get_int(s.as_object(), "port") == port)
        clear_state_blocking(base::json::get_string(s.as_object(), "label"));
    }
    unregister_instance(port);
  };
  co_await base::run_blocking(clear);
  co_return stopped;
}

}  // namespace lumaro::local_llm
