// The Messages road of the gateway binary, against a fake provider: answers
// in one piece and streamed from Messages and Chat-only providers, retries
// and the backup switch, upstream errors, thinking removal and
// count_tokens (key refusals and the queue time-out, which every front end
// shares, are in front_ends_process_test.cpp). Each case checks what the
// client got, what the provider received, and the request_log rows the
// gateway wrote.
#include "fakes/eventually.h"
#include "proxy_process.h"

#include "base/utf8.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace lumaro {
namespace {

using namespace lumaro::proxytest;

class MessagesProcess : public ProxyProcess {};

TEST_F(MessagesProcess, AnswersInOnePieceFromMessagesAndChatProviders) {
  start();
  const ForwardCase cases[] = {
      {KEY_ANTH, "m-anth", "/v1/messages", "x-api-key", "k-anth"},
      {KEY_CHAT, "m-chat", "/chat/completions", "Authorization", "Bearer k-chat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    up_.reset();
    auto answer = messages(c.key, ask(), {{"anthropic-version", "2023-01-01"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto json = answer.json();
    EXPECT_EQ(json["type"], "message") << answer.body;
    EXPECT_EQ(json["content"].at(0).at("text"), FakeUpstream::CANNED_TEXT);
    EXPECT_NE(answer.header("content-type").value_or("").find("application/json"), std::string_view::npos);

    auto sent = expect_forwarded(c);
    if (std::string_view(c.path) == "/v1/messages") {
      EXPECT_EQ(sent.header("anthropic-version").value_or(""), "2023-01-01");
    } else {
      EXPECT_TRUE(sent.json()["messages"].is_array());
    }
  }
  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) expect_canned_success(rows[i], "anthropic");
  EXPECT_EQ(rows[0].provider, "anth");
  EXPECT_EQ(rows[1].target_model, "m-chat");
  EXPECT_EQ(rows[1].provider, "chat");
}

TEST_F(MessagesProcess, StreamsFromMessagesAndChatProviders) {
  start();
  // The Messages upstream's events pass unchanged; the Chat upstream's
  // chunks arrive as Messages events, [DONE] replaced by the closing ones.
  auto relayed = messages(KEY_ANTH, ask("x", true));
  ASSERT_EQ(relayed.status, 200) << relayed.body;
  EXPECT_EQ(relayed.header("content-type").value_or(""), "text/event-stream");
  std::string expected;
  for (const auto& e : FakeUpstream::messages_events("m-anth")) expected += e;
  EXPECT_EQ(relayed.body, expected);

  auto converted = messages(KEY_CHAT, ask("x", true));
  ASSERT_EQ(converted.status, 200) << converted.body;
  auto names = event_names(converted.body);
  ASSERT_FALSE(names.empty()) << converted.body;
  EXPECT_EQ(names.front(), "message_start");
  EXPECT_EQ(names.back(), "message_stop");
  EXPECT_EQ(converted.body.find("[DONE]"), std::string::npos);
  EXPECT_NE(converted.body.find("Hello"), std::string::npos);
  EXPECT_EQ(up_.last_request().path, "/chat/completions");
  EXPECT_EQ(up_.last_request().json()["stream"], true);

  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  expect_canned_success(rows[0], "anthropic");
  EXPECT_EQ(rows[1].status, "success");
  EXPECT_EQ(rows[1].provider, "chat");
  EXPECT_GT(rows[1].input_tokens, 0);
}

TEST_F(MessagesProcess, TwoTransientFailuresThenSuccess) {
  start();
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "one piece");
    up_.reset();
    up_.close_idle_connections();  // the drop fails a counted attempt, not a reused connection
    up_.push(ScriptedReply::dropped());
    up_.push(ScriptedReply::dropped());
    auto answer = messages(KEY_ANTH, ask("x", stream));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body.find("error"), std::string::npos) << answer.body;
    EXPECT_EQ(up_.request_count(), 3u);
  }
  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.status, "success");
    EXPECT_EQ(row.target_model, "m-anth");
  }
}

TEST_F(MessagesProcess, ThreeFailuresSwitchToTheBackup) {
  start();
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "one piece");
    // The backup speaks Chat: the Messages client still gets Messages.
    auto answer = served_by_the_backup([&] { return messages(KEY_MAIN, ask("x", stream)); });
    ASSERT_EQ(answer.status, 200);
    if (stream) {
      EXPECT_EQ(event_names(answer.body).back(), "message_stop") << answer.body;
    } else {
      EXPECT_EQ(answer.json()["type"], "message") << answer.body;
    }
  }
  expect_backup_successes(records(), 2);
}

TEST_F(MessagesProcess, UpstreamErrorsReachTheClient) {
  start();
  bj::object limited{{"type", "error"}, {"error", bj::object{{"type", "rate_limit_error"}, {"message", "slow down"}}}};
  // In one piece the provider's status and body pass unchanged.
  for (int status : {429, 500}) {
    up_.push(ScriptedReply::with_json(status, limited));
    auto answer = messages(KEY_ANTH, ask());
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.json(), limited);
  }
  // A stream keeps status 200 and carries one error event.
  for (const auto& c : STREAM_ERROR_CASES) {
    up_.push(ScriptedReply::with_json(c.status, c.body_says ? limited : bj::object{}));
    auto answer = messages(KEY_ANTH, ask("x", true));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(event_names(answer.body), std::vector<std::string>{"error"});
    auto data = refusal_json(answer, true);
    ASSERT_TRUE(data) << answer.body;
    EXPECT_EQ((*data)["error"].at("type"), c.type ? bj::value(c.type) : limited["error"].at("type"));
    EXPECT_EQ((*data)["error"].at("message"), c.message ? bj::value(c.message) : limited["error"].at("message"));
  }
  auto rows = records();
  ASSERT_EQ(rows.size(), 4u);
  const char* types[] = {"http_429", "http_500", "http_500", "http_429"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i].status, "error");
    EXPECT_EQ(rows[i].error_type, types[i]);
    // A failed request counts no tokens, streamed or in one piece.
    EXPECT_EQ(rows[i].input_tokens, 0);
  }
}

// A provider's error body where the provider speaks the other protocol:
// its status, type and message reach the client in the client's shape, in
// one piece and in a stream.
TEST_F(MessagesProcess, UpstreamErrorsOnConvertedRoadsComeInTheClientsShape) {
  start();
  const bj::object quota{{"error", bj::object{{"message", "You exceeded your current quota."},
                                              {"type", "insufficient_quota"},
                                              {"param", nullptr},
                                              {"code", "insufficient_quota"}}}};
  const bj::object overloaded{{"type", "error"},
                              {"error", bj::object{{"type", "overloaded_error"}, {"message", "Overloaded"}}}};
  ScriptedReply quota_reply = ScriptedReply::with_json(429, quota);
  quota_reply.headers = {{"retry-after", "20"}};
  ScriptedReply html;
  html.status = 502;
  html.body = "<html><body>502 Bad Gateway</body></html>\n";
  html.content_type = "text/html";
  enum class Client { messages, chat, responses };
  struct Case {
    const char* name;
    Client client;
    const char* key;
    ScriptedReply reply;
    bj::object want;  // the answer in one piece
  } cases[] = {
      {"Messages client, Chat provider out of quota", Client::messages, KEY_CHAT, quota_reply,
       bj::object{
           {"type", "error"},
           {"error", bj::object{{"type", "insufficient_quota"}, {"message", "You exceeded your current quota."}}}}},
      {"Messages client, a Chat provider's gateway answering in HTML", Client::messages, KEY_CHAT, html,
       bj::object{
           {"type", "error"},
           {"error", bj::object{{"type", "api_error"}, {"message", "<html><body>502 Bad Gateway</body></html>"}}}}},
      {"Chat client, Messages provider overloaded", Client::chat, KEY_OPENAI, ScriptedReply::with_json(529, overloaded),
       bj::object{{"error", bj::object{{"message", "Overloaded"}, {"type", "overloaded_error"}}}}},
      {"Responses client, Chat provider out of quota", Client::responses, KEY_OA_CHAT, quota_reply,
       bj::object{{"type", "error"},
                  {"error", bj::object{{"message", "You exceeded your current quota."},
                                       {"type", "insufficient_quota"},
                                       {"code", "insufficient_quota"}}}}},
  };
  auto send = [&](const Case& c, bool stream) {
    bj::object body = ask("x", stream);
    if (c.client == Client::responses) body = bj::object{{"model", "x"}, {"input", "hi"}, {"stream", stream}};
    return c.client == Client::messages ? messages(c.key, body)
           : c.client == Client::chat   ? chat(c.key, body)
                                        : responses(c.key, body);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up_.push(c.reply);
    auto answer = send(c, false);
    EXPECT_EQ(answer.status, c.reply.status);
    EXPECT_EQ(answer.json(), c.want) << answer.body;
    EXPECT_EQ(answer.header("retry-after"), c.reply.headers.empty() ? std::nullopt : std::optional("20"));

    // A stream has begun with 200: its one error frame says the same.
    up_.push(c.reply);
    auto streamed = send(c, true);
    EXPECT_EQ(streamed.status, 200);
    auto frames = sse_values(streamed.body, "data: ");
    ASSERT_FALSE(frames.empty()) << streamed.body;
    const bj::object frame = base::json::parse_object(frames.front()).value_or(bj::object{});
    const bj::object& want_error = c.want.at("error").as_object();
    EXPECT_EQ(frame.at("error").at("message"), want_error.at("message")) << streamed.body;
    if (c.client != Client::responses) {
      EXPECT_EQ(frame.at("error").at("type"), want_error.at("type")) << streamed.body;
    }
  }
  auto rows = records();
  ASSERT_EQ(rows.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Case& c = cases[i / 2];
    const bool responses_stream = c.client == Client::responses && i % 2 == 1;
    EXPECT_EQ(rows[i].status, "error");
    // A Responses stream is judged by its counts alone.
    EXPECT_EQ(rows[i].error_type,
              responses_stream ? "stream_empty_response" : "http_" + std::to_string(c.reply.status));
  }
}

TEST_F(MessagesProcess, AnErrorStatusIsRetriedOnceOnTheBackup) {
  start();
  up_.push(ScriptedReply::with_json(503, bj::object{{"error", "overloaded"}}));
  up_.push(ScriptedReply::with_json(502, bj::object{{"error", "also down"}}));
  auto answer = messages(KEY_MAIN, ask());
  // The backup's own error is not retried again: it reaches the client, in
  // the Messages shape (the backup speaks Chat).
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.json(),
            (bj::object{{"type", "error"}, {"error", bj::object{{"type", "api_error"}, {"message", "also down"}}}}));
  ASSERT_EQ(up_.request_count(), 2u);
  EXPECT_EQ(up_.requests()[0].json()["model"], "m-main");
  EXPECT_EQ(up_.requests()[1].json()["model"], "m-backup");

  up_.push(ScriptedReply::with_json(500, bj::object{}));
  EXPECT_EQ(messages(KEY_MAIN, ask()).status, 200);
  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_EQ(rows[0].error_type, "http_502");
  EXPECT_EQ(rows[0].target_model, "m-backup");
  EXPECT_EQ(rows[1].status, "success");
  EXPECT_EQ(rows[1].provider, "back");
}

TEST_F(MessagesProcess, UnreadableChatAnswerIsABadGateway) {
  start();
  ScriptedReply garbage;
  garbage.body = "not json at all";
  up_.push(garbage);
  up_.push(ScriptedReply::with_json(200, bj::object{{"choices", bj::array{}}}));
  for (int i = 0; i < 2; ++i) {
    auto answer = messages(KEY_CHAT, ask());
    EXPECT_EQ(answer.status, 502) << answer.body;
    EXPECT_EQ(answer.json()["error"].at("type"), "api_error");
  }
  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_EQ(rows[1].status, "error");
}

TEST_F(MessagesProcess, ThinkingIsRemovedOnlyForProvidersThatRejectIt) {
  start();
  auto body = ask();
  body["thinking"] = bj::object{{"type", "enabled"}, {"budget_tokens", 1024}};
  body["messages"].as_array().push_back(bj::object{
      {"role", "assistant"},
      {"content",
       bj::array{bj::object{{"type", "thinking"}, {"thinking", "pondering"}, {"signature", "s"}},
                 bj::object{{"type", "thinking"}, {"thinking", ""}}, bj::object{{"type", "text"}, {"text", "done"}}}}});
  body["messages"].as_array().push_back(bj::object{{"role", "user"}, {"content", "again"}});

  ASSERT_EQ(messages(KEY_DS, body).status, 200);
  auto sent = up_.last_request().json();
  EXPECT_FALSE(sent.contains("thinking"));
  EXPECT_EQ(sent["messages"].at(1).at("content"), (bj::array{bj::object{{"type", "text"}, {"text", "pondering"}},
                                                             bj::object{{"type", "text"}, {"text", "done"}}}));

  ASSERT_EQ(messages(KEY_ANTH, body).status, 200);
  sent = up_.last_request().json();
  EXPECT_EQ(sent["thinking"], body["thinking"]);
  EXPECT_EQ(sent["messages"], body["messages"]);
}

// An entry pinned to no provider: routing chooses among them all.
constexpr const char* KEY_AUTO = "lu-auto-000000000021";

void add_unpinned_entry(const fs::path& data) {
  fs::path db_path = data / "stats.db";
  auto db = std::make_shared<stats::Connection>(db_path, stats::open_database_blocking(db_path));
  stats::Entry unpinned = seed_entry("e-auto", KEY_AUTO, "", "");
  unpinned.routing_policy = "auto";
  stats::EntryStore(db).create_blocking(unpinned);
}

class CountTokensProcess : public ProxyProcess {
 protected:
  void seed(const fs::path& data, const std::string& extra_yaml) override {
    ProxyProcess::seed(data, extra_yaml);
    add_unpinned_entry(data);
  }
};

// A prompt reaches only a provider its entry uses: a pinned entry whose
// provider has no Messages address gets the gateway's own count (one with
// an address: CountTokensForwardsTheBodyAndWritesNoRecord); an unpinned
// entry's goes to the default provider.
TEST_F(CountTokensProcess, CountedWhereTheEntrySendsItsRequests) {
  start();
  const auto body = base::json::dump(ask("client-model"));
  auto count = [&](const char* key) {
    return post(gw_->base_url() + "/v1/messages/count_tokens", body, {{"x-api-key", key}});
  };
  struct Case {
    const char* key;
    const char* upstream_key;  // nullptr: nothing goes upstream
    const char* model;         // as the provider gets it
  } cases[] = {
      {KEY_AUTO, "k-volcano", "client-model"},
      {KEY_CHAT, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    up_.reset();
    if (c.upstream_key) up_.push(ScriptedReply::with_json(200, bj::object{{"input_tokens", 42}}));
    auto counted = count(c.key);
    ASSERT_EQ(counted.status, 200) << counted.body;
    if (!c.upstream_key) {
      EXPECT_EQ(up_.request_count(), 0u);
      // The gateway's own count of the prompt.
      EXPECT_GT(counted.json()["input_tokens"].to_number<std::int64_t>(), 0) << counted.body;
      continue;
    }
    EXPECT_EQ(counted.json()["input_tokens"], 42);
    auto sent = up_.last_request();
    EXPECT_EQ(sent.path, "/v1/messages/count_tokens");
    EXPECT_EQ(sent.header("x-api-key").value_or(""), c.upstream_key);
    EXPECT_EQ(sent.header("anthropic-version").value_or(""), "2023-06-01");
    auto want = ask(c.model);
    EXPECT_EQ(sent.json(), want);
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(MessagesProcess, CountTokensForwardsTheBodyAndWritesNoRecord) {
  start();
  up_.push(ScriptedReply::with_json(200, bj::object{{"input_tokens", 42}}));
  auto body = base::json::dump(ask("client-model"));
  auto counted = post(gw_->base_url() + "/v1/messages/count_tokens", body, {{"x-api-key", KEY_ANTH}});
  EXPECT_EQ(counted.status, 200);
  EXPECT_EQ(counted.json()["input_tokens"], 42);
  auto sent = up_.last_request();
  EXPECT_EQ(sent.path, "/v1/messages/count_tokens");
  // The entry's own provider counts it, for the entry's model.
  EXPECT_EQ(sent.json(), ask("m-anth"));
  EXPECT_EQ(sent.header("x-api-key").value_or(""), "k-anth");
  EXPECT_EQ(sent.header("anthropic-version").value_or(""), "2023-06-01");

  auto refused = post(gw_->base_url() + "/v1/messages/count_tokens", "{not json", {{"x-api-key", "nobody"}});
  EXPECT_EQ(refused.status, 401);

  // A provider that cannot be reached is an error in the Messages shape.
  up_.close_idle_connections();  // the drop fails a counted attempt, not a reused connection
  up_.push(ScriptedReply::dropped());
  auto failed = post(gw_->base_url() + "/v1/messages/count_tokens", body, {{"x-api-key", KEY_ANTH}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json()["type"], "error");
  EXPECT_EQ(failed.json()["error"].at("type"), "api_error");
  EXPECT_TRUE(records().empty());
}

// A gateway with no default provider: no volcano section, and no provider
// under the default provider's domain.
class CountTokensWithoutDefault : public ProxyProcess {
 protected:
  void seed(const fs::path& data, const std::string& extra_yaml) override {
    ProxyProcess::seed(data, extra_yaml);
    add_unpinned_entry(data);
    std::ifstream in(data / "user_config.yaml");
    std::string kept, line;
    while (std::getline(in, line)) {
      if (!line.starts_with("volcano:")) kept += line + "\n";
    }
    in.close();
    std::ofstream(data / "user_config.yaml") << kept;
  }
};

TEST_F(CountTokensWithoutDefault, TheAnswerNamesWhatToConfigure) {
  start();
  auto body = base::json::dump(ask("client-model"));
  auto answer = post(gw_->base_url() + "/v1/messages/count_tokens", body, {{"x-api-key", KEY_AUTO}});
  EXPECT_EQ(answer.status, 500);
  auto error = answer.json();
  EXPECT_EQ(error["type"], "error") << answer.body;
  std::string message(error["error"].at("message").as_string());
  EXPECT_NE(message.find("default provider"), std::string::npos) << message;
  EXPECT_NE(message.find("volcano.anthropic_url"), std::string::npos) << message;
  EXPECT_EQ(up_.request_count(), 0u);
  EXPECT_TRUE(records().empty());
}

// The gateway knows a Messages client's model list request by its key.
TEST_F(MessagesProcess, ModelListInTheShapeOfTheClientsProtocol) {
  start();
  auto list = [&](http::Headers headers) {
    return fakes::run_coro([&]() -> boost::asio::awaitable<bj::object> {
      http::Client client(co_await boost::asio::this_coro::executor);
      auto r = co_await client.request(http::ClientRequest("GET", gw_->base_url() + "/v1/models", headers));
      co_return r ? base::json::parse_object(r.value().body).value_or(bj::object{}) : bj::object{};
    }());
  };
  auto messages_shape = list({{"x-api-key", KEY_ANTH}});
  EXPECT_EQ(messages_shape["has_more"], false);
  EXPECT_EQ(messages_shape["data"].at(0).at("type"), "model");
  EXPECT_EQ(messages_shape["first_id"], messages_shape["data"].at(0).at("id"));
  auto openai_shape = list({{"Authorization", std::string("Bearer ") + KEY_OA_CHAT}});
  EXPECT_EQ(openai_shape["object"], "list");
  EXPECT_EQ(openai_shape["data"].at(0).at("object"), "model");
}

TEST_F(MessagesProcess, ClientLeavingMidStreamIsAccountedOnce) {
  start();
  ScriptedReply slow = ScriptedReply::with_events(FakeUpstream::messages_events("m-anth"));
  slow.event_delay = 0.5;
  up_.push(slow);
  fakes::run_coro([&]() -> boost::asio::awaitable<void> {
    http::Client client(co_await boost::asio::this_coro::executor);
    http::Headers headers{{"x-api-key", KEY_ANTH}, {"Content-Type", "application/json"}};
    auto opened = co_await client.open_stream(http::ClientRequest(
        "POST", gw_->base_url() + "/v1/messages", headers, base::json::dump(ask("x", true)), http::Timeouts{5, 10, 5}));
    CO_ASSERT(opened.ok());
    auto line = co_await opened.value().read_line();
    CO_ASSERT(line.ok() && line.value() && *line.value() == "event: message_start");
    opened.value().close();
  }());
  // The upstream stream is dropped at once, long before its last event.
  EXPECT_TRUE(fakes::eventually([&] { return activity() == R"({"activity":{}})"; }, 5)) << activity();
  auto rows = records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "success");
  EXPECT_EQ(rows[0].input_tokens, FakeUpstream::CANNED_INPUT_TOKENS);
}

}  // namespace
}  // namespace lumaro

namespace lumaro {
namespace {

using namespace lumaro::proxytest;

class MessagesDepthAndUsage : public ProxyProcess {};

// JSON `depth` levels deep: objects and arrays in turn around a number.
std::string nested(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "[" : "{\"a\":";
  text += "1";
  for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "]" : "}";
  return text;
}

// Tool schemas nest deeply: a client body and an upstream answer far deeper
// than 32 levels are served; one too deep to be sound is refused cleanly.
TEST_F(MessagesDepthAndUsage, DeeplyNestedJsonIsServed) {
  start();
  struct Case {
    std::size_t depth;
    int status;
  } cases[] = {{33, 200}, {500, 200}, {10'000, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    up_.reset();
    auto body = base::json::dump(ask());
    body.insert(body.size() - 1, ",\"tools\":[{\"name\":\"t\",\"input_schema\":" + nested(c.depth) + "}]");
    auto answer = post(gw_->base_url() + "/v1/messages", body, {{"x-api-key", KEY_ANTH}});
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 300);
    if (c.status == 400) {
      EXPECT_EQ(answer.body, "Invalid JSON");
      EXPECT_EQ(up_.request_count(), 0u);
    } else {
      EXPECT_NE(up_.last_request().body.find(nested(c.depth)), std::string::npos);
    }
  }
  // An upstream answer 500 levels deep is read, not a bad gateway.
  auto deep_answer = FakeUpstream::messages_answer("m-anth");
  deep_answer["extra"] = base::json::parse(nested(500)).value();
  up_.push(ScriptedReply::with_json(200, deep_answer));
  auto answer = messages(KEY_ANTH, ask());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["usage"].at("output_tokens"), FakeUpstream::CANNED_OUTPUT_TOKENS);
}

// A Messages client on a Chat provider: the streamed answer's record has
// every bucket the one-piece record of the same answer has.
TEST_F(MessagesDepthAndUsage, ConvertedStreamRecordsEveryBucket) {
  start();
  const bj::object usage{{"prompt_tokens", 120},
                         {"completion_tokens", 9},
                         {"total_tokens", 129},
                         {"prompt_tokens_details", bj::object{{"cached_tokens", 100}}},
                         {"completion_tokens_details", bj::object{{"reasoning_tokens", 4}}}};
  auto whole = FakeUpstream::chat_answer("m-chat");
  whole["usage"] = usage;
  up_.push(ScriptedReply::with_json(200, whole));
  ASSERT_EQ(messages(KEY_CHAT, ask()).status, 200);
  auto events = FakeUpstream::chat_events("m-chat", false);
  events.insert(events.end() - 1, fakes::sse("", bj::object{{"choices", bj::array()}, {"usage", usage}}));
  up_.push(ScriptedReply::with_events(events));
  auto streamed = messages(KEY_CHAT, ask("x", true));
  ASSERT_EQ(streamed.status, 200);
  // The client's message_delta carries the counts recorded.
  EXPECT_NE(streamed.body.find("\"output_tokens\":9"), std::string::npos) << streamed.body;

  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.status, "success");
    EXPECT_EQ(row.cache_read_tokens, 100);
    EXPECT_EQ(row.reasoning_tokens, 4);
  }
  EXPECT_EQ(rows[0].input_tokens, rows[1].input_tokens);
  EXPECT_EQ(rows[0].output_tokens, rows[1].output_tokens);
}

// A server web search: message_delta's cumulative usage holds the input the
// searches added to message_start's. The client gets the stream unchanged;
// the record has the whole input.
TEST_F(MessagesDepthAndUsage, DirectStreamRecordsTheCumulativeUsage) {
  start();
  auto events = FakeUpstream::messages_events("m-anth");
  ASSERT_NE(events[events.size() - 2].find("message_delta"), std::string::npos);
  events[events.size() - 2] = fakes::sse(
      "message_delta", bj::object{{"type", "message_delta"},
                                  {"delta", bj::object{{"stop_reason", "end_turn"}}},
                                  {"usage", bj::object{{"input_tokens", 15665},
                                                       {"cache_creation_input_tokens", 0},
                                                       {"cache_read_input_tokens", 0},
                                                       {"output_tokens", 520},
                                                       {"server_tool_use", bj::object{{"web_search_requests", 1}}}}}});
  up_.push(ScriptedReply::with_events(events));
  auto streamed = messages(KEY_ANTH, ask("x", true));
  std::string sent;
  for (const auto& e : events) sent += e;
  EXPECT_EQ(streamed.body, sent);
  auto rows = records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input_tokens, 15665);
  EXPECT_EQ(rows[0].output_tokens, 520);
}

}  // namespace
}  // namespace lumaro

namespace lumaro {
namespace {

using namespace lumaro::proxytest;

class MessagesShutdown : public ProxyProcess {};

// Streams still open when a second SIGTERM cuts the grace period short are
// cancelled, and their records, with the usage read so far, are written
// before the process ends.
TEST_F(MessagesShutdown, SecondSignalStillWritesTheRecordsInFlight) {
  start("concurrency: {per_model: {m-anth: 30}}\n");
  constexpr int STREAMS = 20;
  for (int i = 0; i < STREAMS; ++i) {
    auto slow = ScriptedReply::with_events(FakeUpstream::messages_events("m-anth"));
    slow.event_delay = 3;  // message_start now, the rest long after the signals
    up_.push(slow);
  }
  std::vector<std::thread> clients;
  for (int i = 0; i < STREAMS; ++i) clients.emplace_back([this] { messages(KEY_ANTH, ask("x", true)); });
  ASSERT_TRUE(up_.wait_for_requests(STREAMS, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // message_start relayed

  gw_->signal_child(SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  gw_->signal_child(SIGTERM);
  ASSERT_TRUE(gw_->wait_for_exit(5)) << gw_->stderr_text();
  for (auto& c : clients) c.join();
  EXPECT_EQ(gw_->exit_status()->exit_code, 1);

  auto rows = written_records();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(STREAMS)) << gw_->stderr_text();
  for (const auto& row : rows) {
    EXPECT_EQ(row.status, "error");
    EXPECT_EQ(row.error_type, "Cancelled");
    EXPECT_EQ(row.input_tokens, FakeUpstream::CANNED_INPUT_TOKENS);
  }
}

}  // namespace
}  // namespace lumaro

namespace lumaro {
namespace {

using namespace lumaro::proxytest;

class AgentRouteFaults : public ProxyProcess {};

// Refusals on the agent routes come in the route's own error shape with a
// message that says what is wrong, as valid UTF-8.
TEST_F(AgentRouteFaults, RefusalsInTheRoutesShape) {
  start();
  // "stream" must be a boolean: "true" would be read as one piece while the
  // upstream streams.
  auto text_flag = ask();
  text_flag["stream"] = "true";
  auto messages_refused = messages(KEY_ANTH, text_flag);
  EXPECT_EQ(messages_refused.status, 400);
  EXPECT_EQ(messages_refused.json()["type"], "error") << messages_refused.body;
  auto chat_refused = chat(KEY_OA_CHAT, text_flag);
  EXPECT_EQ(chat_refused.status, 400);
  EXPECT_TRUE(chat_refused.json()["error"].is_object()) << chat_refused.body;
  auto responses_refused = responses(KEY_RESP, bj::object{{"input", "hi"}, {"stream", 1}});
  EXPECT_EQ(responses_refused.status, 400);
  EXPECT_EQ(responses_refused.json()["type"], "error") << responses_refused.body;
  EXPECT_EQ(up_.request_count(), 0u);

  // A Responses request whose provider has neither a Chat nor a Responses
  // address says so, with a status no SDK retries.
  auto no_address = responses(KEY_OPENAI, bj::object{{"input", "hi"}});
  EXPECT_EQ(no_address.status, 400);
  EXPECT_EQ(base::json::get_string(no_address.json()["error"].as_object(), "type"), "invalid_request_error");
  const std::string message = base::json::get_string(no_address.json()["error"].as_object(), "message");
  EXPECT_NE(message.find("'anth'"), std::string::npos) << no_address.body;
  EXPECT_NE(message.find("openai_url"), std::string::npos) << no_address.body;

  // A body over the limit is refused before it is read, in the route's shape.
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket client(io);
  client.connect({net::ip::make_address("127.0.0.1"), gw_->port()});
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(200ull * 1024 * 1024) + "\r\n\r\n{";
  net::write(client, net::buffer(head));
  std::string answer;
  boost::system::error_code ec;
  std::array<char, 4096> piece;
  while (!ec && answer.find("}}") == std::string::npos) {
    answer.append(piece.data(), client.read_some(net::buffer(piece), ec));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_NE(answer.find("{\"error\":{\"message\":\"Request Entity Too Large\",\"type\":\"invalid_request_error\"}}"),
            std::string::npos)
      << answer;

  // A model id that is not UTF-8 is named in valid UTF-8.
  auto unknown = get("/v1/models/%FF%FE");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(base::utf8::sanitize(unknown.body), unknown.body);
  EXPECT_TRUE(unknown.json()["error"].is_object()) << unknown.body;
}

}  // namespace
}  // namespace lumaro
