/*
 * Supervises the local model servers that ServerManager starts, keeping each by label in children_
 * with pid, process identity and crash count, all guarded by mu_. A monitor thread, started on
 * registration, polls liveness and restarts a dead server from the current config up to
 * MAX_CRASH_RESTART times, carrying its count through carried_crash_counts_. Stops send SIGTERM,
 * then SIGKILL, and stop_generation_ lets a start overlapping stop_all_blocking shut its server
 * down again. A one-shot delayed auto-start launches configured local providers not yet serving,
 * and cleanup_legacy_autostart removes old launch-agent and Run-key entries.
 */
#include "local_llm/process_manager.h"

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "config/settings.h"
#include "http/client.h"
#include "local_llm/server_common.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <signal.h>

#include <chrono>
#include <regex>

namespace lumaro::local_llm {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;
namespace proc = base::process;

namespace {

using detail::now_seconds;
using detail::shown;

base::Logger process_manager_log() { return base::logger("lumaro.local_llm.process_manager"); }

void sleep_seconds(double s) {
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(s)));
}

// Runs `make()` to its end on an io_context of this thread.
template <class T, class Make>
T run_on_own_loop(Make make) {
  // A fresh io_context per call blocks this thread until the coroutine and its work finish; an
  // exception from the coroutine is rethrown, and otherwise value is set, which makes the final
  // dereference valid.
  asio::io_context io;
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value = std::move(v);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

}  // namespace

ProcessManager::ProcessManager(ServerManager& servers, ProcessManagerOptions options)
    : servers_(servers), options_(std::move(options)) {
  servers_.set_supervisor(this);
}

ProcessManager::~ProcessManager() {
  // A start still running registers with this manager: its threads end
  // first, the supervision is taken away last.
  {
    std::lock_guard lock(mu_);
    // destroying_ under mu_ keeps ensure_monitor, which a late registration calls, from starting a
    // new monitor thread once teardown has begun.
    destroying_ = true;
  }
  monitor_.request_stop();
  auto_start_.request_stop();
  if (auto_start_.joinable()) auto_start_.join();
  if (monitor_.joinable()) monitor_.join();
  servers_.set_supervisor(nullptr);
}

std::shared_ptr<const config::AppConfig> ProcessManager::config_snapshot() {
  return options_.load_config ? options_.load_config() : config::get_config();
}

bool ProcessManager::lan() {
  try {
    // Any exception while reading the setting counts as LAN off, so servers then bind to loopback
    // only.
    return options_.lan_enabled ? options_.lan_enabled() : config::get_lan_user_enabled_blocking();
  } catch (...) {
    return false;
  }
}

bool ProcessManager::wait_for(std::stop_token& stop, double seconds) {
  // Callers treat a false answer as the end of their loop.
  return options_.sleeper->sleep_for(stop, seconds);
}

void ProcessManager::register_child(const std::string& label, pid_t pid, int port, const std::string& host,
                                    const std::string& model_name, const std::string& runner_path) {
  ChildInfo child;
  child.label = label;
  child.pid = pid;
  // The identity is read now so alive() can later tell this server from an unrelated process that
  // reuses its pid.
  child.identity = proc::read_identity_blocking(pid);
  child.port = port;
  child.host = host.empty() ? "127.0.0.1" : host;
  child.model_name = model_name;
  child.runner_path = runner_path;
  child.started_at = now_seconds();
  {
    std::lock_guard lock(mu_);
    // A restart's server takes over the count of the one that died; a
    // second registration of the same server keeps it too.
    if (auto carried = carried_crash_counts_.find(label); carried != carried_crash_counts_.end()) {
      child.crash_count = carried->second;
    } else if (auto old = children_.find(label); old != children_.end()) {
      child.crash_count = old->second.crash_count;
    }
    // Assignment keeps a single entry per label; an earlier entry for the label is replaced, not
    // stopped.
    children_[label] = child;
  }
  process_manager_log()->info("Registered local LLM child: label={}, PID={}, port={}", shown(label), pid, port);
  // Every registration makes sure a monitor runs, including after stop_all_blocking halted it.
  ensure_monitor();
}

void ProcessManager::unregister_child(const std::string& label) {
  bool had = false;
  {
    std::lock_guard lock(mu_);
    had = children_.erase(label) > 0;
  }
  // An unknown label is a silent no-op.
  if (had) process_manager_log()->info("Unregistered local LLM child: label={}", shown(label));
}

bool ProcessManager::alive(const ChildInfo& child) {
  if (!servers_.is_alive(child.pid)) return false;
  // A pid now held by another process is the recorded server's death.
  if (child.identity) {
    // If the identity cannot be read now, the process still counts as alive; only a differing
    // identity marks it as replaced.
    const auto now = proc::read_identity_blocking(child.pid);
    if (now && *now != *child.identity) return false;
  }
  return true;
}

bool ProcessManager::signal_child(const ChildInfo& child, int signal) {
  // The recorded identity travels with the pid so the server manager can check the process is
  // still this child; callers log a false answer as gone or not ours.
  return servers_.signal_server(child.pid, signal, child.identity);
}

bj::object ProcessManager::info_of(const ChildInfo& child) {
  // alive is evaluated at call time, and uptime is truncated to whole seconds, e.g. 12.9 shows as
  // 12.
  return bj::object{{"label", child.label},
                    {"pid", child.pid},
                    {"port", child.port},
                    {"host", child.host},
                    {"model_name", child.model_name},
                    {"alive", alive(child)},
                    {"uptime_seconds", static_cast<std::int64_t>(now_seconds() - child.started_at)},
                    {"crash_count", child.crash_count}};
}

std::optional<pid_t> ProcessManager::get_pid(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = children_.find(label);
  if (it == children_.end()) return std::nullopt;
  return it->second.pid;
}

std::optional<bj::object> ProcessManager::get_child_info(const std::string& label) {
  std::optional<ChildInfo> child;
  {
    std::lock_guard lock(mu_);
    // The entry is copied under the lock and described after it, so the identity reads in alive()
    // never run while mu_ is held.
    if (auto it = children_.find(label); it != children_.end()) child = it->second;
  }
  if (!child) return std::nullopt;
  return info_of(*child);
}

std::vector<bj::object> ProcessManager::list_children() {
  std::vector<ChildInfo> snapshot;
  {
    std::lock_guard lock(mu_);
    for (const auto& [label, child] : children_) snapshot.push_back(child);
  }
  std::vector<bj::object> out;
  for (const auto& c : snapshot) out.push_back(info_of(c));
  return out;
}

void ProcessManager::stop_all_blocking() {
  std::vector<ChildInfo> snapshot;
  {
    std::lock_guard lock(mu_);
    // monitor_stopped_ makes a check_once already running return before restarting anything, and
    // the generation bump tells a start in flight to stop the server it brings up.
    monitor_stopped_ = true;
    ++stop_generation_;
    monitor_.request_stop();
    for (const auto& [label, child] : children_) snapshot.push_back(child);
  }
  if (snapshot.empty()) {
    process_manager_log()->debug("No local LLM children to stop");
    return;
  }
  std::string names;
  for (const auto& c : snapshot) names += fmt::format("{}{}:{}", names.empty() ? "" : ", ", shown(c.label), c.pid);
  process_manager_log()->info("Stopping {} local LLM child process(es): {}", snapshot.size(), names);
  for (const auto& c : snapshot) {
    if (signal_child(c, SIGTERM)) {
      process_manager_log()->info("Sent SIGTERM to llama-server label={} PID={}", shown(c.label), c.pid);
    } else {
      process_manager_log()->debug("PID {} is gone or not ours; no SIGTERM sent", c.pid);
    }
  }
  // Survivors are polled every stop_all_poll seconds until all are gone or stop_all_grace seconds
  // pass; e.g. a grace of 5 and a poll of 0.5 give about ten rounds.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(options_.stop_all_grace));
  for (;;) {
    bool any = false;
    for (const auto& c : snapshot) any = any || alive(c);
    if (!any || std::chrono::steady_clock::now() >= deadline) break;
    sleep_seconds(options_.stop_all_poll);
  }
  for (const auto& c : snapshot) {
    // Only processes still alive by alive()'s pid and identity test get SIGKILL.
    if (alive(c) && signal_child(c, SIGKILL))
      process_manager_log()->warn("Force-killed (SIGKILL) llama-server label={} PID={}", shown(c.label), c.pid);
  }
  {
    std::lock_guard lock(mu_);
    // The whole table is cleared, not just the snapshot's entries.
    children_.clear();
  }
  process_manager_log()->info("All local LLM child processes stopped");
}

bool ProcessManager::stop_one_blocking(const std::string& label) {
  ChildInfo child;
  {
    std::lock_guard lock(mu_);
    auto it = children_.find(label);
    if (it == children_.end()) return false;
    child = it->second;
    // The entry is removed before signalling so the monitor does not take the stop for a crash and
    // restart it.
    children_.erase(it);
  }
  bool stopped = false;
  // An already dead child counts as stopped.
  if (!alive(child)) {
    stopped = true;
  } else if (signal_child(child, SIGTERM)) {
    // Waits up to stop_one_polls times stop_one_poll seconds for SIGTERM, e.g. 10 × 0.5 = 5 s,
    // then sends SIGKILL and reports a successful send as stopped without waiting for the exit; a
    // failed SIGTERM send leaves the result false.
    for (int i = 0; i < options_.stop_one_polls && !stopped; ++i) {
      sleep_seconds(options_.stop_one_poll);
      stopped = !alive(child);
    }
    if (!stopped) stopped = signal_child(child, SIGKILL);
  }
  process_manager_log()->info("Stopped local LLM child label={} PID={}: {}", shown(label), child.pid, stopped);
  return stopped;
}

void ProcessManager::ensure_monitor() {
  std::unique_lock lock(mu_);
  if (destroying_) return;
  // A live monitor not asked to stop is reused; a stopped or stop-requested one is replaced.
  if (monitor_.joinable() && !monitor_.get_stop_token().stop_requested()) return;
  std::jthread old = std::move(monitor_);
  monitor_stopped_ = false;
  // The lock is released before joining because the old monitor's check_once takes mu_, so joining
  // while holding it could deadlock.
  lock.unlock();
  if (old.joinable()) {
    old.request_stop();
    old.join();
  }
  lock.lock();
  // Another caller may have started a monitor, or teardown may have begun, while the lock was
  // released.
  if (monitor_.joinable() || destroying_) return;
  monitor_ = std::jthread([this](std::stop_token stop) { monitor_loop(stop); });
}

void ProcessManager::monitor_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      check_once();
    } catch (const std::exception& e) {
      process_manager_log()->error("Health monitor error: {}", e.what());
    }
    // An exception from one check is logged, and the loop goes on after the next interval.
    if (!wait_for(stop, options_.health_check_interval)) break;
  }
}

void ProcessManager::check_once() {
  std::vector<ChildInfo> snapshot;
  {
    std::lock_guard lock(mu_);
    for (const auto& [label, child] : children_) snapshot.push_back(child);
  }
  for (const auto& child : snapshot) {
    {
      std::lock_guard lock(mu_);
      // Checked before each child so stop_all_blocking can halt a pass midway.
      if (monitor_stopped_) return;
    }
    if (alive(child)) continue;
    process_manager_log()->warn("Health check: llama-server label={} (PID={}) has died", shown(child.label), child.pid);
    // A child at the limit stays in children_ and is reported dead again on every later check.
    if (child.crash_count >= MAX_CRASH_RESTART) {
      process_manager_log()->error("Max restart attempts reached for label={}, giving up auto-restart",
                                   shown(child.label));
      continue;
    }
    // E.g. a first crash carries count 1 to the restarted server; once a server dies with count
    // MAX_CRASH_RESTART, no more restarts are tried.
    const int count = child.crash_count + 1;
    process_manager_log()->warn("Auto-restart attempt {}/{} for label={}", count, MAX_CRASH_RESTART,
                                shown(child.label));
    {
      std::lock_guard lock(mu_);
      auto it = children_.find(child.label);
      if (it == children_.end() || it->second.pid != child.pid) continue;  // stopped or replaced meanwhile
      // Erasing first and parking the count lets register_child, called while the restart runs,
      // give the new server count + 1 instead of 0.
      children_.erase(it);
      carried_crash_counts_[child.label] = count;
    }
    try {
      restart_label(child.label);
    } catch (const std::exception& e) {
      process_manager_log()->error("Auto-restart failed for label={}: {}", shown(child.label), e.what());
    }
    std::lock_guard lock(mu_);
    // The carried count is dropped whether or not the restart registered a child, so it cannot
    // reach a later, unrelated registration.
    carried_crash_counts_.erase(child.label);
  }
}

void ProcessManager::restart_label(const std::string& label) {
  auto cfg = config_snapshot();
  if (cfg) {
    for (const auto& p : cfg->providers) {
      // The first local provider with this label wins; a config without one only logs.
      if (p.local_llm && p.local_llm_label == label) {
        start_provider_blocking(p);
        return;
      }
    }
  }
  process_manager_log()->warn("Cannot restart: no config found for label={}", shown(label));
}

int ProcessManager::extract_port(const config::ProviderConfig& provider) {
  static const std::regex port(R"(:(\d+))");
  for (const std::string* url : {&provider.openai_url, &provider.anthropic_url}) {
    std::smatch m;
    if (std::regex_search(*url, m, port)) {
      try {
        return std::stoi(m[1].str());
      } catch (...) {
      }
    }
  }
  return DEFAULT_PORT;
}

void ProcessManager::start_provider_blocking(const config::ProviderConfig& provider) {
  const std::string& label = provider.local_llm_label;
  // Label, runner location and store membership are all checked before anything starts; each
  // failure logs and returns without throwing.
  if (!label_is_safe(label)) {
    process_manager_log()->warn("Auto-start: {} has an invalid label {}, skipping", provider.name, label);
    return;
  }
  const auto runner = servers_.find_runner_path_blocking(label);
  if (!runner) {
    process_manager_log()->warn(
        "Auto-start: cannot find runner binary for {}, skipping (wizard may need to download it first)", provider.name);
    return;
  }
  if (!servers_.is_store_runner(*runner)) {
    process_manager_log()->warn("Auto-start: runner {} of {} is not in the runner store, skipping", runner->string(),
                                provider.name);
    return;
  }
  const int port = extract_port(provider);
  // Only the first configured model is started; with none, the name is empty.
  const std::string model = provider.models.empty() ? "" : provider.models.front();
  const std::string bind_host = lan() ? "0.0.0.0" : "127.0.0.1";
  // The generation is read before the start so a stop_all_blocking during it can be detected
  // afterwards.
  const int generation = stop_generation_.load();
  try {
    const auto result = run_on_own_loop<bj::object>(
        [&] { return servers_.start(runner->string(), port, bind_host, model, 4096, label); });
    process_manager_log()->info("Auto-start: {} started successfully: port={}, model={}", provider.name,
                                base::json::get_int(result, "port", port), model);
    // Everything was stopped while this start ran (the tray quits): the
    // server it brought up goes too.
    if (stop_generation_.load() != generation) stop_one_blocking(label);
  } catch (const std::exception& e) {
    process_manager_log()->error("Auto-start: {} failed: {}", provider.name, e.what());
  }
}

void ProcessManager::start_all_configured(double delay) {
  {
    std::lock_guard lock(mu_);
    // The flag is never reset, so auto-start is scheduled at most once per manager, even if the
    // first run found nothing.
    if (auto_start_scheduled_) {
      process_manager_log()->debug("Auto-start already executed, skipping");
      return;
    }
    auto_start_scheduled_ = true;
  }
  // A zero or negative delay falls back to options_.auto_start_delay.
  if (delay <= 0) delay = options_.auto_start_delay;
  process_manager_log()->info("Scheduling local LLM auto-start in {}s", delay);
  auto_start_ = std::jthread([this, delay](std::stop_token stop) { auto_start(stop, delay); });
}

void ProcessManager::auto_start(std::stop_token stop, double delay) {
  // A stop during the delay ends auto-start before any config is read.
  if (!wait_for(stop, delay)) return;
  std::shared_ptr<const config::AppConfig> cfg;
  try {
    cfg = config_snapshot();
  } catch (const std::exception& e) {
    process_manager_log()->error("Auto-start: failed to load config: {}", e.what());
    return;
  }
  std::vector<config::ProviderConfig> local;
  if (cfg)
    for (const auto& p : cfg->providers)
      if (p.local_llm) local.push_back(p);
  if (local.empty()) {
    process_manager_log()->info("Auto-start: no local_llm providers configured");
    return;
  }
  process_manager_log()->info("Auto-start: found {} local_llm provider(s)", local.size());
  for (const auto& p : local) {
    // Checked between providers, so a stop waits at most for the start in progress.
    if (stop.stop_requested()) return;
    const std::string& label = p.local_llm_label;
    std::optional<ChildInfo> recorded;
    {
      std::lock_guard lock(mu_);
      if (auto it = children_.find(label); it != children_.end()) recorded = it->second;
    }
    // A recorded child that is alive is left alone; a dead or pid-reused one falls through to the
    // port probe.
    if (recorded && alive(*recorded)) {
      process_manager_log()->info("Auto-start: {} (label={}) already running (PID={}), skipping", p.name, shown(label),
                                  recorded->pid);
      continue;
    }
    const int port = extract_port(p);
    // A 200 from /health on loopback counts as already serving, whoever started it; another status
    // or no answer within serving_probe_timeout leads to a start.
    const bool serving = run_on_own_loop<bool>([&]() -> asio::awaitable<bool> {
      std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
      auto answer = co_await detail::http_get(std::move(url), options_.serving_probe_timeout);
      co_return answer && answer->status == 200;
    });
    if (serving) {
      process_manager_log()->info("Auto-start: {} port {} already serving, skipping (may be started by wizard)", p.name,
                                  port);
      continue;
    }
    process_manager_log()->info("Auto-start: launching {} (label={})", p.name, shown(label));
    try {
      start_provider_blocking(p);
    } catch (const std::exception& e) {
      process_manager_log()->error("Auto-start: failed to launch {}: {}", p.name, e.what());
    }
  }
}

std::vector<std::string> ProcessManager::cleanup_legacy_autostart(const std::string& platform, const fs::path& home,
                                                                  const fs::path& data_dir, LocalPlatform& tools) {
  std::vector<std::string> removed;
  std::error_code ec;
  if (platform == "mac") {
    const fs::path agents = home / "Library" / "LaunchAgents";
    if (!fs::is_directory(agents, ec)) return removed;
    std::vector<fs::path> plists;
    for (fs::directory_iterator it(agents, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("com.ondova.local-llm") && name.ends_with(".plist")) plists.push_back(it->path());
    }
    // Sorting makes the unload and delete order, and the returned list, independent of directory
    // order.
    std::sort(plists.begin(), plists.end());
    for (const auto& plist : plists) {
      // A failed unload is only logged at debug level; the file is deleted anyway.
      if (!tools.run_tool({"launchctl", "unload", plist.string()}, 10))
        process_manager_log()->debug("launchctl unload {} failed", plist.string());
      std::error_code rm;
      if (fs::remove(plist, rm)) {
        removed.push_back(plist.filename().string());
      } else {
        process_manager_log()->warn("Failed to delete {}: {}", plist.filename().string(), rm.message());
      }
    }
    // Old YAML files in data_dir are removed silently and are not listed in the result.
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code rm;
      if (name.starts_with("local_llm_autostart") && name.ends_with(".yaml")) fs::remove(it->path(), rm);
    }
  } else if (platform == "win") {
    const auto values = tools.run_key_values();
    // Without registry access nothing is touched on Windows, the scripts folder included.
    if (!values) return removed;
    for (const auto& name : *values) {
      if (!name.starts_with("OndovaLocalLLM")) continue;
      if (tools.delete_run_key_value(name)) {
        removed.push_back(name);
      } else {
        process_manager_log()->warn("Failed to delete registry value {}", name);
      }
    }
    for (fs::directory_iterator it(data_dir / "scripts", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code rm;
      if (name.starts_with("start-local-llm") && name.ends_with(".bat")) fs::remove(it->path(), rm);
    }
  }
  // Platforms other than "mac" and "win" reach here with nothing removed.
  if (!removed.empty())
    process_manager_log()->info("Cleaned up legacy auto-start config: {}", base::text::join(removed, ", "));
  return removed;
}

}  // namespace lumaro::local_llm
