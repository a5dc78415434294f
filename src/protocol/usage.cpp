#include "protocol/usage.h"

#include <cmath>
#include <limits>
#include <string_view>

namespace lumaro::protocol {
namespace bj = boost::json;

namespace {

constexpr std::int64_t MAX_COUNT = std::numeric_limits<std::int64_t>::max();

// A usage mapping that is absent or holds no member offers nothing.
bool offers(const bj::object* usage) { return usage != nullptr && !usage->empty(); }

}  // namespace

std::int64_t add_counts(std::int64_t a, std::int64_t b) { return a > MAX_COUNT - b ? MAX_COUNT : a + b; }

std::int64_t NormalizedUsage::prompt_tokens_gross() const {
  return add_counts(add_counts(input_tokens, cache_read_tokens), cache_creation_tokens);
}

std::int64_t read_count(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64: return v.get_int64() >= 0 && v.get_int64() <= MAX_REPORTED_COUNT ? v.get_int64() : 0;
    case bj::kind::uint64:
      return v.get_uint64() <= static_cast<std::uint64_t>(MAX_REPORTED_COUNT)
                 ? static_cast<std::int64_t>(v.get_uint64())
                 : 0;
    case bj::kind::double_: {
      // "12.0" is a whole number written oddly; "7.5", "1e19" and NaN are not counts.
      const double d = v.get_double();
      if (!(d >= 0 && d <= static_cast<double>(MAX_REPORTED_COUNT)) || std::trunc(d) != d) return 0;
      return static_cast<std::int64_t>(d);
    }
    default: return 0;
  }
}

std::int64_t read_count(const bj::object& o, bj::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? 0 : read_count(it->value());
}

namespace {

// Sets `count` from the first of `keys` that `usage` holds as a count:
// present members replace, 0 included; absent ones (or null, or no count)
// keep it.
void revise(std::int64_t& count, const bj::object& usage, std::initializer_list<bj::string_view> keys) {
  for (bj::string_view key : keys) {
    const bj::value* v = usage.if_contains(key);
    if (v == nullptr) continue;
    const std::int64_t n = read_count(*v);
    // Null and what is no count (a string, a fraction) say nothing.
    if (n == 0 && !(v->is_number() && v->to_number<double>() == 0.0)) continue;
    count = n;
    return;
  }
}

}  // namespace

NormalizedUsage normalize_anthropic(std::initializer_list<const bj::object*> usages) {
  NormalizedUsage u;
  for (const bj::object* usage : usages) {
    if (!offers(usage)) continue;
    // A later event revises an earlier one: message_delta's counts are the
    // final ones (its input and cache counts include what server tools
    // read after message_start, its output replaces message_start's
    // placeholder). What it leaves out keeps the earlier count; what it
    // gives, 0 included, replaces it.
    revise(u.input_tokens, *usage, {"input_tokens", "prompt_tokens"});
    revise(u.cache_creation_tokens, *usage, {"cache_creation_input_tokens"});
    revise(u.cache_read_tokens, *usage, {"cache_read_input_tokens"});
    revise(u.output_tokens, *usage, {"output_tokens", "completion_tokens"});
  }
  return u;
}

NormalizedUsage normalize_openai(const bj::object* usage) {
  NormalizedUsage u;
  if (!offers(usage)) return u;
  const std::int64_t prompt = read_count(*usage, "prompt_tokens");
  const bj::value* cached = nullptr;
  if (auto it = usage->find("prompt_tokens_details"); it != usage->end() && it->value().is_object()) {
    cached = it->value().get_object().if_contains("cached_tokens");
  }
  // The standard details member wins, even when it says 0.
  u.cache_read_tokens =
      cached != nullptr && !cached->is_null() ? read_count(*cached) : read_count(*usage, "prompt_cache_hit_tokens");
  // A cache miss is a prompt token read afresh, not one written into the
  // cache: the misses are the input, which the prompt less the hits already
  // is. Chat providers report no cache writes.
  u.input_tokens = prompt > u.cache_read_tokens ? prompt - u.cache_read_tokens : 0;
  if (prompt == 0) u.input_tokens = read_count(*usage, "prompt_cache_miss_tokens");
  u.output_tokens = read_count(*usage, "completion_tokens");
  if (auto it = usage->find("completion_tokens_details"); it != usage->end() && it->value().is_object()) {
    u.reasoning_tokens = read_count(it->value().get_object(), "reasoning_tokens");
  }
  return u;
}

namespace {

// Real upstreams write `input_tokens_details`; some write `input_token_details`.
const bj::object* details(const bj::object& usage, bj::string_view spelled, bj::string_view other) {
  for (auto key : {spelled, other}) {
    if (auto it = usage.find(key); it != usage.end() && it->value().is_object()) return &it->value().get_object();
  }
  return nullptr;
}

}  // namespace

NormalizedUsage normalize_responses(const bj::object* usage) {
  NormalizedUsage u;
  if (!offers(usage)) return u;
  u.input_tokens = read_count(*usage, "input_tokens");
  u.output_tokens = read_count(*usage, "output_tokens");
  if (const bj::object* in = details(*usage, "input_tokens_details", "input_token_details")) {
    u.cache_read_tokens = read_count(*in, "cached_tokens");
    u.cache_creation_tokens = read_count(*in, "cache_creation_tokens");
  }
  // The reported input includes cache reads; take them out only when the
  // numbers are consistent, so a provider that already excludes them is not
  // pushed toward zero. Creation stays inside the input count.
  const std::int64_t cached = add_counts(u.cache_read_tokens, u.cache_creation_tokens);
  if (cached > 0 && u.input_tokens >= cached) u.input_tokens -= u.cache_read_tokens;
  if (const bj::object* out = details(*usage, "output_tokens_details", "output_token_details")) {
    u.reasoning_tokens = read_count(*out, "reasoning_tokens");
  }
  return u;
}

}  // namespace lumaro::protocol
