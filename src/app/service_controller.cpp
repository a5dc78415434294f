/*
 * Starts, stops, adopts and watches the gateway child process of one data directory, keeping three
 * records in step: server.pid, the instance state's server entry, and port.state through the port
 * manager. A start takes the lifecycle lock, probes the active port, then settles any live service
 * an earlier tray recorded. Only then does it take a port from the port manager and call start_on,
 * moving to another free port while binds are refused. note_start keeps the outcome for
 * start_failure(). child_, child_port_, exit_logged_ and start_failure_ are shared under
 * child_mu_, and lifecycle_ keeps start, stop and adoption from overlapping. A process counts as
 * ours only when is_our_service_process accepts it, and signals go through an identity read first,
 * so a reused pid is never signalled.
 */
#include "app/service_controller.h"

#include "app/supervision_files.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/run_coro.h"
#include "base/text.h"
#include "http/client.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace lumaro::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::process::Child;

namespace {

base::Logger service_controller_log() { return base::logger("lumaro.app.service_controller"); }

// Blocks the calling thread for fractional seconds; used for the fixed short waits that do not go
// through options_.sleeper.
void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Splits each environ entry at its first '=', so "A=b=c" gives A → "b=c"; entries without '=' are
// skipped, and emplace keeps the first of two equal names.
std::map<std::string, std::string> this_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// The child reads the directory from its own working folder: never relative.
fs::path absolute_dir(const fs::path& dir) {
  // When the absolute form cannot be made, the path is returned as given.
  std::error_code ec;
  auto absolute = fs::absolute(dir, ec);
  return ec ? dir : absolute;
}

// /proc/self/exe is replaced by its link target, so the stored path names the executable file
// itself; any path that cannot be resolved is kept as given.
fs::path resolve_program(const fs::path& program) {
  std::error_code ec;
  if (program == "/proc/self/exe") {
    auto target = fs::read_symlink(program, ec);
    if (!ec) return target;
  }
  auto canonical = fs::weakly_canonical(program, ec);
  return ec ? program : canonical;
}

// One request to the child on loopback, through a loop of this thread.
std::optional<http::ClientResponse> request_blocking(std::string method, int port, std::string path,
                                                     http::Headers headers, double timeout) {
  // One timeout bounds connect, read, write and the whole request; a transport error and an
  // exception both become nullopt with a debug log, while non-200 answers are returned for the
  // caller to judge.
  try {
    return base::run_coro([&]() -> asio::awaitable<std::optional<http::ClientResponse>> {
      http::Client client(co_await asio::this_coro::executor);
      http::Timeouts timeouts;
      timeouts.connect = timeout;
      timeouts.read = timeout;
      timeouts.write = timeout;
      timeouts.total = timeout;
      http::ClientRequest request(std::move(method), fmt::format("http://127.0.0.1:{}{}", port, path),
                                  std::move(headers), {}, timeouts);
      auto result = co_await client.request(std::move(request));
      if (!result) {
        service_controller_log()->debug("Request {} to the service failed: {}", path, result.error().message);
        co_return std::nullopt;
      }
      co_return std::move(result).value();
    }());
  } catch (const std::exception& e) {
    service_controller_log()->debug("Request {} to the service failed: {}", path, e.what());
    return std::nullopt;
  }
}

}  // namespace

// The port manager gets a listener lookup from the options' factory when one is set, else the
// /proc one; listener_lookup() builds a fresh lookup the same way on each call.
ServiceController::ServiceController(ServiceControllerOptions options, ServiceConfig& config,
                                     DashboardControl& dashboard)
    : options_(std::move(options)),
      data_dir_(absolute_dir(options_.data_dir)),
      program_(resolve_program(options_.program)),
      config_(config),
      dashboard_(dashboard),
      instance_mgr_(data_dir_, *options_.clock),
      port_mgr_(data_dir_, program_, *options_.clock,
                options_.listeners ? options_.listeners() : make_proc_listener_lookup()),
      pid_path_(data_dir_ / SERVER_PID_FILE) {}

// A child still running is left running: the service outlives its tray.
ServiceController::~ServiceController() = default;

std::string ServiceController::display_host(const std::string& bind_host) const {
  return bind_host == "0.0.0.0" || bind_host.empty() ? "127.0.0.1" : bind_host;
}

std::optional<pid_t> ServiceController::child_pid() const {
  std::lock_guard lock(child_mu_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

// No file gives nullopt quietly; a file without a readable pid is removed after one warning, so
// later calls return nullopt without warning again.
std::optional<pid_t> ServiceController::recorded_pid() {
  std::error_code ec;
  if (!fs::exists(pid_path_, ec)) return std::nullopt;
  auto pid = read_server_pid_blocking(data_dir_);
  if (!pid) {
    service_controller_log()->warn("server.pid holds no pid; removing it");
    fs::remove(pid_path_, ec);
  }
  return pid;
}

bool ServiceController::is_ours(pid_t pid) const { return is_our_service_process(pid, program_, data_dir_); }

// Tried in order: the live child's port, port.state's allocated port, then the configured port
// when positive; nullopt only when all three are absent.
std::optional<int> ServiceController::get_active_port() {
  {
    // A child started on a port it has not served yet (a slow start) is
    // found there, not at the recorded port.
    std::lock_guard lock(child_mu_);
    if (child_) return child_port_;
  }
  if (auto port = port_mgr_.get_allocated_port()) return port;
  const int configured = config_.configured_port();
  if (configured > 0) return configured;
  return std::nullopt;
}

// answers needs only a 200; names_us also needs a JSON body whose data_dir is this directory; ours
// further needs listener_is_ours. Example: a gateway of /other answers 200 → answers true,
// names_us and ours false, and start() looks elsewhere.
ServiceController::Probe ServiceController::probe(int port) {
  auto response = request_blocking("GET", port, "/_service/status", {}, options_.ipc_timeout);
  if (!response || response->status != 200) return {};
  // The same program serves every data directory: a gateway is ours only
  // when it names this one.
  auto body = base::json::parse_object(response->body);
  const std::string named = body ? base::json::get_string(*body, "data_dir", "") : "";
  const bool names_us = !named.empty() && same_directory(named, data_dir_);
  return {.answers = true, .names_us = names_us, .ours = names_us && listener_is_ours(port), .data_dir = named};
}

std::unique_ptr<PortListenerLookup> ServiceController::listener_lookup() const {
  return options_.listeners ? options_.listeners() : make_proc_listener_lookup();
}

// Two checks must both pass: the socket tables show every listener on the port as ours, and at
// least one listener pid is this directory's service process.
bool ServiceController::listener_is_ours(int port) const {
  const auto listening = static_cast<std::uint16_t>(port);
  if (!port_listeners_are_ours_blocking(listening)) return false;
  for (pid_t pid : listener_lookup()->listener_pids(listening))
    if (is_ours(pid)) return true;
  return false;
}

// Without a port the active one is used; with none known, the service counts as unhealthy.
bool ServiceController::check_service_health(std::optional<int> port) {
  if (!port) port = get_active_port();
  if (!port) return false;
  return probe(*port).ours;
}

// The port is fixed at entry and is probed at least once, even with a zero timeout; the sleeper
// waits ready_poll between probes until the clock's monotonic deadline.
bool ServiceController::wait_ready(double timeout_seconds) {
  auto port = get_active_port();
  if (!port) return false;
  const base::Clock& clock = *options_.clock;
  const double deadline = clock.monotonic() + timeout_seconds;
  for (;;) {
    if (check_service_health(port)) return true;
    if (clock.monotonic() >= deadline) return false;
    options_.sleeper->sleep_for({}, options_.ready_poll);
  }
}

// Returns false only when the same process still runs a second after SIGKILL; an unreadable
// identity, or a SIGTERM that was not sent, counts as already gone. Example: grace 1.0 polls about
// ten times at 0.1 s before SIGKILL.
bool ServiceController::terminate_process(pid_t pid, double grace, const char* caller) {
  // Pinned by its start time: a pid that changes hands meanwhile is never signalled.
  auto identity = base::process::read_identity_blocking(pid);
  if (!identity) return true;
  service_controller_log()->warn("[kill] SIGTERM → pid={} (alive={}) | caller: {}", pid,
                                 is_process_alive(pid) ? "True" : "False", caller);
  if (base::process::signal_recorded_blocking(*identity, SIGTERM) != base::process::SignalOutcome::sent) return true;
  // A changed identity or a zombie counts as ended; for this controller's own child the handle's
  // answer is used, which also reaps it.
  auto same_alive = [&] {
    auto now = base::process::read_identity_blocking(pid);
    if (!now || *now != *identity || is_zombie(pid)) return false;
    // A zombie of ours has ended: reap it through the handle when it is ours.
    std::lock_guard lock(child_mu_);
    if (child_ && child_->pid() == pid) return child_->is_running();
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
  while (same_alive() && std::chrono::steady_clock::now() < deadline) sleep_seconds(0.1);
  // Checked again after the loop, because the loop also ends when the deadline passes.
  if (!same_alive()) return true;
  service_controller_log()->warn("Process {} did not exit after SIGTERM, sending SIGKILL", pid);
  base::process::signal_recorded_blocking(*identity, SIGKILL);
  const auto kill_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (same_alive() && std::chrono::steady_clock::now() < kill_deadline) sleep_seconds(0.05);
  return !same_alive();
}

// Sends SIGTERM only and does not wait; true when at least one listener of this directory's
// service was signalled.
bool ServiceController::kill_process_by_port(int port) {
  auto lookup = listener_lookup();
  bool any = false;
  for (pid_t pid : lookup->listener_pids(static_cast<std::uint16_t>(port))) {
    if (!is_ours(pid)) continue;  // another program, or a reused pid: never signalled
    auto identity = base::process::read_identity_blocking(pid);
    if (!identity) continue;
    service_controller_log()->warn("[kill] SIGTERM → pid={} (by port {}, caller=_kill_process_by_port)", pid, port);
    any |= base::process::signal_recorded_blocking(*identity, SIGTERM) == base::process::SignalOutcome::sent;
  }
  return any;
}

// Clearing child_port_ with the handle stops get_active_port from reporting the child's port; the
// old handle is returned so the caller can reap it outside the lock.
std::shared_ptr<Child> ServiceController::take_child() {
  std::lock_guard lock(child_mu_);
  child_port_ = 0;
  return std::exchange(child_, nullptr);
}

// The port is released, not removed, so the next start can keep it while free; the child handle is
// dropped last, after the records say stopped.
void ServiceController::clean_up_after_stop() {
  {
    std::lock_guard lock(child_mu_);
    start_failure_.reset();  // stopped on purpose
  }
  std::error_code ec;
  fs::remove(pid_path_, ec);
  instance_mgr_.update_server_state(
      {.pid = std::optional<long long>{}, .port = std::optional<long long>{}, .status = "stopped"});
  port_mgr_.release_port();
  take_child();
}

std::pair<bool, std::string> ServiceController::start() {
  std::lock_guard lifecycle(lifecycle_);
  std::string host = config_.bind_host();
  // An answering service of ours is kept: adopt_port records its port only when no record names an
  // active one, and no child is spawned.
  if (auto active = get_active_port()) {
    const Probe found = probe(*active);
    if (found.ours) {
      port_mgr_.adopt_port(*active);
      return note_start({true, fmt::format("服务已在运行: http://{}:{}", display_host(host), *active)});
    }
    if (found.names_us) {
      service_controller_log()->warn(
          "Port {} is held by another program that answers as this data directory's gateway; starting our own on "
          "the next free port",
          *active);
    } else if (found.answers) {
      service_controller_log()->warn(
          "Port {} is served by the gateway of another data directory ({}); starting our own elsewhere", *active,
          found.data_dir.empty() ? "not named" : found.data_dir);
    }
  }
  // Never a second gateway beside one an earlier tray left starting.
  if (auto settled = settle_recorded_service(host)) return note_start(std::move(*settled));
  // The gateway would end at once on files it cannot read: the reason, which
  // names the file and line, is what the user needs, not its exit status.
  if (auto problem = config_.start_problem()) {
    service_controller_log()->error("Service not started: {}", *problem);
    return note_start({false, "配置文件无法加载（文件未改动）: " + *problem});
  }
  host = config_.bind_host();  // as the files say now
  int port = 0;
  try {
    // A freshly chosen port is written nowhere yet; only mark_active, after the gateway answers,
    // records it.
    port = port_mgr_.get_or_allocate_port();
  } catch (const PortAllocationError& e) {
    return note_start({false, std::string("端口分配失败: ") + e.what()});
  }
  // A start that served nowhere leaves the configuration at the recorded
  // port, the one the apps were given: never at a candidate never served.
  auto give_up = [&](std::pair<bool, std::string> failed) {
    // start_on sets the configuration to each candidate, so a failure restores the recorded port.
    // Example: record 8790, candidate 8791 set and failed → configuration set back to 8790.
    const auto record = port_mgr_.read_blocking();
    if (record && record->allocated_port && *record->allocated_port != config_.configured_port())
      config_.set_port(*record->allocated_port);
    return note_start(std::move(failed));
  };
  // Another program may take the chosen port before the gateway binds it:
  // the gateway then moves on as from any taken port, a few times at most.
  std::vector<int> refused;
  // start_on returns nullopt when the port was taken, either before the spawn or by a child that
  // exited with EXIT_PORT_TAKEN; any pair is final. Once refused holds more than MAX_TAKEN_PORTS
  // ports, the start gives up.
  for (;;) {
    if (auto started = start_on(port, host)) {
      if (!started->first) return give_up(std::move(*started));
      return note_start(std::move(*started));
    }
    refused.push_back(port);
    if (refused.size() > MAX_TAKEN_PORTS)
      return give_up({false, fmt::format("端口 {} 被其他应用占用，请关闭冲突应用后重试", port)});
    try {
      port = port_mgr_.next_port_after_failed_bind(refused);
    } catch (const PortAllocationError& e) {
      return give_up({false, std::string("端口分配失败: ") + e.what()});
    }
  }
}

// Only a server entry naming this very pid and a port in 1..65535 is used; starting is true while
// its status still reads "starting".
std::optional<ServiceController::RecordedService> ServiceController::recorded_service(pid_t pid) const {
  const auto state = instance_mgr_.read_blocking();
  if (!state || !state->server || state->server->pid != pid || !state->server->port) return std::nullopt;
  const long long port = *state->server->port;
  if (port <= 0 || port > 65535) return std::nullopt;
  return RecordedService{.port = static_cast<int>(port), .starting = state->server->status == "starting"};
}

// nullopt lets start() go on spawning; a pair is the start's final answer. Nothing is done for a
// missing, dead or foreign pid, or for this controller's own child.
std::optional<std::pair<bool, std::string>> ServiceController::settle_recorded_service(const std::string& host) {
  const auto pid = recorded_pid();
  if (!pid || !is_process_alive(*pid) || !is_ours(*pid)) return std::nullopt;
  {
    std::lock_guard lock(child_mu_);
    if (child_ && child_->pid() == *pid) return std::nullopt;
  }
  // Pinned by its start time: a pid that changes hands is neither adopted nor signalled.
  const auto identity = base::process::read_identity_blocking(*pid);
  if (!identity) return std::nullopt;
  auto same_process = [&] {
    const auto now = base::process::read_identity_blocking(*pid);
    return now && *now == *identity && !is_zombie(*pid);
  };
  auto forget = [&] {
    std::error_code ec;
    fs::remove(pid_path_, ec);
    instance_mgr_.update_server_state(
        {.pid = std::optional<long long>{}, .port = std::optional<long long>{}, .status = "stopped"});
  };
  const auto recorded = recorded_service(*pid);
  const std::optional<int> port = recorded ? std::optional<int>(recorded->port) : std::nullopt;
  if (port) {
    // One that answered before and is silent now hangs: asked once.
    const base::Clock& clock = *options_.clock;
    // A recorded "starting" service gets up to ready_timeout to answer; any other gets a deadline
    // of now, so the loop probes it once.
    const double deadline = clock.monotonic() + (recorded->starting ? options_.ready_timeout : 0.0);
    bool ready = false;
    while (!(ready = check_service_health(*port)) && same_process() && clock.monotonic() < deadline) {
      options_.sleeper->sleep_for({}, options_.ready_poll);
    }
    if (ready) {
      // What the tray that started it would have recorded once it answered.
      if (*port != config_.configured_port()) config_.set_port(*port);
      port_mgr_.mark_active(*port);
      instance_mgr_.update_server_state({.pid = *pid, .port = *port, .status = "running"});
      service_controller_log()->info("Adopted the service an earlier tray started: pid={} port={}", *pid, *port);
      return std::pair<bool, std::string>{true, fmt::format("服务已在运行: http://{}:{}", display_host(host), *port)};
    }
    // Ended during the wait: its records are cleared and a new start goes ahead.
    if (!same_process()) {
      forget();
      return std::nullopt;
    }
  }
  service_controller_log()->warn(
      "Service pid={} of this data directory does not answer on its recorded port {}; stopping it before starting "
      "another",
      *pid, port ? std::to_string(*port) : "(none)");
  // terminate_process fails only when the process survived SIGKILL; then no second gateway is
  // started beside it.
  if (!terminate_process(*pid, 1.0, "ServiceController.start")) {
    service_controller_log()->error("Service process {} survived SIGKILL; no second service started", *pid);
    return std::pair<bool, std::string>{false, fmt::format("服务停止失败: 进程 {} 仍在运行", *pid)};
  }
  forget();
  // Its sockets close a moment after it ends: the port it held is then
  // found free, not taken by another program.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // One shared one-second deadline covers both ports; a port that is nullopt is skipped, and the
  // same port listed twice costs nothing more.
  for (const auto held : {port, get_active_port()}) {
    while (held && is_port_in_use(host, *held) && std::chrono::steady_clock::now() < deadline) sleep_seconds(0.05);
  }
  return std::nullopt;
}

// Success clears the stored failure and a failure stores its message, so start_failure() reports
// only the latest start.
std::pair<bool, std::string> ServiceController::note_start(std::pair<bool, std::string> result) {
  std::lock_guard lock(child_mu_);
  if (result.first) {
    start_failure_.reset();
  } else {
    start_failure_ = result.second;
  }
  return result;
}

std::optional<std::string> ServiceController::start_failure() const {
  std::lock_guard lock(child_mu_);
  return start_failure_;
}

std::optional<std::pair<bool, std::string>> ServiceController::start_on(int port, std::string& host) {
  // The configuration is set to the candidate before anything else, and host is re-read through
  // the caller's reference because the bind host is taken from the files after that change.
  if (port != config_.configured_port()) {
    config_.set_port(port);
    host = config_.bind_host();
  }
  // Only a live recorded service of this directory is ended to free the port; a port still taken
  // afterwards, for instance by another program, makes this return nullopt so the caller moves on.
  if (is_port_in_use(host, port)) {
    if (auto pid = recorded_pid(); pid && is_process_alive(*pid) && is_ours(*pid)) {
      service_controller_log()->info("Killing stale server process (PID {})", *pid);
      terminate_process(*pid, 1.0, "ServiceController.start");
      sleep_seconds(0.5);
    }
    if (is_port_in_use(host, port)) return std::nullopt;
  }

  // Data directory and port reach the child through its environment; a new session with
  // kill_on_destroy off lets it outlive the tray, stdout is discarded and stderr inherited.
  base::process::ChildOptions child_options;
  child_options.argv = {program_.string(), "--server"};
  child_options.env = options_.environment.value_or(this_environment());
  child_options.env["ONDOVA_SERVER_DATA_DIR"] = data_dir_.string();
  child_options.env["LU_PORT"] = std::to_string(port);
  child_options.cwd = options_.cwd.value_or(base::resource_root());
  child_options.new_session = true;
  child_options.in = base::process::Stdio::null;
  child_options.out = base::process::Stdio::null;
  child_options.err = base::process::Stdio::inherit;
  child_options.kill_on_destroy = false;
  auto started = Child::start_blocking(io_.get_executor(), std::move(child_options));
  if (!started) {
    service_controller_log()->error("Failed to start service: {}", started.error().message);
    return std::pair<bool, std::string>{false, "启动失败: " + started.error().message};
  }
  std::shared_ptr<Child> child(std::move(*started));
  const pid_t pid = child->pid();
  {
    std::lock_guard lock(child_mu_);
    child_ = child;
    child_port_ = port;
    exit_logged_ = false;
  }
  // Recorded as starting before the wait, so another tray's settle_recorded_service finds this
  // child and waits for it instead of starting a second one.
  base::files::atomic_write_blocking(pid_path_, std::to_string(pid));
  instance_mgr_.update_server_state({.pid = pid, .port = port, .host = host, .status = "starting"});

  // Ready, or the child ended first (no use waiting out the time then).
  const std::string shown = display_host(host);
  const base::Clock& clock = *options_.clock;
  const double deadline = clock.monotonic() + options_.ready_timeout;
  bool ready = false;
  // The wait ends on the first of three: a healthy probe, the child's exit, or ready_timeout.
  while (!(ready = check_service_health(port)) && child->is_running() && clock.monotonic() < deadline) {
    options_.sleeper->sleep_for({}, options_.ready_poll);
  }
  if (ready) {
    // The port first: a server record that says "running" finds it written.
    port_mgr_.mark_active(port);
    instance_mgr_.update_server_state({.status = "running"});
    service_controller_log()->info("Service started: pid={} http://{}:{}", pid, shown, port);
    auto [ok, message] = dashboard_.start_blocking();
    if (ok) {
      service_controller_log()->info("{}", message);
    } else {
      service_controller_log()->warn("Dashboard start failed (non-critical): {}", message);
    }
    return std::pair<bool, std::string>{true, fmt::format("服务已启动 → http://{}:{}", shown, port)};
  }
  // An exited child's records are cleared and exit_logged_ set so is_running() does not log it
  // again; a missing exit status reads as a default ExitStatus's code, and EXIT_PORT_TAKEN sends
  // the caller to the next port.
  if (!child->is_running()) {
    std::error_code ec;
    fs::remove(pid_path_, ec);
    instance_mgr_.update_server_state({.status = "stopped"});
    {
      std::lock_guard lock(child_mu_);
      exit_logged_ = true;
    }
    take_child();
    const int code = child->exit_status().value_or(base::process::ExitStatus{}).code();
    if (code == config::EXIT_PORT_TAKEN) return std::nullopt;
    return std::pair<bool, std::string>{false, fmt::format("服务进程异常退出 (code={})", code)};
  }
  // Still running past the deadline counts as success; child_port_ stays set, so the port is
  // recorded by adopt_answering_service once the child answers.
  service_controller_log()->info("Service started (slow): pid={} http://{}:{}", pid, shown, port);
  return std::pair<bool, std::string>{true, fmt::format("服务启动中 → http://{}:{}", shown, port)};
}

// A healthy gateway is asked to stop over IPC with the trimmed .stop_token; when that is not
// accepted, or the port stays open past stop_timeout, signals follow.
std::pair<bool, std::string> ServiceController::stop() {
  std::lock_guard lifecycle(lifecycle_);
  service_controller_log()->warn("[stop] ServiceController.stop() invoked");
  const auto port = get_active_port();
  // A gateway that refused this directory's stop token is not ours: nothing
  // on its port is signalled.
  bool refused = false;
  if (port && check_service_health(port)) {
    http::Headers headers;
    if (auto token = base::files::read_text_blocking(data_dir_ / ".stop_token")) {
      const auto trimmed = base::text::strip(*token);
      // An empty or whitespace-only token sends no header at all.
      if (!trimmed.empty()) headers.emplace_back("X-Stop-Token", std::string(trimmed));
    }
    auto answer = request_blocking("POST", *port, "/_service/stop", std::move(headers), options_.ipc_timeout);
    if (answer && answer->status == 200) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.stop_timeout);
      // Stopped once its port is closed: a status probe that times out on a
      // busy machine leaves a service that still listens, and answers later.
      auto listening = [&] { return check_service_health(port) || is_port_in_use("127.0.0.1", *port); };
      bool answering = true;
      while ((answering = listening()) && std::chrono::steady_clock::now() < deadline) sleep_seconds(0.1);
      if (!answering) {
        if (auto child = take_child()) child->is_running();  // reaped when it has ended
        clean_up_after_stop();
        service_controller_log()->info("Service stopped (via IPC)");
        return {true, "服务已停止"};
      }
      service_controller_log()->warn("Service still listens {} s after an accepted stop; ending it by signals",
                                     options_.stop_timeout);
    } else if (answer) {
      // Any non-200 answer marks refusal, which skips kill_process_by_port below; a live recorded
      // process of ours is still terminated.
      refused = true;
      service_controller_log()->debug("IPC stop failed: status {}", answer->status);
    } else {
      service_controller_log()->debug("IPC stop failed: no answer");
    }
  }

  // A process that survives SIGKILL keeps server.pid and its records, so a later start still finds
  // it and starts no second service.
  std::optional<pid_t> survivor;
  if (auto pid = recorded_pid(); pid && is_process_alive(*pid) && is_ours(*pid)) {
    if (!terminate_process(*pid, 1.0, "ServiceController.stop")) survivor = pid;
  }
  // kill_process_by_port itself signals only listeners that pass is_ours.
  if (port && !refused && is_port_in_use("127.0.0.1", *port)) kill_process_by_port(*port);
  try {
    dashboard_.stop_blocking();
  } catch (const std::exception& e) {
    service_controller_log()->debug("Dashboard stop error: {}", e.what());
  }
  if (survivor) {
    service_controller_log()->error("Service process {} survived SIGKILL; server.pid kept", *survivor);
    return {false, fmt::format("服务停止失败: 进程 {} 仍在运行", *survivor)};
  }
  clean_up_after_stop();
  service_controller_log()->info("Service stopped");
  return {true, "服务已停止"};
}

// Returns early when the port is already the recorded one; try_to_lock means polling never waits
// behind a start or stop.
void ServiceController::adopt_answering_service(int port) {
  if (port_mgr_.get_allocated_port() == port) return;
  // A start or stop under way settles the record itself.
  std::unique_lock lifecycle(lifecycle_, std::try_to_lock);
  if (!lifecycle.owns_lock()) return;
  if (!check_service_health(port)) return;
  bool our_child = false;
  {
    std::lock_guard lock(child_mu_);
    our_child = child_ && child_port_ == port;
  }
  // This controller's child, slow to start on a new port, serves now; so
  // may the one an earlier tray left starting there.
  const auto pid = recorded_pid();
  const auto recorded = pid ? recorded_service(*pid) : std::nullopt;
  // This controller's child, or the recorded service on this port, is marked active, which also
  // records any move; any other ours-answering service goes through adopt_port, which changes
  // nothing while another port is active.
  if (our_child || (recorded && recorded->port == port && is_ours(*pid))) {
    port_mgr_.mark_active(port);
    instance_mgr_.update_server_state({.port = port, .status = "running"});
  } else {
    port_mgr_.adopt_port(port);
  }
}

// Tried in order: an answering active port, this controller's child handle (whose is_running also
// reaps it, with the exit logged once), then a live recorded service of ours, which counts as
// running even while it does not answer.
bool ServiceController::is_running() {
  if (auto port = get_active_port(); port && check_service_health(port)) {
    adopt_answering_service(*port);
    return true;
  }
  {
    std::lock_guard lock(child_mu_);
    if (child_) {
      if (child_->is_running()) return true;
      if (!exit_logged_) {
        exit_logged_ = true;
        service_controller_log()->warn(
            "[service] Child process exited pid={} code={} (reaped by poll, was zombie=True)", child_->pid(),
            child_->exit_status().value_or(base::process::ExitStatus{}).code());
      }
      return false;
    }
  }
  auto pid = recorded_pid();
  if (!pid || !is_process_alive(*pid) || !is_ours(*pid)) return false;
  // One an earlier tray left starting on a port it moved to is found there.
  if (auto recorded = recorded_service(*pid);
      recorded && recorded->port != get_active_port() && check_service_health(recorded->port))
    adopt_answering_service(recorded->port);
  return true;
}

}  // namespace lumaro::app
