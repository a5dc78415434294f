// Reading a Chat answer the same way on every road: content given as a
// string or as a list of parts, and calls without an id.
#include "protocol/chat_answer.h"

#include "base/clock.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "protocol/converter.h"
#include "protocol/protocol_testing.h"
#include "protocol/responses_converter.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaro::protocol {
namespace chat_answer_test {
namespace {

namespace bj = boost::json;
using testing::obj;

// Each case feeds one message object to chat_content and checks the text and reasoning it yields.
// It then checks whether the "lumaro.anthropic" log named a left-out part type; an empty `logged`
// means the log must stay silent.
TEST(ChatContent, StringsAndListsOfParts) {
  struct Case {
    const char* name;
    const char* message;
    const char* text;
    const char* reasoning;
    const char* logged = "";  // a part type the log names
  } cases[] = {
      {"a string", R"({"content":"Hi","reasoning_content":"hm"})", "Hi", "hm"},
      {"null", R"({"content":null,"reasoning":"hm"})", "", "hm"},
      {"text parts join", R"({"content":[{"type":"text","text":"It is "},{"type":"text","text":"4."}]})", "It is 4.",
       ""},
      {"thinking parts are reasoning, after reasoning_content",
       R"({"reasoning_content":"a ","content":[{"type":"thinking","thinking":[{"type":"text","text":"b"},
           {"type":"text","text":"c"}]},{"type":"text","text":"x"}]})",
       "x", "a bc"},
      {"thinking given as a string", R"({"content":[{"type":"thinking","thinking":"deep"}]})", "", "deep"},
      {"a part of another type is left out and named",
       R"({"content":[{"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"x"}]})", "x", "",
       "'image_url'"},
      {"a content of another JSON type", R"({"content":{"text":"x"}})", "", "", "'content object'"},
      {"a thinking piece of another type",
       R"({"content":[{"type":"thinking","thinking":[{"type":"reference","id":1}]}]})", "", "", "'thinking reference'"},
  };
  // A fresh LogCapture per case, so one case's message cannot satisfy or spoil the next one's
  // check.
  for (const auto& c : cases) {
    base::LogCapture log("lumaro.anthropic");
    const ChatContent got = chat_content(obj(c.message));
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.reasoning, c.reasoning) << c.name;
    // A case that names a type only needs it somewhere in the log; every other case needs the log
    // empty, so any unexpected warning fails it.
    if (*c.logged != '\0') EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.text();
    else EXPECT_EQ(log.text(), "") << c.name;
  }

  // A stream logs each type once.
  base::LogCapture log("lumaro.anthropic");
  // One LoggedPartTypes shared by three calls plays one stream: the same unknown "audio" part
  // comes three times and must be logged once.
  LoggedPartTypes logged;
  for (int i = 0; i < 3; ++i) chat_content(obj(R"({"content":[{"type":"audio"}]})"), &logged);
  EXPECT_EQ(log.messages().size(), 1u) << log.text();
}

// A Mistral reasoning model's answer in one piece: the reasoning and the
// text reach a Messages client and a Responses client whole.
TEST(ChatContent, AContentListAnswerInOnePieceReachesEachClientWhole) {
  // A non-streamed Chat answer whose content is a list: a thinking part wrapping a text part, then
  // a text part.
  const bj::object answer = obj(R"({"id":"cmpl-1","object":"chat.completion","model":"magistral-medium",
      "choices":[{"index":0,"message":{"role":"assistant","content":[
        {"type":"thinking","thinking":[{"type":"text","text":"Two and two."}]},
        {"type":"text","text":"It is 4."}]},"finish_reason":"stop"}],
      "usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30}})");
  // The second argument is true here but left at its default in the call test below; the test
  // expects an answer to come back.
  const bj::object message = messages_answer_from_chat(answer, true).value();
  const bj::array& content = message.at("content").as_array();
  // An ASSERT, because the indexing below needs both blocks; the dump shows what came out instead.
  ASSERT_EQ(content.size(), 2u) << base::json::dump(message);
  EXPECT_EQ(content[0].at("type"), "thinking");
  EXPECT_EQ(content[0].at("thinking"), "Two and two.");
  EXPECT_EQ(content[1].at("text"), "It is 4.");

  // The Responses road takes a clock too; it gets a FakeClock rather than the system clock.
  const bj::object response = responses_answer_from_chat(answer, {}, base::FakeClock());
  const bj::array& output = response.at("output").as_array();
  ASSERT_EQ(output.size(), 2u) << base::json::dump(response);
  // The reasoning becomes its own output item ahead of the message, with its text under
  // content[0].
  EXPECT_EQ(output[0].at("type"), "reasoning");
  EXPECT_EQ(output[0].at("content").at(0).at("text"), "Two and two.");
  EXPECT_EQ(output[1].at("content").at(0).at("text"), "It is 4.");
}

// Gemini's Chat form gives its calls no id: each gets one of the gateway's,
// unique, on both roads in one piece.
TEST(ChatContent, CallsWithoutAnIdGetUniqueIdsInOnePiece) {
  // Three calls: two with no id at all and one carrying the provider's id "given".
  const bj::object answer = obj(R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[
      {"type":"function","function":{"name":"get_time","arguments":"{\"tz\":\"UTC\"}"}},
      {"type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},
      {"id":"given","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})");
  const bj::object message = messages_answer_from_chat(answer).value();
  const bj::array& blocks = message.at("content").as_array();
  ASSERT_EQ(blocks.size(), 3u);
  const bj::object response = responses_answer_from_chat(answer, {}, base::FakeClock());
  const bj::array& output = response.at("output").as_array();
  ASSERT_EQ(output.size(), 3u);
  // The same checks run on both results: Messages blocks carry a call's id under "id", Responses
  // output items under "call_id".
  for (const auto* ids : {&blocks, &output}) {
    const char* key = ids == &blocks ? "id" : "call_id";
    const std::string first(ids->at(0).at(key).as_string());
    const std::string second(ids->at(1).at(key).as_string());
    // Gateway ids begin with "call_" and differ from each other, while a provider's own id passes
    // through unchanged.
    EXPECT_TRUE(first.starts_with("call_")) << first;
    EXPECT_NE(first, second);
    EXPECT_EQ(ids->at(2).at(key), "given");
  }
}

}  // namespace
}  // namespace chat_answer_test
}  // namespace lumaro::protocol
