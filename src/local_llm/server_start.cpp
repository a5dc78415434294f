// A server started through its runner (`<runner> start --daemon`): one start
// per label at a time, a port already served reused, the runner's answers
// read, then the readiness wait and the records.
#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"
#include "http/client.h"
#include "local_llm/progress.h"
#include "local_llm/run_cli.h"
#include "local_llm/runner_tools.h"
#include "local_llm/server_common.h"
#include "local_llm/server_manager.h"

#include <fmt/format.h>

#include <unistd.h>

#include <memory>
#include <optional>
#include <variant>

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

// Starts a local model server through its runner under a per-label lock: start takes the lock and
// a guard releases it when start_locked's frame ends, whether it returns or throws. start_locked
// builds a StartRun and calls its steps in a fixed order: check the runner, reuse or move off a
// busy port, write the "starting" record, run the runner, then either return a result the runner
// loop already built or wait for readiness and record the running instance. Runner stdout goes
// through SegmentReader, which sends progress updates as lines arrive. Each LocalLlmError raised
// here after the "starting" record first marks the label's state "error".
base::Logger server_start_log() { return base::logger("lumaro.local_llm.server_manager"); }

std::string client_host(std::string_view bind_host) {
  return bind_host == "0.0.0.0" ? std::string(DEFAULT_HOST) : std::string(bind_host);
}

// Both sides are ASCII-lowercased, so only ASCII letters match without regard to case; other text
// must match byte for byte, and an empty needle always matches.
bool contains_ci(std::string_view text, std::string_view needle) {
  return base::text::ascii_lower(text).find(base::text::ascii_lower(needle)) != std::string::npos;
}

// Cuts standard output at "\n" and "\r" as it arrives: each non-blank
// segment is kept and handed to the progress record.
class SegmentReader {
 public:
  // The progress record is held by reference and must outlive the reader; progress_key names the
  // entry that every update goes to.
  SegmentReader(DownloadProgress& progress, std::string progress_key)
      : progress_(progress), key_(std::move(progress_key)) {}
  // Appends the chunk, then emits each segment ended by "\n" or "\r" and keeps the unterminated
  // tail for the next chunk. Example: pending "a\r\nb" emits "a" at the "\r", an empty segment at
  // the "\n" (dropped as blank), and keeps "b".
  void feed(std::string_view text) {
    pending_ += text;
    std::size_t start = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i] == '\n' || pending_[i] == '\r') {
        segment(std::string_view(pending_).substr(start, i - start));
        start = i + 1;
      }
    }
    // Erasing happens only after the loop, so the views passed to segment still point into an
    // unchanged buffer.
    pending_.erase(0, start);
  }
  // Must run once output has ended, so that a last line without a terminator is still stored and
  // parsed.
  void finish() {
    segment(pending_);
    pending_.clear();
  }
  // Only non-blank segments are joined, so carriage-return redraws come back as separate lines.
  std::string joined() const { return base::text::join(segments_, "\n"); }

 private:
  // Whitespace-only segments are neither stored nor parsed; others are kept verbatim, and one that
  // parse_runner_progress recognises updates the progress entry with its percent and detail under
  // state "running".
  void segment(std::string_view s) {
    if (base::text::strip(s).empty()) return;
    segments_.emplace_back(s);
    if (auto p = parse_runner_progress(s)) progress_.update_progress(key_, p->percent, "running", p->detail);
  }
  DownloadProgress& progress_;
  std::string key_;
  std::string pending_;
  std::vector<std::string> segments_;
};

}  // namespace

// Polls every 0.05 s until the label can be inserted; the insert under mu_ is the test-and-set, so
// two starts of one label never overlap while different labels proceed independently. There is no
// timeout: a waiter keeps polling as long as the holder runs.
asio::awaitable<void> ServerManager::lock_label(std::string label) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (busy_labels_.insert(label).second) co_return;
    }
    // The sleep happens outside the lock scope, so the holder can take mu_ to unlock.
    co_await sleep_for(0.05);
  }
}

// Must pair with one successful lock_label; start does this through its guard.
void ServerManager::unlock_label(const std::string& label) {
  std::lock_guard lock(mu_);
  busy_labels_.erase(label);
}

// The label is checked before locking, so an unsafe label is rejected without waiting.
asio::awaitable<bj::object> ServerManager::start(std::string runner_path, int port, std::string bind_host,
                                                 std::string model_name, int context_length, std::string label) {
  if (!label_is_safe(label)) throw LocalLlmError("Invalid instance label: " + label);
  co_await lock_label(label);
  // The guard's destructor runs when the coroutine frame ends, which releases the label after both
  // a return and an exception from start_locked.
  struct Unlock {
    ServerManager* self;
    std::string label;
    ~Unlock() { self->unlock_label(label); }
  } unlock{this, label};
  co_return co_await start_locked(std::move(runner_path), port, std::move(bind_host), std::move(model_name),
                                  context_length, std::move(label));
}

// One start through the runner, step by step; lives in start_locked's frame.
struct ServerManager::StartRun {
  // Owner whose records, options and helpers each step uses; it must outlive the run.
  ServerManager& m;
  std::string runner_path;
  // Path form of runner_path, used for the file checks, pid lookups, argv and working directory.
  fs::path runner;
  // Starts as the requested port; reuse_or_move_port and wait_and_record overwrite it with the
  // port actually used.
  int port;
  std::string bind_host;
  std::string model_name;
  int context_length;
  std::string label;
  double limit = 0;  // seconds the runner may take

  // Changes the label's saved state.
  asio::awaitable<void> save(const bj::object& changes) {
    // The lambda captures changes by reference; it stays valid because this frame waits for the
    // write to finish.
    auto write = [this, &changes] { m.update_state(label, changes); };
    co_await base::run_blocking(write);
  }

  // Replaces the label's saved state.
  asio::awaitable<void> fresh_state(const bj::object& state) {
    auto write = [this, &state] { m.save_state_blocking(state, label); };
    co_await base::run_blocking(write);
  }

  // Marks the state "error"; the start then fails.
  asio::awaitable<void> mark_failed() {
    const bj::object error{{"status", "error"}};
    co_await save(error);
  }

  // Registers the instance under this label and runner; wait_and_record passes pid 0 when the
  // runner left no record.
  asio::awaitable<void> register_running(int at, std::string host, std::string model, pid_t pid) {
    auto reg = [&] { m.register_instance(at, host, model, label, pid, runner_path); };
    co_await base::run_blocking(reg);
  }

  // 1. The runner is one of the store's, and a stale pid file of the label is gone.
  asio::awaitable<void> check_runner() {
    // Runs on a blocking thread and returns an empty string on success, or else the message the
    // coroutine side throws.
    auto check = [this]() -> std::string {
      std::error_code ec;
      // The error_code overload makes a filesystem error count as absent instead of throwing.
      if (!fs::exists(runner, ec)) return "Runner binary not found: " + runner.string();
      if (::access(runner.c_str(), X_OK) != 0) return "Runner binary not executable: " + runner.string();
      if (!m.is_store_runner(runner)) return "runner_path 必须是已下载的模型服务程序";
      // Stale pid cleanup runs only after all three checks pass.
      m.cleanup_stale_pid_blocking(runner, label);
      return "";
    };
    if (const std::string error = co_await base::run_blocking(check); !error.empty()) throw LocalLlmError(error);
  }

  // 2-3. A port already served: the label's instance there is reused (its
  // result), anything else moves the start to the next free port.
  asio::awaitable<std::optional<bj::object>> reuse_or_move_port() {
    // is_port_in_use counts any HTTP answer from /health as taken, whatever its status.
    const bool taken = co_await m.is_port_in_use(bind_host, port);
    if (!taken) co_return std::nullopt;
    auto find = [this]() -> std::optional<bj::object> {
      // The label's own running record is preferred; otherwise the registry's instance on this
      // port is the candidate.
      if (auto own = m.read_running_instance_blocking(runner, label)) return own;
      return m.get_registered_instance(port);
    };
    std::optional<bj::object> candidate = co_await base::run_blocking(find);
    // A candidate is reused only when its recorded port equals the requested one; a record on
    // another port, or none, leads to the port scan.
    if (candidate && base::json::get_int(*candidate, "port") == port) co_return co_await reuse_serving(*candidate);
    server_start_log()->info("Port {} is in use on {} (not tracked as label={}), trying next ports...", port, bind_host,
                             shown(label));
    int free_port = 0;
    // Tries the nine following ports in order. Example: port 8080 tries 8081 through 8089 and
    // takes the first one on which nothing answers.
    for (int p = port + 1; p <= port + 9; ++p) {
      const bool taken = co_await m.is_port_in_use(bind_host, p);
      if (!taken) {
        free_port = p;
        break;
      }
    }
    if (free_port == 0) throw LocalLlmError(fmt::format("Ports {}-{} all in use on {}", port, port + 9, bind_host));
    server_start_log()->info("Using port {} instead", free_port);
    // The runner is then started on this moved port.
    port = free_port;
    co_return std::nullopt;
  }

  // Rewrites the label's state as running on the served port without starting anything; an empty
  // stored model falls back to the requested one and a missing host to bind_host. The result
  // reports bind_host, while the state and the registry get the instance's host.
  asio::awaitable<bj::object> reuse_serving(const bj::object& instance) {
    const pid_t pid = static_cast<pid_t>(base::json::get_int(instance, "pid"));
    std::string model = base::json::get_string(instance, "model_name");
    if (model.empty()) model = model_name;
    const std::string host = base::json::get_string(instance, "host", bind_host);
    server_start_log()->info(
        "Port {} already serving instance (label={}, PID {}), reusing instead of starting a duplicate", port,
        shown(label), pid);
    bj::object state{
        {"runner_path", runner_path}, {"port", port},   {"host", host},        {"started_at", now_seconds()},
        {"status", "running"},        {"label", label}, {"model_name", model}, {"context_length", context_length}};
    co_await fresh_state(state);
    co_await register_running(port, host, model, pid);
    co_return start_result(port, bind_host, model, context_length);
  }

  // 4.
  asio::awaitable<void> record_starting() {
    bj::object starting{{"runner_path", runner_path},  {"port", port},         {"host", bind_host},
                        {"started_at", now_seconds()}, {"status", "starting"}, {"label", label}};
    co_await fresh_state(starting);
    // The runner's time limit: the configured runner_timeout when it is positive, otherwise
    // start_timeout_for the model.
    limit = m.options_.runner_timeout > 0 ? m.options_.runner_timeout : start_timeout_for(model_name);
  }

  // Runs the runner once on a blocking thread; with_flags chooses which argument set start_args
  // builds.
  asio::awaitable<proc::ProcessResult> run_once(bool with_flags) {
    auto run = [this, with_flags] {
      proc::ProcessOptions o;
      o.argv.push_back(runner.string());
      for (auto& a : runner_tools::start_args(port, bind_host, label, model_name, with_flags)) o.argv.push_back(a);
      o.cwd = runner.parent_path();
      o.env = child_env(m.options_.home);
      o.timeout_seconds = limit;
      // A new reader for each run, so segments never carry over between retries; shared ownership
      // lets the output callback reach it.
      auto reader = std::make_shared<SegmentReader>(m.progress_, "start-server");
      o.on_out = [reader](std::string_view text) { reader->feed(text); };
      auto r = proc::run_blocking(o);
      reader->finish();
      // The joined non-blank segments replace the raw stdout, so later searches and model_named
      // see split lines.
      r.out = reader->joined();
      return r;
    };
    co_return co_await base::run_blocking(run);
  }

  // 5. The runner loop: the runner's output once it started the server (or
  // left without a word, or before the server was ready); the whole result
  // when an instance already running was reused or started directly.
  asio::awaitable<std::variant<std::string, bj::object>> run_runner() {
    bool with_flags = true;
    for (;;) {
      proc::ProcessResult r = co_await run_once(with_flags);
      // A failed spawn is reported as a missing file or as denied permission, depending on whether
      // the file exists at that moment.
      if (r.spawn_failed) {
        std::error_code ec;
        const bool present = fs::exists(runner, ec);
        co_await mark_failed();
        throw LocalLlmError(present ? "Permission denied: " + runner.string()
                                    : "Runner binary not found: " + runner.string());
      }
      if (r.timed_out) {
        server_start_log()->warn("Runner start timed out after {}s, checking if daemon is still starting...", limit);
        // Output from a timed-out run is dropped, so the blank-output check below returns an empty
        // string and the readiness wait decides.
        r.out.clear();
        r.err.clear();
      }
      // Success needs all three: no timeout, exit code 0 and no terminating signal.
      const bool ok = !r.timed_out && r.exit_code == 0 && r.term_signal == 0;
      if (ok) {
        server_start_log()->info("Runner start completed successfully");
        co_return r.out;
      }
      // A failure with no output at all is treated as a start that may still come up and is left
      // to the readiness wait.
      if (base::text::strip(r.out).empty() && base::text::strip(r.err).empty()) co_return std::string();
      // Retries at most once without the flags, since with_flags is then false; before that retry
      // a bypass start is tried when a model was requested.
      if (with_flags && contains_ci(r.err, runner_tools::FLAG_NOT_DEFINED)) {
        with_flags = false;
        server_start_log()->warn("Runner does not accept --model/--label; retrying without them");
        if (!model_name.empty()) {
          if (auto direct =
                  co_await m.bypass_runner_start(runner_path, port, bind_host, model_name, context_length, label))
            co_return std::move(*direct);
          server_start_log()->warn("Bypass failed; falling back to retry without --model/--label");
        }
        continue;
      }
      // Either already-running marker in stderr leads to reuse instead of failure.
      if (contains_ci(r.err, runner_tools::ALREADY_RUNNING_ZH) || contains_ci(r.err, runner_tools::ALREADY_RUNNING))
        co_return co_await reuse_running_instance();
      if (contains_ci(r.err, runner_tools::NOT_READY) || contains_ci(r.err, runner_tools::DID_NOT_BECOME_READY)) {
        server_start_log()->warn("Runner exited before the server was ready; it may still be loading");
        co_return std::string();
      }
      // The error shows stderr, or stdout when stderr is blank, cut by base::utf8::cut with a
      // limit of 500.
      const std::string text = base::text::strip(r.err).empty() ? r.out : r.err;
      co_await mark_failed();
      throw LocalLlmError(
          fmt::format("Runner start failed (exit code {}): {}", r.exit_code, base::utf8::cut(text, 500)));
    }
  }

  // The runner says the label's instance already runs: it is reused when it
  // answers, started directly when its record cannot be read.
  asio::awaitable<bj::object> reuse_running_instance() {
    server_start_log()->info(
        "Runner reports instance already running (label={}), reusing existing daemon instead of starting a new one",
        shown(label));
    auto read = [this] { return m.read_running_instance_blocking(runner, label); };
    auto instance = co_await base::run_blocking(read);
    // When the runner reports a running instance but no record of the label can be read, control
    // passes to start_unrecorded_instance.
    if (!instance) co_return co_await start_unrecorded_instance();
    const int iport = static_cast<int>(base::json::get_int(*instance, "port"));
    const std::string ihost = base::json::get_string(*instance, "host");
    // client_host turns a wildcard host into DEFAULT_HOST for the health URL.
    const std::string url = "http://" + client_host(ihost) + ":" + std::to_string(iport);
    std::string models_url = url + "/v1/models";
    const auto models = co_await http_get(std::move(models_url), m.options_.health_check_timeout);
    // Only HTTP 200 from /v1/models counts; no answer or any other status fails the start.
    if (!models || models->status != 200) {
      co_await mark_failed();
      throw LocalLlmError(
          fmt::format("模型服务正在运行（端口 {}）但健康检查未通过，服务可能仍在加载或已异常。请稍后重试，"
                      "或先停止后重新启动。",
                      iport));
    }
    std::string model = base::json::get_string(*instance, "model_name");
    if (model.empty()) model = model_name;
    const int ctx = co_await context_at(url);
    const bj::object running{
        {"status", "running"}, {"port", iport}, {"host", ihost}, {"model_name", model}, {"context_length", ctx}};
    // save changes the existing state, unlike reuse_serving, which replaces it through
    // fresh_state.
    co_await save(running);
    co_await register_running(iport, ihost, model, static_cast<pid_t>(base::json::get_int(*instance, "pid")));
    server_start_log()->info("Reusing existing local LLM server on {} (model={}, ctx={})", url, model, ctx);
    // The result carries the instance's host and the context read from the server, not bind_host
    // and the requested length.
    co_return start_result(iport, ihost, model, ctx);
  }

  // Logs a diagnosis, then tries a bypass start when the label is not empty; an empty label or a
  // failed bypass marks the state "error" and throws.
  asio::awaitable<bj::object> start_unrecorded_instance() {
    auto diagnose = [this] {
      std::string files;
      std::error_code ec;
      // Collects the names of .pid files in the home's .orvex directory; a read error ends the
      // listing quietly through the error code.
      for (fs::directory_iterator it(m.options_.home / ".orvex", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".pid") files += " " + it->path().filename().string();
      // Looks up the empty-label instance, so the log names its port in place of the pid file
      // list.
      const auto own = m.read_running_instance_blocking(runner, "");
      return own ? fmt::format("the default instance runs on port {}", base::json::get_int(*own, "port"))
                 : "PID files:" + files;
    };
    server_start_log()->warn("No running instance found for label={}: {}", shown(label),
                             co_await base::run_blocking(diagnose));
    if (!label.empty()) {
      if (auto direct = co_await m.bypass_runner_start(runner_path, port, bind_host, model_name, context_length, label))
        co_return std::move(*direct);
      server_start_log()->warn("Bypass failed for label={}; falling back to error", label);
    }
    co_await mark_failed();
    throw LocalLlmError(
        "模型服务已在运行，但无法读取运行中的实例信息。请先停止已有服务（模型路由 → Local llama.cpp → "
        "停止）后重试，或手动检查 ~/.orvex/ 下的 PID 文件。");
  }

  // The context length the server at `url` reports, else the requested one.
  asio::awaitable<int> context_at(const std::string& url) {
    // An answer to /props is handed to n_ctx_of; when that yields nothing, or no answer comes, the
    // requested length is returned.
    std::string props_url = url + "/props";
    if (auto props = co_await http_get(std::move(props_url), m.options_.health_check_timeout))
      co_return n_ctx_of(*props).value_or(context_length);
    co_return context_length;
  }

  // The served model's name: the server's first model, the requested one,
  // or what the runner printed after "模型:" or "model:".
  std::string model_named(const http::ClientResponse& models, const std::string& runner_out) const {
    // The first non-empty source wins: the server's first model id, the requested name, then the
    // first runner line carrying the marker, of which only the text after that line's first colon
    // is used.
    std::string model = first_model_id(models);
    if (model.empty()) model = model_name;
    if (model.empty()) {
      for (const auto& line : base::text::split(runner_out, "\n")) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (line.find("模型:") == std::string::npos &&
            base::text::ascii_lower(line).find("model:") == std::string::npos)
          continue;
        // Example: the line "model: /m/x.gguf" gives raw "/m/x.gguf", which clean_model_id then
        // processes; if cleaning leaves nothing, the raw text is kept.
        const std::string raw(base::text::strip(std::string_view(line).substr(colon + 1)));
        const std::string cleaned = clean_model_id(raw);
        model = cleaned.empty() ? raw : cleaned;
        break;
      }
    }
    // A name containing a path separator, from any of the sources, is passed through
    // clean_model_id.
    if (model.find('/') != std::string::npos || model.find('\\') != std::string::npos) model = clean_model_id(model);
    return model;
  }

  // 6-8. The readiness wait on the port the runner bound, then the model,
  // the context and the records.
  asio::awaitable<bj::object> wait_and_record(const std::string& runner_out) {
    // The runner may have bound a port other than the requested one; when its record for the label
    // exists, that record decides the port and host that are polled and stored.
    auto read_pid = [this] { return m.read_running_instance_blocking(runner, label); };
    const auto instance = co_await base::run_blocking(read_pid);
    std::string host = bind_host;
    if (instance) {
      const int actual = static_cast<int>(base::json::get_int(*instance, "port"));
      if (actual != port)
        server_start_log()->info("Runner bound daemon to port {} (requested {}); polling actual port", actual, port);
      port = actual;
      host = base::json::get_string(*instance, "host", bind_host);
      const bj::object moved{{"port", port}, {"host", host}};
      co_await save(moved);
    }
    const std::string url = "http://" + probe_host(host) + ":" + std::to_string(port);
    std::string poll = url;
    const auto& options = m.options_;
    const detail::ReadinessOptions readiness{options.readiness_wait, options.poll_interval,
                                             options.health_check_timeout, options.clock, options.pause};
    // wait_until_ready returns the answer it got, or nothing when the wait ended without
    // readiness; the error then states readiness_wait in whole seconds.
    const std::optional<http::ClientResponse> models =
        co_await detail::wait_until_ready(std::move(poll), readiness, m.progress_);
    if (!models) {
      co_await mark_failed();
      throw LocalLlmError(
          fmt::format("模型服务启动超时：daemon 在 {}s 内未就绪 ({}/v1/models 无响应)。服务可能仍在后台加载，"
                      "请稍后重试或手动检查。",
                      static_cast<int>(options.readiness_wait), url));
    }
    const std::string model = model_named(*models, runner_out);
    const int ctx = co_await context_at(url);
    const bj::object running{{"status", "running"}, {"model_name", model}, {"context_length", ctx}, {"host", host}};
    co_await save(running);
    // Pid 0 is registered when the runner left no record for the label.
    co_await register_running(port, host, model,
                              instance ? static_cast<pid_t>(base::json::get_int(*instance, "pid")) : 0);
    // The result reports bind_host, while the state and the registry get the recorded host.
    co_return start_result(port, bind_host, model, ctx);
  }
};

// The runner checks come before the port probe, and the "starting" record is written only when no
// reuse happened.
asio::awaitable<bj::object> ServerManager::start_locked(std::string runner_path, int port, std::string bind_host,
                                                        std::string model_name, int context_length, std::string label) {
  // Built from the string before runner_path is moved into the run.
  fs::path runner(runner_path);
  StartRun run{*this,          std::move(runner_path), std::move(runner),
               port,           std::move(bind_host),   std::move(model_name),
               context_length, std::move(label)};
  co_await run.check_runner();
  if (auto reused = co_await run.reuse_or_move_port()) co_return std::move(*reused);
  co_await run.record_starting();
  auto ran = co_await run.run_runner();
  // A result the runner loop built directly ends the start; otherwise the runner's text goes to
  // the readiness wait.
  if (auto* result = std::get_if<bj::object>(&ran)) co_return std::move(*result);
  co_return co_await run.wait_and_record(std::get<std::string>(ran));
}

}  // namespace lumaro::local_llm
