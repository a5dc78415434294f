// The Chat Completions road of the gateway binary, against a fake provider:
// answers in one piece and streamed from Chat providers (relayed) and from
// providers with a Messages endpoint (converted both ways), the backup
// switch, upstream errors and failures in this protocol's shapes, each with
// its request_log rows (key refusals and the queue time-out: in
// front_ends_process_test.cpp).
#include "proxy_process.h"

#include <gtest/gtest.h>

#include <thread>

namespace lumaro {
namespace {

using namespace lumaro::proxytest;

class ChatProcess : public ProxyProcess {};

// The data frames of a Chat stream, "[DONE]" included, in order.
std::vector<std::string> data_payloads(const std::string& body) { return sse_values(body, "data: "); }

int count_of(const std::string& body, std::string_view what) {
  int n = 0;
  for (auto at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ChatProcess, AnswersInOnePieceFromChatAndMessagesProviders) {
  start();
  const ForwardCase cases[] = {
      {KEY_OA_CHAT, "m-chat", "/chat/completions", "Authorization", "Bearer k-chat"},
      {KEY_OPENAI, "m-anth", "/v1/messages", "x-api-key", "k-anth"},
      // A provider with both endpoints is spoken to in the Messages protocol.
      {KEY_OA_BOTH, "m-both", "/v1/messages", "x-api-key", "k-both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    up_.reset();
    auto body = ask();
    body["stop"] = "END";
    auto answer = chat(c.key, body, {{"anthropic-version", "2023-01-01"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto json = answer.json();
    EXPECT_EQ(json["object"], "chat.completion") << answer.body;
    EXPECT_EQ(json["choices"].at(0).at("message").at("content"), FakeUpstream::CANNED_TEXT);
    EXPECT_EQ(json["choices"].at(0).at("finish_reason"), "stop");

    auto sent = expect_forwarded(c);
    if (std::string_view(c.path) == "/v1/messages") {
      EXPECT_EQ(sent.header("anthropic-version").value_or(""), "2023-01-01");
      EXPECT_EQ(sent.json()["stop_sequences"], bj::array{"END"});
    } else {
      EXPECT_EQ(sent.json()["stop"], "END");
      EXPECT_FALSE(sent.header("anthropic-version"));
    }
  }
  EXPECT_EQ(activity(), R"({"activity":{}})");
  auto rows = records();
  ASSERT_EQ(rows.size(), 3u);
  const char* providers[] = {"chat", "anth", "both"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    expect_canned_success(rows[i], "openai");
    EXPECT_EQ(rows[i].provider, providers[i]);
  }
}

TEST_F(ChatProcess, RelayedStreamAsksForUsageUnlessTheClientChose) {
  start();
  // Relayed unchanged; the upstream was asked to report usage.
  auto relayed = chat(KEY_OA_CHAT, ask("x", true));
  ASSERT_EQ(relayed.status, 200) << relayed.body;
  EXPECT_EQ(relayed.header("content-type").value_or(""), "text/event-stream");
  std::string expected;
  for (const auto& e : FakeUpstream::chat_events("m-chat", true)) expected += e;
  EXPECT_EQ(relayed.body, expected);
  EXPECT_EQ(up_.last_request().json()["stream_options"], (bj::object{{"include_usage", true}}));

  // The client's own stream_options are left as they are.
  auto own = ask("x", true);
  own["stream_options"] = bj::object{{"include_usage", false}};
  auto unasked = chat(KEY_OA_CHAT, own);
  ASSERT_EQ(unasked.status, 200);
  EXPECT_EQ(up_.last_request().json()["stream_options"], own["stream_options"]);
  EXPECT_EQ(count_of(unasked.body, "data: [DONE]"), 1);

  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  expect_canned_success(rows[0], "openai");
  // Without usage the prompt is estimated and the stream still succeeds.
  EXPECT_EQ(rows[1].status, "success");
  EXPECT_GT(rows[1].input_tokens, 0);
}

TEST_F(ChatProcess, ConvertedStreamEndsWithOneDoneHoweverTheUpstreamEnds) {
  start();
  auto events = FakeUpstream::messages_events("m-anth");
  struct Case {
    const char* name;
    std::size_t keep;  // upstream events sent
    bool complete;     // message_stop came
  };
  const Case cases[] = {
      {"whole stream", events.size(), true},
      {"no message_stop", events.size() - 1, false},
      {"neither message_delta nor message_stop", events.size() - 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up_.push(ScriptedReply::with_events({events.begin(), events.begin() + static_cast<long>(c.keep)}));
    auto answer = chat(KEY_OPENAI, ask("x", true));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(up_.last_request().path, "/v1/messages");
    EXPECT_FALSE(up_.last_request().json().contains("stream_options"));
    // Only data frames: no event names, no blank-line noise of the upstream.
    EXPECT_EQ(answer.body.find("event:"), std::string::npos) << answer.body;
    auto frames = data_payloads(answer.body);
    ASSERT_GE(frames.size(), 3u) << answer.body;
    EXPECT_EQ(count_of(answer.body, "data: [DONE]"), 1) << answer.body;
    EXPECT_EQ(frames.back(), "[DONE]");
    std::string text;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      auto chunk = base::json::parse_object(frames[i]);
      ASSERT_TRUE(chunk) << frames[i];
      if (!chunk->contains("choices")) continue;  // the error chunk
      const auto& delta = chunk->at("choices").at(0).at("delta").as_object();
      if (auto* content = delta.if_contains("content")) text += content->as_string().c_str();
    }
    EXPECT_EQ(text, FakeUpstream::CANNED_TEXT);
    auto last = base::json::parse_object(frames[frames.size() - 2]).value();
    if (c.complete) {
      EXPECT_EQ(last["choices"].at(0).at("finish_reason"), "stop");
      // The finishing chunk's usage is the one recorded.
      EXPECT_EQ(last["usage"].at("prompt_tokens"), FakeUpstream::CANNED_INPUT_TOKENS);
    } else {
      // A cut-off answer ends in an error, never in a clean finish.
      EXPECT_EQ(last["error"].at("type"), "api_error") << answer.body;
    }
    EXPECT_EQ(answer.body.size(), answer.body.rfind("data: [DONE]\n\n") + 14);
  }
  auto rows = records();
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].status, cases[i].complete ? "success" : "error");
    EXPECT_EQ(rows[i].error_type, cases[i].complete ? "" : "stream_incomplete");
    EXPECT_EQ(rows[i].protocol, "openai");
    // The prompt count comes from message_start, not the finishing chunk;
    // a failed stream keeps it too: the provider reported it.
    EXPECT_EQ(rows[i].input_tokens, FakeUpstream::CANNED_INPUT_TOKENS);
  }
  EXPECT_EQ(rows[0].output_tokens, FakeUpstream::CANNED_OUTPUT_TOKENS);
}

// A Messages provider's prompt-cache counts: the Chat client reads the whole
// prompt with its cache reads named, in one piece as in a stream (where
// message_delta's cumulative counts replace message_start's); the record
// keeps the buckets apart.
TEST_F(ChatProcess, AMessagesProvidersUsageNamesTheWholePrompt) {
  start();
  const bj::object cached{{"input_tokens", 6},
                          {"cache_creation_input_tokens", 273},
                          {"cache_read_input_tokens", 9080},
                          {"output_tokens", 41}};
  bj::object answer = FakeUpstream::messages_answer("m-anth");
  answer["usage"] = cached;
  up_.push(ScriptedReply::with_json(200, answer));
  up_.push(ScriptedReply::with_events(
      {fakes::sse("message_start",
                  bj::object{{"type", "message_start"},
                             {"message", bj::object{{"id", "msg_1"},
                                                    {"type", "message"},
                                                    {"role", "assistant"},
                                                    {"content", bj::array{}},
                                                    {"usage", bj::object{{"input_tokens", 4},
                                                                         {"cache_creation_input_tokens", 0},
                                                                         {"cache_read_input_tokens", 9080},
                                                                         {"output_tokens", 1}}}}}}),
       fakes::sse("content_block_start", bj::object{{"type", "content_block_start"},
                                                    {"index", 0},
                                                    {"content_block", bj::object{{"type", "text"}, {"text", ""}}}}),
       fakes::sse("content_block_delta", bj::object{{"type", "content_block_delta"},
                                                    {"index", 0},
                                                    {"delta", bj::object{{"type", "text_delta"}, {"text", "Hi"}}}}),
       fakes::sse("content_block_stop", bj::object{{"type", "content_block_stop"}, {"index", 0}}),
       fakes::sse("message_delta", bj::object{{"type", "message_delta"},
                                              {"delta", bj::object{{"stop_reason", "end_turn"}}},
                                              {"usage", cached}}),
       fakes::sse("message_stop", bj::object{{"type", "message_stop"}})}));
  const bj::object whole_prompt{{"prompt_tokens", 9359},
                                {"completion_tokens", 41},
                                {"total_tokens", 9400},
                                {"prompt_tokens_details", bj::object{{"cached_tokens", 9080}}}};

  auto one_piece = chat(KEY_OPENAI, ask());
  EXPECT_EQ(one_piece.json()["usage"], whole_prompt) << one_piece.body;
  auto streamed = chat(KEY_OPENAI, ask("x", true));
  auto frames = data_payloads(streamed.body);
  ASSERT_GE(frames.size(), 2u) << streamed.body;
  EXPECT_EQ(frames.back(), "[DONE]");
  EXPECT_EQ(base::json::parse_object(frames[frames.size() - 2]).value_or(bj::object{})["usage"], whole_prompt)
      << streamed.body;

  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.status, "success");
    EXPECT_EQ(row.input_tokens, 6);
    EXPECT_EQ(row.output_tokens, 41);
    EXPECT_EQ(row.cache_read_tokens, 9080);
  }
}

TEST_F(ChatProcess, FailuresInTheChatShape) {
  start();
  // Three broken exchanges and no backup: 502 in one piece, an error frame
  // whose error is a plain string in a stream.
  up_.close_idle_connections();  // the drop fails a counted attempt, not a reused connection
  for (int i = 0; i < 3; ++i) up_.push(ScriptedReply::dropped());
  auto failed = chat(KEY_OA_CHAT, ask());
  EXPECT_EQ(failed.status, 502) << failed.body;
  auto error = failed.json()["error"];
  ASSERT_TRUE(error.is_object()) << failed.body;
  EXPECT_EQ(error.at("type"), "api_error");
  EXPECT_FALSE(error.as_object().contains("code"));
  EXPECT_EQ(up_.request_count(), 3u);

  up_.close_idle_connections();  // the drop fails a counted attempt, not a reused connection
  for (int i = 0; i < 3; ++i) up_.push(ScriptedReply::dropped());
  auto broken = chat(KEY_OA_CHAT, ask("x", true));
  EXPECT_EQ(broken.status, 200);
  auto frames = data_payloads(broken.body);
  ASSERT_EQ(frames.size(), 1u) << broken.body;
  EXPECT_TRUE(base::json::parse_object(frames[0]).value()["error"].is_string()) << broken.body;

  // An error status: passed through in one piece, one frame in a stream.
  bj::object limited{{"error", bj::object{{"message", "slow down"}, {"type", "rate_limit"}}}};
  up_.push(ScriptedReply::with_json(429, limited));
  auto passed = chat(KEY_OA_CHAT, ask());
  EXPECT_EQ(passed.status, 429);
  EXPECT_EQ(passed.json(), limited);
  for (const auto& c : STREAM_ERROR_CASES) {
    up_.push(ScriptedReply::with_json(c.status, c.body_says ? limited : bj::object{}));
    auto answer = chat(KEY_OA_CHAT, ask("x", true));
    EXPECT_EQ(answer.status, 200);
    auto one = data_payloads(answer.body);
    ASSERT_EQ(one.size(), 1u) << answer.body;
    auto data = base::json::parse_object(one[0]).value();
    EXPECT_EQ(data["error"].at("type"), c.type ? bj::value(c.type) : limited["error"].at("type"));
    EXPECT_EQ(data["error"].at("message"), c.message ? bj::value(c.message) : limited["error"].at("message"));
  }
  EXPECT_EQ(activity(), R"({"activity":{}})");
  auto rows = records();
  ASSERT_EQ(rows.size(), 5u);
  const char* types[] = {"RemoteProtocolError", "RemoteProtocolError", "http_429", "http_500", "http_429"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].status, "error");
    EXPECT_EQ(rows[i].error_type, types[i]);
    EXPECT_EQ(rows[i].protocol, "openai");
  }
}

TEST_F(ChatProcess, ThreeFailuresSwitchToTheBackup) {
  start();
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "one piece");
    auto answer = served_by_the_backup([&] { return chat(KEY_OA_MAIN, ask("x", stream)); });
    // The first choice speaks Messages, the backup Chat.
    ASSERT_EQ(up_.request_count(), 4u);
    EXPECT_EQ(up_.requests()[0].path, "/v1/messages");
    auto backup = up_.last_request();
    if (stream) {
      EXPECT_EQ(count_of(answer.body, "data: [DONE]"), 1) << answer.body;
      EXPECT_EQ(backup.json()["stream_options"], (bj::object{{"include_usage", true}}));
    } else {
      EXPECT_EQ(answer.json()["choices"].at(0).at("message").at("content"), FakeUpstream::CANNED_TEXT);
      // The retries are warned of in this front end's words and logger.
      EXPECT_NE(gw_->stderr_text().find("[WARNING] lumaro.openai: OpenAI transient upstream error 1/2"),
                std::string::npos);
    }
  }
  auto rows = records();
  expect_backup_successes(rows, 2);
  for (const auto& row : rows) EXPECT_EQ(row.input_tokens, FakeUpstream::CANNED_INPUT_TOKENS);
}

TEST_F(ChatProcess, OnlyASuccessfulStreamCountsAgainstTheQuota) {
  start();
  // An error does not count; the converted stream that succeeds uses up the
  // one call the entry has, which pauses it.
  up_.push(ScriptedReply::with_json(500, bj::object{}));
  ASSERT_EQ(chat(KEY_OA_QUOTA, ask("x", true)).status, 200);
  auto served = chat(KEY_OA_QUOTA, ask("x", true));
  ASSERT_EQ(count_of(served.body, "data: [DONE]"), 1) << served.body;
  EXPECT_TRUE(eventually_status([&] { return chat(KEY_OA_QUOTA, ask()); }, 403));
  EXPECT_EQ(up_.request_count(), 2u);
  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_EQ(rows[1].status, "success");
}

}  // namespace
}  // namespace lumaro

namespace lumaro {
namespace {

using namespace lumaro::proxytest;

class ChatErrorAnswer : public ProxyProcess {};

// A Chat provider that answers 200 with an error object and no choices has
// failed: every client gets a 502 in its own shape and an error record,
// whether the answer was relayed or converted.
TEST_F(ChatErrorAnswer, IsAnUpstreamErrorOnEveryRoad) {
  start();
  const bj::object failed{{"error", bj::object{{"message", "quota exceeded"}, {"type", "insufficient_quota"}}}};
  struct Case {
    const char* name;
    std::function<Answer()> send;
    std::function<std::string(const bj::object&)> message;  // the error text in the client's shape
  };
  auto body = ask();
  const Case cases[] = {
      {"chat direct", [&] { return chat(KEY_OA_CHAT, body); },
       [](const bj::object& j) { return base::json::get_string(j.at("error").as_object(), "message"); }},
      {"messages from chat", [&] { return messages(KEY_CHAT, body); },
       [](const bj::object& j) {
         EXPECT_EQ(j.at("type"), "error");
         return base::json::get_string(j.at("error").as_object(), "message");
       }},
      {"responses from chat",
       [&] {
         return responses(KEY_OA_CHAT, bj::object{{"model", "x"}, {"input", "hi"}});
       },
       [](const bj::object& j) {
         EXPECT_EQ(j.at("type"), "error");
         return base::json::get_string(j.at("error").as_object(), "message");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up_.reset();
    // Twice, should a backup be asked as well.
    for (int i = 0; i < 2; ++i) up_.push(ScriptedReply::with_json(200, failed));
    auto answer = c.send();
    EXPECT_EQ(answer.status, 502) << answer.body;
    ASSERT_TRUE(answer.json().contains("error")) << answer.body;
    EXPECT_NE(c.message(answer.json()).find("quota exceeded"), std::string::npos) << answer.body;
  }
  auto rows = records();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (const auto& row : rows) {
    EXPECT_EQ(row.status, "error");
    EXPECT_EQ(row.error_type, "upstream_error");
    EXPECT_EQ(row.output_tokens, 0);
  }
}

}  // namespace
}  // namespace lumaro
