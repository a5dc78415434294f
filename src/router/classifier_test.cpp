#include "router/classifier.h"

#include "base/json.h"
#include "base/log_capture.h"
#include "base/utf8.h"
#include "router/classifier_prompts.h"
#include "router/pipeline_testing.h"
#include "token_counter/fallback.h"

#include <gtest/gtest.h>

namespace lumaro::router {
namespace {

namespace bj = boost::json;
namespace net = boost::asio;
using namespace testing;
using base::LogCapture;

class ClassifierTest : public RoutingTest {
 protected:
  ClassifierResult classify(const bj::array& messages) {
    auto enabled = dispatcher_->categories().enabled_categories();
    Classifier classifier(*dispatcher_, tracker_);
    return run([&]() -> net::awaitable<ClassifierResult> {
      http::Client client(co_await net::this_coro::executor);
      const RequestView request(messages);
      co_return co_await classifier.classify_v3(cfg_, request, client, *enabled);
    }());
  }

  // The system and user texts of the newest classifier call.
  std::pair<std::string, std::string> sent_prompts() const {
    auto body = upstream_.last_request().json();
    const auto& msgs = body.at("messages").as_array();
    return {std::string(msgs.at(0).at("content").as_string()), std::string(msgs.at(1).at("content").as_string())};
  }
};

TEST(TrivialTest, ShortFollowUpsAndEditsNeedNoCall) {
  struct Case {
    bj::array messages;
    bool trivial;
  } cases[] = {
      {user_says("好的"), true},
      {user_says("OK"), true},
      {user_says("  继续吧 "), true},
      {user_says("I see"), true},
      {user_says("Much appreciated"), true},
      {user_says("哪个更好一些呢，你觉得在这种情况下哪一个更适合我们的团队?"), true},
      // Pattern 5 allows 20 characters before 改成; the edit rule allows 30.
      {user_says("把" + repeat("甲", 25) + "改成" + repeat("乙", 13)), true},
      {user_says("why is it so"), false},  // short, but asks why
      {user_says("`x` vs `y`"), false},    // short, but holds code
      {user_says("请帮我设计一个缓存"), false},
      {user_says("Please write a function that parses dates"), false},
      {user_says("把它改成\n另一个完全不同的样子然后再给我看看"), false},  // the edit rule does not span lines
      {bj::array{}, false},
      // Only a tool result in the last user message: the user message before it decides.
      {bj::array{message("user", "谢谢"), message("assistant", "ok"),
                 message("user", bj::array{bj::object{{"type", "tool_result"}, {"content", "42"}}})},
       true},
      {bj::array{message("user", "Please write a function that parses dates"), message("user", nullptr)}, false},
      {bj::array{message("user", "ok"), message("assistant", "Please write a function that parses dates")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::json::dump(c.messages));
    EXPECT_EQ(is_trivially_simple(RequestView(c.messages)), c.trivial);
  }
}

TEST(ConversationText, LastUserRequestWithTwoContextLines) {
  struct Case {
    bj::array messages;
    std::string expected;
  } cases[] = {
      {user_says("hello there"), "=== 用户最新请求 ===\nhello there"},
      {bj::array{message("user", "first question"), message("assistant", "answer"), message("user", "second question"),
                 message("assistant", "answer"), message("user", "third")},
       "=== 用户最新请求 ===\nthird\n\n=== 上文（简要） ===\nfirst question\nsecond question"},
      {bj::array{message("user", "zero"), message("user", "one"), message("user", "two"), message("user", "now")},
       "=== 用户最新请求 ===\nnow\n\n=== 上文（简要） ===\none\ntwo"},
      {bj::array{message("user", "earlier"),
                 message("user", bj::array{bj::object{{"type", "tool_result"}, {"content", "x"}}})},
       "（无用户消息）"},
      {bj::array{message("user", nullptr)}, "（无用户消息）"},
      {bj::array{message("user", bj::array{text_block("look"), typed_block("image"), typed_block("tool_use"),
                                           typed_block("audio"), typed_block("video"), typed_block("file")})},
       "=== 用户最新请求 ===\nlook [图片] [音频] [视频] [文档]"},
      {bj::array{message("user", nullptr), message("user", "now")}, "=== 用户最新请求 ===\nnow"},
      {bj::array{message("user", repeat("长", 250)), message("user", "now")},
       "=== 用户最新请求 ===\nnow\n\n=== 上文（简要） ===\n" + repeat("长", 200)},
      {user_says(repeat("x", 1501)), "=== 用户最新请求 ===\n" + repeat("x", 1500) + "\n...[truncated]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::json::dump(c.messages));
    EXPECT_EQ(extract_conversation(RequestView(c.messages)), c.expected);
  }
}

TEST(Truncation, CharacterCutKeepsHeadAndTailAroundTheMarker) {
  EXPECT_EQ(base::utf8::length(OMISSION_MARKER), 30u);
  EXPECT_EQ(truncate_chars("short", 200), "short");
  const std::string text = repeat("a", 300) + repeat("中", 300);
  const std::string cut = truncate_chars(text, 200);
  // 170 content characters: a third before the marker, the rest after it.
  EXPECT_EQ(cut, repeat("a", 56) + std::string(OMISSION_MARKER) + repeat("中", 114));
  EXPECT_EQ(base::utf8::length(cut), 200u);
}

TEST(Truncation, HeadAndTailFitTheTokenBudget) {
  EXPECT_EQ(truncate_head_tail("", 10, 100), "");
  EXPECT_EQ(truncate_head_tail("unchanged text", 0, 5), "unchanged text");
  EXPECT_EQ(truncate_head_tail("fits easily", 100, 0), "fits easily");

  for (std::int64_t budget : {64, 150, 400}) {
    SCOPED_TRACE(budget);
    const std::string text = "HEAD" + repeat("word ", 2000) + "TAIL";
    const std::string cut = truncate_head_tail(text, budget, 0);
    EXPECT_LE(token_counter::estimate_tokens(cut), budget);
    EXPECT_TRUE(cut.starts_with("HEAD"));
    EXPECT_TRUE(cut.ends_with("TAIL"));
    EXPECT_NE(cut.find(OMISSION_MARKER), std::string::npos);
  }
}

TEST(CategoryPrompt, ListsOnlyTheCategoriesThatFit) {
  std::vector<stats::Category> cats;
  for (int i = 0; i < 40; ++i) cats.push_back(category(fmt::format("cat{:02}", i), "", repeat("描述", 40)));
  LogCapture log("lumaro.classifier");
  const std::string prompt = build_category_prompt(cats);

  ASSERT_TRUE(prompt.starts_with(CATEGORY_PROMPT_HEADER));
  ASSERT_TRUE(prompt.ends_with(CATEGORY_PROMPT_FOOTER));
  const std::string first_line = "- `cat00` (Display cat00): " + repeat("描述", 40) + "\n";
  EXPECT_EQ(prompt.substr(CATEGORY_PROMPT_HEADER.size(), first_line.size()), first_line);
  const std::size_t line_chars = base::utf8::length(first_line);
  const std::size_t fit =
      (MAX_CLASSIFIER_PROMPT_BUDGET_CHARS - base::utf8::length(CATEGORY_PROMPT_HEADER)) / line_chars;
  ASSERT_LT(fit, 40u);
  EXPECT_NE(prompt.find(fmt::format("`cat{:02}`", fit - 1)), std::string::npos);
  EXPECT_EQ(prompt.find(fmt::format("`cat{:02}`", fit)), std::string::npos);
  EXPECT_TRUE(log.contains(fmt::format("Token budget reached, skipping remaining categories (included {}/40)", fit)));
}

TEST(AnswerParsing, JsonFencedAndPlainAnswers) {
  const std::vector<std::string> ids = {"finance", "legal"};
  struct Case {
    std::string answer;
    ClassifierResult expected;
  } cases[] = {
      {R"({"category": "medium", "confidence": 0.85})", {"general", "medium", 0.85}},
      {"```json\n{\"category\": \"Complex\", \"confidence\": 0.9}\n```", {"general", "complex", 0.9}},
      {R"({"category": " FINANCE ", "confidence": 0.3})", {"finance", "custom", 0.3}},
      {R"({"confidence": 0.8})", {"general", "simple", 0.8}},
      {R"({"category": "medium"})", {"general", "medium", 0.5}},
      {R"({"category": "simple", "confidence": 1.7})", {"general", "simple", 1.0}},
      {R"({"category": "simple", "confidence": "0.75"})", {"general", "simple", 0.75}},
      {R"({"category": "legal-ish complex case", "confidence": 0.9})", {"general", "complex", 0.9}},
      {"complex", {"general", "complex", 0.5}},
      {"`legal`.", {"legal", "custom", 0.5}},
      {"legal: a contract question", {"legal", "custom", 0.5}},
      {"general: medium difficulty", {"general", "medium", 0.5}},
      {R"({"category": "medium", "confidence": "high"})", {"general", "medium", 0.5}},
      {"no idea", {"general", "simple", 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto reading = parse_classifier_answer(c.answer, ids);
    ASSERT_TRUE(reading.result) << reading.error;
    EXPECT_EQ(*reading.result, c.expected);
  }
  for (std::string_view failing : {R"("complex")", "[1, 2]", R"({"category": 3, "confidence": 0.9})"}) {
    SCOPED_TRACE(failing);
    auto reading = parse_classifier_answer(failing, ids);
    EXPECT_FALSE(reading.result);
    EXPECT_FALSE(reading.error.empty());
  }
}

TEST(AnswerParsing, PlainAnswerWarnsFirst) {
  LogCapture log("lumaro.classifier");
  parse_classifier_answer("complex", {});
  EXPECT_TRUE(log.contains("Failed to parse classifier JSON: "));
  EXPECT_TRUE(log.contains(", raw: complex"));
}

TEST_F(ClassifierTest, TrivialFollowUpIsAnsweredLocallyAndRecorded) {
  LogCapture log("lumaro.classifier");
  for (std::string_view text : {"好的", "OK", "继续吧"}) {
    SCOPED_TRACE(text);
    tracker_.clear();
    EXPECT_EQ(classify(user_says(text)), (ClassifierResult{"general", "simple", 1.0}));
    auto records = tracker_.drain_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].client, "classifier");
    EXPECT_EQ(records[0].status, "success");
    EXPECT_EQ(records[0].classification, "simple");
    EXPECT_EQ(records[0].latency_ms, 0.0);
    EXPECT_EQ(records[0].total_tokens, 0);
    EXPECT_EQ(records[0].source_model, "general");
    EXPECT_EQ(records[0].target_model, "cls-main");
    EXPECT_EQ(records[0].provider, "fake");
  }
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_TRUE(log.contains("Classifier v4.2: general:simple (fast-path)"));
}

TEST_F(ClassifierTest, CallCarriesThePromptAndTheBudgetedConversation) {
  upstream_.push(classifier_answer(R"({"category": "complex", "confidence": 0.9})"));
  const auto messages = user_says("Design a distributed database with sharding and replication for me");
  LogCapture log("lumaro.classifier");
  EXPECT_EQ(classify(messages), (ClassifierResult{"general", "complex", 0.9}));
  EXPECT_TRUE(log.contains("Classifier [v4.2]: general:complex (confidence=0.90, "));

  ASSERT_EQ(upstream_.request_count(), 1u);
  auto request = upstream_.last_request();
  EXPECT_EQ(request.path, "/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-fake-0123456789");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  auto body = request.json();
  EXPECT_EQ(body.at("model"), "cls-main");
  EXPECT_EQ(body.at("max_tokens"), 100);
  EXPECT_EQ(body.at("temperature"), 0);
  EXPECT_EQ(body.at("chat_template_kwargs"), (bj::object{{"enable_thinking", false}}));
  auto [system, user] = sent_prompts();
  EXPECT_EQ(system, THREE_TIER_PROMPT);
  EXPECT_EQ(user, extract_conversation(RequestView(messages)) + "\n\n请判断以上用户请求的复杂度。");

  auto records = tracker_.drain_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].classification, "complex");
  EXPECT_EQ(records[0].input_tokens, 321);
  EXPECT_EQ(records[0].output_tokens, 9);
  EXPECT_EQ(records[0].total_tokens, 330);
  EXPECT_EQ(records[0].source_model, "general");
  EXPECT_EQ(records[0].category_id, "general");
}

TEST_F(ClassifierTest, ContextWindowBoundsTheConversationCharacters) {
  struct Case {
    std::string capabilities;
    std::size_t cap;
  } cases[] = {
      {R"({"cls-main": {"context_window": 1024}})", 512},
      {R"({"cls-main": {"context_window": 100000}})", 2048},  // at most 4096 tokens
      {R"({})", 1024},                                        // no window: 2048 tokens
      {R"({"cls-main": {"context_window": 0}})", 1024},
  };
  const auto messages = user_says(repeat("explain this ", 115));  // 1495 characters
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities);
    set_provider("fake", "model_capabilities", c.capabilities);
    upstream_.push(classifier_answer(R"({"category": "medium", "confidence": 0.9})"));
    classify(messages);
    auto user = sent_prompts().second;
    std::string_view conversation(user.data(),
                                  user.size() - std::string_view("\n\n请判断以上用户请求的复杂度。").size());
    EXPECT_EQ(base::utf8::length(conversation),
              std::min(c.cap, base::utf8::length(extract_conversation(RequestView(messages)))));
  }
}

TEST_F(ClassifierTest, AnswersAreThresholdedAndCategoriesMatched) {
  categories_ = {category("finance"), category("legal")};
  struct Case {
    std::string answer;
    ClassifierResult expected;
    std::string logged;  // the classifier's log line names the prompts' version
  } cases[] = {
      {R"({"category": "medium", "confidence": 0.6})",
       {"general", "simple", 0.5},
       "Classifier v4.2: low confidence (0.60), downgrading medium → simple"},
      {R"({"category": "complex", "confidence": 0.7})",
       {"general", "complex", 0.7},
       "Classifier [v4.2-custom]: general:complex (confidence=0.70, "},
      {R"({"category": "finance", "confidence": 0.3})",
       {"finance", "custom", 0.3},
       "Classifier [v4.2-custom]: finance:custom (confidence=0.30, "},
      {"complex", {"general", "simple", 0.5}, ""},  // plain answers carry 0.5, below the threshold
      {"legal", {"legal", "custom", 0.5}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    LogCapture log("lumaro.classifier");
    upstream_.push(classifier_answer(c.answer));
    EXPECT_EQ(classify(user_says("Which accounting standard applies to leases in our contract?")), c.expected);
    auto [system, user] = sent_prompts();
    EXPECT_EQ(system, build_category_prompt(categories_));
    EXPECT_EQ(tracker_.drain_records().back().source_model, c.expected.category_id);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged));
    }
  }
}

// The answer is read as every converted road reads a Chat answer: a content
// of parts gives its text; reasoning stands in for an empty text.
TEST_F(ClassifierTest, AnswerReadAsEveryRoadReadsIt) {
  struct Case {
    const char* name;
    const char* message;
    ClassifierResult expected;
  } cases[] = {
      {"reasoning_content for a null content",
       R"({"content": null, "reasoning_content": "{\"category\": \"medium\", \"confidence\": 0.8}"})",
       {"general", "medium", 0.8}},
      {"a list of text parts",
       R"({"content": [{"type": "text", "text": " {\"category\": "},
                       {"type": "text", "text": "\"complex\", \"confidence\": 0.9} "}]})",
       {"general", "complex", 0.9}},
      {"thinking parts are reasoning, the text part is the verdict",
       R"({"content": [{"type": "thinking", "thinking": [{"type": "text", "text": "{\"category\": \"complex\"}"}]},
                       {"type": "text", "text": "{\"category\": \"medium\", \"confidence\": 0.75}"}]})",
       {"general", "medium", 0.75}},
      {"thinking parts alone stand in as reasoning does",
       R"({"content": [{"type": "thinking", "thinking": [
           {"type": "text", "text": "{\"category\": \"medium\", \"confidence\": 0.8}"}]}]})",
       {"general", "medium", 0.8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ScriptedReply reply;
    auto message = base::json::parse_object(c.message);
    ASSERT_TRUE(message.has_value()) << c.message;
    reply.json = bj::object{{"choices", bj::array{bj::object{{"message", std::move(*message)}}}}};
    upstream_.push(reply);
    EXPECT_EQ(classify(user_says("Compare two approaches to caching in detail")), c.expected);
  }
}

TEST_F(ClassifierTest, FailuresYieldSimpleAndCountAgainstTheRole) {
  struct Case {
    std::string name;
    fakes::ScriptedReply reply;
    std::string error_type;
  } cases[] = {
      {"status 500",
       [] {
         fakes::ScriptedReply r;
         r.status = 500;
         r.body = "boom";
         return r;
       }(),
       "HTTPStatusError"},
      {"no choices",
       [] {
         fakes::ScriptedReply r;
         r.json = bj::object{{"choices", bj::array{}}};
         return r;
       }(),
       "InvalidAnswer"},
      {"not JSON",
       [] {
         fakes::ScriptedReply r;
         r.body = "<html>";
         return r;
       }(),
       "InvalidAnswer"},
      {"answer is a JSON array", classifier_answer("[1]"), "InvalidAnswer"},
      {"connection dropped",
       [] {
         fakes::ScriptedReply r;
         r.drop_before_answer = true;
         return r;
       }(),
       "RemoteProtocolError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatcher_->roles().reset_failover("classifier");
    tracker_.clear();
    upstream_.push(c.reply);
    LogCapture log("lumaro.classifier");
    EXPECT_EQ(classify(user_says("Explain the trade-offs of event sourcing")),
              (ClassifierResult{"general", "simple", 0.5}));
    EXPECT_TRUE(log.contains("Classifier failed, defaulting to general:simple: "));
    EXPECT_EQ(dispatcher_->roles().state("classifier").fail_count, 1);
    auto records = tracker_.drain_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, "error");
    EXPECT_EQ(records[0].classification, "error");
    EXPECT_EQ(records[0].error_type, c.error_type);
    EXPECT_EQ(records[0].provider, "fake");
    EXPECT_EQ(records[0].total_tokens, 0);
  }
}

TEST_F(ClassifierTest, ThirdFailureMovesClassificationToTheBackupAndMainSuccessResets) {
  const auto messages = user_says("Explain the trade-offs of event sourcing");
  for (int i = 0; i < 3; ++i) {
    fakes::ScriptedReply r;
    r.status = 503;
    upstream_.push(r);
    classify(messages);
  }
  EXPECT_TRUE(dispatcher_->roles().state("classifier").active);
  upstream_.push(classifier_answer(R"({"category": "medium", "confidence": 0.9})"));
  classify(messages);
  EXPECT_EQ(upstream_.last_request().json().at("model"), "cls-backup");
  // A backup's success leaves the role's fail-over alone.
  EXPECT_TRUE(dispatcher_->roles().state("classifier").active);

  dispatcher_->roles().reset_failover("classifier");
  for (int i = 0; i < 2; ++i) {
    fakes::ScriptedReply r;
    r.status = 500;
    upstream_.push(r);
  }
  clock_.advance(601);  // the main's cooldown has ended
  classify(messages);
  classify(messages);
  EXPECT_EQ(dispatcher_->roles().state("classifier").fail_count, 2);
  upstream_.push(classifier_answer(R"({"category": "medium", "confidence": 0.9})"));
  classify(messages);
  EXPECT_EQ(upstream_.last_request().json().at("model"), "cls-main");
  EXPECT_EQ(dispatcher_->roles().state("classifier").fail_count, 0);
}

TEST_F(ClassifierTest, ProvidersOutsideTheirHoursAreNotCalled) {
  set_local(clock_, 2026, 1, 5, 10);  // a Monday, 10:00
  set_provider("fake", "time_control", R"({"hours": [3]})");
  set_provider("other", "time_control", R"({"hours": [3]})");
  // Without a main provider the selection keeps the main model; no
  // provider that lists it is inside its hours.
  cfg_.models.classifier_provider = "";
  cfg_.models.classifier_backups.clear();
  LogCapture log("lumaro.classifier");

  EXPECT_EQ(classify(user_says("Explain the trade-offs of event sourcing")),
            (ClassifierResult{"general", "simple", 0.5}));
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_TRUE(log.contains("Classifier provider fake blocked by time_control"));
  EXPECT_EQ(dispatcher_->roles().state("classifier").fail_count, 0);
  EXPECT_EQ(tracker_.drain_records().at(0).error_type, "ProviderTimeBlocked");

  // Trivial follow-ups still need no provider.
  EXPECT_EQ(classify(user_says("ok")), (ClassifierResult{"general", "simple", 1.0}));
}

}  // namespace
}  // namespace lumaro::router
