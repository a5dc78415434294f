// Token usage as the three upstream protocols report it, folded into one
// record of five buckets for the request log and the live metrics.
// Pure functions without state; safe on any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <initializer_list>

namespace lumaro::protocol {

// Every bucket is at least 0; a bucket the upstream did not report is 0.
// Reasoning is a share of output; input and the two cache buckets add up
// to the whole prompt.
struct NormalizedUsage {
  std::int64_t input_tokens = 0;           // prompt tokens not read from the cache
  std::int64_t output_tokens = 0;          // everything generated, reasoning included
  std::int64_t cache_creation_tokens = 0;  // prompt tokens written into the cache
  std::int64_t cache_read_tokens = 0;      // prompt tokens read from the cache
  std::int64_t reasoning_tokens = 0;       // the reasoning part of output_tokens

  // The size of the whole prompt.
  std::int64_t prompt_tokens_gross() const;

  bool operator==(const NormalizedUsage&) const = default;
};

// The sum of two counts (each at least 0), clamped instead of overflowing on
// absurd reports.
std::int64_t add_counts(std::int64_t a, std::int64_t b);

// The largest token count an upstream may report (2^40); anything above is
// taken for garbage, not clamped, so that no sum of counts can overflow.
inline constexpr std::int64_t MAX_REPORTED_COUNT = std::int64_t{1} << 40;

// One count as upstreams send it: a whole number from 0 to
// MAX_REPORTED_COUNT. Anything else (negative, with a fraction, larger, a
// string, a boolean) counts as absent: 0, which callers estimate.
std::int64_t read_count(const boost::json::value& v);
// The member `key` of `o` read as a count; 0 when absent.
std::int64_t read_count(const boost::json::object& o, boost::json::string_view key);

// One reader per provider protocol, for answers in one piece and streams
// alike.

// Anthropic Messages usage. A stream passes the usage mappings of its
// message_start, message_delta and message_stop events in that order; an
// answer in one piece passes its single usage. nullptr and empty mappings
// are skipped; a count a later mapping gives (0 included) replaces the
// earlier one, a count it leaves out keeps it.
NormalizedUsage normalize_anthropic(std::initializer_list<const boost::json::object*> usages);

// The `usage` member of a Chat Completions answer or chunk; nullptr when
// absent. Cache hits are cache reads; cache misses are the input.
NormalizedUsage normalize_openai(const boost::json::object* usage);

// The `usage` member of a Responses answer or completion event; nullptr when absent.
NormalizedUsage normalize_responses(const boost::json::object* usage);

}  // namespace lumaro::protocol
