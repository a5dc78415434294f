// Requests the gateway converts for a provider of the other protocol, seen
// at the fake provider: an agent's tool round trip keeps its calls and
// results, and what the provider's protocol cannot hold is refused in the
// client's own error shape before anything is sent.
#include "proxy_process.h"

#include "fakes/eventually.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

using namespace lumaro::proxytest;

class ConvertedRequestProcess : public ProxyProcess {
 protected:
  // A Messages request holding a block only Messages has a form for.
  static bj::object with_search_result() {
    bj::object body = ask();
    body["messages"] = base::json::parse(R"([{"role":"user","content":[
        {"type":"search_result","source":"s","title":"t","content":[{"type":"text","text":"x"}]}]}])")
                           .value();
    return body;
  }
};

// The Chat provider's answer that asks for the tool.
bj::object chat_tool_call_answer() {
  return base::json::parse_object(R"({"id":"chatcmpl-1","object":"chat.completion","model":"m-chat",
      "choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[
        {"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},
        "finish_reason":"tool_calls"}],
      "usage":{"prompt_tokens":20,"completion_tokens":9,"total_tokens":29}})")
      .value();
}

TEST_F(ConvertedRequestProcess, MessagesToolRoundTripReachesAChatProvider) {
  start();
  const bj::object tool = base::json::parse_object(R"({"name":"get_weather","description":"Weather of a city",
      "input_schema":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}})")
                              .value();
  bj::object first = ask();
  first["tools"] = bj::array{tool};
  first["tool_choice"] = bj::object{{"type", "any"}};
  up_.push(ScriptedReply::with_json(200, chat_tool_call_answer()));
  auto asked = messages(KEY_CHAT, first);
  ASSERT_EQ(asked.status, 200) << asked.body;
  const bj::object asked_json = asked.json();
  // Only the call: the answer's null content makes no empty text block.
  ASSERT_EQ(asked_json.at("content").as_array().size(), 1u) << asked.body;
  const bj::value& call = asked_json.at("content").at(0);
  EXPECT_EQ(call.at("type"), "tool_use");
  EXPECT_EQ(call.at("input"), bj::object({{"city", "Paris"}}));
  auto sent = up_.last_request().json();
  EXPECT_EQ(sent["tools"].at(0).at("function").at("name"), "get_weather");
  EXPECT_EQ(sent["tool_choice"], "required");

  // The agent ran the tool and sends its result with the conversation.
  bj::object second = first;
  bj::array& turns = second["messages"].as_array();
  turns.push_back(bj::object{{"role", "assistant"}, {"content", asked_json.at("content")}});
  turns.push_back(base::json::parse(R"({"role":"user","content":[
      {"type":"tool_result","tool_use_id":"call_1","content":[{"type":"text","text":"18 degrees, sunny"}]}]})")
                      .value());
  second.erase("tool_choice");
  auto answered = messages(KEY_CHAT, second);
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.json().at("content").at(0).at("text"), FakeUpstream::CANNED_TEXT);

  const bj::object last_sent = up_.last_request().json();
  const bj::array& upstream_turns = last_sent.at("messages").as_array();
  ASSERT_EQ(upstream_turns.size(), 3u) << base::json::dump(upstream_turns);
  EXPECT_EQ(upstream_turns[1].at("tool_calls").at(0), base::json::parse(R"({"id":"call_1","type":"function",
                "function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}})")
                                                          .value());
  EXPECT_EQ(upstream_turns[2],
            bj::value(bj::object{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "18 degrees, sunny"}}));

  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.status, "success");
}

// Each refusal: the client's protocol and shape, nothing sent upstream, one
// error record; the provider is not blamed, so the next request goes on.
TEST_F(ConvertedRequestProcess, WhatTheProviderCannotHoldIsRefusedInTheClientsShape) {
  start();
  struct Case {
    const char* name;
    std::function<Answer()> send;
    const char* named;
    bool typed;  // the shape's top level says "type": "error" (Messages, Responses)
  } cases[] = {
      {"Messages block Chat has no form for", [&] { return messages(KEY_CHAT, with_search_result()); }, "search_result",
       true},
      // Refused before the stream begins: a plain 400, as the SDKs read it.
      {"streamed Messages request with more stop sequences than Chat takes",
       [&] {
         bj::object body = ask("x", true);
         body["stop_sequences"] = bj::array{"a", "b", "c", "d", "e"};
         return messages(KEY_CHAT, body);
       },
       "at most 4 stop sequences", true},
      {"Chat n > 1 at a Messages provider",
       [&] {
         bj::object body = ask();
         body["n"] = 2;
         return chat(KEY_OPENAI, body);
       },
       "n > 1", false},
      {"Responses previous_response_id at a Chat provider",
       [&] {
         return responses(KEY_RESP_CHAT,
                          bj::object{{"model", "x"}, {"input", "and then?"}, {"previous_response_id", "resp_123"}});
       },
       "send the whole input", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up_.reset();
    auto answer = c.send();
    EXPECT_EQ(answer.status, 400) << answer.body;
    auto json = answer.json();
    const bj::object* error = base::json::get_object(json, "error");
    ASSERT_NE(error, nullptr) << answer.body;
    EXPECT_EQ(base::json::get_string(*error, "type"), "invalid_request_error");
    EXPECT_NE(base::json::get_string(*error, "message").find(c.named), std::string::npos) << answer.body;
    EXPECT_EQ(json.contains("type"), c.typed) << answer.body;
    EXPECT_EQ(up_.request_count(), 0u);
  }
  EXPECT_EQ(messages(KEY_CHAT, ask()).status, 200);

  auto rows = records();
  ASSERT_EQ(rows.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i].status, "error");
    EXPECT_EQ(rows[i].error_type, "conversion_refused");
  }
  EXPECT_EQ(rows[4].status, "success");
}

// The first choice speaks Messages and fails; its backup speaks only Chat,
// which has no form for the request: the backup is skipped, not sent a
// request that lost part of the client's.
TEST_F(ConvertedRequestProcess, ABackupThatCannotTakeTheRequestIsSkipped) {
  start();
  up_.push(ScriptedReply::with_json(500, bj::object{{"type", "error"}, {"error", bj::object{{"message", "down"}}}}));
  auto answer = messages(KEY_MAIN, with_search_result());
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(up_.request_count(), 1u);
  EXPECT_EQ(up_.last_request().path, "/v1/messages");
  // The log line reaches the test through the gateway's standard error.
  EXPECT_TRUE(fakes::eventually([&] {
    return gw_->stderr_text().find("Backup m-backup@back skipped: A content block of type 'search_result'") !=
           std::string::npos;
  })) << gw_->stderr_text();
}

}  // namespace
}  // namespace lumaro
