// The Responses road of the gateway binary, against a fake provider:
// requests forwarded as they are to a provider with a Responses endpoint
// and reduced to Chat Completions for one without, in one piece and
// streamed; upstream errors and failures; and the record, release and
// quota of each way (key refusals and the queue time-out: in
// front_ends_process_test.cpp).
#include "proxy_process.h"

#include <gtest/gtest.h>

#include <thread>

namespace lumaro {
namespace {

using namespace lumaro::proxytest;

class ResponsesProcess : public ProxyProcess {};

// The data objects of a stream of server-sent events.
std::vector<bj::object> stream_events(const std::string& body) {
  std::vector<bj::object> out;
  for (const auto& data : sse_values(body, "data: "))
    out.push_back(base::json::parse_object(data).value_or(bj::object{{"bad", true}}));
  return out;
}

TEST_F(ResponsesProcess, DirectProviderGetsTheClientBody) {
  start();
  auto body = ask_responses();
  auto answer = responses(KEY_RESP, body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json(), FakeUpstream::responses_answer("m-resp"));
  auto sent = up_.last_request();
  EXPECT_EQ(sent.path, "/v1/responses");
  EXPECT_EQ(sent.header("Authorization").value_or(""), "Bearer k-resp");
  auto expected = body;
  expected["model"] = "m-resp";
  EXPECT_EQ(sent.json(), expected);

  // Streamed: the bytes pass unchanged, and response.completed gives the usage.
  auto streamed = responses(KEY_RESP, ask_responses(true));
  ASSERT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("content-type").value_or(""), "text/event-stream");
  std::string events;
  for (const auto& e : FakeUpstream::responses_events("m-resp")) events += e;
  EXPECT_EQ(streamed.body, events);
  EXPECT_EQ(activity(), R"({"activity":{}})");

  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    expect_canned_success(row, "responses");
    EXPECT_EQ(row.provider, "resp");
  }
}

TEST_F(ResponsesProcess, ChatProviderGetsAReducedRequest) {
  start();
  auto answer = responses(KEY_OA_CHAT, ask_responses());
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto json = answer.json();
  EXPECT_TRUE(json["id"].as_string().starts_with("resp_")) << answer.body;
  EXPECT_TRUE(json["output"].at(0).at("id").as_string().starts_with("msg_")) << answer.body;
  EXPECT_EQ(json["status"], "completed");
  EXPECT_EQ(json["output"].at(0).at("content").at(0).at("text"), FakeUpstream::CANNED_TEXT);
  EXPECT_EQ(json["usage"].at("total_tokens"), FakeUpstream::CANNED_INPUT_TOKENS + FakeUpstream::CANNED_OUTPUT_TOKENS);
  auto sent = up_.last_request();
  EXPECT_EQ(sent.path, "/chat/completions");
  EXPECT_EQ(sent.header("Authorization").value_or(""), "Bearer k-chat");
  auto chat_body = sent.json();
  // The input_text part's text is the user message; only function tools remain.
  EXPECT_EQ(chat_body["messages"], (bj::array{bj::object{{"role", "user"}, {"content", "Say hello to the test."}}}));
  EXPECT_EQ(chat_body["max_tokens"], 64);
  ASSERT_EQ(chat_body["tools"].as_array().size(), 1u);
  EXPECT_EQ(chat_body["tools"].at(0).at("function").at("name"), "read");
  EXPECT_FALSE(chat_body.contains("input"));

  // Streamed: the Responses API's events, the text in output_text deltas.
  auto streamed = responses(KEY_OA_CHAT, ask_responses(true));
  ASSERT_EQ(streamed.status, 200);
  auto events = stream_events(streamed.body);
  std::string text;
  for (auto& e : events) {
    if (e["type"] == "response.output_text.delta") text += e["delta"].as_string().c_str();
  }
  ASSERT_GE(events.size(), 2u) << streamed.body;
  EXPECT_EQ(events.front()["type"], "response.created");
  EXPECT_EQ(events.back()["type"], "response.completed");
  EXPECT_EQ(text, FakeUpstream::CANNED_TEXT);
  EXPECT_EQ(events.back()["response"].at("usage").at("output_tokens"), FakeUpstream::CANNED_OUTPUT_TOKENS);
  EXPECT_EQ(up_.last_request().json()["stream_options"], (bj::object{{"include_usage", true}}));

  // An upstream that reports no usage all the same: an empty stream, which
  // counts no tokens.
  up_.push(ScriptedReply::with_events(FakeUpstream::chat_events("m-chat", false)));
  auto unmetered = responses(KEY_OA_CHAT, ask_responses(true));
  EXPECT_EQ(stream_events(unmetered.body).back()["response"].at("usage").at("output_tokens"), 0);

  auto rows = records();
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) expect_canned_success(rows[i], "responses");
  EXPECT_EQ(rows[2].status, "error");
  EXPECT_EQ(rows[2].error_type, "stream_empty_response");
  // A failed request counts no tokens, not even estimated ones.
  EXPECT_EQ(rows[2].input_tokens, 0);
  EXPECT_EQ(rows[2].output_tokens, 0);
}

// A reasoning Chat provider's answers in one piece: ids of their own, as a
// stream has, and its usage as the Responses API counts it: the whole
// prompt as input, input + output = total; the record keeps the buckets.
TEST_F(ResponsesProcess, ChatProviderAnswersHaveTheirOwnIdsAndTheWholePrompt) {
  start();
  bj::object completion = FakeUpstream::chat_answer("m-chat");
  completion["usage"] = bj::object{{"prompt_tokens", 307},
                                   {"completion_tokens", 52},
                                   {"total_tokens", 359},
                                   {"prompt_tokens_details", bj::object{{"cached_tokens", 256}}},
                                   {"completion_tokens_details", bj::object{{"reasoning_tokens", 40}}}};
  up_.push(ScriptedReply::with_json(200, completion));
  up_.push(ScriptedReply::with_json(200, completion));
  auto first = responses(KEY_OA_CHAT, ask_responses()).json();
  auto second = responses(KEY_OA_CHAT, ask_responses()).json();
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_NE(first["output"].at(0).at("id"), second["output"].at(0).at("id"));
  EXPECT_EQ(first["usage"], (bj::object{{"input_tokens", 307},
                                        {"input_tokens_details", bj::object{{"cached_tokens", 256}}},
                                        {"output_tokens", 52},
                                        {"output_tokens_details", bj::object{{"reasoning_tokens", 40}}},
                                        {"total_tokens", 359}}));
  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.input_tokens, 51);
    EXPECT_EQ(row.output_tokens, 52);
    EXPECT_EQ(row.cache_read_tokens, 256);
    EXPECT_EQ(row.reasoning_tokens, 40);
  }
}

TEST_F(ResponsesProcess, FailuresMakeOneAttemptAndOneRecord) {
  start();
  // An error status in one piece: the upstream's text and status, no retry.
  up_.push(ScriptedReply::with_json(429, bj::object{{"error", "slow down"}}));
  auto limited = responses(KEY_RESP, ask_responses());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json()["error"], "slow down");
  EXPECT_EQ(up_.request_count(), 1u);

  // A broken exchange: 500 with the error text only, no second attempt.
  up_.close_idle_connections();  // the drop fails a counted attempt, not a reused connection
  up_.push(ScriptedReply::dropped());
  auto broken = responses(KEY_RESP, ask_responses());
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.json()["type"], "error");
  ASSERT_TRUE(broken.json()["error"].is_object());
  EXPECT_EQ(broken.json()["error"].as_object().size(), 1u);
  EXPECT_EQ(up_.request_count(), 2u);

  // A streamed error status: the error event, then the response fails with
  // it; a stream that cannot start: one error event.
  up_.push(ScriptedReply::with_json(503, bj::object{}));
  auto refused = responses(KEY_OA_CHAT, ask_responses(true));
  EXPECT_EQ(refused.status, 200);
  ASSERT_TRUE(refused.body.starts_with("event: error\n")) << refused.body;
  auto said = stream_events(refused.body);
  ASSERT_EQ(said.size(), 2u) << refused.body;
  EXPECT_EQ(said[0], (bj::object{{"type", "error"},
                                 {"message", "Upstream error 503"},
                                 {"error", bj::object{{"message", "Upstream error 503"}}},
                                 {"sequence_number", 0}}));
  EXPECT_EQ(said[1]["type"], "response.failed");
  EXPECT_EQ(said[1]["response"].at("error"), (bj::object{{"code", "server_error"}, {"message", "Upstream error 503"}}));
  up_.close_idle_connections();  // the drop fails a counted attempt, not a reused connection
  up_.push(ScriptedReply::dropped());
  auto silent = responses(KEY_RESP, ask_responses(true));
  EXPECT_EQ(silent.status, 200);
  ASSERT_EQ(stream_events(silent.body).size(), 1u) << silent.body;
  EXPECT_EQ(stream_events(silent.body)[0]["type"], "error");
  EXPECT_EQ(up_.request_count(), 4u);
  EXPECT_EQ(activity(), R"({"activity":{}})");

  auto rows = records();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].error_type, "http_429");
  EXPECT_EQ(rows[0].input_tokens, 0);
  // Named by its kind; the text went to the log.
  EXPECT_EQ(rows[1].error_type, "RemoteProtocolError");
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(rows[i].error_type, "stream_empty_response");
    // A failed request counts no tokens: no estimate of the prompt.
    EXPECT_EQ(rows[i].input_tokens, 0);
  }
  for (const auto& row : rows) EXPECT_EQ(row.status, "error");
}

TEST_F(ResponsesProcess, ASuccessfulDirectStreamCountsAgainstTheQuota) {
  start();
  // An empty stream does not count; a direct stream that succeeds uses up
  // the one call the entry has, which pauses it.
  up_.push(ScriptedReply::with_json(500, bj::object{}));
  ASSERT_EQ(responses(KEY_RESP_QUOTA, ask_responses(true)).status, 200);
  ASSERT_EQ(responses(KEY_RESP_QUOTA, ask_responses(true)).status, 200);
  EXPECT_TRUE(eventually_status([&] { return responses(KEY_RESP_QUOTA, ask_responses()); }, 403));
  EXPECT_EQ(up_.request_count(), 2u);
  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].error_type, "stream_empty_response");
  EXPECT_EQ(rows[1].status, "success");
  EXPECT_EQ(rows[1].input_tokens, FakeUpstream::CANNED_INPUT_TOKENS);
}

}  // namespace
}  // namespace lumaro
