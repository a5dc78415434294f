/*
 * Measures what one large Messages request costs the gateway's other clients.
 * measure_large_request sends the body once alone, timing it and taking the gateway's CPU delta.
 * It then starts a Bystanders pair for a quiet baseline, and a second pair while the large body is
 * sent again. Each bystander is a thread running serial_calls under run_coro on its own kept-alive
 * connection, and summary turns each thread's latency list into a Serial. large_messages_request
 * sizes the agent conversation to the wanted byte count and appends generated images.
 */
#include "large_request.h"

#include "agent_request.h"
#include "base/json.h"
#include "base/run_coro.h"
#include "gateway_load.h"
#include "http/client.h"
#include "http/connection_pool.h"
#include "integration/proxy_seed.h"

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lumaro::bench {

namespace net = boost::asio;
namespace bj = boost::json;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Serial summary(std::vector<double> times) {
  Serial out;
  // An empty list gives a Serial of all zeros with count 0.
  if (times.empty()) return out;
  std::sort(times.begin(), times.end());
  out.count = static_cast<int>(times.size());
  // Upper median and nearest-rank p99 on the sorted copy: with 10 times p50 is times[5] and p99 is
  // times[9], the worst; with 200 they are times[100] and times[198].
  out.p50_ms = times[times.size() / 2];
  out.p99_ms = times[times.size() * 99 / 100];
  out.worst_ms = times.back();
  return out;
}

// The same request over and over on one kept-alive connection until `stop`;
// each one's time from sending to the answer's last byte.
net::awaitable<std::vector<double>> serial_calls(http::ClientRequest request, const std::atomic<bool>& stop) {
  http::ConnectionPool pool;
  http::Client client(co_await net::this_coro::executor, &pool);
  std::vector<double> times;
  // stop is read only between requests, so a stop waits for the request in flight to finish.
  while (!stop) {
    const auto start = Clock::now();
    auto answer = co_await client.request(request);
    // A transport error or a non-200 answer ends the loop by throwing, after the pool is closed;
    // the exception travels through run_coro to Bystanders::run, which keeps it.
    if (!answer || answer.value().status != 200) {
      pool.close_all();
      throw std::runtime_error("a request beside the large one failed: " +
                               (answer ? std::to_string(answer.value().status) : answer.error().message));
    }
    times.push_back(ms_since(start));
  }
  pool.close_all();
  co_return times;
}

// The small Chat request and GET /ready, each from a thread of its own, from
// the constructor until finish().
class Bystanders {
 public:
  // Both threads start sending as soon as the constructor returns and keep going until stop_ is
  // set.
  explicit Bystanders(const std::string& base_url) {
    const std::string small = base::json::dump(
        bj::object{{"model", "gpt-whatever"},
                   {"max_tokens", 64},
                   {"messages", bj::array{bj::object{{"role", "user"}, {"content", "Say hello in five words."}}}}});
    http::ClientRequest chat(
        "POST", base_url + "/v1/chat/completions",
        {{"Authorization", std::string("Bearer ") + proxytest::KEY_OA_CHAT}, {"Content-Type", "application/json"}},
        small, http::Timeouts{10, 120, 60});
    http::ClientRequest ready("GET", base_url + "/ready", {}, {}, http::Timeouts{10, 120, 60});
    // Each thread copies its request and writes only its own times and error members, once, when
    // its loop ends.
    small_ = std::thread([this, chat] { run(chat, small_times_, small_error_); });
    ready_ = std::thread([this, ready] { run(ready, ready_times_, ready_error_); });
  }
  // Joins the threads even when finish() was never called, so they never outlive the members they
  // write; any failure is then dropped.
  ~Bystanders() { stop(); }

  // Stops both; rethrows the first failure of either.
  void finish() {
    stop();
    // When both failed, the small request's error is the one rethrown.
    for (const auto& error : {small_error_, ready_error_}) {
      if (error) std::rethrow_exception(error);
    }
  }
  // The lists are filled only when the threads end, so these give results only after finish().
  Serial small() const { return summary(small_times_); }
  Serial ready() const { return summary(ready_times_); }

 private:
  // Called by finish and again by the destructor; the joinable checks make the second call do
  // nothing.
  void stop() {
    stop_ = true;
    if (small_.joinable()) small_.join();
    if (ready_.joinable()) ready_.join();
  }
  void run(const http::ClientRequest& request, std::vector<double>& times, std::exception_ptr& error) {
    try {
      times = base::run_coro(serial_calls(request, stop_));
    } catch (...) {
      error = std::current_exception();
    }
  }

  std::atomic<bool> stop_{false};
  std::vector<double> small_times_, ready_times_;
  std::exception_ptr small_error_, ready_error_;
  std::thread small_, ready_;
};

// Seconds until the gateway has answered `body` in whole.
double send_large(const std::string& base_url, const std::string& body) {
  http::ClientRequest request("POST", base_url + "/v1/messages",
                              {{"x-api-key", proxytest::KEY_ANTH}, {"Content-Type", "application/json"}}, body,
                              http::Timeouts{10, 600, 600});
  // The time covers connecting, sending and reading the whole answer, since run_coro returns only
  // after the coroutine ends.
  const auto start = Clock::now();
  auto answer = base::run_coro([&]() -> net::awaitable<http::ClientResult<http::ClientResponse>> {
    http::Client client(co_await net::this_coro::executor);
    co_return co_await client.request(request);
  }());
  if (!answer) throw std::runtime_error("the large request failed: " + answer.error().message);
  // A non-200 answer reports its status and at most the first 400 bytes of its body.
  if (answer.value().status != 200) {
    throw std::runtime_error("the large request was answered " + std::to_string(answer.value().status) + ": " +
                             answer.value().body.substr(0, 400));
  }
  return ms_since(start) / 1000;
}

// Base64 text of deterministic bytes that begins as a PNG file does.
std::string image_data(std::size_t bytes, unsigned seed) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "iVBORw0KGgoAAAANSUhEUgAA";
  out.reserve(bytes);
  // The same seed always gives the same text: each step of this integer recurrence picks one of
  // the 64 base64 characters from the bits of x above the sixteenth.
  unsigned x = seed * 2654435761u + 1;
  while (out.size() < bytes) {
    x = x * 1103515245u + 12345u;
    out += alphabet[(x >> 16) % 64];
  }
  // Cuts to a multiple of four so the text is whole base64 groups: asking for 1001 gives 1000
  // characters, and asking for fewer than the prefix cuts into it (10 gives 8).
  out.resize(bytes / 4 * 4);
  return out;
}

}  // namespace

std::string large_messages_request(std::size_t bytes, int images, std::size_t image_bytes) {
  const std::size_t media = static_cast<std::size_t>(images) * image_bytes;
  // The images' share comes off the target first; if they take all of it, the conversation is
  // sized as if zero bytes were left.
  const std::size_t conversation = bytes > media ? bytes - media : 0;
  // Whole cycles of three turns, so that it ends on a tool result.
  const double base = static_cast<double>(base::json::dump(agent_request(0)).size());
  // 60 turns are 20 three-turn cycles, so this is the bytes one cycle adds.
  const double per_cycle = (static_cast<double>(base::json::dump(agent_request(60)).size()) - base) / 20;
  // Example: base 10,000 bytes, per_cycle 2,000 and conversation 1,000,000 give 495 cycles, 1,485
  // turns; a target below base still gives one cycle, 3 turns.
  const int turns = 3 * std::max(1, static_cast<int>((static_cast<double>(conversation) - base) / per_cycle));
  bj::value request = agent_request(turns);
  // Unstreamed, so send_large times the whole answer as one body.
  request.as_object()["stream"] = false;
  if (images > 0) {
    // The images go into the last message's content, which must be an array, as as_array throws
    // otherwise.
    auto& last = request.as_object()["messages"].as_array().back().as_object()["content"].as_array();
    for (int i = 0; i < images; ++i) {
      last.push_back(bj::object{{"type", "image"},
                                {"source", bj::object{{"type", "base64"},
                                                      {"media_type", "image/png"},
                                                      {"data", image_data(image_bytes, static_cast<unsigned>(i))}}}});
    }
  }
  return base::json::dump(request);
}

LargeRequestRow measure_large_request(const fakes::ServerUnderTest& gateway, const std::string& body,
                                      double quiet_seconds) {
  LargeRequestRow row;
  row.megabytes = static_cast<double>(body.size()) / (1024 * 1024);

  // CPU time comes in 10 ms steps, so a short request may show zero or one step.
  const double cpu_before = cpu_seconds(gateway.pid());
  row.alone_seconds = send_large(gateway.base_url(), body);
  row.cpu_seconds = cpu_seconds(gateway.pid()) - cpu_before;

  {
    // Scoped so the quiet pair is joined and destroyed before the second pair starts.
    Bystanders quiet(gateway.base_url());
    std::this_thread::sleep_for(std::chrono::duration<double>(quiet_seconds));
    quiet.finish();
    row.small_before = quiet.small();
    row.ready_before = quiet.ready();
  }
  Bystanders beside(gateway.base_url());
  // Gives both bystanders time to be sending before the large request begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both under way first
  // This second send's own time is not kept; only its effect on the bystanders is.
  send_large(gateway.base_url(), body);
  beside.finish();
  row.small_during = beside.small();
  row.ready_during = beside.ready();
  return row;
}

}  // namespace lumaro::bench
