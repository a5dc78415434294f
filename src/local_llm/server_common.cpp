// The pieces the local server code shares: log texts, the start result,
// one-limit HTTP GETs and the readiness wait.
#include "local_llm/server_common.h"

#include "base/json.h"
#include "local_llm/progress.h"
#include "local_llm/server_manager.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

// The POSIX global environment list: "NAME=value" strings ending in a null pointer. child_env
// walks it to copy this process's environment.
extern char** environ;

namespace lumaro::local_llm {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;

namespace detail {

// The empty label names the default instance, so logs print "default" for it instead of nothing.
std::string shown(const std::string& label) { return label.empty() ? "default" : label; }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string probe_host(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" ? std::string(DEFAULT_HOST) : std::string(host);
}

// The same seconds value goes into every field of Timeouts. Bodies are capped at 1 MiB on success
// and 4096 bytes on an error status. Only a request that produced no HTTP answer gives nullopt; a
// 404 or 500 comes back as a response.
asio::awaitable<std::optional<http::ClientResponse>> http_get(std::string url, double seconds) {
  http::Client client(co_await asio::this_coro::executor);
  http::ClientRequest request("GET", std::move(url), {}, {}, http::Timeouts{seconds, seconds, seconds, seconds});
  request.max_body = 1 << 20;
  request.max_error_body = 4096;
  auto answer = co_await client.request(std::move(request));
  if (!answer) co_return std::nullopt;
  co_return std::move(answer.value());
}

// A negative delay is clamped to 0 so the timer fires at once. Fractional seconds become
// steady_clock ticks, e.g. 0.5 becomes 500 ms.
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

// Expects {"data":[{"id":...}, ...]}. Unparsable JSON, a missing or empty data array, or a first
// entry that is not an object all give "". The status code is not checked here.
std::string first_model_id(const http::ClientResponse& r) {
  auto body = base::json::parse_object(r.body);
  if (!body) return "";
  const bj::array* data = base::json::get_array(*body, "data");
  if (!data || data->empty() || !(*data)[0].is_object()) return "";
  return clean_model_id(base::json::get_string((*data)[0].as_object(), "id"));
}

// Only a 200 whose top-level n_ctx is a number gives a value; that value is narrowed to int.
std::optional<int> n_ctx_of(const http::ClientResponse& r) {
  if (r.status != 200) return std::nullopt;
  auto body = base::json::parse_object(r.body);
  if (!body || !body->contains("n_ctx") || !body->at("n_ctx").is_number()) return std::nullopt;
  return static_cast<int>(base::json::get_int(*body, "n_ctx"));
}

// Entries without '=' are skipped, and a repeated name keeps its last value because map assignment
// overwrites. HOME is set after the copy so that it replaces the inherited one.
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

asio::awaitable<std::optional<http::ClientResponse>> wait_until_ready(std::string base_url, ReadinessOptions o,
                                                                      DownloadProgress& progress) {
  // The limit is shown truncated to whole seconds.
  const int shown_wait = static_cast<int>(o.wait);
  progress.update_progress("start-server", 90, "running", fmt::format("正在加载模型到 GPU（最多 {}s）…", shown_wait));
  const double began = o.clock->monotonic();
  // Each round sends a GET to /v1/models with its own request_timeout, and a 200 ends the loop
  // with that answer. The elapsed time is read after the request, so slow requests use up the wait
  // too.
  for (int attempt = 1;; ++attempt) {
    std::string url = base_url + "/v1/models";
    auto models = co_await http_get(std::move(url), o.request_timeout);
    if (models && models->status == 200) co_return models;
    const double waited = o.clock->monotonic() - began;
    // The check comes after a failed poll, so a wait of 0 still makes exactly one request.
    if (waited >= o.wait) co_return std::nullopt;
    // Percent starts at 90 and rises 0.3 per attempt, capped at +8. Attempt 10 gives 93, and
    // attempt 27 (8.1, capped) gives 98.
    progress.update_progress("start-server", 90 + std::min(8.0, attempt * 0.3), "running",
                             fmt::format("等待服务就绪… ({}s)", static_cast<int>(waited)));
    // An injected pause replaces the timer, so a fake clock that it advances ends the loop without
    // real sleeping. Trace with wait 30 and interval 2: attempt 15 reports 28s, the pause moves
    // the clock to 30, and attempt 16 returns nullopt.
    if (o.pause) {
      co_await o.pause(o.interval);
    } else {
      co_await sleep_for(o.interval);
    }
  }
}

}  // namespace detail

}  // namespace lumaro::local_llm
