// The JSON dumper against Boost.JSON's own serializer on an agent body, and
// what reading that body costs (the parse every request pays).
#include "agent_request.h"
#include "ratio.h"

#include "base/json.h"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <cstdio>
#include <cstdlib>

namespace lumaro::bench {
namespace {

namespace bj = boost::json;
namespace json = base::json;

const bj::value& body() {
  static const bj::value v = [] {
    bj::value built = agent_request();
    // A fast dumper that loses a byte is worse than a slow one: check that
    // every style reads back as the body before timing anything.
    for (const std::string& text : {json::dump(built), json::dump_python(built, true), json::dump_python(built, false),
                                    json::dump_indented(built)}) {
      if (bj::parse(text) != built) {
        std::fprintf(stderr, "json_bench: a dump style does not read back as the body\n");
        std::exit(1);
      }
    }
    return built;
  }();
  return v;
}

template <class Dump>
void run(benchmark::State& state, Dump dump) {
  const bj::value& v = body();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = dump(v);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["KB"] = static_cast<double>(bytes) / 1024;
}

void bm_serialize(benchmark::State& s) {
  run(s, [](const bj::value& v) { return bj::serialize(v); });
}
void bm_dump(benchmark::State& s) {
  run(s, [](const bj::value& v) { return json::dump(v); });
}
void bm_dump_python(benchmark::State& s) {
  run(s, [](const bj::value& v) { return json::dump_python(v, false); });
}
void bm_dump_python_ascii(benchmark::State& s) {
  run(s, [](const bj::value& v) { return json::dump_python(v, true); });
}
void bm_dump_indented(benchmark::State& s) {
  run(s, [](const bj::value& v) { return json::dump_indented(v); });
}

// The body as the gateway holds it (an object): written as it stands, and
// through a value made from it, which copies the whole tree first.
void bm_dump_object(benchmark::State& s) {
  run(s, [](const bj::value& v) { return json::dump(v.get_object()); });
}
void bm_dump_object_as_value(benchmark::State& s) {
  run(s, [](const bj::value& v) { return json::dump(bj::value(v.get_object())); });
}

// Parsing the body's text as the gateway does, into an arena of the text's
// size and a half, and dropping it.
void bm_parse(benchmark::State& s) {
  const std::string text = json::dump(body());
  for (auto _ : s) {
    bj::monotonic_resource arena(text.size() + text.size() / 2 + 1024);
    bj::value v = bj::parse(text, &arena);
    benchmark::DoNotOptimize(v);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * s.iterations());
  s.counters["KB"] = static_cast<double>(text.size()) / 1024;
}

BENCHMARK(bm_serialize);
BENCHMARK(bm_dump);
BENCHMARK(bm_dump_python);
BENCHMARK(bm_dump_python_ascii);
BENCHMARK(bm_dump_indented);
BENCHMARK(bm_dump_object);
BENCHMARK(bm_dump_object_as_value);
BENCHMARK(bm_parse);

LUMARO_BENCH_RATIO("json::dump / boost::json::serialize", "bm_dump", "bm_serialize", 1.5);
LUMARO_BENCH_RATIO("json::dump_python / boost::json::serialize", "bm_dump_python", "bm_serialize", 1.5);
LUMARO_BENCH_RATIO("json::dump_python(ascii) / boost::json::serialize", "bm_dump_python_ascii", "bm_serialize", 1.5);
LUMARO_BENCH_RATIO("json::dump_indented / boost::json::serialize", "bm_dump_indented", "bm_serialize", 1.5);

}  // namespace
}  // namespace lumaro::bench
