// Routing's per-request work on an agent request: the exact-cache key, the
// one-walk request view and the semantic cache's hash embedding.
#include "agent_request.h"
#include "base/json.h"
#include "ratio.h"

#include "router/embedding.h"
#include "router/exact_cache.h"
#include "router/request_view.h"
#include <boost/json/serialize.hpp>

#include <benchmark/benchmark.h>

namespace {

namespace bj = boost::json;
using namespace lumaro;

const bj::value& request() {
  static const bj::value r = bench::agent_request();
  return r;
}
const bj::array& messages() { return request().at("messages").as_array(); }

// The library baseline: one compact serialisation of the same messages.
void bm_serialize_messages(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(messages()));
}
BENCHMARK(bm_serialize_messages)->Unit(benchmark::kMicrosecond);

void bm_exact_cache_key(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(router::exact_cache_key(messages()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(base::json::dump(messages()).size()));
}
BENCHMARK(bm_exact_cache_key)->Unit(benchmark::kMicrosecond);

void bm_request_view(benchmark::State& state) {
  for (auto _ : state) {
    router::RequestView view(messages());
    benchmark::DoNotOptimize(view.semantic_text.data());
  }
}
BENCHMARK(bm_request_view)->Unit(benchmark::kMicrosecond);

// The text the semantic cache embeds for this request (its last user turn).
void bm_hash_embedding_of_last_user_text(benchmark::State& state) {
  const router::RequestView view(messages());
  for (auto _ : state) benchmark::DoNotOptimize(router::hash_embedding(view.semantic_text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(view.semantic_text.size()));
}
BENCHMARK(bm_hash_embedding_of_last_user_text)->Unit(benchmark::kMicrosecond);

// The worst case: a text as long as the whole request.
void bm_hash_embedding_of_whole_request_text(benchmark::State& state) {
  const std::string text = base::json::dump(request());
  for (auto _ : state) benchmark::DoNotOptimize(router::hash_embedding(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(bm_hash_embedding_of_whole_request_text)->Unit(benchmark::kMicrosecond);

}  // namespace
