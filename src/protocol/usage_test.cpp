/*
 * Checks the usage readers against JSON fixtures: read_count's accepted range, the all-zero record
 * for absent, empty or null usage, and one table per normalizer. Each table case parses its
 * fixture with obj, runs the reader and compares the whole five-bucket record with one built by
 * buckets. On a mismatch, show prints every bucket of what came back.
 */
#include "protocol/usage.h"

#include "base/json.h"
#include "protocol/protocol_testing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumaro::protocol {
namespace {

namespace bj = boost::json;

using testing::obj;

// input, output, cache creation, cache read, reasoning
NormalizedUsage buckets(std::int64_t in, std::int64_t out, std::int64_t creation, std::int64_t read,
                        std::int64_t reasoning) {
  // Aggregate initialization follows NormalizedUsage's member order, so the argument order here
  // must stay input, output, creation, read, reasoning; reordering the struct's fields would swap
  // buckets in every expectation.
  return NormalizedUsage{in, out, creation, read, reasoning};
}

// Renders all five buckets on one line, so a failed comparison shows exactly which count differs.
std::string show(const NormalizedUsage& u) {
  return "in=" + std::to_string(u.input_tokens) + " out=" + std::to_string(u.output_tokens) +
         " creation=" + std::to_string(u.cache_creation_tokens) + " read=" + std::to_string(u.cache_read_tokens) +
         " reasoning=" + std::to_string(u.reasoning_tokens);
}

// The edges: 2^40 (1099511627776) is taken and one more is 0; 12.0 counts as 12 but 7.9 is 0;
// numbers beyond the int64 range (1e19, 18446744073709551615) and the most negative int64 are 0;
// strings of digits, booleans, null, arrays and objects are all 0.
TEST(ReadCount, TakesWholeNumbersUpTo2Pow40AndTreatsTheRestAsAbsent) {
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {
      {"7", 7},
      {"0", 0},
      {"12.0", 12},
      {"1099511627776", 1099511627776},  // 2^40
      {"1099511627777", 0},
      {"7.9", 0},
      {"-3", 0},
      {"-0.5", 0},
      {"1e19", 0},
      {"1e30", 0},
      {"18446744073709551615", 0},
      {"-9223372036854775808", 0},
      {"\"42\"", 0},
      {"\"99999999999999999999999\"", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
      {"{\"n\":1}", 0},
  };
  // ASSERT on the parse stops at a broken fixture instead of reporting it as a read_count failure.
  for (const auto& c : cases) {
    auto v = base::json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(read_count(*v), c.want) << c.json;
  }
}

// The nulls fixture mixes member names of all three protocols, each null, so one object exercises
// every reader's null handling.
TEST(NormalizeUsage, AbsentEmptyOrNullUsageGivesZeros) {
  const bj::object empty;
  const bj::object nulls = obj(
      R"({"input_tokens":null,"output_tokens":null,"prompt_tokens":null,"completion_tokens":null,
          "cache_read_input_tokens":null,"prompt_tokens_details":null,"input_tokens_details":null})");
  // The Anthropic reader also gets three copies of the same mapping, checking that repeated empty
  // or null events still leave zeros.
  for (const bj::object* u : {static_cast<const bj::object*>(nullptr), &empty, &nulls}) {
    EXPECT_EQ(normalize_anthropic({u}), NormalizedUsage{});
    EXPECT_EQ(normalize_anthropic({u, u, u}), NormalizedUsage{});
    EXPECT_EQ(normalize_openai(u), NormalizedUsage{});
    EXPECT_EQ(normalize_responses(u), NormalizedUsage{});
  }
}

// Counts are cumulative, so each bucket comes from the last event that gives it, not a sum. In the
// prompt-cache case the start's input of 9359 is replaced by the delta's 9632, giving 9632 rather
// than 18991.
TEST(NormalizeUsage, Anthropic) {
  struct Case {
    const char* name;
    // nullopt becomes a nullptr in the argument list, standing for an event that carried no usage.
    std::vector<std::optional<std::string>> usages;  // nullopt: absent
    NormalizedUsage want;
  } cases[] = {
      {"stream start then delta",
       {R"({"input_tokens":25,"output_tokens":1,"cache_read_input_tokens":10})", R"({"output_tokens":15})"},
       buckets(25, 15, 0, 10, 0)},
      {"chat-style members", {R"({"prompt_tokens":12,"completion_tokens":3})"}, buckets(12, 3, 0, 0, 0)},
      {"every count from the last event that gives it: they are cumulative",
       {R"({"input_tokens":0,"cache_creation_input_tokens":0})",
        R"({"input_tokens":9,"cache_creation_input_tokens":4,"output_tokens":2})",
        R"({"input_tokens":50,"cache_creation_input_tokens":7,"output_tokens":30})"},
       buckets(50, 30, 7, 0, 0)},
      {"server web search: message_delta holds the input the searches added",
       {R"({"input_tokens":2037,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":3})",
        R"({"input_tokens":15665,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":520,
            "server_tool_use":{"web_search_requests":1}})"},
       buckets(15665, 520, 0, 0, 0)},
      {"prompt cache: the delta's cumulative counts replace the start's",
       {R"({"input_tokens":9359,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1})",
        R"({"input_tokens":9632,"cache_creation_input_tokens":120,"cache_read_input_tokens":8000,"output_tokens":88})"},
       buckets(9632, 88, 120, 8000, 0)},
      {"a delta with output only keeps the start's input and cache counts",
       {R"({"input_tokens":25,"cache_read_input_tokens":10,"cache_creation_input_tokens":3,"output_tokens":1})",
        R"({"output_tokens":15})"},
       buckets(25, 15, 3, 10, 0)},
      {"a later zero is a count: it replaces the earlier one",
       {R"({"output_tokens":15})", R"({"output_tokens":0})"},
       buckets(0, 0, 0, 0, 0)},
      {"a final cache read of 0 replaces the start's: the prompt is the provider's 181",
       {R"({"input_tokens":181,"cache_read_input_tokens":55096,"cache_creation_input_tokens":0,"output_tokens":1})",
        R"({"input_tokens":181,"cache_read_input_tokens":0,"cache_creation_input_tokens":0,"output_tokens":40})"},
       buckets(181, 40, 0, 0, 0)},
      {"null and what is no count keep the earlier count",
       {R"({"input_tokens":20,"cache_read_input_tokens":7,"output_tokens":1})",
        R"({"input_tokens":null,"cache_read_input_tokens":"0","output_tokens":12})"},
       buckets(20, 12, 0, 7, 0)},
      {"absent start, delta only", {std::nullopt, R"({"input_tokens":8,"output_tokens":4.0})"}, buckets(8, 4, 0, 0, 0)},
      {"a count that is no count is absent",
       {R"({"input_tokens":"8","output_tokens":1e19})", R"({"output_tokens":-5,"cache_read_input_tokens":2.5})"},
       buckets(0, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    // reserve is needed: without it a later push_back could reallocate and leave the pointers
    // already stored in ptrs dangling.
    std::vector<bj::object> held;
    held.reserve(c.usages.size());
    std::vector<const bj::object*> ptrs;
    for (const auto& u : c.usages) {
      if (!u) {
        ptrs.push_back(nullptr);
        continue;
      }
      held.push_back(obj(*u));
      ptrs.push_back(&held.back());
    }
    while (ptrs.size() < 3) ptrs.push_back(nullptr);
    NormalizedUsage got = normalize_anthropic({ptrs[0], ptrs[1], ptrs[2]});
    EXPECT_EQ(got, c.want) << c.name << ": " << show(got);
  }
}

// Also checks prompt_tokens_gross. With 100 prompt tokens and 30 cached, input is 70, cache read
// is 30, and gross is back to 100. With only hits of 600 and misses of 400, gross is 1000. With
// prompt_tokens 10 and 30 cached, input stops at 0 and gross becomes 30.
TEST(NormalizeUsage, ChatCompletions) {
  struct Case {
    const char* usage;
    NormalizedUsage want;
    // Expected prompt_tokens_gross of the normalized record.
    std::int64_t gross;
  } cases[] = {
      {R"({"prompt_tokens":100,"completion_tokens":20})", buckets(100, 20, 0, 0, 0), 100},
      {R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":30},"completion_tokens":20,
           "completion_tokens_details":{"reasoning_tokens":8}})",
       buckets(70, 20, 0, 30, 8), 100},
      // The details member wins even at 0.
      {R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":0},"prompt_cache_hit_tokens":60})",
       buckets(100, 0, 0, 0, 0), 100},
      // A null cached count defers to the provider-specific member.
      {R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":null},"prompt_cache_hit_tokens":60})",
       buckets(40, 0, 0, 60, 0), 100},
      // Cache misses are the input, not cache writes: the whole prompt is 1,000.
      {R"({"prompt_tokens":1000,"prompt_cache_hit_tokens":600,"prompt_cache_miss_tokens":400})",
       buckets(400, 0, 0, 600, 0), 1000},
      {R"({"prompt_cache_hit_tokens":600,"prompt_cache_miss_tokens":400})", buckets(400, 0, 0, 600, 0), 1000},
      {R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":30}})", buckets(0, 0, 0, 30, 0), 30},
      {R"({"prompt_tokens":15,"completion_tokens":"x","completion_tokens_details":[1]})", buckets(15, 0, 0, 0, 0), 15},
      {R"({"prompt_tokens":"15","completion_tokens":1e19})", buckets(0, 0, 0, 0, 0), 0},
  };
  // Each fixture is parsed into a local object whose address goes to the reader, matching the
  // nullptr-or-mapping contract.
  for (const auto& c : cases) {
    bj::object u = obj(c.usage);
    NormalizedUsage got = normalize_openai(&u);
    EXPECT_EQ(got, c.want) << c.usage << ": " << show(got);
    EXPECT_EQ(got.prompt_tokens_gross(), c.gross) << c.usage;
  }
}

// Input 100 with 30 cached and 20 created leaves 70 as input. Input 40, which is below that sum of
// 50, is kept as 40. Both spellings, input_tokens_details and input_token_details, are read, and
// the same holds for the output details.
TEST(NormalizeUsage, Responses) {
  struct Case {
    const char* usage;
    NormalizedUsage want;
  } cases[] = {
      {R"({"input_tokens":100,"output_tokens":9,
           "input_tokens_details":{"cached_tokens":30,"cache_creation_tokens":20}})",
       buckets(70, 9, 20, 30, 0)},
      {R"({"input_tokens":100,"input_token_details":{"cached_tokens":30,"cache_creation_tokens":20}})",
       buckets(70, 0, 20, 30, 0)},
      // Less than the cached sum: the provider already left the cache out.
      {R"({"input_tokens":40,"input_tokens_details":{"cached_tokens":30,"cache_creation_tokens":20}})",
       buckets(40, 0, 20, 30, 0)},
      {R"({"input_tokens":50,"input_tokens_details":{"cached_tokens":50}})", buckets(0, 0, 0, 50, 0)},
      {R"({"input_tokens":10,"output_tokens":30,"output_tokens_details":{"reasoning_tokens":12}})",
       buckets(10, 30, 0, 0, 12)},
      {R"({"input_tokens":10,"output_tokens":30,"output_token_details":{"reasoning_tokens":12}})",
       buckets(10, 30, 0, 0, 12)},
      // The spelling real upstreams use wins when both are present.
      {R"({"input_tokens":10,"input_token_details":{"cached_tokens":1},"input_tokens_details":{"cached_tokens":4}})",
       buckets(6, 0, 0, 4, 0)},
      // A details member that is not a mapping is skipped for the other spelling.
      {R"({"input_tokens":10,"input_tokens_details":null,"input_token_details":{"cached_tokens":4}})",
       buckets(6, 0, 0, 4, 0)},
  };
  for (const auto& c : cases) {
    bj::object u = obj(c.usage);
    NormalizedUsage got = normalize_responses(&u);
    EXPECT_EQ(got, c.want) << c.usage << ": " << show(got);
  }
}

}  // namespace
}  // namespace lumaro::protocol
