// Compression of the ~130 KB agent request: the time of one engine call as
// a front end awaits it (decision, result-cache key, the hop to the
// engine's pool and back, the library), per profile, with the tokens it
// saves as counters; the library called directly, to show what the engine
// adds around it (size estimate, result key, cache copy, pool hop); and the
// parse of the request, which the ratio line measures compression against.
#include "agent_request.h"
#include "ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "compress/engine.h"
#include "compress/runtime.h"
#include "stats/connection.h"

namespace lumaro::bench {
namespace {

namespace bj = boost::json;

// The engine over a throw-away statistics file, compression on, the
// built-in library initialised; categories name their own profile.
struct World {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "lumaro_compress_bench";
  compress::CompressRuntime runtime{compress::HubEnvironment{}};
  std::shared_ptr<compress::CompressStore> store;
  std::unique_ptr<compress::CompressEngine> engine;
  bj::array messages;
  stats::Entry entry;

  World() {
    base::set_level(spdlog::level::warn);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto db = std::make_shared<stats::Connection>(dir / "stats.db", stats::open_database_blocking(dir / "stats.db"));
    store = std::make_shared<compress::CompressStore>(db);
    store->init_blocking(true);
    compress::Capabilities caps;
    caps.text_compression = caps.length_prediction = caps.kompress_ready = true;
    runtime.set_capabilities(caps);
    runtime.initialize_subsystems();
    engine = std::make_unique<compress::CompressEngine>(
        store, runtime, base::system_clock(),
        [](std::string_view id) -> std::optional<std::string> { return std::string(id); });
    messages = agent_request().as_object().at("messages").as_array();
    // A last user turn that each iteration changes, so the result cache misses.
    messages.push_back(bj::object{{"role", "user"}, {"content", "Continue."}});
    entry.id = "bench";
    entry.protocol = "anthropic";
  }
  ~World() {
    engine->shutdown_blocking();
    base::shutdown_worker_pool_blocking();
    std::filesystem::remove_all(dir);
  }
  void next_turn(std::int64_t i) {
    messages.back().as_object()["content"] = "Continue with step " + std::to_string(i) + ".";
  }
};

World& world() {
  static World w;
  return w;
}

void report(benchmark::State& state, const compress::CompressResult& r) {
  state.counters["tokens_in"] = static_cast<double>(r.tokens_before);
  state.counters["saved"] = static_cast<double>(r.tokens_saved);
  state.counters["saved_%"] = r.compression_ratio * 100.0;
  if (r.skipped) state.SkipWithError(("skipped: " + r.skip_reason).c_str());
}

// One awaited engine call on a loop, as a front end makes it.
void bm_compress(benchmark::State& state, const char* profile) {
  World& w = world();
  const std::string label = std::string("cat_") + profile;
  compress::CompressResult last;
  std::int64_t i = 0;
  boost::asio::io_context io;
  for (auto _ : state) {
    w.next_turn(++i);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          last = co_await w.engine->compress(w.entry, label, w.messages, "claude-sonnet-4-5");
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    io.restart();
  }
  report(state, last);
}

// The library alone, on the calling thread: what the engine's call wraps.
void bm_library(benchmark::State& state) {
  World& w = world();
  auto settings = w.engine->get_settings_blocking();
  auto profile = w.store->get_profile_blocking("standard");
  compress::CompressResult last;
  std::int64_t i = 0;
  for (auto _ : state) {
    w.next_turn(++i);
    last = w.engine->execute(w.messages, "claude-sonnet-4-5", *settings, *profile);
  }
  report(state, last);
}

// What the gateway spends on every request anyway: reading its body.
void bm_parse_request(benchmark::State& state) {
  const std::string text = agent_request_text();
  for (auto _ : state) benchmark::DoNotOptimize(bj::parse(text));
}

BENCHMARK_CAPTURE(bm_compress, conservative, "conservative")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(bm_compress, standard, "standard")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(bm_compress, aggressive, "aggressive")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_library)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_parse_request)->Unit(benchmark::kMillisecond)->UseRealTime();

// Compressing a request costs no more than reading it a few times over.
LUMARO_BENCH_RATIO("compress on the pool (standard) / parse of the request", "bm_compress/standard/real_time",
                   "bm_parse_request/real_time", 4.0);

}  // namespace
}  // namespace lumaro::bench
