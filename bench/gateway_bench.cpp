// What the gateway costs: the same requests sent straight to a fast
// FakeUpstream, through Ondova-Pro --server in front of it, and through the
// bare relay of bench/relay_floor.cpp (the fastest a one-loop gateway can be
// here), side by side in one run, with wrk (from Debian) as the load
// generator. Prints Markdown tables: requests/s and p50/p99 latency each
// way, the added latency, CPU per request, the time to the first streamed
// byte, the gateway's figures as ratios of the relay's, and the gateway's
// resident memory idle and under load.
// Two more gateways stand behind fronts of the same fake: one that speaks
// TLS with a certificate of a test authority the gateway trusts for the run
// (SSL_CERT_FILE), one that waits 20 ms after accepting a connection (a
// provider 20 ms away). A fourth holds 1,000 streamed 130 KB requests open
// against a slow fake for its resident memory. Last, a 50 MB Messages
// request and a 10 MB one with base64 images, each while small requests and
// GET /ready go through one after another (bench/large_request.h).
//
// The gateway runs the release build with the process tests' providers and
// entries (routing policies that fix the model, so no classifier call), a
// concurrency cap above the load's connections, and its logs at WARNING,
// prompt compression off for the entry. Threads are pinned apart: the
// gateway and the relay on CPU 0-1, the fake in this process on 2-3, wrk on
// 4-7 (BENCH_GATEWAY_CPUS, BENCH_BENCH_CPUS, BENCH_WRK_CPUS). BENCH_SECONDS
// sets each wrk run's length (default 5).
//
// Arguments name the rows to run (all without any): throughput (50
// connections), latency (1 connection), first-byte, remote (TLS and distant
// upstream), held (1,000 open streams), large (large requests). Arguments
// that begin with "-" are ignored (./dev bench passes its own).

#include "agent_request.h"
#include "base/json.h"
#include "fakes/fake_upstream.h"
#include "fakes/upstream_front.h"
#include "gateway_load.h"
#include "http/client.h"
#include "integration/proxy_seed.h"
#include "large_request.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace lumaro;
using namespace lumaro::bench;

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

const char* const ROWS[] = {"throughput", "latency", "first-byte", "remote", "held", "large"};

struct Row {
  std::string name;
  int connections;
  Load direct, through, floor;
  bool has_floor;
  std::string target;
};

// One figure of the gateway beside the relay's, and the target it is held to.
struct Beside {
  std::string figure;
  double gateway, floor;
  std::string target;
  bool met;
  int digits;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    std::set<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg.starts_with("-")) continue;
      if (std::find(std::begin(ROWS), std::end(ROWS), arg) == std::end(ROWS)) {
        std::string known;
        for (const char* row : ROWS) known += std::string(" ") + row;
        throw std::runtime_error("no row called " + arg + "; the rows are:" + known);
      }
      wanted.insert(arg);
    }
    auto want = [&](const char* row) { return wanted.empty() || wanted.contains(row); };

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
    auto floor = start_floor(upstream.url(), gateway_cpus);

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
    const Target small_floor{floor->base_url() + "/chat/completions", small_file, {{"Authorization", "Bearer k-chat"}}};
    const Target large_direct{upstream.url() + "/v1/messages", large_file, {{"x-api-key", "k-anth"}}};
    const Target large_gateway{gateway.base_url() + "/v1/messages", large_file, {{"x-api-key", proxytest::KEY_ANTH}}};
    const Target large_floor{floor->base_url() + "/v1/messages", large_file, {{"x-api-key", "k-anth"}}};

    const double idle_mb = resident_mb(gateway.pid());
    Wrk wrk(dir, seconds, wrk_cpus);
    if (want("throughput") || want("latency")) {
      // Warm-up: connections to the upstream, caches.
      for (const Target* target : {&small_gateway, &large_gateway, &small_floor, &large_floor}) wrk.run(*target, 8);
    }

    std::vector<Row> rows;
    std::atomic<bool> loading{false};
    double peak_mb = 0;
    // `through` goes to the main gateway unless `other` names another.
    auto measure = [&](std::string name, const Target& direct, const Target& through, const Target* relay,
                       int connections, std::string target, bool sample_memory,
                       const fakes::ServerUnderTest* other = nullptr) {
      Row row{std::move(name), connections, wrk.run(direct, connections), {}, {}, relay != nullptr, std::move(target)};
      if (relay) row.floor = wrk.run(*relay, connections, floor->pid());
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
      row.through = wrk.run(through, connections, (other ? *other : gateway).pid());
      loading = false;
      if (sampler.joinable()) sampler.join();
      rows.push_back(std::move(row));
    };
    std::vector<Beside> beside;
    if (want("throughput")) {
      measure("small Chat Completions", small_direct, small_gateway, &small_floor, 50, ">= 0.5 x the floor's req/s",
              false);
      measure("130 KB agent Messages", large_direct, large_gateway, &large_floor, 50, ">= 0.5 x the floor's req/s",
              true);
      const Row& s = rows[rows.size() - 2];
      const Row& l = rows.back();
      beside.push_back({"small req/s, 50 connections", s.through.rps, s.floor.rps, "ratio >= 0.5",
                        s.through.rps >= 0.5 * s.floor.rps, 0});
      beside.push_back({"130 KB req/s, 50 connections", l.through.rps, l.floor.rps, "ratio >= 0.5",
                        l.through.rps >= 0.5 * l.floor.rps, 0});
      beside.push_back({"CPU ms per small request, 50 connections", s.through.cpu_ms_per_request,
                        s.floor.cpu_ms_per_request, "ratio <= 2",
                        s.through.cpu_ms_per_request <= 2 * s.floor.cpu_ms_per_request, 3});
      beside.push_back({"CPU ms per 130 KB request, 50 connections", l.through.cpu_ms_per_request,
                        l.floor.cpu_ms_per_request, "", true, 3});
    }
    if (want("latency")) {
      measure("small Chat Completions", small_direct, small_gateway, &small_floor, 1, "adds <= 0.15 ms p50", false);
      measure("130 KB agent Messages", large_direct, large_gateway, &large_floor, 1, "adds <= 0.8 ms p50", false);
      const Row& s = rows[rows.size() - 2];
      const Row& l = rows.back();
      const double s_added = s.through.p50_ms - s.direct.p50_ms, l_added = l.through.p50_ms - l.direct.p50_ms;
      beside.push_back({"added p50 ms, small, 1 connection", s_added, s.floor.p50_ms - s.direct.p50_ms,
                        "gateway adds <= 0.15 ms", s_added <= 0.15, 3});
      beside.push_back({"added p50 ms, 130 KB, 1 connection", l_added, l.floor.p50_ms - l.direct.p50_ms,
                        "gateway adds <= 0.8 ms", l_added <= 0.8, 3});
    }

    std::pair<double, double> ttfb_direct, ttfb_gateway, ttfb_floor;
    if (want("first-byte")) {
      const int samples = std::max(200, seconds * 100);
      ttfb_direct = first_byte_ms(upstream.port(), "/v1/messages", streamed, "x-api-key: k-anth", samples);
      ttfb_gateway = first_byte_ms(gateway.port(), "/v1/messages", streamed,
                                   std::string("x-api-key: ") + proxytest::KEY_ANTH, samples);
      ttfb_floor = first_byte_ms(floor->port(), "/v1/messages", streamed, "x-api-key: k-anth", samples);
      const double added = ttfb_gateway.first - ttfb_direct.first;
      beside.push_back({"added p50 ms to the first streamed byte", added, ttfb_floor.first - ttfb_direct.first,
                        "gateway adds <= 0.3 ms", added <= 0.3, 3});
    }
    const double idle_after_mb = resident_mb(gateway.pid());

    if (want("remote")) {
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
        measure(remote.name, direct, through, nullptr, 1, "adds <= 0.3 ms p50", false, far_gateway.get());
      }
    }

    // 1,000 streamed 130 KB requests held open by a provider that sends an
    // event every 1.5 s.
    constexpr int HELD = 1000;
    double held_mb = 0, bodies_mb = 0;
    if (want("held")) {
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
      held_mb = resident_with_open_streams(*held_gateway, large_streamed, HELD);
      bodies_mb = HELD * static_cast<double>(large_streamed.size()) / (1024 * 1024);
    }

    struct Large {
      std::string name;
      LargeRequestRow row;
    };
    std::vector<Large> larges;
    if (want("large")) {
      constexpr std::size_t MB = 1024 * 1024;
      larges.push_back(
          {"Messages, long conversation", measure_large_request(gateway, large_messages_request(50 * MB), 2)});
      larges.push_back(
          {"Messages, 4 base64 images", measure_large_request(gateway, large_messages_request(10 * MB, 4, 2 * MB), 2)});
    }

    if (!rows.empty()) {
      std::cout << "\n| request | conns | direct req/s | gateway req/s | ratio | floor req/s | direct p50 / p99 ms "
                   "| gateway p50 / p99 ms | floor p50 / p99 ms | added p50 ms | gateway CPU ms / req | target |\n"
                << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
      for (const auto& r : rows) {
        std::cout << "| " << r.name << " | " << r.connections << " | " << fmt(r.direct.rps, 0) << " | "
                  << fmt(r.through.rps, 0) << " | " << fmt(r.through.rps / r.direct.rps) << " | "
                  << (r.has_floor ? fmt(r.floor.rps, 0) : "") << " | " << fmt(r.direct.p50_ms, 3) << " / "
                  << fmt(r.direct.p99_ms, 3) << " | " << fmt(r.through.p50_ms, 3) << " / " << fmt(r.through.p99_ms, 3)
                  << " | " << (r.has_floor ? fmt(r.floor.p50_ms, 3) + " / " + fmt(r.floor.p99_ms, 3) : "") << " | "
                  << fmt(r.through.p50_ms - r.direct.p50_ms, 3) << " | " << fmt(r.through.cpu_ms_per_request, 3)
                  << " | " << r.target << " |\n";
      }
    }
    if (want("first-byte")) {
      std::cout << "\n| streamed Messages, first byte, 1 connection | p50 / p99 ms |\n|---|---:|\n"
                << "| direct | " << fmt(ttfb_direct.first, 3) << " / " << fmt(ttfb_direct.second, 3) << " |\n"
                << "| gateway | " << fmt(ttfb_gateway.first, 3) << " / " << fmt(ttfb_gateway.second, 3) << " |\n"
                << "| floor | " << fmt(ttfb_floor.first, 3) << " / " << fmt(ttfb_floor.second, 3) << " |\n";
    }
    if (!beside.empty()) {
      std::cout << "\n| beside the floor | gateway | floor | gateway / floor | target | |\n"
                << "|---|---:|---:|---:|---|---|\n";
      for (const auto& b : beside) {
        std::cout << "| " << b.figure << " | " << fmt(b.gateway, b.digits) << " | " << fmt(b.floor, b.digits) << " | "
                  << (b.floor > 0 ? fmt(b.gateway / b.floor) : "") << " | " << b.target << " | "
                  << (b.target.empty() ? ""
                      : b.met          ? "met"
                                       : "MISSED")
                  << " |\n";
      }
    }
    if (!larges.empty()) {
      std::cout << "\n| large request | MB | gateway CPU s | CPU ms per MB | answered in s | small requests "
                   "p99 ms, quiet / during | added p99 ms | small requests worst ms, quiet / during | /ready worst ms, "
                   "quiet / during | small requests during "
                   "| target |\n"
                << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
      for (const auto& [name, l] : larges) {
        const double per_mb = l.cpu_seconds * 1000 / l.megabytes;
        const double added = l.small_during.p99_ms - l.small_before.p99_ms;
        std::cout << "| " << name << " | " << fmt(l.megabytes, 1) << " | " << fmt(l.cpu_seconds) << " | "
                  << fmt(per_mb, 1) << " | " << fmt(l.alone_seconds) << " | " << fmt(l.small_before.p99_ms) << " / "
                  << fmt(l.small_during.p99_ms) << " | " << fmt(added) << " | " << fmt(l.small_before.worst_ms) << " / "
                  << fmt(l.small_during.worst_ms) << " | " << fmt(l.ready_before.worst_ms) << " / "
                  << fmt(l.ready_during.worst_ms) << " | " << l.small_during.count << " | <= 20 ms CPU per MB ("
                  << (per_mb <= 20 ? "met" : "MISSED") << "), adds <= 20 ms p99 (" << (added <= 20 ? "met" : "MISSED")
                  << ") |\n";
      }
    }
    std::cout << "\n| gateway resident memory | MB | target |\n|---|---:|---|\n"
              << "| idle, after start | " << fmt(idle_mb, 1) << " | < 30 |\n";
    if (want("throughput")) std::cout << "| peak under the 130 KB load | " << fmt(peak_mb, 1) << " | |\n";
    std::cout << "| idle, after the runs | " << fmt(idle_after_mb, 1) << " | |\n";
    if (want("held")) {
      std::cout << "| " << HELD << " open streamed 130 KB requests (bodies " << fmt(bodies_mb, 1) << " MB) | "
                << fmt(held_mb, 1) << " (" << fmt(held_mb / bodies_mb) << " x the bodies) | <= 3 x the bodies |\n";
    }
    std::cout << "\nwrk " << seconds << " s per run; gateway and floor on CPUs " << gateway_cpus
              << ", fake upstream on " << env_or("BENCH_BENCH_CPUS", "2-3") << ", wrk on " << wrk_cpus << ".\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "gateway_bench: " << e.what() << '\n';
    return 1;
  }
}
