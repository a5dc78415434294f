/*
 * Checks the one-piece converters between Messages and Chat Completions by running tables of JSON
 * cases through them and comparing each result with the expected JSON as compact text. Each
 * request test also dumps its input before and after converting, to show the converter leaves it
 * as it was. The answer tests cover finish and stop reasons, usage counts, tool calls, and the
 * thinking a Chat provider's reasoning becomes, with the signature members filled in at run time.
 * The tool input test runs each case once in one piece and once through the stream converter, and
 * reads the log each run writes.
 */
#include "protocol/converter.h"

#include "base/clock.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "base/text.h"
#include "protocol/protocol_testing.h"
#include "protocol/stream_converter.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaro::protocol {
namespace {

namespace bj = boost::json;

using testing::obj;

// Compares as compact text, so member order counts too.
std::string canon(std::string_view text) { return base::json::dump(obj(text)); }

// One table row: a name that labels failure messages, the input JSON and the JSON the converter
// should give, both as text that obj parses.
struct Pair {
  const char* name;
  const char* in;
  const char* want;
};

TEST(MessagesOverChat, ConvertRequestFramesTheConversation) {
  // Two rules run through these cases. max_tokens becomes 4096 when it is absent or null.
  // stream_options with include_usage true is added only when stream is true and the request has
  // no stream_options of its own.
  const Pair cases[] = {
      {"system blocks joined, text-only user blocks joined",
       R"({"model":"m","system":[{"type":"text","text":"A"},{"type":"text","text":"B"}],
           "messages":[{"role":"user","content":[{"type":"text","text":"look"},{"type":"text","text":"here"}]}],
           "max_tokens":100})",
       R"({"model":"m","messages":[{"role":"system","content":"A\nB"},{"role":"user","content":"look\nhere"}],
           "max_tokens":100})"},
      {"system list without text blocks makes no system message",
       R"({"system":[{"type":"image"}],"messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4096})"},
      {"empty system string still leads", R"({"system":"","messages":[{"role":"user","content":"hi"}],"max_tokens":5})",
       R"({"messages":[{"role":"system","content":""},{"role":"user","content":"hi"}],"max_tokens":5})"},
      {"system of another type is dropped", R"({"system":7,"messages":[],"max_tokens":5})",
       R"({"messages":[],"max_tokens":5})"},
      {"no messages: the system message alone", R"({"model":"m","system":"S"})",
       R"({"model":"m","messages":[{"role":"system","content":"S"}],"max_tokens":4096})"},
      {"thinking is left behind; a block without text is empty; non-objects pass",
       R"({"messages":[
           {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"hi"}]},
           {"role":"user","content":[{"type":"text"}]},
           "not an object"],"max_tokens":1})",
       R"({"messages":[{"role":"assistant","content":"hi"},{"role":"user","content":""},"not an object"],
           "max_tokens":1})"},
      {"other members pass through in place; members only Messages knows go",
       R"({"anthropic_version":"2023-06-01","model":"m","temperature":0.5,"top_k":3,"top_p":0.9,
           "metadata":{"user_id":"u"},"thinking":{"type":"enabled","budget_tokens":1024},
           "context_management":{"edits":[]},"output_config":{"effort":"medium"},"messages":[],"max_tokens":null})",
       R"({"model":"m","temperature":0.5,"top_p":0.9,"messages":[],"max_tokens":4096})"},
      {"a stream asks the chat upstream for its usage", R"({"model":"m","stream":true,"messages":[],"max_tokens":9})",
       R"({"model":"m","stream":true,"messages":[],"max_tokens":9,"stream_options":{"include_usage":true}})"},
      {"a stream that already asks keeps its own options",
       R"({"stream":true,"stream_options":{"include_usage":false},"messages":[],"max_tokens":9})",
       R"({"stream":true,"stream_options":{"include_usage":false},"messages":[],"max_tokens":9})"},
      {"no stream, no stream options", R"({"stream":false,"messages":[],"max_tokens":9})",
       R"({"stream":false,"messages":[],"max_tokens":9})"},
  };
  for (const auto& c : cases) {
    const bj::object request = obj(c.in);
    // The dump taken before converting must equal the one taken after, so a converter that edits
    // its argument in place fails here even when its output is right.
    const std::string before = base::json::dump(request);
    auto got = chat_request_from_messages(request);
    // A refusal stops this test at once and prints its message; every case in this table is
    // expected to convert.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(base::json::dump(*got), canon(c.want)) << c.name;
    EXPECT_EQ(base::json::dump(request), before) << c.name << ": the request was changed";
  }
}

TEST(MessagesOverChat, ConvertResponse) {
  // In the usage of these cases, input_tokens is the prompt less its cache reads: 12 prompt tokens
  // with 4 cached give 8. Where the provider splits hits and misses, the misses are the input, so
  // 600 hits and 400 misses out of 1,000 give input 400 and cache reads 600. An absent id gives
  // msg_unknown, and an absent model gives the empty string.
  const Pair cases[] = {
      {"plain text answer: a msg_ id, the cache reads apart from the input, no thinking unasked",
       R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt","choices":[{"index":0,
           "message":{"role":"assistant","content":"Hi 你好","reasoning_content":"hmm"},"finish_reason":"stop"}],
           "usage":{"prompt_tokens":12,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":4}}})",
       R"({"id":"msg_chatcmpl-1","type":"message","role":"assistant","content":[{"type":"text","text":"Hi 你好"}],
           "model":"gpt","stop_reason":"end_turn","stop_sequence":null,
           "usage":{"input_tokens":8,"output_tokens":3,"cache_read_input_tokens":4}})"},
      {"tool calls beside null content: no empty text block, stop reason tool_use",
       R"({"id":"c","model":"gpt","choices":[{"message":{"content":null,"tool_calls":[
           {"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},
           {"id":"call_2","type":"function","function":{"name":"noop"}}]},"finish_reason":"stop"}]})",
       R"({"id":"msg_c","type":"message","role":"assistant","content":[
           {"type":"tool_use","id":"call_1","name":"get_weather","input":{"city":"Paris"}},
           {"type":"tool_use","id":"call_2","name":"noop","input":{}}],
           "model":"gpt","stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"cache misses are the input, not cache writes: a prompt of 1,000 stays 1,000",
       R"({"choices":[{"message":{"content":"x"},"finish_reason":"stop"}],
           "usage":{"prompt_tokens":1000,"completion_tokens":5,"prompt_cache_hit_tokens":600,
                    "prompt_cache_miss_tokens":400}})",
       R"({"id":"msg_unknown","type":"message","role":"assistant","content":[{"type":"text","text":"x"}],
           "model":"","stop_reason":"end_turn","stop_sequence":null,
           "usage":{"input_tokens":400,"output_tokens":5,"cache_read_input_tokens":600}})"},
      {"finish reason outside the map passes unchanged",
       R"({"choices":[{"message":{"content":"x"},"finish_reason":"function_call"}]})",
       R"({"id":"msg_unknown","type":"message","role":"assistant","content":[{"type":"text","text":"x"}],
           "model":"","stop_reason":"function_call","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"length becomes max_tokens", R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}]})",
       R"({"id":"msg_unknown","type":"message","role":"assistant","content":[{"type":"text","text":"x"}],
           "model":"","stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"no finish reason: the answer ended, as streamed",
       R"({"choices":[{"message":{"content":"x"},"finish_reason":null}]})",
       R"({"id":"msg_unknown","type":"message","role":"assistant","content":[{"type":"text","text":"x"}],
           "model":"","stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"missing choices count as one empty choice", R"({"model":"m"})",
       R"({"id":"msg_unknown","type":"message","role":"assistant","content":[{"type":"text","text":""}],
           "model":"m","stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
  };
  // with_thinking stays at its default of false here, so the reasoning_content of the first case
  // never reaches the answer.
  for (const auto& c : cases) {
    auto got = messages_answer_from_chat(obj(c.in));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(base::json::dump(*got), canon(c.want)) << c.name;
  }
}

// A Chat provider's reasoning reaches a client that asked for thinking as
// the thinking block before the text, and reaches no other client.
TEST(MessagesOverChat, ReasoningBecomesThinkingWhenAsked) {
  // Signed under the gateway's mark, which carries what the provider signed
  // where it signed: Messages clients keep signed thinking as thinking.
  const std::string gateway = std::string(R"("signature":")") + std::string(GATEWAY_THINKING_SIGNATURE) + "\"";
  // The signature expected when the provider signs is the reasoning_details entry of the
  // OpenRouter case below, with its text removed and its other members kept in their order. The
  // string is compared exactly, so both the removal and the order count.
  const std::string carrying =
      R"("signature":")" +
      gateway_thinking_signature(
          R"({"type":"reasoning.text","signature":"EqQBCkgIB","format":"anthropic-claude-v1"})") +
      "\"";
  // One Chat answer shared by the first three cases, so that only the client's request decides
  // whether its reasoning shows.
  const char* with_reasoning = R"({"id":"msg_1","choices":[{"message":{"content":"42","reasoning_content":"6 × 7"},
      "finish_reason":"stop"}]})";
  // request is the client's Messages request, read only through asks_for_thinking. want_content is
  // the expected content array, with $SIG and $OWN where the signature member goes; the loop fills
  // these in.
  struct Case {
    const char* name;
    const char* request;
    const char* in;
    const char* want_content;
  } cases[] = {
      {"asked", R"({"thinking":{"type":"enabled","budget_tokens":1024}})", with_reasoning,
       R"([{"type":"thinking","thinking":"6 × 7",$SIG},{"type":"text","text":"42"}])"},
      {"not asked", R"({})", with_reasoning, R"([{"type":"text","text":"42"}])"},
      {"disabled", R"({"thinking":{"type":"disabled"}})", with_reasoning, R"([{"type":"text","text":"42"}])"},
      {"asked, the reasoning under the member some Chat servers use", R"({"thinking":{"type":"enabled"}})",
       R"({"choices":[{"message":{"content":"42","reasoning":"6 × 7"}}]})",
       R"([{"type":"thinking","thinking":"6 × 7",$SIG},{"type":"text","text":"42"}])"},
      {"asked, OpenRouter gives the model's own signature", R"({"thinking":{"type":"enabled"}})",
       R"({"choices":[{"message":{"content":"42","reasoning":"6 × 7","reasoning_details":[
           {"type":"reasoning.text","text":"6 × 7","signature":"EqQBCkgIB","format":"anthropic-claude-v1"}]}}]})",
       R"([{"type":"thinking","thinking":"6 × 7",$OWN},{"type":"text","text":"42"}])"},
      {"asked, but the provider gave no reasoning", R"({"thinking":{"type":"enabled"}})",
       R"({"choices":[{"message":{"content":"42","reasoning_content":""}}]})", R"([{"type":"text","text":"42"}])"},
  };
  for (const auto& c : cases) {
    // The thinking flag comes from asks_for_thinking on the case's request: an enabled type counts
    // as asking, while a disabled type or no thinking member does not.
    auto got = messages_answer_from_chat(obj(c.in), asks_for_thinking(obj(c.request)));
    ASSERT_TRUE(got.has_value()) << c.name;
    // Puts the mark alone in place of $SIG and the form carrying the provider's entry in place of
    // $OWN, one after the other on the case's text.
    const std::string want =
        base::text::replace_all(base::text::replace_all(c.want_content, "$SIG", gateway), "$OWN", carrying);
    // Only the content array is compared. Parsing and then dumping want gives the same compact
    // form as the answer, member order included.
    EXPECT_EQ(base::json::dump(got->at("content")), base::json::dump(*base::json::parse(want))) << c.name;
  }
}

// An answer with no choices member counts as one empty choice. A choices member that is empty or
// null, by contrast, cannot be converted and yields an error.
TEST(MessagesOverChat, ConvertResponseRefusesWhatItCannotConvert) {
  const char* cases[] = {
      R"({"choices":[]})",
      R"({"choices":null})",
  };
  for (const char* in : cases) {
    auto got = messages_answer_from_chat(obj(in));
    EXPECT_FALSE(got.has_value()) << in;
    // value() on a failed result throws through throw_exception_from_error for ConversionError,
    // and the test requires that throw to be a std::runtime_error.
    EXPECT_THROW((void)got.value(), std::runtime_error) << in;
  }
}

// A Messages client's tool input is an object, whatever the Chat provider
// wrote: in one piece, arguments that are no JSON object (cut off by the
// token limit, broken, another JSON type) give the empty object, and what
// the provider wrote is in the log. Streamed, arguments that start as an
// object go out as they come (a cut is told by the stop reason, and
// logged); any others give the empty object, logged with what was written.
TEST(MessagesOverChat, ToolInputIsAlwaysAnObject) {
  // Each case holds one call's arguments as the provider wrote them, the input expected in one
  // piece, whether the one-piece run logs the call, and the streamed input where it differs.
  struct Case {
    const char* name;
    const char* arguments;
    const char* input;
    bool logged;
    // When null, the streamed input is checked against input in canonical form instead of as raw
    // text.
    const char* streamed = nullptr;  // the streamed input where it differs
  } cases[] = {
      {"an object", R"({"path":"a.txt"})", R"({"path":"a.txt"})", false},
      {"no arguments", "", "{}", false},
      {"cut off by the token limit", R"({"path":"a.txt","text":"hel)", "{}", true, R"({"path":"a.txt","text":"hel)"},
      {"not JSON", "{not json", "{}", true, "{not json"},
      {"a JSON list", "[1,2]", "{}", true},
      {"a JSON string", R"("a.txt")", "{}", true},
  };
  // Each case builds one call with id call_7 and name write, then runs it in two scopes. That way
  // each run has its own log capture and sees only what that run logged.
  for (const auto& c : cases) {
    bj::object call{{"id", "call_7"},
                    {"type", "function"},
                    {"function", bj::object{{"name", "write"}, {"arguments", c.arguments}}}};
    {
      base::LogCapture log("lumaro.anthropic");
      bj::object completion{
          {"choices",
           bj::array{bj::object{{"message", bj::object{{"content", nullptr}, {"tool_calls", bj::array{call}}}},
                                {"finish_reason", "tool_calls"}}}}};
      auto got = messages_answer_from_chat(completion);
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(base::json::dump(got->at("content").at(0).at("input")), canon(c.input)) << c.name;
      // A logged case must show both the call's id with its name and the arguments as written. An
      // unlogged case must lack at least one of the two.
      EXPECT_EQ(log.contains("call_7 (write)") && log.contains(c.arguments), c.logged) << c.name << log.text();
    }
    {
      base::LogCapture log("lumaro.anthropic");
      // A streamed tool call delta carries an index. It is set only after the one-piece run, whose
      // completion was already built from the call without it.
      call["index"] = 0;
      bj::object chunk{{"choices", bj::array{bj::object{{"delta", bj::object{{"tool_calls", bj::array{call}}}},
                                                        {"finish_reason", "tool_calls"}}}}};
      // A fresh converter for each case, constructed with "m". Its handle_chunk turns the single
      // chunk, which holds the call and its finish reason, into the frames a Messages client would
      // read.
      MessagesStreamFromChat conv("m");
      std::string partial;
      for (const std::string& frame : conv.handle_chunk(chunk)) {
        // Each frame holds "\ndata: " followed by the event's JSON. The JSON starts 7 characters
        // past that mark, and the length leaves off the frame's last two characters, the blank
        // line that ends a server-sent event.
        const std::size_t at = frame.find("\ndata: ");
        const bj::object event = obj(std::string_view(frame).substr(at + 7, frame.size() - at - 9));
        // Joining the partial_json of every delta rebuilds the tool input as a streaming client
        // would see it.
        if (const bj::object* delta = base::json::get_object(event, "delta"))
          partial += base::json::get_string(*delta, "partial_json");
      }
      // Cut or broken arguments are not JSON and cannot be canonized, so they are compared as raw
      // text. Otherwise an empty stream counts as the empty object, and the rest is compared
      // canonically.
      if (c.streamed != nullptr) EXPECT_EQ(partial, c.streamed) << c.name << ", streamed";
      else EXPECT_EQ(partial.empty() ? std::string("{}") : canon(partial), canon(c.input)) << c.name << ", streamed";
      // The streamed check looks only for the call's id and name, not the arguments, yet it
      // expects the same logged flag as the one-piece run.
      EXPECT_EQ(log.contains("call_7 (write)"), c.logged) << c.name << ", streamed";
    }
  }
}

// Tools are read in both Chat's function form and Messages' own form. A function tool lacking a
// description gets an empty one, and empty parameters become an object schema with no properties.
// Tools of other types and non-objects are dropped, and no tools member is written when none is
// left. In the cases below, tool_choice auto, stream_options and an n of 1 are not carried over.
TEST(ChatOverMessages, ConvertRequest) {
  // Tool messages gather into one user message of tool_result blocks, which the next user text
  // joins. Arguments given as a string or an object both give the input, but a string that is not
  // JSON becomes {"arguments": the string}. A data URL without a media type gets image/png, and an
  // empty URL is dropped. max_tokens 10 wins over max_completion_tokens 20. model defaults to the
  // empty string.
  const Pair cases[] = {
      {"two tool calls answered by two tool messages, then the user speaks",
       R"({"model":"m","messages":[
           {"role":"user","content":"weather?"},
           {"role":"assistant","content":null,"tool_calls":[
             {"id":"a","type":"function","function":{"name":"w","arguments":"{\"c\":\"P\"}"}},
             {"id":"b","type":"function","function":{"name":"w","arguments":{"c":"L"}}}]},
           {"role":"tool","tool_call_id":"a","content":"sunny"},
           {"role":"tool","tool_call_id":"b","content":[{"type":"text","text":"rain"}]},
           {"role":"user","content":"thanks"}]})",
       R"({"model":"m","messages":[
           {"role":"user","content":[{"type":"text","text":"weather?"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"w","input":{"c":"P"}},
                                          {"type":"tool_use","id":"b","name":"w","input":{"c":"L"}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"sunny"},
                                     {"type":"tool_result","tool_use_id":"b","content":"rain"},
                                     {"type":"text","text":"thanks"}]}],"max_tokens":4096})"},
      {"tool results go before the next assistant turn",
       R"({"messages":[{"role":"user","content":"q"},
           {"role":"assistant","content":"","tool_calls":[{"id":"a","function":{"name":"f","arguments":"not json"}}]},
           {"role":"tool","tool_call_id":"a","content":"r"},
           {"role":"assistant","content":"done"}]})",
       R"({"model":"","messages":[{"role":"user","content":[{"type":"text","text":"q"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f","input":{"arguments":"not json"}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"r"}]},
           {"role":"assistant","content":[{"type":"text","text":"done"}]}],"max_tokens":4096})"},
      {"trailing tool results become a last user message",
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f"}}]},
           {"role":"tool","tool_call_id":"a","content":"r"}]})",
       R"({"model":"","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"r"}]}],"max_tokens":4096})"},
      {"system and developer texts are collected; other roles speak as the user; empty turns vanish",
       R"({"messages":[{"role":"system","content":"one"},{"role":"system","content":""},
           {"role":"developer","content":"dev"},{"content":"no role"},{"role":"function","content":"fn"},
           {"role":"system","content":[{"type":"text","text":"two"},{"type":"image_url"}]},
           {"role":"assistant","content":""},{"role":"user","content":""},42]})",
       R"({"model":"","system":"one\ndev\ntwo","messages":[{"role":"user","content":[{"type":"text","text":"no role"}]},
           {"role":"user","content":[{"type":"text","text":"fn"}]}],"max_tokens":4096})"},
      {"images: base64 data URLs, data URLs without a media type, plain URLs",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"see"},
           {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/4A,AB"}},
           {"type":"image_url","image_url":{"url":"data:;base64,iVBO"}},
           {"type":"image_url","image_url":{"url":"https://x.test/a.png"}},
           {"type":"image_url","image_url":{"url":""}}]}]})",
       R"({"model":"","messages":[{"role":"user","content":[{"type":"text","text":"see"},
           {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/4A,AB"}},
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},
           {"type":"image","source":{"type":"url","url":"https://x.test/a.png"}}]}],"max_tokens":4096})"},
      {"tools, sampling members, stop string, max_completion_tokens; the rest is dropped",
       R"({"model":"m","messages":[],"tools":[
           {"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}},
           {"type":"function","function":{"name":"g","parameters":{}}},
           {"name":"h","input_schema":{"type":"object"}},
           {"type":"web_search"},"x"],
           "temperature":0.2,"top_p":0.9,"top_k":5,"metadata":{"user_id":"u"},"stream":true,
           "stream_options":{"include_usage":true},"tool_choice":"auto","max_completion_tokens":77,"stop":"END",
           "thinking":{"type":"enabled"},"n":1})",
       R"({"model":"m","messages":[],"tools":[
           {"name":"f","description":"d","input_schema":{"type":"object"}},
           {"name":"g","description":"","input_schema":{"type":"object","properties":{}}},
           {"name":"h","input_schema":{"type":"object"}}],
           "temperature":0.2,"top_p":0.9,"top_k":5,"metadata":{"user_id":"u"},"stream":true,
           "max_tokens":77,"stop_sequences":["END"],"thinking":{"type":"enabled"}})"},
      {"max_tokens wins; stop lists stay lists; no usable tool means no tools",
       R"({"messages":[],"max_tokens":10,"max_completion_tokens":20,"stop":["a","b"],"tools":[{"type":"x"}]})",
       R"({"model":"","messages":[],"max_tokens":10,"stop_sequences":["a","b"]})"},
      {"a null stop sets no stop sequences", R"({"messages":[],"stop":null})",
       R"({"model":"","messages":[],"max_tokens":4096})"},
  };
  for (const auto& c : cases) {
    const bj::object request = obj(c.in);
    const std::string before = base::json::dump(request);
    auto got = messages_request_from_chat(request);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(base::json::dump(*got), canon(c.want)) << c.name;
    // As in the Messages request test, the converter must leave the Chat request exactly as it
    // was.
    EXPECT_EQ(base::json::dump(request), before) << c.name << ": the request was changed";
  }
}

TEST(ChatOverMessages, ConvertResponse) {
  // The clock reads 1,700,000,123.75 seconds, and every answer's created is 1700000123: the
  // fraction is dropped, not rounded.
  const base::FakeClock clock(1'700'000'123.75);
  // prompt_tokens is input plus cache reads plus cache writes: 6 + 273 + 9080 = 9359, and
  // total_tokens adds the output, 9359 + 41 = 9400. In the first case this gives 10 + 100 = 110
  // and a total of 115. The cases with no cache reads carry no prompt_tokens_details. An absent id
  // gives chatcmpl-converted, and a tool use with no input gets the arguments "{}".
  const Pair cases[] = {
      {"texts joined, tool uses become calls, thinking dropped",
       R"({"id":"msg_1","type":"message","role":"assistant","model":"claude","content":[
           {"type":"thinking","thinking":"hmm"},{"type":"text","text":"one"},{"type":"text","text":"二"},
           {"type":"tool_use","id":"tu_1","name":"f","input":{"q":"x","n":[1,2.5]}},
           {"type":"tool_use","id":"tu_2","name":"g"}],
           "stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100}})",
       R"({"id":"msg_1","object":"chat.completion","created":1700000123,"model":"claude","choices":[{"index":0,
           "message":{"role":"assistant","content":"one\n二","tool_calls":[
             {"id":"tu_1","type":"function","function":{"name":"f","arguments":"{\"q\":\"x\",\"n\":[1,2.5]}"}},
             {"id":"tu_2","type":"function","function":{"name":"g","arguments":"{}"}}]},
           "finish_reason":"tool_calls"}],"usage":{"prompt_tokens":110,"completion_tokens":5,"total_tokens":115,
           "prompt_tokens_details":{"cached_tokens":100}}})"},
      {"prompt-cache usage: the prompt is input, cache reads and cache writes",
       R"({"content":[{"type":"text","text":"x"}],"stop_reason":"end_turn",
           "usage":{"input_tokens":6,"cache_creation_input_tokens":273,"cache_read_input_tokens":9080,"output_tokens":41}})",
       R"({"id":"chatcmpl-converted","object":"chat.completion","created":1700000123,"model":"","choices":[{"index":0,
           "message":{"role":"assistant","content":"x"},"finish_reason":"stop"}],
           "usage":{"prompt_tokens":9359,"completion_tokens":41,"total_tokens":9400,
                    "prompt_tokens_details":{"cached_tokens":9080}}})"},
      {"a refusal is a filtered answer", R"({"content":[{"type":"text","text":"x"}],"stop_reason":"refusal"})",
       R"({"id":"chatcmpl-converted","object":"chat.completion","created":1700000123,"model":"","choices":[{"index":0,
           "message":{"role":"assistant","content":"x"},"finish_reason":"content_filter"}],
           "usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
      {"stop reason outside the map gives stop",
       R"({"content":[{"type":"text","text":"x"}],"stop_reason":"pause_turn"})",
       R"({"id":"chatcmpl-converted","object":"chat.completion","created":1700000123,"model":"","choices":[{"index":0,
           "message":{"role":"assistant","content":"x"},"finish_reason":"stop"}],
           "usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
      {"no stop reason gives stop; max_tokens gives length",
       R"({"content":[],"stop_reason":"max_tokens","usage":{"output_tokens":3}})",
       R"({"id":"chatcmpl-converted","object":"chat.completion","created":1700000123,"model":"","choices":[{"index":0,
           "message":{"role":"assistant","content":""},"finish_reason":"length"}],
           "usage":{"prompt_tokens":0,"completion_tokens":3,"total_tokens":3}})"},
      {"missing everything", R"({})",
       R"({"id":"chatcmpl-converted","object":"chat.completion","created":1700000123,"model":"","choices":[{"index":0,
           "message":{"role":"assistant","content":""},"finish_reason":"stop"}],
           "usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
  };
  for (const auto& c : cases) {
    // Each answer is built straight from the case with the fake clock and compared whole as
    // compact text.
    EXPECT_EQ(base::json::dump(chat_answer_from_messages(obj(c.in), clock)), canon(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace lumaro::protocol
