// The server manager's rules (labels, model ids, limits, progress texts,
// tuning), its construction, and the processes it owns or may signal.
#include "local_llm/server_manager.h"

#include "base/json.h"
#include "base/process.h"
#include "base/process_child.h"
#include "base/text.h"
#include "base/utf8.h"
#include "local_llm/runner_tools.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <regex>

namespace lumaro::local_llm {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;
namespace proc = base::process;

// ---------------------------------------------------------------------------
// Pure rules

bool label_is_safe(std::string_view label) {
  // Rejects separators of both platforms, any ".." substring (so "x..y" too) and NUL, so the label
  // can be put into a file name without leaving the directory. The empty label passes.
  return label.find('/') == std::string_view::npos && label.find('\\') == std::string_view::npos &&
         label.find("..") == std::string_view::npos && label.find('\0') == std::string_view::npos;
}

// Trace: "C:\\models\\Qwen3-4B-Q4_K_M.GGUF" becomes "C:/models/Qwen3-4B-Q4_K_M.GGUF", then
// "Qwen3-4B-Q4_K_M.GGUF", then loses ".GGUF" (checked case-insensitively), then "qwen3-4b-q4_k_m".
std::string clean_model_id(std::string_view model) {
  std::string s = base::text::replace_all(model, "\\", "/");
  if (const auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  if (s.size() >= 5 && base::text::ascii_lower(s.substr(s.size() - 5)) == ".gguf") s.resize(s.size() - 5);
  return base::text::lower(s);
}

// The order of the checks matters: "14B" contains "4B", so the larger sizes must be tested first.
// 27B and 14B get 1800 s, twice the 8B limit. Names matching none, including "", get the default.
double start_timeout_for(std::string_view model_name) {
  const std::string upper = base::text::upper(model_name);
  if (upper.find("27B") != std::string::npos || upper.find("14B") != std::string::npos) return START_TIMEOUT_8B * 2;
  if (upper.find("8B") != std::string::npos) return START_TIMEOUT_8B;
  if (upper.find("4B") != std::string::npos) return START_TIMEOUT_4B;
  return START_TIMEOUT_DEFAULT;
}

bool is_process_alive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only probes for the pid. EPERM means the pid exists but may not be signalled, so it
  // still counts as present.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie (ended, not yet reaped) still owns its pid, so the State line decides. A 'Z' there
  // means dead; a readable file with no State line counts as alive.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (status) {
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
    }
    return true;
  }
  // Without /proc, ps is asked instead. A failed spawn or timeout counts as alive; empty output
  // (no such process) or a 'Z' state counts as dead.
  proc::ProcessOptions ps;
  ps.argv = {"ps", "-p", std::to_string(pid), "-o", "stat="};
  ps.timeout_seconds = 5;
  const auto r = proc::run_blocking(ps);
  if (r.spawn_failed || r.timed_out) return true;
  const std::string state(base::text::strip(r.out));
  return !state.empty() && state.find('Z') == std::string::npos;
}

std::optional<RunnerProgress> parse_runner_progress(std::string_view segment) {
  // One segment can hold several carriage-return rewrites of a terminal line. Only the last
  // non-blank part is read, e.g. "done\r  \r" yields "done".
  const auto parts = base::text::split(segment, "\r");
  std::string text;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    text = std::string(base::text::strip(*it));
    if (!text.empty()) break;
  }
  if (text.empty()) return std::nullopt;
  // Static, so the regex is compiled once. It captures the percent, the text in parentheses and
  // the speed.
  static const std::regex download(R"(下载中\.\.\.\s+([\d.]+)%\s+\(([^)]+)\)\s+([\d.]+)\s*MB/s)");
  std::smatch m;
  if (std::regex_search(text, m, download)) {
    double pct = 0;
    try {
      pct = std::stod(m[1].str());
    } catch (...) {
      return std::nullopt;
    }
    // Maps download 0–100 % onto 5–85: 10 % gives 13, 55 % gives 49. The percent is shown without
    // decimals.
    return RunnerProgress{5 + 0.8 * pct,
                          fmt::format("正在下载模型… {:.0f}% ({}) {} MB/s", pct, m[2].str(), m[3].str())};
  }
  // The markers are tried in this order and the first match wins, so a line holding two markers
  // takes the earlier one's percent.
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  if (has("✅ 下载完成")) return RunnerProgress{88, "模型下载完成，启动服务中…"};
  if (has("✅ 模型已存在")) return RunnerProgress{88, "模型已就绪，启动服务中…"};
  if (has("检测硬件")) return RunnerProgress{2, "正在检测硬件…"};
  if (has("选择模型")) return RunnerProgress{4, "正在选择模型… " + std::string(base::utf8::cut(text, 40))};
  if (has("开始下载")) return RunnerProgress{5, "准备下载模型…"};
  if (has("🚀 启动") || has("启动 llama")) return RunnerProgress{90, "正在启动推理引擎…"};
  if (has("等待服务就绪")) return RunnerProgress{92, "等待服务就绪…"};
  if (has("✅ orvex") || has("已启动")) return RunnerProgress{95, "服务已启动"};
  return std::nullopt;
}

// "" gives STATE_FILE_NAME, and "2" gives "local_llm_state_2.yaml". Callers must pass a label that
// satisfies label_is_safe.
std::string state_file_name(std::string_view label) {
  return label.empty() ? std::string(STATE_FILE_NAME) : "local_llm_state_" + std::string(label) + ".yaml";
}

Tuning derive_tuning(const bj::object& hw, std::string_view gpu_type, int context_length) {
  Tuning t;
  double vram = 0;
  std::int64_t cores = 0;
  // Takes the largest vram_mb and cpu_cores over all hardware entries. Non-object entries are
  // skipped.
  if (const bj::array* devices = base::json::get_array(hw, "hardware")) {
    for (const auto& d : *devices) {
      if (!d.is_object()) continue;
      vram = std::max(vram, base::json::get_number(d.as_object(), "vram_mb"));
      cores = std::max(cores, base::json::get_int(d.as_object(), "cpu_cores"));
    }
  }
  // The top-level cpu_cores (default 4) is used only when no hardware entry gave a core count.
  if (cores == 0) cores = base::json::get_int(hw, "cpu_cores", 4);
  static const std::set<std::string_view> gpu = {"cuda", "hip", "mps", "vulkan"};
  // Only the four listed backends offload layers (99). Any other gpu_type runs on the CPU (0).
  t.ngl = gpu.contains(gpu_type) ? 99 : 0;
  // A positive context_length wins. Otherwise VRAM picks it: at least 16384 MB gives 8192, at
  // least 8192 MB gives 4096, less gives 2048.
  t.context_length = context_length > 0 ? context_length : vram >= 16384 ? 8192 : vram >= 8192 ? 4096 : 2048;
  // Half the cores, clamped to 2..8: 12 cores give 6, 20 give 8, 2 give 2.
  t.threads = cores == 0 ? 4 : static_cast<int>(std::clamp<std::int64_t>(cores / 2, 2, 8));
  t.slots = vram >= 16384 ? 4 : vram >= 8192 ? 2 : 1;
  return t;
}

// ---------------------------------------------------------------------------
// The manager

ServerManager::ServerManager(ServerManagerOptions options, DownloadProgress& progress)
    : options_(std::move(options)), progress_(progress) {
  // The work guard keeps run() from returning while no child wait is queued. The thread therefore
  // lasts until the destructor stops children_io_.
  children_thread_ = std::jthread([this] {
    auto work = asio::make_work_guard(children_io_);
    children_io_.run();
  });
}

ServerManager::~ServerManager() {
  // Stopping the context first lets the thread's run() return, so the join cannot block on pending
  // child waits.
  children_io_.stop();
  if (children_thread_.joinable()) children_thread_.join();
  // Servers outlive the manager (they end with the tray's quit path).
  std::lock_guard lock(mu_);
  children_.clear();
}

void ServerManager::set_supervisor(Supervisor* supervisor) {
  // Taken under mu_ because starts on other threads read the supervisor.
  std::lock_guard lock(mu_);
  supervisor_ = supervisor;
}

LocalPlatform& ServerManager::system() const { return options_.system ? *options_.system : system_local_platform(); }

const std::vector<GgufModelTier>& ServerManager::tiers() const {
  return options_.tiers ? *options_.tiers : GGUF_MODEL_TIERS();
}

// ---------------------------------------------------------------------------
// Processes

bool ServerManager::is_our_server(pid_t pid) {
  // This process's own pid is never treated as a server. Own children are known by pid. Other pids
  // qualify only by process name, with ".exe" dropped case-insensitively: exactly llama-server, or
  // starting with the runner prefix.
  if (pid <= 0 || pid == ::getpid()) return false;
  {
    std::lock_guard lock(mu_);
    if (children_.contains(pid)) return true;
  }
  for (const auto& name : process_names(system(), options_.platform, pid)) {
    std::string n = name;
    if (base::text::ascii_lower(n).ends_with(".exe")) n.resize(n.size() - 4);
    if (n == "llama-server" || n.starts_with(runner_tools::RUNNER_PREFIX)) return true;
  }
  return false;
}

bool ServerManager::signal_server(pid_t pid, int signal, const std::optional<proc::ProcessIdentity>& recorded) {
  if (pid <= 0 || pid == ::getpid()) return false;
  {
    std::lock_guard lock(mu_);
    if (auto it = children_.find(pid); it != children_.end()) {
      // With a recorded identity, an own child whose identity differs is left alone and false is
      // returned.
      if (recorded && it->second->identity() != *recorded) return false;
      return it->second->signal(signal);
    }
  }
  // On mac and win only the name check guards the signal, which goes through the platform.
  if (options_.platform == "mac" || options_.platform == "win") {
    if (!is_our_server(pid)) return false;
    return system().send_signal(pid, signal);
  }
  // Pinned by its start time, so a pid reused after the name check is not hit.
  const auto identity = recorded ? recorded : proc::read_identity_blocking(pid);
  if (!identity || !is_our_server(pid)) return false;
  return proc::signal_recorded_blocking(*identity, signal) == proc::SignalOutcome::sent;
}

bool ServerManager::is_alive(pid_t pid) {
  {
    std::lock_guard lock(mu_);
    // Own children are asked through their Child object rather than by pid.
    if (auto it = children_.find(pid); it != children_.end()) return it->second->is_running();
  }
  return is_process_alive(pid);
}

// Stdout and stderr go to the same log file. kill_on_destroy is false, so clearing children_ does
// not end the server.
std::optional<pid_t> ServerManager::start_llama_child(const std::vector<std::string>& argv, const fs::path& cwd,
                                                      const fs::path& log_file,
                                                      const std::map<std::string, std::string>& env,
                                                      std::string& error) {
  proc::ChildOptions o;
  o.argv = argv;
  o.env = env;
  o.cwd = cwd;
  o.out = proc::Stdio::file;
  o.err = proc::Stdio::file;
  o.out_file = log_file;
  o.err_file = log_file;
  o.kill_on_destroy = false;
  // The child is bound to children_io_, so its wait runs on the manager's own thread and not on
  // the caller's executor.
  auto started = proc::Child::start_blocking(children_io_.get_executor(), std::move(o));
  if (!started) {
    error = started.error().message;
    return std::nullopt;
  }
  std::unique_ptr<proc::Child> child = std::move(started.value());
  const pid_t pid = child->pid();
  // The wait coroutine holds this raw pointer while children_ owns the Child. The destructor stops
  // children_io_ before it clears the map.
  proc::Child* raw = child.get();
  {
    std::lock_guard lock(mu_);
    children_[pid] = std::move(child);
  }
  // The wait reaps the server as soon as it ends: it never stays a zombie.
  asio::co_spawn(
      children_io_, [raw]() -> asio::awaitable<void> { (void)co_await raw->wait(); }, asio::detached);
  return pid;
}

}  // namespace lumaro::local_llm
