#include "local_llm/server_manager.h"

#include "base/blocking.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/process_child.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "http/client.h"
#include "local_llm/progress.h"
#include "local_llm/run_cli.h"
#include "local_llm/runner_tools.h"
#include "local_llm/server_common.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace lumaro::local_llm {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;
namespace proc = base::process;

namespace {

using detail::child_env;
using detail::first_model_id;
using detail::http_get;
using detail::n_ctx_of;
using detail::now_seconds;
using detail::probe_host;
using detail::shown;
using detail::sleep_for;
using detail::start_result;

base::Logger log() { return base::logger("lumaro.local_llm.server_manager"); }

std::string client_host(std::string_view bind_host) {
  return bind_host == "0.0.0.0" ? std::string(DEFAULT_HOST) : std::string(bind_host);
}

bool contains_ci(std::string_view text, std::string_view needle) {
  return base::text::ascii_lower(text).find(base::text::ascii_lower(needle)) != std::string::npos;
}

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<long> to_long(std::string_view text) {
  try {
    std::size_t used = 0;
    const long v = std::stol(std::string(text), &used);
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// Cuts standard output at "\n" and "\r" as it arrives: each non-blank
// segment is kept and handed to the progress record.
class SegmentReader {
 public:
  explicit SegmentReader(std::string progress_key) : key_(std::move(progress_key)) {}
  void feed(std::string_view text) {
    pending_ += text;
    std::size_t start = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i] == '\n' || pending_[i] == '\r') {
        segment(std::string_view(pending_).substr(start, i - start));
        start = i + 1;
      }
    }
    pending_.erase(0, start);
  }
  void finish() {
    segment(pending_);
    pending_.clear();
  }
  std::string joined() const { return base::text::join(segments_, "\n"); }

 private:
  void segment(std::string_view s) {
    if (base::text::strip(s).empty()) return;
    segments_.emplace_back(s);
    if (auto p = parse_runner_progress(s)) update_progress(key_, p->percent, "running", p->detail);
  }
  std::string key_;
  std::string pending_;
  std::vector<std::string> segments_;
};

}  // namespace

namespace detail {

std::string shown(const std::string& label) { return label.empty() ? "default" : label; }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string probe_host(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" ? std::string(DEFAULT_HOST) : std::string(host);
}

asio::awaitable<std::optional<http::ClientResponse>> http_get(std::string url, double seconds) {
  http::Client client(co_await asio::this_coro::executor);
  http::ClientRequest request("GET", std::move(url), {}, {}, http::Timeouts{seconds, seconds, seconds, seconds});
  request.max_body = 1 << 20;
  request.max_error_body = 4096;
  auto answer = co_await client.request(std::move(request));
  if (!answer) co_return std::nullopt;
  co_return std::move(answer.value());
}

asio::awaitable<void> sleep_for(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, seconds))));
  co_await timer.async_wait(asio::use_awaitable);
}

bj::object start_result(int port, const std::string& bind_host, const std::string& model, int context_length) {
  const std::string host = bind_host == "0.0.0.0" ? std::string(DEFAULT_HOST) : bind_host;
  const std::string base = "http://" + host + ":" + std::to_string(port);
  return bj::object{{"port", port},
                    {"host", host},
                    {"bind_host", bind_host},
                    {"model_name", model},
                    {"openai_url", base + "/v1"},
                    {"anthropic_url", base},
                    {"context_length", context_length}};
}

std::string first_model_id(const http::ClientResponse& r) {
  auto body = base::json::parse_object(r.body);
  if (!body) return "";
  const bj::array* data = base::json::get_array(*body, "data");
  if (!data || data->empty() || !(*data)[0].is_object()) return "";
  return clean_model_id(base::json::get_string((*data)[0].as_object(), "id"));
}

std::optional<int> n_ctx_of(const http::ClientResponse& r) {
  if (r.status != 200) return std::nullopt;
  auto body = base::json::parse_object(r.body);
  if (!body || !body->contains("n_ctx") || !body->at("n_ctx").is_number()) return std::nullopt;
  return static_cast<int>(base::json::get_int(*body, "n_ctx"));
}

std::map<std::string, std::string> child_env(const fs::path& home) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (!home.empty()) env["HOME"] = home.string();
  return env;
}

asio::awaitable<std::optional<http::ClientResponse>> wait_until_ready(std::string base_url, ReadinessOptions o) {
  const int shown_wait = static_cast<int>(o.wait);
  update_progress("start-server", 90, "running", fmt::format("正在加载模型到 GPU（最多 {}s）…", shown_wait));
  const double began = o.clock->monotonic();
  for (int attempt = 1;; ++attempt) {
    std::string url = base_url + "/v1/models";
    auto models = co_await http_get(std::move(url), o.request_timeout);
    if (models && models->status == 200) co_return models;
    const double waited = o.clock->monotonic() - began;
    if (waited >= o.wait) co_return std::nullopt;
    update_progress("start-server", 90 + std::min(8.0, attempt * 0.3), "running",
                    fmt::format("等待服务就绪… ({}s)", static_cast<int>(waited)));
    if (o.pause) {
      co_await o.pause(o.interval);
    } else {
      co_await sleep_for(o.interval);
    }
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Pure rules

bool label_is_safe(std::string_view label) {
  return label.find('/') == std::string_view::npos && label.find('\\') == std::string_view::npos &&
         label.find("..") == std::string_view::npos && label.find('\0') == std::string_view::npos;
}

std::string clean_model_id(std::string_view model) {
  std::string s = base::text::replace_all(model, "\\", "/");
  if (const auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  if (s.size() >= 5 && base::text::ascii_lower(s.substr(s.size() - 5)) == ".gguf") s.resize(s.size() - 5);
  return base::text::lower(s);
}

double start_timeout_for(std::string_view model_name) {
  const std::string upper = base::text::upper(model_name);
  if (upper.find("27B") != std::string::npos || upper.find("14B") != std::string::npos) return START_TIMEOUT_8B * 2;
  if (upper.find("8B") != std::string::npos) return START_TIMEOUT_8B;
  if (upper.find("4B") != std::string::npos) return START_TIMEOUT_4B;
  return START_TIMEOUT_DEFAULT;
}

bool is_process_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (status) {
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
    }
    return true;
  }
  proc::ProcessOptions ps;
  ps.argv = {"ps", "-p", std::to_string(pid), "-o", "stat="};
  ps.timeout_seconds = 5;
  const auto r = proc::run_blocking(ps);
  if (r.spawn_failed || r.timed_out) return true;
  const std::string state(base::text::strip(r.out));
  return !state.empty() && state.find('Z') == std::string::npos;
}

std::optional<RunnerProgress> parse_runner_progress(std::string_view segment) {
  const auto parts = base::text::split(segment, "\r");
  std::string text;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    text = std::string(base::text::strip(*it));
    if (!text.empty()) break;
  }
  if (text.empty()) return std::nullopt;
  static const std::regex download(R"(下载中\.\.\.\s+([\d.]+)%\s+\(([^)]+)\)\s+([\d.]+)\s*MB/s)");
  std::smatch m;
  if (std::regex_search(text, m, download)) {
    double pct = 0;
    try {
      pct = std::stod(m[1].str());
    } catch (...) {
      return std::nullopt;
    }
    return RunnerProgress{5 + 0.8 * pct,
                          fmt::format("正在下载模型… {:.0f}% ({}) {} MB/s", pct, m[2].str(), m[3].str())};
  }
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

std::string state_file_name(std::string_view label) {
  return label.empty() ? std::string(STATE_FILE_NAME) : "local_llm_state_" + std::string(label) + ".yaml";
}

Tuning derive_tuning(const bj::object& hw, std::string_view gpu_type, int context_length) {
  Tuning t;
  double vram = 0;
  std::int64_t cores = 0;
  if (const bj::array* devices = base::json::get_array(hw, "hardware")) {
    for (const auto& d : *devices) {
      if (!d.is_object()) continue;
      vram = std::max(vram, base::json::get_number(d.as_object(), "vram_mb"));
      cores = std::max(cores, base::json::get_int(d.as_object(), "cpu_cores"));
    }
  }
  if (cores == 0) cores = base::json::get_int(hw, "cpu_cores", 4);
  static const std::set<std::string_view> gpu = {"cuda", "hip", "mps", "vulkan"};
  t.ngl = gpu.contains(gpu_type) ? 99 : 0;
  t.context_length = context_length > 0 ? context_length : vram >= 16384 ? 8192 : vram >= 8192 ? 4096 : 2048;
  t.threads = cores == 0 ? 4 : static_cast<int>(std::clamp<std::int64_t>(cores / 2, 2, 8));
  t.slots = vram >= 16384 ? 4 : vram >= 8192 ? 2 : 1;
  return t;
}

// ---------------------------------------------------------------------------
// The manager

ServerManager::ServerManager(ServerManagerOptions options) : options_(std::move(options)) {
  children_thread_ = std::jthread([this] {
    auto work = asio::make_work_guard(children_io_);
    children_io_.run();
  });
}

ServerManager::~ServerManager() {
  children_io_.stop();
  if (children_thread_.joinable()) children_thread_.join();
  // Servers outlive the manager (they end with the tray's quit path).
  std::lock_guard lock(mu_);
  children_.clear();
}

void ServerManager::set_supervisor(Supervisor* supervisor) {
  std::lock_guard lock(mu_);
  supervisor_ = supervisor;
}

LocalPlatform& ServerManager::system() const { return options_.system ? *options_.system : system_local_platform(); }

const std::vector<GgufModelTier>& ServerManager::tiers() const {
  return options_.tiers ? *options_.tiers : GGUF_MODEL_TIERS();
}

fs::path ServerManager::state_path(const std::string& label) const {
  if (!label_is_safe(label)) throw LocalLlmError("Invalid instance label: " + label);
  return options_.data_dir / state_file_name(label);
}

bj::object ServerManager::get_state_locked(const std::string& label) {
  try {
    const fs::path path = state_path(label);
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    bj::value v = base::yaml::load_file_blocking(path);
    if (!v.is_object()) return {};
    return v.as_object();
  } catch (const std::exception& e) {
    log()->warn("Failed to load local LLM state ({}): {}", shown(label), e.what());
    return {};
  }
}

bj::object ServerManager::get_state(const std::string& label) {
  std::lock_guard lock(mu_);
  return get_state_locked(label);
}

void ServerManager::save_state_blocking(const bj::object& state, const std::string& label) {
  std::lock_guard lock(mu_);
  try {
    base::files::ensure_dir_blocking(options_.data_dir);
    base::files::atomic_write_blocking(state_path(label), base::yaml::dump(state));
  } catch (const std::exception& e) {
    log()->warn("Failed to save local LLM state ({}): {}", shown(label), e.what());
  }
}

void ServerManager::update_state(const std::string& label, const bj::object& changes) {
  std::lock_guard lock(mu_);
  try {
    bj::object state = get_state_locked(label);
    for (const auto& [k, v] : changes) state[k] = v;
    base::files::ensure_dir_blocking(options_.data_dir);
    base::files::atomic_write_blocking(state_path(label), base::yaml::dump(state));
  } catch (const std::exception& e) {
    log()->warn("Failed to save local LLM state ({}): {}", shown(label), e.what());
  }
}

void ServerManager::clear_state_blocking(const std::string& label) {
  std::lock_guard lock(mu_);
  try {
    std::error_code ec;
    fs::remove(state_path(label), ec);
  } catch (const std::exception& e) {
    log()->warn("Failed to clear local LLM state ({}): {}", shown(label), e.what());
  }
}

bj::array ServerManager::list_all_states_blocking() {
  bj::array out;
  for (const std::string label : {"", "2", "3", "4", "5", "6", "7", "8", "9"}) {
    bj::object state = get_state(label);
    if (state.empty()) continue;
    state["label"] = label;
    out.push_back(std::move(state));
  }
  return out;
}

bj::array ServerManager::load_registry_locked_blocking() {
  const fs::path path = options_.data_dir / REGISTRY_FILE_NAME;
  const auto text = base::files::read_text_blocking(path);
  if (!text) return {};
  auto v = base::json::parse(*text);
  if (!v || !v->is_array()) {
    log()->warn("Failed to load local LLM instance registry {}", path.string());
    return {};
  }
  bj::array out;
  for (auto& e : v->as_array())
    if (e.is_object()) out.push_back(std::move(e));
  return out;
}

bj::array ServerManager::load_registry_blocking() {
  std::lock_guard lock(mu_);
  return load_registry_locked_blocking();
}

void ServerManager::save_registry_locked_blocking(const bj::array& entries) {
  try {
    base::files::ensure_dir_blocking(options_.data_dir);
    base::files::atomic_write_blocking(options_.data_dir / REGISTRY_FILE_NAME,
                                       base::json::dump_indented(entries, 2, false));
  } catch (const std::exception& e) {
    log()->warn("Failed to save local LLM instance registry: {}", e.what());
  }
}

void ServerManager::register_instance(int port, const std::string& host, const std::string& model_name,
                                      const std::string& label, pid_t pid, const std::string& runner_path) {
  Supervisor* supervisor = nullptr;
  {
    std::lock_guard lock(mu_);
    bj::array entries = load_registry_locked_blocking();
    bj::array kept;
    for (auto& e : entries)
      if (base::json::get_int(e.as_object(), "port") != port) kept.push_back(std::move(e));
    kept.push_back(bj::object{{"port", port},
                              {"host", host},
                              {"model_name", model_name},
                              {"label", label},
                              {"pid", static_cast<std::int64_t>(pid)},
                              {"runner_path", runner_path},
                              {"registered_at", now_seconds()}});
    save_registry_locked_blocking(kept);
    supervisor = supervisor_;
  }
  if (pid > 0 && supervisor) {
    try {
      supervisor->register_child(label, pid, port, host, model_name, runner_path);
    } catch (const std::exception& e) {
      log()->warn("Failed to register local LLM child: {}", e.what());
    }
  }
}

void ServerManager::unregister_instance(int port) {
  std::string label;
  Supervisor* supervisor = nullptr;
  {
    std::lock_guard lock(mu_);
    bj::array entries = load_registry_locked_blocking();
    bj::array kept;
    bool found = false;
    for (auto& e : entries) {
      if (base::json::get_int(e.as_object(), "port") == port) {
        if (!found) label = base::json::get_string(e.as_object(), "label");
        found = true;
      } else {
        kept.push_back(std::move(e));
      }
    }
    save_registry_locked_blocking(kept);
    supervisor = supervisor_;
  }
  if (supervisor) supervisor->unregister_child(label);
}

std::optional<bj::object> ServerManager::get_registered_instance(int port) {
  for (const auto& e : load_registry_blocking())
    if (base::json::get_int(e.as_object(), "port") == port) return e.as_object();
  return std::nullopt;
}

std::optional<bj::object> ServerManager::read_running_instance_blocking(const fs::path& runner,
                                                                        const std::string& label) {
  const auto target = runner_tools::pid_target(runner);
  if (!target || !label_is_safe(label)) return std::nullopt;
  const fs::path file = runner_tools::pid_file_path(options_.home, *target, label);
  const auto text = base::files::read_text_blocking(file);
  if (!text) return std::nullopt;
  const auto fields = base::text::split(*text);
  if (fields.size() < 3) return std::nullopt;
  const auto pid = to_long(fields[0]);
  const auto port = to_long(fields[2]);
  if (!pid || !port) {
    log()->warn("Failed to parse PID file {}: not a number", file.string());
    return std::nullopt;
  }
  if (*pid <= 0 || !is_alive(static_cast<pid_t>(*pid))) return std::nullopt;
  std::string model = fields.size() > 6 ? fields[6] : "";
  std::string cleaned = clean_model_id(model);
  return bj::object{
      {"port", *port}, {"host", fields[1]}, {"pid", *pid}, {"model_name", cleaned.empty() ? model : cleaned}};
}

void ServerManager::cleanup_stale_pid_blocking(const fs::path& runner, const std::string& label) {
  const auto target = runner_tools::pid_target(runner);
  if (!target || !label_is_safe(label)) return;
  const fs::path file = runner_tools::pid_file_path(options_.home, *target, label);
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  const auto text = base::files::read_text_blocking(file);
  const auto fields = text ? base::text::split(*text) : std::vector<std::string>{};
  const auto pid = fields.empty() ? std::nullopt : to_long(fields[0]);
  if (!pid) {
    fs::remove(file, ec);
    return;
  }
  if (!is_alive(static_cast<pid_t>(*pid))) {
    log()->info("Cleaning up stale PID file {} (PID {} is dead/zombie)", file.string(), *pid);
    fs::remove(file, ec);
  }
}

bool ServerManager::is_store_runner(const fs::path& runner) const {
  std::error_code ec;
  const fs::path real = fs::canonical(runner, ec);
  if (ec || !is_executable_file(real)) return false;
  const fs::path store = fs::weakly_canonical(options_.store_dir, ec);
  if (ec) return false;
  const std::string target = real.parent_path().filename().string();
  if (target.empty() || target == "hwdetect" || real.parent_path().parent_path() != store) return false;
  std::string expected = std::string(runner_tools::RUNNER_PREFIX) + target;
  if (options_.platform == "win") expected += ".exe";
  return real.filename() == expected;
}

std::optional<fs::path> ServerManager::find_runner_path_blocking(const std::string& label) {
  if (label_is_safe(label)) {
    std::error_code ec;
    if (fs::exists(state_path(label), ec)) {
      const std::string runner = base::json::get_string(get_state(label), "runner_path");
      if (!runner.empty()) return fs::path(runner);
    }
  }
  // Runners sit at <store>/<target>/orvex-<target>.
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(options_.store_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory() || it->path().filename() == "hwdetect") continue;
    std::error_code inner;
    for (fs::directory_iterator f(it->path(), inner), fend; !inner && f != fend; f.increment(inner)) {
      const std::string name = f->path().filename().string();
      if (name.starts_with(runner_tools::RUNNER_PREFIX) && !name.ends_with(".zip") && f->is_regular_file())
        found.push_back(f->path());
    }
  }
  std::sort(found.begin(), found.end());
  if (found.empty()) return std::nullopt;
  return found.front();
}

// ---------------------------------------------------------------------------
// Processes

bool ServerManager::is_our_server(pid_t pid) {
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
      if (recorded && it->second->identity() != *recorded) return false;
      return it->second->signal(signal);
    }
  }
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
    if (auto it = children_.find(pid); it != children_.end()) return it->second->is_running();
  }
  return is_process_alive(pid);
}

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
  auto started = proc::Child::start_blocking(children_io_.get_executor(), std::move(o));
  if (!started) {
    error = started.error().message;
    return std::nullopt;
  }
  std::unique_ptr<proc::Child> child = std::move(started.value());
  const pid_t pid = child->pid();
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

// ---------------------------------------------------------------------------
// Probes, stop, status

asio::awaitable<bool> ServerManager::is_port_in_use(std::string host, int port) {
  std::string url = "http://" + probe_host(host) + ":" + std::to_string(port) + "/health";
  const auto answer = co_await http_get(std::move(url), options_.probe_timeout);
  co_return answer.has_value();
}

asio::awaitable<bool> ServerManager::kill_by_port(std::string host, int port) {
  (void)host;
  auto kill = [this, port] {
    bool killed = false;
    for (const pid_t pid : listener_pids(system(), options_.platform, port)) {
      if (!is_our_server(pid)) {
        log()->warn("Port {} is held by another program (PID {}); not stopped", port, pid);
        continue;
      }
      bool sent = false;
      if (options_.platform == "win") {
        sent = system().run_tool(taskkill_args(pid), 10).has_value();
      } else {
        sent = signal_server(pid, SIGKILL);
      }
      killed = killed || sent;
    }
    return killed;
  };
  bool killed = false;
  try {
    killed = co_await base::run_blocking(kill);
    if (killed) log()->info("Killed process on port {}", port);
  } catch (const std::exception& e) {
    log()->warn("Failed to kill by port {}: {}", port, e.what());
  }
  co_return killed;
}

asio::awaitable<bool> ServerManager::stop(std::string label) {
  auto read = [this, &label] { return get_state(label); };
  const bj::object state = co_await base::run_blocking(read);
  const std::string runner = base::json::get_string(state, "runner_path");
  int port = static_cast<int>(base::json::get_int(state, "port", DEFAULT_PORT));
  std::string host = base::json::get_string(state, "host", DEFAULT_HOST);
  Supervisor* supervisor = nullptr;
  {
    std::lock_guard lock(mu_);
    supervisor = supervisor_;
  }
  if (supervisor) supervisor->unregister_child(label);
  bool stopped = false;

  auto run_stop = [this, &runner, &label]() -> std::optional<proc::ProcessResult> {
    std::error_code ec;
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
    if (r->spawn_failed || r->timed_out) {
      log()->warn("Runner stop command failed: {}", r->error);
    } else if (r->exit_code == 0) {
      stopped = true;
      log()->info("Runner stop command succeeded (label={})", shown(label));
    } else {
      log()->warn("Runner stop returned code {}: {}", r->exit_code, base::utf8::cut(r->err, 200));
    }
  }

  if (!stopped && state.empty()) {
    auto registry = [this] { return load_registry_blocking(); };
    for (const auto& e : co_await base::run_blocking(registry)) {
      const auto& entry = e.as_object();
      if (base::json::get_string(entry, "label") != label) continue;
      const int p = static_cast<int>(base::json::get_int(entry, "port"));
      const std::string h = base::json::get_string(entry, "host", DEFAULT_HOST);
      if (p <= 0 || !co_await is_port_in_use(h, p)) continue;
      port = p;
      host = h;
      stopped = co_await kill_by_port(h, p);
      if (stopped) log()->info("Stopped orphan instance (label={}) on port {} via registry", shown(label), p);
      break;
    }
  }
  if (!stopped && co_await is_port_in_use(host, port)) stopped = co_await kill_by_port(host, port);

  auto clear = [this, &label, port] {
    clear_state_blocking(label);
    unregister_instance(port);
  };
  co_await base::run_blocking(clear);
  log()->info("Local LLM server stopped and state cleared (label={})", shown(label));
  co_return stopped;
}

asio::awaitable<bool> ServerManager::stop_port(int port, std::string host) {
  bool stopped = false;
  if (co_await is_port_in_use(host, port)) {
    stopped = co_await kill_by_port(host, port);
    if (stopped) log()->info("Stopped local LLM instance on port {} (host={})", port, host);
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

asio::awaitable<bj::object> ServerManager::status(std::string label) {
  const bj::object stopped_map{{"status", "stopped"},
                               {"port", nullptr},
                               {"model_name", nullptr},
                               {"uptime_seconds", nullptr},
                               {"runner_path", nullptr}};
  auto read = [this, &label] { return get_state(label); };
  const bj::object state = co_await base::run_blocking(read);
  if (state.empty()) co_return stopped_map;
  const bj::value* port = state.if_contains("port");
  if (port && port->is_int64()) {
    const std::string host = probe_host(base::json::get_string(state, "host"));
    std::string url = "http://" + host + ":" + std::to_string(port->as_int64()) + "/health";
    const auto answer = co_await http_get(std::move(url), options_.status_timeout);
    if (answer && answer->status == 200) {
      const double started = base::json::get_number(state, "started_at");
      bj::value uptime = nullptr;
      if (started > 0) uptime = static_cast<std::int64_t>(now_seconds() - started);
      const bj::value* model = state.if_contains("model_name");
      const bj::value* runner = state.if_contains("runner_path");
      co_return bj::object{{"status", "running"},
                           {"port", *port},
                           {"model_name", model ? *model : bj::value(nullptr)},
                           {"uptime_seconds", uptime},
                           {"runner_path", runner ? *runner : bj::value(nullptr)}};
    }
  }
  if (base::json::get_string(state, "status") == "starting") {
    const bj::value* runner = state.if_contains("runner_path");
    co_return bj::object{{"status", "starting"},
                         {"port", port ? *port : bj::value(nullptr)},
                         {"model_name", nullptr},
                         {"uptime_seconds", nullptr},
                         {"runner_path", runner ? *runner : bj::value(nullptr)}};
  }
  co_return stopped_map;
}

asio::awaitable<bj::array> ServerManager::list_all_instances() {
  auto collect = [this] {
    bj::array out;
    std::set<std::int64_t> ports;
    for (const auto& e : load_registry_blocking()) {
      bj::object entry = e.as_object();
      const auto port = base::json::get_int(entry, "port");
      if (port == 0 || ports.contains(port)) continue;
      ports.insert(port);
      entry["source"] = "registry";
      entry["alive"] = is_alive(static_cast<pid_t>(base::json::get_int(entry, "pid")));
      out.push_back(std::move(entry));
    }
    for (const auto& s : list_all_states_blocking()) {
      bj::object entry = s.as_object();
      const auto port = base::json::get_int(entry, "port");
      if (ports.contains(port)) continue;
      ports.insert(port);
      entry["source"] = "state";
      entry["alive"] = false;
      out.push_back(std::move(entry));
    }
    return out;
  };
  co_return co_await base::run_blocking(collect);
}

asio::awaitable<bj::array> ServerManager::scan_local_instances(int first, int end) {
  bj::array out;
  for (int port = first; port < end; ++port) {
    const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
    std::string health_url = base_url + "/health";
    const auto health = co_await http_get(std::move(health_url), options_.probe_timeout);
    if (!health || health->status != 200) continue;
    std::string model;
    std::string models_url = base_url + "/v1/models";
    if (auto models = co_await http_get(std::move(models_url), options_.probe_timeout); models && models->status == 200)
      model = first_model_id(*models);
    auto lookup = [this, port] { return get_registered_instance(port); };
    const auto registered = co_await base::run_blocking(lookup);
    bj::object entry = registered ? *registered : bj::object{};
    if (model.empty() && registered) model = base::json::get_string(*registered, "model_name");
    entry["port"] = port;
    entry["host"] = "127.0.0.1";
    entry["model_name"] = model;
    entry["source"] = registered ? "registry" : "orphan";
    out.push_back(std::move(entry));
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// Start

asio::awaitable<void> ServerManager::lock_label(std::string label) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (busy_labels_.insert(label).second) co_return;
    }
    co_await sleep_for(0.05);
  }
}

void ServerManager::unlock_label(const std::string& label) {
  std::lock_guard lock(mu_);
  busy_labels_.erase(label);
}

asio::awaitable<bj::object> ServerManager::start(std::string runner_path, int port, std::string bind_host,
                                                 std::string model_name, int context_length, std::string label) {
  if (!label_is_safe(label)) throw LocalLlmError("Invalid instance label: " + label);
  co_await lock_label(label);
  struct Unlock {
    ServerManager* self;
    std::string label;
    ~Unlock() { self->unlock_label(label); }
  } unlock{this, label};
  co_return co_await start_locked(std::move(runner_path), port, std::move(bind_host), std::move(model_name),
                                  context_length, std::move(label));
}

asio::awaitable<bj::object> ServerManager::start_locked(std::string runner_path, int port, std::string bind_host,
                                                        std::string model_name, int context_length, std::string label) {
  const fs::path runner(runner_path);
  auto check = [this, &runner, &label]() -> std::string {
    std::error_code ec;
    if (!fs::exists(runner, ec)) return "Runner binary not found: " + runner.string();
    if (::access(runner.c_str(), X_OK) != 0) return "Runner binary not executable: " + runner.string();
    if (!is_store_runner(runner)) return "runner_path 必须是已下载的模型服务程序";
    cleanup_stale_pid_blocking(runner, label);
    return "";
  };
  if (const std::string error = co_await base::run_blocking(check); !error.empty()) throw LocalLlmError(error);

  const auto save = [this, &label](const bj::object& changes) -> asio::awaitable<void> {
    auto write = [this, &label, &changes] { update_state(label, changes); };
    co_await base::run_blocking(write);
  };
  auto fresh_state = [this, &label](const bj::object& state) -> asio::awaitable<void> {
    auto write = [this, &label, &state] { save_state_blocking(state, label); };
    co_await base::run_blocking(write);
  };

  // 2-3. A port already served: reuse the label's instance, else move on.
  if (co_await is_port_in_use(bind_host, port)) {
    auto find = [this, &runner, &label, port]() -> std::optional<bj::object> {
      if (auto own = read_running_instance_blocking(runner, label)) return own;
      return get_registered_instance(port);
    };
    std::optional<bj::object> candidate = co_await base::run_blocking(find);
    if (candidate && base::json::get_int(*candidate, "port") == port) {
      const pid_t pid = static_cast<pid_t>(base::json::get_int(*candidate, "pid"));
      std::string model = base::json::get_string(*candidate, "model_name");
      if (model.empty()) model = model_name;
      const std::string host = base::json::get_string(*candidate, "host", bind_host);
      log()->info("Port {} already serving instance (label={}, PID {}), reusing instead of starting a duplicate", port,
                  shown(label), pid);
      bj::object state{
          {"runner_path", runner_path}, {"port", port},   {"host", host},        {"started_at", now_seconds()},
          {"status", "running"},        {"label", label}, {"model_name", model}, {"context_length", context_length}};
      co_await fresh_state(state);
      auto reg = [&, pid, model, host] { register_instance(port, host, model, label, pid, runner_path); };
      co_await base::run_blocking(reg);
      co_return start_result(port, bind_host, model, context_length);
    }
    log()->info("Port {} is in use on {} (not tracked as label={}), trying next ports...", port, bind_host,
                shown(label));
    int free_port = 0;
    for (int p = port + 1; p <= port + 9; ++p) {
      if (!co_await is_port_in_use(bind_host, p)) {
        free_port = p;
        break;
      }
    }
    if (free_port == 0) throw LocalLlmError(fmt::format("Ports {}-{} all in use on {}", port, port + 9, bind_host));
    log()->info("Using port {} instead", free_port);
    port = free_port;
  }

  // 4.
  bj::object starting{{"runner_path", runner_path},  {"port", port},         {"host", bind_host},
                      {"started_at", now_seconds()}, {"status", "starting"}, {"label", label}};
  co_await fresh_state(starting);
  const double limit = options_.runner_timeout > 0 ? options_.runner_timeout : start_timeout_for(model_name);
  // Marks the state "error" and fails the start with `message`.
  std::string failure;
  auto fail = [&]() -> asio::awaitable<void> {
    const bj::object error{{"status", "error"}};
    co_await save(error);
    throw LocalLlmError(failure);
  };

  // 5. The runner loop.
  bool with_flags = true;
  std::string runner_out;
  for (;;) {
    auto run = [this, &runner, &label, &model_name, &bind_host, port, with_flags, limit] {
      proc::ProcessOptions o;
      o.argv.push_back(runner.string());
      for (auto& a : runner_tools::start_args(port, bind_host, label, model_name, with_flags)) o.argv.push_back(a);
      o.cwd = runner.parent_path();
      o.env = child_env(options_.home);
      o.timeout_seconds = limit;
      auto reader = std::make_shared<SegmentReader>("start-server");
      o.on_out = [reader](std::string_view text) { reader->feed(text); };
      auto r = proc::run_blocking(o);
      reader->finish();
      r.out = reader->joined();
      return r;
    };
    proc::ProcessResult r = co_await base::run_blocking(run);
    if (r.spawn_failed) {
      std::error_code ec;
      failure = fs::exists(runner, ec) ? "Permission denied: " + runner.string()
                                       : "Runner binary not found: " + runner.string();
      co_await fail();
    }
    if (r.timed_out) {
      log()->warn("Runner start timed out after {}s, checking if daemon is still starting...", limit);
      r.out.clear();
      r.err.clear();
    }
    const bool ok = !r.timed_out && r.exit_code == 0 && r.term_signal == 0;
    if (ok) {
      log()->info("Runner start completed successfully");
      runner_out = r.out;
      break;
    }
    if (base::text::strip(r.out).empty() && base::text::strip(r.err).empty()) break;
    if (with_flags && contains_ci(r.err, runner_tools::FLAG_NOT_DEFINED)) {
      with_flags = false;
      log()->warn("Runner does not accept --model/--label; retrying without them");
      if (!model_name.empty()) {
        if (auto direct = co_await bypass_runner_start(runner_path, port, bind_host, model_name, context_length, label))
          co_return *direct;
        log()->warn("Bypass failed; falling back to retry without --model/--label");
      }
      continue;
    }
    if (contains_ci(r.err, runner_tools::ALREADY_RUNNING_ZH) || contains_ci(r.err, runner_tools::ALREADY_RUNNING)) {
      log()->info(
          "Runner reports instance already running (label={}), reusing existing daemon instead of starting a new one",
          shown(label));
      auto read = [this, &runner, &label] { return read_running_instance_blocking(runner, label); };
      auto instance = co_await base::run_blocking(read);
      if (!instance) {
        auto diagnose = [this, &runner] {
          std::string files;
          std::error_code ec;
          for (fs::directory_iterator it(options_.home / ".orvex", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".pid") files += " " + it->path().filename().string();
          const auto own = read_running_instance_blocking(runner, "");
          return own ? fmt::format("the default instance runs on port {}", base::json::get_int(*own, "port"))
                     : "PID files:" + files;
        };
        log()->warn("No running instance found for label={}: {}", shown(label), co_await base::run_blocking(diagnose));
        if (!label.empty()) {
          if (auto direct =
                  co_await bypass_runner_start(runner_path, port, bind_host, model_name, context_length, label))
            co_return *direct;
          log()->warn("Bypass failed for label={}; falling back to error", label);
        }
        failure =
            "模型服务已在运行，但无法读取运行中的实例信息。请先停止已有服务（模型路由 → Local llama.cpp → "
            "停止）后重试，或手动检查 ~/.orvex/ 下的 PID 文件。";
        co_await fail();
      }
      const int iport = static_cast<int>(base::json::get_int(*instance, "port"));
      const std::string ihost = base::json::get_string(*instance, "host");
      const std::string url = "http://" + client_host(ihost) + ":" + std::to_string(iport);
      std::string models_url = url + "/v1/models";
      const auto models = co_await http_get(std::move(models_url), options_.health_check_timeout);
      if (!models || models->status != 200) {
        failure = fmt::format(
            "模型服务正在运行（端口 {}）但健康检查未通过，服务可能仍在加载或已异常。请稍后重试，"
            "或先停止后重新启动。",
            iport);
        co_await fail();
      }
      std::string model = base::json::get_string(*instance, "model_name");
      if (model.empty()) model = model_name;
      int ctx = context_length;
      std::string props_url = url + "/props";
      if (auto props = co_await http_get(std::move(props_url), options_.health_check_timeout))
        ctx = n_ctx_of(*props).value_or(context_length);
      const bj::object running{
          {"status", "running"}, {"port", iport}, {"host", ihost}, {"model_name", model}, {"context_length", ctx}};
      co_await save(running);
      const pid_t pid = static_cast<pid_t>(base::json::get_int(*instance, "pid"));
      auto reg = [&, pid] { register_instance(iport, ihost, model, label, pid, runner_path); };
      co_await base::run_blocking(reg);
      log()->info("Reusing existing local LLM server on {} (model={}, ctx={})", url, model, ctx);
      co_return start_result(iport, ihost, model, ctx);
    }
    if (contains_ci(r.err, runner_tools::NOT_READY) || contains_ci(r.err, runner_tools::DID_NOT_BECOME_READY)) {
      log()->warn("Runner exited before the server was ready; it may still be loading");
      break;
    }
    const std::string text = base::text::strip(r.err).empty() ? r.out : r.err;
    failure = fmt::format("Runner start failed (exit code {}): {}", r.exit_code, base::utf8::cut(text, 500));
    co_await fail();
  }

  // 6. Readiness.
  auto read_pid = [this, &runner, &label] { return read_running_instance_blocking(runner, label); };
  const auto instance = co_await base::run_blocking(read_pid);
  std::string host = bind_host;
  if (instance) {
    const int actual = static_cast<int>(base::json::get_int(*instance, "port"));
    if (actual != port) log()->info("Runner bound daemon to port {} (requested {}); polling actual port", actual, port);
    port = actual;
    host = base::json::get_string(*instance, "host", bind_host);
    const bj::object moved{{"port", port}, {"host", host}};
    co_await save(moved);
  }
  const std::string url = "http://" + probe_host(host) + ":" + std::to_string(port);
  std::string poll = url;
  const detail::ReadinessOptions readiness{options_.readiness_wait, options_.poll_interval,
                                           options_.health_check_timeout, options_.clock, options_.pause};
  const std::optional<http::ClientResponse> models = co_await detail::wait_until_ready(std::move(poll), readiness);
  if (!models) {
    failure = fmt::format(
        "模型服务启动超时：daemon 在 {}s 内未就绪 ({}/v1/models 无响应)。服务可能仍在后台加载，"
        "请稍后重试或手动检查。",
        static_cast<int>(options_.readiness_wait), url);
    co_await fail();
  }

  // 7. Model and context.
  std::string model = first_model_id(*models);
  if (model.empty()) model = model_name;
  int ctx = context_length;
  std::string props_url = url + "/props";
  if (auto props = co_await http_get(std::move(props_url), options_.health_check_timeout))
    ctx = n_ctx_of(*props).value_or(context_length);
  if (model.empty()) {
    for (const auto& line : base::text::split(runner_out, "\n")) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (line.find("模型:") == std::string::npos && base::text::ascii_lower(line).find("model:") == std::string::npos)
        continue;
      const std::string raw(base::text::strip(std::string_view(line).substr(colon + 1)));
      const std::string cleaned = clean_model_id(raw);
      model = cleaned.empty() ? raw : cleaned;
      break;
    }
  }
  if (model.find('/') != std::string::npos || model.find('\\') != std::string::npos) model = clean_model_id(model);

  // 8.
  const bj::object running{{"status", "running"}, {"model_name", model}, {"context_length", ctx}, {"host", host}};
  co_await save(running);
  const pid_t pid = instance ? static_cast<pid_t>(base::json::get_int(*instance, "pid")) : 0;
  auto reg = [&, pid] { register_instance(port, host, model, label, pid, runner_path); };
  co_await base::run_blocking(reg);
  co_return start_result(port, bind_host, model, ctx);
}

}  // namespace lumaro::local_llm
