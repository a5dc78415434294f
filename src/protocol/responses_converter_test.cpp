// The Responses front end's reduction to Chat Completions: which messages an
// `input` stands for, the chat body, and the answer built back.
#include "protocol/responses_converter.h"
#include "protocol/protocol_testing.h"

#include "base/json.h"

#include <gtest/gtest.h>

namespace lumaro::protocol {
namespace {

namespace bj = boost::json;

using testing::obj;

TEST(ResponsesMessages, EveryInputForm) {
  struct Case {
    const char* name;
    const char* body;
    const char* messages;
  };
  const Case cases[] = {
      {"string", R"({"input": "hi"})", R"([{"role":"user","content":"hi"}])"},
      {"absent", R"({})", R"([{"role":"user","content":"Hello"}])"},
      {"no message item", R"({"input": [{"type": "reasoning", "summary": []}]})",
       R"([{"role":"user","content":"Hello"}])"},
      {"instructions lead; a tool round trip",
       R"({"instructions": "be brief", "input": [
            {"role": "user", "content": "weather?"},
            {"type": "function_call", "call_id": "c1", "name": "get", "arguments": "{\"city\":\"Paris\"}"},
            {"type": "function_call", "call_id": "c2", "name": "get", "arguments": "{}"},
            {"type": "function_call_output", "call_id": "c1", "output": "sunny"},
            {"type": "function_call_output", "call_id": "c2", "output": [{"type": "input_text", "text": "rain"}]}]})",
       R"([{"role":"system","content":"be brief"},{"role":"user","content":"weather?"},
           {"role":"assistant","content":null,"tool_calls":[
             {"id":"c1","type":"function","function":{"name":"get","arguments":"{\"city\":\"Paris\"}"}},
             {"id":"c2","type":"function","function":{"name":"get","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"c1","content":"sunny"},{"role":"tool","tool_call_id":"c2","content":"rain"}])"},
      {"instructions alone", R"({"instructions": "sys"})",
       R"([{"role":"system","content":"sys"},{"role":"user","content":"Hello"}])"},
      {"text parts of every kind, joined",
       R"({"input": [{"type": "message", "content": [{"type": "input_text", "text": "a"},
                      {"type": "text", "text": "b"}]},
                     {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "c"}]},
                     {"type": "message", "role": "developer", "content": "d"}]})",
       R"([{"role":"user","content":"a\nb"},{"role":"assistant","content":"c"},{"role":"developer","content":"d"}])"},
      {"no text part gives empty text",
       R"({"input": [{"type": "message", "role": "user", "content": [{"type": "refusal"}]}]})",
       R"([{"role":"user","content":""}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(responses_messages(obj(c.body)), base::json::parse(c.messages));
  }
}

TEST(ResponsesChatBody, CarriesOnlyWhatChatUnderstands) {
  auto body = obj(R"({"model": "client", "input": "x", "stream": true, "max_output_tokens": 99,
                        "instructions": "be brief", "store": false,
                        "tools": [{"type": "function", "name": "read", "description": "reads"},
                                  {"type": "web_search"}]})");
  auto chat = responses_chat_body(body, "m", bj::array{bj::object{{"role", "user"}, {"content", "x"}}});
  ASSERT_TRUE(chat.has_value()) << chat.error().message;
  EXPECT_EQ(*chat, obj(R"({"model": "m", "messages": [{"role": "user", "content": "x"}], "stream": true,
                             "stream_options": {"include_usage": true}, "max_tokens": 99,
                             "tools": [{"type": "function", "function": {"name": "read", "description": "reads",
                                        "parameters": {}}}]})"));
  // Only what the client gave: no invented temperature or token limit.
  auto plain = responses_chat_body(obj(R"({"temperature": 0.2})"), "m", bj::array{});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->at("temperature"), 0.2);
  EXPECT_FALSE(plain->contains("max_tokens"));
  EXPECT_FALSE(plain->contains("stream_options"));
  EXPECT_FALSE(plain->contains("tools"));
  auto bare = responses_chat_body(obj("{}"), "m", bj::array{});
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->contains("temperature"));
}

TEST(ResponsesAnswer, BuiltFromTheFirstChoice) {
  base::FakeClock clock;
  auto answer = responses_answer_from_chat(
      obj(R"({"choices": [{"message": {"content": null}}, {"message": {"content": "no"}}]})"), {}, clock);
  // Never a null text.
  EXPECT_EQ(answer["output"].at(0).at("content").at(0).at("text"), "");
  auto empty = responses_answer_from_chat(obj(R"({"choices": []})"), {}, clock);
  EXPECT_EQ(empty["output"].at(0).at("content").at(0).at("text"), "");

  // Every answer has ids of its own, as a streamed one has.
  const std::string id = std::string(answer["id"].as_string());
  EXPECT_TRUE(id.starts_with("resp_1700000000_")) << id;
  EXPECT_NE(empty["id"], answer["id"]);
  EXPECT_EQ(answer["output"].at(0).at("id"), bj::value("msg_" + id.substr(5) + "_0"));
  EXPECT_NE(empty["output"].at(0).at("id"), answer["output"].at(0).at("id"));
}

// The usage a Responses client reads of a Chat provider's counts: input is
// the whole prompt, input + output = total.
TEST(ResponsesAnswer, UsageOfAChatProvider) {
  base::FakeClock clock;
  struct Case {
    const char* name;
    const char* chat_usage;
    const char* want;
  } cases[] = {
      {"reasoning with cached prompt",
       R"({"prompt_tokens":307,"completion_tokens":52,"total_tokens":359,
           "prompt_tokens_details":{"cached_tokens":256},"completion_tokens_details":{"reasoning_tokens":40}})",
       R"({"input_tokens":307,"input_tokens_details":{"cached_tokens":256},"output_tokens":52,
           "output_tokens_details":{"reasoning_tokens":40},"total_tokens":359})"},
      {"plain counts", R"({"prompt_tokens":66,"completion_tokens":18})",
       R"({"input_tokens":66,"input_tokens_details":{"cached_tokens":0},"output_tokens":18,
           "output_tokens_details":{"reasoning_tokens":0},"total_tokens":84})"},
      {"cache hits and misses reported apart",
       R"({"prompt_tokens":100,"completion_tokens":5,"prompt_cache_hit_tokens":60,"prompt_cache_miss_tokens":40})",
       R"({"input_tokens":100,"input_tokens_details":{"cached_tokens":60},"output_tokens":5,
           "output_tokens_details":{"reasoning_tokens":0},"total_tokens":105})"},
  };
  for (const auto& c : cases) {
    bj::object completion{{"choices", bj::array{obj(R"({"message":{"content":"x"}})")}}, {"usage", obj(c.chat_usage)}};
    auto answer = responses_answer_from_chat(completion, normalize_openai(&completion["usage"].as_object()), clock);
    EXPECT_EQ(answer["usage"], obj(c.want)) << c.name << ": " << base::json::dump(answer["usage"]);
  }
}

TEST(ResponsesAnswer, ToolCallsBecomeFunctionCallItems) {
  base::FakeClock clock;
  auto answer = responses_answer_from_chat(obj(R"({"choices": [{"message": {"content": null, "tool_calls": [
      {"id": "c1", "type": "function", "function": {"name": "get", "arguments": "{\"city\":\"Paris\"}"}},
      {"id": "c2", "type": "function", "function": {"name": "put", "arguments": "not json"}},
      {"id": "c3", "type": "function", "function": {"name": "now", "arguments": ""}}]}}]})"),
                                           {}, clock);
  const auto& output = answer["output"].as_array();
  // No empty message beside the calls.
  ASSERT_EQ(output.size(), 3u);
  const std::string serial = std::string(answer["id"].as_string()).substr(5);
  EXPECT_EQ(output[0], obj(R"({"type":"function_call","id":"fc_)" + serial +
                           R"(_0","status":"completed","call_id":"c1","name":"get",
                    "arguments":"{\"city\":\"Paris\"}"})"));
  // Arguments that are not JSON stay the text they were; none at all are
  // the empty object.
  EXPECT_EQ(output[1].at("arguments"), "not json");
  EXPECT_EQ(output[2].at("arguments"), "{}");
}

}  // namespace
}  // namespace lumaro::protocol
