#include "token_counter/counter.h"

#include "base/json.h"
#include "token_counter/fallback.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaro::token_counter {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// `chars` ASCII characters of which `line_feeds` are evenly spread "\n".
std::string lines(int chars, int line_feeds) {
  std::string out(chars, 'a');
  for (int i = 0; i < line_feeds; ++i) out[static_cast<std::size_t>(i) * (chars / line_feeds) + 1] = '\n';
  return out;
}

TEST(EstimateTokens, ByKindOfContent) {
  const std::string cjk = "中文";                                       // 2 code points, 6 bytes
  const std::string cjk_sample = repeat("中", 200) + repeat("a", 300);  // 40 % of the sample
  struct Case {
    const char* name;
    std::string text;
    std::int64_t tokens;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"never below 1", "ab", 1},
      {"plain text", std::string(35, 'a'), 10},
      {"CJK counts characters, not bytes", cjk + cjk, 2},
      {"kana and hangul are CJK too", "ひらカタ한글", 4},
      {"JSON object after blanks", "  {\"a\": 1}", 2},
      {"JSON after a wide blank", "\u3000[1, 2, 3, 4, 5, 6, 7]", 5},
      {"quoted string", "\"abcdefgh\"", 2},
      {"code: more than 2 % line feeds", lines(1000, 30), 263},
      {"prose: 2 % line feeds or fewer", lines(1000, 20), 285},
      {"short text is never line-structured", lines(100, 10), 28},
      {"JSON keeps its divisor however many lines", "[" + repeat("\n1,", 333), 250},
      {"CJK share in the first 500", cjk_sample + repeat("b", 500), 666},
      {"CJK outside the sample is ignored", repeat("a", 500) + repeat("中", 500), 285},
      {"CJK just at 30 % is not enough", repeat("中", 150) + repeat("a", 350), 142},
      {"invalid bytes count one each", std::string("\xff\xfe\xfd\xfc\xfb\xfa\xf9"), 2},
      // Past the first 500 characters the text is read in bulk.
      {"invalid bytes after the sample count one each", repeat("a", 600) + "\xff\xfe\xfd" + repeat("a", 97), 200},
      {"line feeds after the sample count", lines(2000, 60), 526},
      {"first letter after 500 blanks", repeat(" ", 600) + "[1]", 150},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.name;
}

TEST(EstimateTokens, CjkRangesAreInclusive) {
  struct Case {
    char32_t cp;
    bool cjk;
  };
  const Case cases[] = {{0x4E00, true},  {0x9FFF, true},   {0x4DC0, false}, {0x3040, false}, {0x3096, true},
                        {0x30FB, false}, {0xD7A3, true},   {0xD7A4, false}, {0x2B81F, true}, {0x2EBF0, false},
                        {0x3134F, true}, {0x31350, false}, {U'a', false},   {0xFF10, false}};
  for (const auto& c : cases) EXPECT_EQ(is_cjk(c.cp), c.cjk) << std::hex << static_cast<unsigned>(c.cp);
}

TEST(EstimateMessages, PerMessageAndBlock) {
  struct Case {
    const char* name;
    const char* messages;
    std::int64_t tokens;
  };
  const Case cases[] = {
      {"empty list", R"([])", 0},
      {"string content", R"([{"role": "user", "content": "hello world"}])", 7},
      {"image and text blocks", R"([{"role": "user", "content": [{"type": "image", "source": {}},
                                                                  {"type": "text", "text": "ab"}]}])",
       1005},
      {"null content", R"([{"role": "user", "content": null}])", 4},
      {"missing content", R"([{"role": "assistant"}])", 4},
      {"not an object", R"(["hi", 3])", 8},
      {"tool use: name and rendered input", R"([{"role": "assistant", "content": [
           {"type": "tool_use", "id": "t1", "name": "read_file", "input": {"path": "/a"}}]}])",
       4 + 2 + 3},
      {"tool use without input", R"([{"role": "assistant", "content": [{"type": "tool_use", "name": "ls"}]}])", 5},
      {"tool result with block list", R"([{"role": "user", "content": [
           {"type": "tool_result", "content": [{"type": "text", "text": "ok"}]}]}])",
       4 + 8},
      {"blocks that count nothing", R"([{"role": "user", "content": [
           {"type": "image_url", "image_url": {"url": "x"}}, {"type": "thinking", "thinking": "long thoughts"},
           "stray", {"text": "no type"}]}])",
       4},
  };
  for (const auto& c : cases) {
    auto parsed = base::json::parse(c.messages);
    ASSERT_TRUE(parsed && parsed->is_array()) << c.name;
    EXPECT_EQ(estimate_messages_tokens(parsed->get_array()), c.tokens) << c.name;
  }
}

TEST(EstimateMessages, TextFormKeepsNonAsciiAndPythonSeparators) {
  auto v = base::json::parse(R"({"k": "中", "n": [1, 2]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(text_form(*v), R"({"k": "中", "n": [1, 2]})");
  EXPECT_EQ(text_form(boost::json::value("plain")), "plain");
}

TEST(TokenCounter, SourcesAndTextForm) {
  const auto& counter = get_counter();
  EXPECT_EQ(counter.count("", "any"), (CountResult{0, "upstream"}));
  EXPECT_EQ(counter.count("ab", "any"), (CountResult{1, "estimate"}));
  EXPECT_EQ(counter.count(std::string(35, 'a')).to_string(), "CountResult(tokens=10, source=estimate)");

  boost::json::array none;
  EXPECT_EQ(counter.count_messages(none), (CountResult{0, "upstream"}));
  auto messages = base::json::parse(R"([{"role": "user", "content": "hello world"}])")->get_array();
  EXPECT_EQ(counter.count_messages(messages, "m"), (CountResult{7, "estimate"}));
  EXPECT_EQ(counter.count_for_compress_threshold(messages, "m"), 7);
}

// The live tracker keeps one bucket per source word ("upstream", "local",
// "estimate"); two constants sharing a word would leave a bucket that never counts.
TEST(TokenCounter, SourceWordsAreDistinct) {
  EXPECT_EQ(SOURCE_LOCAL, "local");
  EXPECT_NE(SOURCE_LOCAL, SOURCE_ESTIMATE);
  EXPECT_NE(SOURCE_LOCAL, SOURCE_UPSTREAM);
  EXPECT_NE(SOURCE_ESTIMATE, SOURCE_UPSTREAM);
}

}  // namespace
}  // namespace lumaro::token_counter
