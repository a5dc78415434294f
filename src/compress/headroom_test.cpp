#include "compress/headroom.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/utf8.h"
#include "token_counter/fallback.h"

namespace lumaro::compress::headroom {
namespace {

namespace bj = boost::json;

TEST(HeadroomText, WhitespaceNormalisationKeepsCodeFencesApartFromTrailingBlanks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a  \nb\t\n", "a\nb\n"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"```\nx = 1   \n\n\n\ny\n```\n\n\n\nz", "```\nx = 1\n\n\n\ny\n```\n\nz"},
      {"  indented\n    kept", "  indented\n    kept"},
      {"no change", "no change"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_whitespace(c.in), c.out) << c.in;
}

TEST(HeadroomText, JsonCompactionDropsOnlyWhiteSpaceOutsideStrings) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"{\n  \"a\": 1,\n  \"b\": [ 1, 2 ]\n}", R"({"a":1,"b":[1,2]})"},
      {"[ 12345678901234567890123, 1.50, 1e5 ]", "[12345678901234567890123,1.50,1e5]"},
      {"{ \"s\": \"two  spaces \\\" and\\\\ \" }", R"({"s":"two  spaces \" and\\ "})"},
      {"not json at all", std::nullopt},
      {"{ \"broken\": ", std::nullopt},
      {R"({"already":"compact"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_json(c.in), c.out) << c.in;
}

TEST(HeadroomText, RepeatedAndSimilarLinesFoldWithTheirCount) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"ok\nok\nok\nok\ndone\n", "ok\n[... previous line repeated 3 more times ...]\ndone\n"},
      {"ok\nok\ndone", "ok\nok\ndone"},
      {"t=1 fetch 200\nt=2 fetch 200\nt=3 fetch 200\nt=10 fetch 200\nend",
       "t=1 fetch 200\n[... 2 similar lines omitted ...]\nt=10 fetch 200\nend"},
      {"```\nx\nx\nx\nx\n```", "```\nx\nx\nx\nx\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_repeated_lines(c.in), c.out) << c.in;
}

TEST(HeadroomText, HeadAndTailSayWhatWasLeftOutAndCutOnCharacters) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "第" + std::to_string(i) + "行 日志内容\n";
  std::string kept = keep_head_and_tail(text, 600);
  EXPECT_LT(kept.size(), 800u);
  EXPECT_TRUE(kept.starts_with("第0行"));
  EXPECT_TRUE(kept.ends_with("第399行 日志内容\n"));
  EXPECT_NE(kept.find(" characters omitted ...]"), std::string::npos);
  EXPECT_TRUE(base::utf8::is_valid(kept));

  std::string one_line(5000, 'x');
  one_line.replace(1000, 3, "语");
  EXPECT_TRUE(base::utf8::is_valid(keep_head_and_tail(one_line, 1500)));
  EXPECT_EQ(keep_head_and_tail("short", 600), "short");
}

// A Messages-protocol conversation: a pretty JSON tool result and a log tool
// result early on, an image, a user question and a protected tail.
bj::array conversation() {
  bj::object big;
  bj::array rows;
  for (int i = 0; i < 150; ++i)
    rows.push_back(bj::object{{"id", i}, {"name", "item " + std::to_string(i)}, {"ok", true}});
  big["rows"] = rows;
  std::string log;
  for (int i = 0; i < 600; ++i)
    log += "2026-03-01 09:00:" + std::to_string(i % 60) + " GET /health 200 in " + std::to_string(i) + "ms   \n";
  bj::array messages;
  messages.push_back(bj::object{{"role", "user"}, {"content", "Please  look at the data.\n\n\n\nThanks   "}});
  messages.push_back(bj::object{
      {"role", "assistant"},
      {"content",
       bj::array{
           bj::object{{"type", "text"}, {"text", "Reading."}},
           bj::object{
               {"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read"}, {"input", bj::object{{"path", "a.json"}}}},
           bj::object{{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "logs"}, {"input", bj::object{}}}}}});
  messages.push_back(bj::object{
      {"role", "user"},
      {"content",
       bj::array{
           bj::object{
               {"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", base::json::dump_indented(big, 4)}},
           bj::object{{"type", "tool_result"},
                      {"tool_use_id", "toolu_2"},
                      {"content", bj::array{bj::object{{"type", "text"}, {"text", log}}}}},
           bj::object{
               {"type", "image"},
               {"source", bj::object{{"type", "base64"}, {"media_type", "image/png"}, {"data", "AAAA    AAAA"}}}}}}});
  messages.push_back(bj::object{{"role", "assistant"}, {"content", "Noted."}});
  messages.push_back(bj::object{{"role", "user"}, {"content", "recent   \n\n\n\n  question"}});
  return messages;
}

TEST(HeadroomCompress, LosslessStepsKeepStructureAndTheProtectedTail) {
  auto in = conversation();
  CompressOptions o;
  o.protect_recent = 1;
  o.min_tokens = 100;
  auto out = compress(in, o);
  EXPECT_GT(out.tokens_saved, 0);
  EXPECT_EQ(out.tokens_before, token_counter::estimate_messages_tokens(in));
  EXPECT_EQ(out.tokens_after, token_counter::estimate_messages_tokens(out.messages));
  EXPECT_EQ(out.transforms, (std::vector<std::string>{std::string(JSON_COMPACT), std::string(WHITESPACE)}));

  const auto& results = out.messages[2].as_object().at("content").as_array();
  // The JSON tool output means the same after compaction.
  EXPECT_EQ(bj::parse(results[0].as_object().at("content").as_string()),
            bj::parse(in[2].as_object().at("content").as_array()[0].as_object().at("content").as_string()));
  EXPECT_EQ(results[0].as_object().at("tool_use_id"), "toolu_1");
  EXPECT_EQ(results[1].as_object().at("tool_use_id"), "toolu_2");
  EXPECT_EQ(results[2], in[2].as_object().at("content").as_array()[2]) << "image block changed";
  EXPECT_EQ(out.messages[1], in[1]) << "assistant tool calls changed";
  EXPECT_EQ(out.messages[0], in[0]) << "user text changed without the user switch";
  EXPECT_EQ(out.messages[4], in[4]) << "protected message changed";
  // No target ratio: nothing lossy, every log line is still there.
  std::string_view log_out = results[1].as_object().at("content").as_array()[0].as_object().at("text").as_string();
  EXPECT_EQ(std::count(log_out.begin(), log_out.end(), '\n'), 600);
  EXPECT_EQ(log_out.find("   \n"), std::string_view::npos);

  o.compress_user_messages = true;
  EXPECT_EQ(compress(in, o).messages[0].as_object().at("content"), "Please  look at the data.\n\nThanks");
}

TEST(HeadroomCompress, LossyStepsRunOnlyAsFarAsTheTargetAsks) {
  auto in = conversation();
  CompressOptions o;
  o.protect_recent = 1;
  o.min_tokens = 100;
  struct Case {
    double ratio;
    std::vector<std::string_view> transforms;
  } cases[] = {
      {0.99, {JSON_COMPACT, WHITESPACE}},
      {0.5, {JSON_COMPACT, WHITESPACE, LINE_FOLDING}},
      {0.05, {JSON_COMPACT, WHITESPACE, LINE_FOLDING, HEAD_TAIL}},
  };
  for (const auto& c : cases) {
    o.target_ratio = c.ratio;
    auto out = compress(in, o);
    EXPECT_EQ(out.transforms, std::vector<std::string>(c.transforms.begin(), c.transforms.end())) << c.ratio;
    // The running count kept while cutting is the estimator's count of the
    // list that goes out (the log result is a list of blocks, counted whole).
    EXPECT_EQ(out.tokens_after, token_counter::estimate_messages_tokens(out.messages)) << c.ratio;
    EXPECT_EQ(out.messages.size(), in.size());
    EXPECT_EQ(out.messages[2].as_object().at("content").as_array()[1].as_object().at("tool_use_id"), "toolu_2");
  }
}

TEST(HeadroomCompress, ShortListsComeBackUnchanged) {
  auto in = conversation();
  CompressOptions o;
  o.min_tokens = 1'000'000;
  auto out = compress(in, o);
  EXPECT_EQ(out.messages, in);
  EXPECT_EQ(out.tokens_saved, 0);
  EXPECT_GT(out.tokens_before, 0);
}

TEST(HeadroomImages, HighAndAutoDetailAreLoweredAndAnthropicImagesKept) {
  auto in = *base::json::parse(R"([{"role":"user","content":[
      {"type":"image_url","image_url":{"url":"u1","detail":"high"}},
      {"type":"image_url","image_url":{"url":"u2"}},
      {"type":"image_url","image_url":{"url":"u3","detail":"low"}},
      {"type":"image","source":{"type":"base64","data":"x"}}]}])");
  EXPECT_TRUE(has_images(in.as_array()));
  auto out = lower_image_detail(in.as_array(), "openai");
  const auto& parts = out[0].as_object().at("content").as_array();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(parts[i].as_object().at("image_url").as_object().at("detail"), "low");
  EXPECT_EQ(parts[3], in.as_array()[0].as_object().at("content").as_array()[3]);
  EXPECT_FALSE(has_images(*base::json::parse(R"([{"role":"user","content":"text"}])")->if_array()));
}

}  // namespace
}  // namespace lumaro::compress::headroom
