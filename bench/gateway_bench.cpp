// What the gateway costs: the same requests sent straight to a fast
// FakeUpstream and through Ondova-Pro --server in front of it, side by side in
// one run, with wrk (from Debian) as the load generator. Prints one Markdown
// table: requests/s and p50/p99 latency both ways, the added latency, the
// throughput ratio, the time to the first streamed byte, and the gateway's
// resident memory idle and under load.
// Two more gateways stand behind fronts of the same fake: one that speaks
// TLS with a certificate of a test authority the gateway trusts for the run
// (SSL_CERT_FILE), one that waits 20 ms after accepting a connection (a
// provider 20 ms away). A fourth holds 1,000 streamed 130 KB requests open
// against a slow fake for its resident memory.
//
// The gateway runs the release build with the process tests' providers and
// entries (routing policies that fix the model, so no classifier call), a
// concurrency cap above the load's connections, and its logs at WARNING,
// prompt compression off for the entry. Threads are pinned apart: the gateway on CPU 0-1, the
// fake in this process on 2-3, wrk on 4-7 (BENCH_GATEWAY_CPUS,
// BENCH_BENCH_CPUS, BENCH_WRK_CPUS). BENCH_SECONDS sets each wrk run's length
// (default 5). Other arguments are ignored (./dev bench passes its own).

#include "agent_request.h"
#include "base/json.h"
#include "base/process.h"
#include "fakes/fake_upstream.h"
#include "fakes/server_under_test.h"
#include "fakes/upstream_front.h"
#include "http/client.h"
#include "integration/proxy_seed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace lumaro;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// "0-1" or "0,2" as a CPU set.
cpu_set_t cpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    int from = std::stoi(part.substr(0, dash));
    int to = dash == std::string::npos ? from : std::stoi(part.substr(dash + 1));
    for (int c = from; c <= to; ++c) CPU_SET(c, &set);
  }
  return set;
}

// Pins every thread of `pid` (the gateway starts its pools before it is ready).
void pin_process(pid_t pid, const std::string& list) {
  cpu_set_t set = cpus(list);
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
  }
}

// VmRSS of `pid` in MB.
double resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Load {
  double rps = 0, p50_ms = 0, p99_ms = 0;
};

// wrk's "50%  123.45us" lines in milliseconds.
double wrk_ms(const std::string& out, const std::string& label) {
  auto at = out.find("\n" + label);
  if (at == std::string::npos) at = out.find(" " + label);
  if (at == std::string::npos) return -1;
  std::istringstream in(out.substr(at + 1 + label.size()));
  std::string value;
  in >> value;
  double n = std::stod(value);
  if (value.ends_with("us")) return n / 1000;
  if (value.ends_with("ms")) return n;
  if (value.ends_with("s")) return n * 1000;
  return n;
}

struct Target {
  std::string url;
  std::string body_file;
  std::vector<std::pair<std::string, std::string>> headers;
};

class Bench {
 public:
  Bench(fs::path dir, int seconds, std::string wrk_cpus)
      : dir_(std::move(dir)), seconds_(seconds), wrk_cpus_(std::move(wrk_cpus)) {}

  Load run(const Target& target, int connections) {
    fs::path script = dir_ / ("post" + std::to_string(scripts_++) + ".lua");
    std::ofstream lua(script);
    lua << "wrk.method = \"POST\"\n"
        << "local f = io.open(\"" << target.body_file << "\", \"rb\")\n"
        << "wrk.body = f:read(\"*a\")\nf:close()\n"
        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n";
    for (const auto& [name, value] : target.headers) lua << "wrk.headers[\"" << name << "\"] = \"" << value << "\"\n";
    lua.close();
    const int threads = std::min(connections, 4);
    base::process::ProcessOptions options;
    options.argv = {"taskset",
                    "-c",
                    wrk_cpus_,
                    "wrk",
                    "-t" + std::to_string(threads),
                    "-c" + std::to_string(connections),
                    "-d" + std::to_string(seconds_) + "s",
                    "--latency",
                    "-s",
                    script.string(),
                    target.url};
    options.timeout_seconds = seconds_ + 60;
    auto result = base::process::run_blocking(options);
    if (!result.ok()) throw std::runtime_error("wrk failed: " + result.error + result.err + result.out);
    if (result.out.find("Non-2xx") != std::string::npos || result.out.find("Socket errors") != std::string::npos) {
      throw std::runtime_error("wrk saw failures:\n" + result.out);
    }
    Load load;
    auto at = result.out.find("Requests/sec:");
    load.rps = std::stod(result.out.substr(at + 13));
    load.p50_ms = wrk_ms(result.out, "50%");
    load.p99_ms = wrk_ms(result.out, "99%");
    return load;
  }

 private:
  fs::path dir_;
  int seconds_;
  std::string wrk_cpus_;
  int scripts_ = 0;
};

// Time from sending a streamed request to the first byte of its first event,
// one connection per request ("Connection: close"), in milliseconds: p50, p99.
std::pair<double, double> first_byte_ms(std::uint16_t port, const std::string& path, const std::string& body,
                                        const std::string& extra_header, int count) {
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                        extra_header + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  std::vector<double> times;
  std::string seen;
  char buffer[16384];
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    auto start = std::chrono::steady_clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send");
    }
    seen.clear();
    bool first = false;
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
      if (!first && seen.find("\r\n\r\n") != std::string::npos &&
          (seen.find("event:") != std::string::npos || seen.find("data:") != std::string::npos)) {
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        first = true;
      }
    }
    ::close(fd);
    if (!first) throw std::runtime_error("no streamed event from " + path + ":\n" + seen.substr(0, 400));
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[times.size() * 99 / 100]};
}

std::string write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// A gateway seeded with the bench's providers at `upstream_url`, pinned.
std::unique_ptr<fakes::ServerUnderTest> start_gateway(const std::string& upstream_url, const std::string& gateway_cpus,
                                                      const std::string& concurrency,
                                                      std::vector<std::pair<std::string, std::string>> env = {}) {
  fakes::ServerUnderTestOptions options;
  options.env = {{"LU_LOG_LEVEL", "WARNING"}};
  for (auto& [name, value] : env) options.env[name] = value;
  options.prepare = [&](const fs::path& data) {
    // Room for every connection of the load in flight at once: the bench
    // measures what passing a request through costs, not the default cap
    // of two concurrent calls per model, which would queue all the others.
    proxytest::seed_gateway(data, upstream_url, concurrency);
    // Prompt compression is a feature with its own benchmark (compress_bench),
    // not part of what passing a request through costs.
    auto db = std::make_shared<stats::Connection>(data / "stats.db", stats::open_database_blocking(data / "stats.db"));
    stats::EntryStore(db).update_blocking("e-anth", bj::object{{"compress_enabled", 0}});
  };
  auto gateway = std::make_unique<fakes::ServerUnderTest>(LUMARO_GATEWAY_BINARY, options);
  pin_process(gateway->pid(), gateway_cpus);
  return gateway;
}

// Opens `count` streamed requests at once and holds them until each has its
// first event; returns the gateway's resident memory (MB) once all are open,
// the highest of a second's samples. The streams then run to their end.
double resident_with_open_streams(const fakes::ServerUnderTest& gateway, const std::string& body, int count) {
  namespace net = boost::asio;
  net::io_context io;
  std::atomic<int> open{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < count; ++i) {
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          http::Client client(co_await net::this_coro::executor);
          http::Headers headers{{"x-api-key", proxytest::KEY_ANTH}, {"Content-Type", "application/json"}};
          auto opened = co_await client.open_stream(http::ClientRequest("POST", gateway.base_url() + "/v1/messages",
                                                                        headers, body, http::Timeouts{60, 120, 60}));
          if (!opened || opened.value().status() != 200) {
            ++failed;
            co_return;
          }
          auto line = co_await opened.value().read_line();
          if (!line || !line.value()) {
            ++failed;
            co_return;
          }
          ++open;
          co_await opened.value().read_all();
        },
        net::detached);
  }
  std::thread runner([&] { io.run(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (open + failed < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double peak = 0;
  for (int i = 0; i < 10 && open == count; ++i) {
    peak = std::max(peak, resident_mb(gateway.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const int held = open;
  runner.join();
  if (held != count) {
    throw std::runtime_error("only " + std::to_string(held) + " of " + std::to_string(count) +
                             " streams were open at once (" + std::to_string(failed.load()) + " failed)");
  }
  return peak;
}

std::string fmt(double v, int digits = 2) {
  char out[32];
  std::snprintf(out, sizeof out, "%.*f", digits, v);
  return out;
}

}  // namespace

int main() {
  try {
    const int seconds = std::stoi(env_or("BENCH_SECONDS", "5"));
    const std::string gateway_cpus = env_or("BENCH_GATEWAY_CPUS", "0-1");
    const std::string wrk_cpus = env_or("BENCH_WRK_CPUS", "4-7");
    cpu_set_t own = cpus(env_or("BENCH_BENCH_CPUS", "2-3"));
    sched_setaffinity(0, sizeof own, &own);  // the fake's thread inherits it
    // 1,000 streams held open need two descriptors each here.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
    }

    fakes::FakeUpstream upstream(fakes::FakeUpstreamOptions{.fast = true});
    auto main_gateway =
        start_gateway(upstream.url(), gateway_cpus, "concurrency: {per_model: {m-chat: 256, m-anth: 256}}\n");
    auto& gateway = *main_gateway;

    fs::path dir = gateway.data_dir().parent_path() / "bench";
    fs::create_directories(dir);
    bj::value agent = bench::agent_request();
    agent.as_object()["stream"] = false;
    const std::string large = base::json::dump(agent);
    const std::string small = base::json::dump(
        bj::object{{"model", "gpt-whatever"},
                   {"max_tokens", 64},
                   {"messages", bj::array{bj::object{{"role", "user"}, {"content", "Say hello in five words."}}}}});
    const std::string streamed = base::json::dump(
        bj::object{{"model", "claude-whatever"},
                   {"max_tokens", 64},
                   {"stream", true},
                   {"messages", bj::array{bj::object{{"role", "user"}, {"content", "Say hello in five words."}}}}});
    const std::string small_file = write_file(dir / "small.json", small);
    const std::string large_file = write_file(dir / "large.json", large);

    const Target small_direct{upstream.url() + "/chat/completions", small_file, {{"Authorization", "Bearer k-chat"}}};
    const Target small_gateway{gateway.base_url() + "/v1/chat/completions",
                               small_file,
                               {{"Authorization", std::string("Bearer ") + proxytest::KEY_OA_CHAT}}};
    const Target large_direct{upstream.url() + "/v1/messages", large_file, {{"x-api-key", "k-anth"}}};
    const Target large_gateway{gateway.base_url() + "/v1/messages", large_file, {{"x-api-key", proxytest::KEY_ANTH}}};

    const double idle_mb = resident_mb(gateway.pid());
    Bench bench(dir, seconds, wrk_cpus);
    bench.run(small_gateway, 8);  // warm-up: connections to the upstream, caches
    bench.run(large_gateway, 8);

    struct Row {
      std::string name;
      int connections;
      Load direct, through;
      std::string target;
    };
    std::vector<Row> rows;
    std::atomic<bool> loading{false};
    double peak_mb = 0;
    auto measure = [&](std::string name, const Target& direct, const Target& through, int connections,
                       std::string target, bool sample_memory) {
      Row row{std::move(name), connections, bench.run(direct, connections), {}, std::move(target)};
      std::thread sampler;
      if (sample_memory) {
        loading = true;
        sampler = std::thread([&] {
          while (loading) {
            peak_mb = std::max(peak_mb, resident_mb(gateway.pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        });
      }
      row.through = bench.run(through, connections);
      loading = false;
      if (sampler.joinable()) sampler.join();
      rows.push_back(std::move(row));
    };
    measure("small Chat Completions", small_direct, small_gateway, 50, ">= 20000 req/s", false);
    measure("130 KB agent Messages", large_direct, large_gateway, 50, ">= 1500 req/s", true);
    measure("small Chat Completions", small_direct, small_gateway, 1, "adds <= 0.15 ms p50", false);
    measure("130 KB agent Messages", large_direct, large_gateway, 1, "adds <= 0.8 ms p50", false);

    const int samples = std::max(200, seconds * 100);
    auto ttfb_direct = first_byte_ms(upstream.port(), "/v1/messages", streamed, "x-api-key: k-anth", samples);
    auto ttfb_gateway = first_byte_ms(gateway.port(), "/v1/messages", streamed,
                                      std::string("x-api-key: ") + proxytest::KEY_ANTH, samples);
    const double idle_after_mb = resident_mb(gateway.pid());

    // The same small requests to a provider over TLS and to one 20 ms away,
    // each through a gateway of its own; the direct runs go through the same
    // front, so the added time is the gateway's alone.
    fakes::TestAuthority authority;
    authority.write_ca_pem(dir / "test-ca.pem");
    const std::string fixed = "concurrency: {per_model: {m-chat: 256, m-anth: 256}}\n";
    struct Remote {
      std::string name;
      fakes::UpstreamFrontOptions front;
      std::vector<std::pair<std::string, std::string>> env;
    };
    const Remote remotes[] = {
        {"small Chat Completions, TLS upstream",
         {.tls = authority.server_context()},
         {{"SSL_CERT_FILE", (dir / "test-ca.pem").string()}}},
        {"small Chat Completions, upstream 20 ms away", {.accept_delay = 0.02, .tls = nullptr}, {}},
    };
    for (const auto& remote : remotes) {
      fakes::UpstreamFront front(upstream.port(), remote.front);
      auto far_gateway = start_gateway(front.url(), gateway_cpus, fixed, remote.env);
      const Target direct{front.url() + "/chat/completions", small_file, {{"Authorization", "Bearer k-chat"}}};
      const Target through{far_gateway->base_url() + "/v1/chat/completions",
                           small_file,
                           {{"Authorization", std::string("Bearer ") + proxytest::KEY_OA_CHAT}}};
      measure(remote.name, direct, through, 1, "adds <= 0.3 ms p50", false);
    }

    // 1,000 streamed 130 KB requests held open by a provider that sends an
    // event every 1.5 s.
    constexpr int HELD = 1000;
    fakes::FakeUpstream slow;
    for (int i = 0; i < HELD; ++i) {
      auto reply = fakes::ScriptedReply::with_events(fakes::FakeUpstream::messages_events("m-anth"));
      reply.event_delay = 1.5;
      slow.push(std::move(reply));
    }
    bj::value streamed_agent = bench::agent_request();
    streamed_agent.as_object()["stream"] = true;
    const std::string large_streamed = base::json::dump(streamed_agent);
    auto held_gateway = start_gateway(slow.url(), gateway_cpus, "concurrency: {per_model: {m-anth: 2000}}\n");
    const double held_mb = resident_with_open_streams(*held_gateway, large_streamed, HELD);
    const double bodies_mb = HELD * static_cast<double>(large_streamed.size()) / (1024 * 1024);

    std::cout
        << "\n| request | conns | direct req/s | gateway req/s | ratio | direct p50 / p99 ms | gateway p50 / p99 ms "
           "| added p50 ms | target |\n"
        << "|---|---:|---:|---:|---:|---:|---:|---:|---|\n";
    for (const auto& r : rows) {
      std::cout << "| " << r.name << " | " << r.connections << " | " << fmt(r.direct.rps, 0) << " | "
                << fmt(r.through.rps, 0) << " | " << fmt(r.through.rps / r.direct.rps) << " | "
                << fmt(r.direct.p50_ms, 3) << " / " << fmt(r.direct.p99_ms, 3) << " | " << fmt(r.through.p50_ms, 3)
                << " / " << fmt(r.through.p99_ms, 3) << " | " << fmt(r.through.p50_ms - r.direct.p50_ms, 3) << " | "
                << r.target << " |\n";
    }
    std::cout << "| streamed Messages, first byte | 1 | | | | " << fmt(ttfb_direct.first, 3) << " / "
              << fmt(ttfb_direct.second, 3) << " | " << fmt(ttfb_gateway.first, 3) << " / "
              << fmt(ttfb_gateway.second, 3) << " | " << fmt(ttfb_gateway.first - ttfb_direct.first, 3)
              << " | adds <= 0.3 ms p50 |\n"
              << "\n| gateway resident memory | MB | target |\n|---|---:|---|\n"
              << "| idle, after start | " << fmt(idle_mb, 1) << " | < 30 |\n"
              << "| peak under the 130 KB load | " << fmt(peak_mb, 1) << " | |\n"
              << "| idle, after the runs | " << fmt(idle_after_mb, 1) << " | |\n"
              << "| " << HELD << " open streamed 130 KB requests (bodies " << fmt(bodies_mb, 1) << " MB) | "
              << fmt(held_mb, 1) << " (" << fmt(held_mb / bodies_mb) << " x the bodies) | <= 3 x the bodies |\n"
              << "\nwrk " << seconds << " s per run; gateway on CPUs " << gateway_cpus << ", fake upstream on "
              << env_or("BENCH_BENCH_CPUS", "2-3") << ", wrk on " << wrk_cpus << ".\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "gateway_bench: " << e.what() << '\n';
    return 1;
  }
}
