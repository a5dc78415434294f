// The direct start of llama-server (without the runner): the catalogue
// model downloaded with resume and checked by size and SHA-256, the tuning
// from the detection tool, the server as our own child, and its records.
#include "base/blocking.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "http/client.h"
#include "local_llm/progress.h"
#include "local_llm/run_cli.h"
#include "local_llm/runner_tools.h"
#include "local_llm/server_common.h"
#include "local_llm/server_manager.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <fstream>

namespace lumaro::local_llm {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;

namespace {

using detail::now_seconds;
using detail::shown;

// Looks the logger up on each call rather than caching it.
base::Logger direct_start_log() { return base::logger("lumaro.local_llm.server_manager"); }

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  // Any error, such as a missing file, reads as size 0.
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Exact size and digest of the catalogue row.
bool matches_row(const fs::path& file, const GgufModelTier& row) {
  std::error_code ec;
  // The size check runs first, so a wrong-sized file is rejected without hashing. The digest is
  // compared ignoring ASCII case, and a failed hash (nullopt) counts as a mismatch.
  if (!fs::is_regular_file(file, ec) || size_of(file) != row.size_bytes) return false;
  const auto digest = base::crypto::sha256_file_hex_blocking(file);
  return digest && base::text::ascii_lower(*digest) == base::text::ascii_lower(row.sha256);
}

// A missing header, or one stoull cannot parse, gives nullopt. stoull stops at the first
// non-digit, so "12abc" reads as 12.
std::optional<std::uint64_t> content_length(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  try {
    return std::stoull(std::string(*header));
  } catch (...) {
    return std::nullopt;
  }
}

// Rounds down to whole MiB: 1,572,864 bytes shows as 1.
std::string whole_mb(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)); }

}  // namespace

const GgufModelTier* ServerManager::find_model_info(std::string_view model_name) const {
  // The trimmed, lower-cased request is compared with the row key as stored, or with the
  // lower-cased file name minus one trailing ".gguf". So " Foo " matches a row named "Foo.gguf".
  // The first matching row in tiers() order wins.
  const std::string wanted = base::text::lower(base::text::strip(model_name));
  for (const auto& row : tiers()) {
    std::string name = base::text::lower(row.name);
    if (name.ends_with(".gguf")) name.resize(name.size() - 5);
    if (row.key == wanted || name == wanted) return &row;
  }
  return nullptr;
}

asio::awaitable<void> ServerManager::download_single_file(std::string url, fs::path dest, std::uint64_t expected,
                                                          std::string progress_key) {
  // Runs on a worker thread. A local file larger than expected can only be stale, so it is deleted
  // and counted as 0, while a smaller one is kept as a partial download to resume. With expected
  // 0, any size is kept.
  auto local_size = [&dest, expected]() -> std::uint64_t {
    std::error_code ec;
    if (!fs::exists(dest, ec)) return 0;
    const std::uint64_t size = size_of(dest);
    if (expected > 0 && size > expected) {
      direct_start_log()->warn("Local file size {} > expected {}, deleting stale file and re-downloading: {}", size,
                               expected, dest.string());
      fs::remove(dest, ec);
      return 0;
    }
    return size;
  };
  std::uint64_t have = co_await base::run_blocking(local_size);
  // A file of exactly the expected size needs no request; download_model_gguf checks its digest
  // afterwards.
  if (expected > 0 && have == expected) co_return;

  http::Headers headers;
  // Resumes from the first missing byte: with 1000 bytes on disk the header is "bytes=1000-".
  if (have > 0) headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
  const double t = options_.download_timeout;
  http::ClientRequest get("GET", url, std::move(headers), {}, http::Timeouts{t, t, t, 0});
  get.follow_redirects = true;
  http::Client client(co_await asio::this_coro::executor);
  auto opened = co_await client.open_stream(std::move(get));
  if (!opened) throw LocalLlmError(opened.error().message);
  http::ResponseStream stream = std::move(opened.value());
  if (stream.status() != 200 && stream.status() != 206) throw LocalLlmError("HTTP " + std::to_string(stream.status()));
  // Appending needs both a 206 reply and local bytes. A 200 reply carries the whole file, so the
  // local part is dropped by truncating on open.
  const bool append = stream.status() == 206 && have > 0;
  if (!append) have = 0;
  const std::uint64_t length = content_length(stream.header("Content-Length")).value_or(0);
  // For a resumed download, Content-Length counts only the remaining bytes: 1000 held plus 9000
  // sent gives 10000. With no usable length, the catalogue size is used.
  std::uint64_t total = append ? have + length : length;
  if (total == 0) total = expected;

  // Held by shared_ptr so the lambdas run through run_blocking keep the stream alive through their
  // own copy.
  auto out = std::make_shared<std::ofstream>();
  auto open = [&dest, out, append] {
    out->open(dest, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!*out) throw LocalLlmError("Cannot write " + dest.string());
  };
  co_await base::run_blocking(open);
  std::uint64_t received = have;
  auto report = [&] {
    // Without a total or a progress key, no progress is reported.
    if (total == 0 || progress_key.empty()) return;
    // Download progress fills the 5 to 85 band of the overall progress: half the file reports 5 +
    // 0.8 × 50 = 45.
    const double pct = static_cast<double>(received) * 100.0 / static_cast<double>(total);
    progress_.update_progress(
        progress_key, 5 + 0.8 * pct, "running",
        fmt::format("正在下载模型… {:.0f}% ({}MB / {}MB)", pct, whole_mb(received), whole_mb(total)));
  };
  report();
  std::string chunk;
  for (;;) {
    // A read error aborts with its message, leaving the partial file for download_model_gguf to
    // delete; an empty value marks the end of the body.
    auto piece = co_await stream.read_some();
    if (!piece) throw LocalLlmError(piece.error().message);
    const bool done = !piece.value();
    if (!done) chunk += *piece.value();
    // Data is buffered to at least 64 KiB before each blocking write and flush, and whatever
    // remains is written at the end.
    if (chunk.size() >= 65536 || (done && !chunk.empty())) {
      auto write = [out, &chunk, &dest] {
        out->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        out->flush();
        if (!*out) throw LocalLlmError("Cannot write " + dest.string());
      };
      co_await base::run_blocking(write);
      // received advances only after the write and flush succeeded, since a failed write throws
      // first.
      received += chunk.size();
      chunk.clear();
      report();
    }
    if (done) break;
  }
}

asio::awaitable<fs::path> ServerManager::download_model_gguf(GgufModelTier row, fs::path models,
                                                             std::string progress_key) {
  // A file already there counts only with the row's exact size and digest.
  auto existing = [&]() -> std::optional<std::pair<fs::path, bool>> {
    base::files::ensure_dir_blocking(models);
    const fs::path exact = models / row.name;
    if (matches_row(exact, row)) return std::pair{exact, false};
    // Three lookups in order: the exact catalogue name, then a file whose name equals it ignoring
    // ASCII case, then any .gguf file. Each must match the row's size and digest, and the bool
    // marks a file found under another name.
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
    // Sorting fixes which file wins when several match.
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      if (base::text::ascii_lower(f.filename().string()) == base::text::ascii_lower(row.name) && matches_row(f, row))
        return std::pair{f, true};
    // matches_row rejects files of another size before hashing, so only same-sized .gguf files are
    // read in full.
    for (const auto& f : files)
      if (base::text::ascii_lower(f.extension().string()) == ".gguf" && matches_row(f, row)) return std::pair{f, true};
    return std::nullopt;
  };
  if (auto found = co_await base::run_blocking(existing)) {
    // 88 is the progress value used once a usable model is in hand, both here and after a
    // download.
    progress_.update_progress(progress_key, 88, "running",
                              found->second ? "模型已存在 (" + found->first.filename().string() + ")，跳过下载"
                                            : std::string("模型已存在，跳过下载"));
    co_return found->first;
  }

  const fs::path dest = models / row.name;
  std::string last_error;
  std::vector<std::string> urls;
  // The mirror is tried before the hub, and an empty setting is skipped. A row that yields an
  // empty URL for a hub is skipped below.
  for (const std::string* hub : {&options_.mirror_url, &options_.hub_url})
    if (!hub->empty()) urls.push_back(row.url_on(*hub));
  for (const auto& url : urls) {
    if (url.empty()) continue;
    std::string error;
    try {
      // All URLs share `dest`. A file left by a failed attempt is removed before the next one, so
      // only a partial file from before the first attempt is resumed.
      co_await download_single_file(url, dest, row.size_bytes, progress_key);
    } catch (const std::exception& e) {
      error = e.what();
    }
    auto remove = [&dest] {
      std::error_code ec;
      fs::remove(dest, ec);
    };
    if (!error.empty()) {
      direct_start_log()->warn("Download from {} failed: {}", url, error);
      last_error = error;
      co_await base::run_blocking(remove);
      continue;
    }
    auto check = [&] { return matches_row(dest, row); };
    const bool matches = co_await base::run_blocking(check);
    if (matches) {
      progress_.update_progress(progress_key, 88, "running", "模型下载完成，启动服务中…");
      co_return dest;
    }
    // A finished download with the wrong size or digest is deleted and the next URL is tried; this
    // case does not set last_error.
    direct_start_log()->warn("Download from {} gave a file of the wrong size or digest; deleted", url);
    co_await base::run_blocking(remove);
  }
  // Reached only when every URL failed. It carries the last transfer error, or a fixed message
  // when none was recorded.
  throw LocalLlmError("模型下载失败: " + (last_error.empty() ? std::string("所有 URL 均不可用") : last_error));
}

asio::awaitable<std::optional<bj::object>> ServerManager::bypass_runner_start(std::string runner_path, int port,
                                                                              std::string bind_host,
                                                                              std::string model_name,
                                                                              int context_length, std::string label) {
  // Each refusal or failure below returns nullopt rather than throwing.
  const GgufModelTier* found = find_model_info(model_name);
  if (!found) {
    direct_start_log()->warn("Bypass: model {} is not in the catalogue", model_name);
    co_return std::nullopt;
  }
  const GgufModelTier row = *found;
  // Without a digest the download could not be verified, so the direct start is refused.
  if (row.sha256.empty()) {
    direct_start_log()->warn("Bypass: model {} has no SHA-256 in the catalogue; not started directly", row.name);
    co_return std::nullopt;
  }
  if (!label_is_safe(label)) co_return std::nullopt;
  const fs::path runner(runner_path);
  const bool win = options_.platform == "win";
  std::string name = runner.filename().string();
  // The target is the runner's file name after the runner prefix; on Windows a trailing ".exe" is
  // removed in any letter case.
  if (win && base::text::ascii_lower(name).ends_with(".exe")) name.resize(name.size() - 4);
  if (!name.starts_with(runner_tools::RUNNER_PREFIX)) {
    direct_start_log()->warn("Cannot determine target from runner name: {}", name);
    co_return std::nullopt;
  }
  const std::string target = name.substr(runner_tools::RUNNER_PREFIX.size());
  const fs::path folder = runner.parent_path();
  // The server and its libraries are expected under deps/<target> next to the runner.
  const fs::path server = folder / "deps" / target / "bin" / (win ? "llama-server.exe" : "llama-server");
  const fs::path lib = folder / "deps" / target / "lib";
  auto has_server = [&server] {
    std::error_code ec;
    return fs::is_regular_file(server, ec);
  };
  const bool server_found = co_await base::run_blocking(has_server);
  if (!server_found) {
    direct_start_log()->warn("llama-server not found at {}; cannot bypass runner", server.string());
    co_return std::nullopt;
  }

  fs::path model_path;
  try {
    fs::path models_dir = folder / "models";
    std::string key = "start-server";
    // Progress is reported under the "start-server" key, the same key used by the later start
    // steps.
    model_path = co_await download_model_gguf(row, std::move(models_dir), std::move(key));
  } catch (const std::exception& e) {
    direct_start_log()->warn("Bypass: model download failed: {}", e.what());
    co_return std::nullopt;
  }

  // The GPU type is the part of the target after its first dash, or the whole target when it has
  // none.
  const auto dash = target.find('-');
  const std::string gpu = dash == std::string::npos ? target : target.substr(dash + 1);
  Tuning tuning;
  const std::string tool_name = win ? "orvex-hwdetect.exe" : "orvex-hwdetect";
  auto detect = [&]() -> std::optional<Tuning> {
    std::error_code ec;
    // The detection tool is looked up in the store's hwdetect folder first, then next to the
    // runner.
    fs::path tool = options_.store_dir / "hwdetect" / tool_name;
    if (!fs::is_regular_file(tool, ec)) tool = folder / tool_name;
    if (!fs::is_regular_file(tool, ec)) {
      direct_start_log()->info("Bypass: hwdetect binary not found, using defaults");
      return std::nullopt;
    }
    try {
      // A non-object reply and any exception from the tool or derive_tuning both fall back to
      // default tuning.
      const bj::value hw = run_cli_blocking(tool, runner_tools::detect_args(), options_.hwdetect_timeout);
      if (!hw.is_object()) throw LocalLlmError("not a JSON object");
      return derive_tuning(hw.as_object(), gpu, context_length);
    } catch (const std::exception& e) {
      direct_start_log()->warn("Bypass: hwdetect failed, using defaults: {}", e.what());
      return std::nullopt;
    }
  };
  if (auto derived = co_await base::run_blocking(detect)) {
    tuning = *derived;
  } else {
    // Without detection only the requested context length is set; the other tuning fields keep
    // their defaults.
    tuning.context_length = context_length;
  }
  // A non-positive context length from either path becomes 4096.
  if (tuning.context_length <= 0) tuning.context_length = 4096;

  progress_.update_progress("start-server", 89, "running", "正在启动推理引擎…");
  runner_tools::LlamaServerOptions o;
  o.model_path = model_path.string();
  o.ngl = tuning.ngl;
  o.context_length = tuning.context_length;
  o.threads = tuning.threads;
  o.slots = tuning.slots;
  o.host = bind_host;
  o.port = port;
  // Reasoning is off in both the server options and the pid record.
  o.reasoning = false;
  std::string error;
  auto launch = [&]() -> std::optional<pid_t> {
    std::vector<std::string> argv{server.string()};
    for (auto& a : runner_tools::llama_server_args(o)) argv.push_back(a);
    std::map<std::string, std::string> env = detail::child_env(options_.home);
    std::error_code ec;
    // Every variable in LIBRARY_PATH_VARIABLES is set to the deps lib folder, but only when that
    // folder exists.
    if (fs::is_directory(lib, ec))
      for (const auto var : runner_tools::LIBRARY_PATH_VARIABLES) env[std::string(var)] = lib.string();
    const fs::path orvex = options_.home / ".orvex";
    // The log folder is limited to its owner; the chmod result is not checked.
    base::files::ensure_dir_blocking(orvex);
    ::chmod(orvex.c_str(), 0700);
    // An empty label gives server.log; label "a" gives server-a.log.
    const fs::path log_file = orvex / (label.empty() ? std::string("server.log") : "server-" + label + ".log");
    // A failure leaves its message in `error`, which is logged after the blocking step returns.
    auto pid = start_llama_child(argv, server.parent_path(), log_file, env, error);
    if (!pid) return std::nullopt;
    runner_tools::PidLine line;
    line.pid = *pid;
    line.host = bind_host;
    line.port = port;
    line.gpu_type = gpu;
    line.model = model_path.filename().string();
    line.reasoning = false;
    line.ngl = tuning.ngl;
    line.context_length = tuning.context_length;
    line.threads = tuning.threads;
    // The pid record, keyed by target and label, is written before supervisor registration, so it
    // exists even when registration fails.
    base::files::atomic_write_blocking(runner_tools::pid_file_path(options_.home, target, label),
                                       runner_tools::format_pid_line(line) + "\n");
    direct_start_log()->info("Started llama-server directly (bypass runner): PID {} on {}:{}, model={}", *pid,
                             bind_host, port, line.model);
    Supervisor* supervisor = nullptr;
    {
      // The supervisor pointer is read under mu_ and used after the lock is released, so
      // register_child does not run while mu_ is held.
      std::lock_guard lock(mu_);
      supervisor = supervisor_;
    }
    if (supervisor) {
      try {
        supervisor->register_child(label, *pid, port, bind_host, line.model, server.string());
      } catch (const std::exception& e) {
        direct_start_log()->warn("Failed to register local LLM child: {}", e.what());
      }
    }
    return pid;
  };
  std::optional<pid_t> pid;
  try {
    // An exception from the launch step, e.g. a failed pid-file write, becomes the logged error.
    pid = co_await base::run_blocking(launch);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!pid) {
    direct_start_log()->warn("Bypass: llama-server start failed: {}", error);
    co_return std::nullopt;
  }

  // Readiness, as after a runner start.
  const std::string poll_host = detail::probe_host(bind_host);
  const std::string url = "http://" + poll_host + ":" + std::to_string(port);
  std::string poll = url;
  const detail::ReadinessOptions readiness{options_.readiness_wait, options_.poll_interval,
                                           options_.health_check_timeout, options_.clock, options_.pause};
  const std::optional<http::ClientResponse> models =
      co_await detail::wait_until_ready(std::move(poll), readiness, progress_);
  // When readiness times out, the process on that host and port is killed before giving up.
  if (!models) {
    direct_start_log()->warn("Bypass: daemon not ready after {:.1f}s", options_.readiness_wait);
    std::string host = bind_host;
    co_await kill_by_port(std::move(host), port);
    co_return std::nullopt;
  }
  // The model id the server reports is used; the catalogue key replaces it when the server reports
  // none.
  std::string model = detail::first_model_id(*models);
  if (model.empty()) model = row.key;
  int ctx = tuning.context_length;
  std::string props_url = url + "/props";
  // The context length reported by /props replaces the tuned value when present; a failed request
  // or a missing value keeps the tuned one.
  if (auto props = co_await detail::http_get(std::move(props_url), options_.health_check_timeout))
    ctx = detail::n_ctx_of(*props).value_or(ctx);
  const bj::object state{{"runner_path", runner_path},  {"port", port},         {"host", bind_host},
                         {"started_at", now_seconds()}, {"status", "running"},  {"label", label},
                         {"model_name", model},         {"context_length", ctx}};
  const pid_t server_pid = *pid;
  // State is saved and the instance registered on a worker thread under the same label before the
  // result is returned.
  auto record = [&] {
    save_state_blocking(state, label);
    register_instance(port, bind_host, model, label, server_pid, runner_path);
  };
  co_await base::run_blocking(record);
  direct_start_log()->info("Direct start of label={} ready on port {}", shown(label), port);
  co_return detail::start_result(port, bind_host, model, ctx);
}

}  // namespace lumaro::local_llm
