// A call in one piece for each client protocol, against a fake provider:
// after a failure each protocol keeps its own rules for retries, cooldowns,
// fail-over, the record and the answer, while every call gives back its
// slot and its in-flight count once.
#include "proxy/forwarded_call.h"

#include "base/json.h"
#include "base/log_capture.h"
#include "proxy/call_harness.h"
#include "proxy/chat_frontend.h"
#include "proxy/messages_frontend.h"
#include "proxy/responses_frontend.h"
#include "proxy/upstream.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace lumaro::proxy {
namespace {

namespace bj = boost::json;
using fakes::FakeUpstream;
using fakes::ScriptedReply;
using harness::Harness;

TEST(ForwardedCall, EachProtocolAnswersFailuresByItsOwnRules) {
  const bj::object messages_body{{"model", "x"},
                                 {"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi there"}}}}};
  const bj::object responses_body{{"model", "x"}, {"input", "hi there"}};
  const std::vector<ScriptedReply> dropped_thrice{ScriptedReply::dropped(), ScriptedReply::dropped(),
                                                  ScriptedReply::dropped()};
  const std::vector<ScriptedReply> limited{ScriptedReply::with_json(429, bj::object{{"error", "slow"}})};
  struct Case {
    const char* name;
    std::shared_ptr<const ClientProtocol> protocol;
    const bj::object& body;
    std::vector<ScriptedReply> replies;
    int status;
    const char* answer;  // how the answer's body starts
    bool typed;          // the answer names its content type
    const char* error_type;
    std::vector<std::string> failovers;  // endings of "<message>/<cooldown>"
    std::vector<std::string> cooldowns;
    std::vector<double> waits;
  };
  const Case cases[] = {
      {"messages, broken thrice",
       std::make_shared<const MessagesProtocol>(),
       messages_body,
       dropped_thrice,
       502,
       R"({"type":"error","error":{"type":"api_error","message":"m1 via p1 failed: )",
       true,
       "RemoteProtocolError",
       {"/60", "/60"},
       {"p1/60"},
       {0.5, 1.0}},
      {"chat, broken thrice",
       std::make_shared<const ChatProtocol>(),
       messages_body,
       dropped_thrice,
       502,
       R"({"error":{"message":")",
       true,
       "RemoteProtocolError",
       {"/60", "/0"},
       {},
       {0.5, 1.0}},
      {"responses, broken once",
       std::make_shared<const ResponsesProtocol>(),
       responses_body,
       {ScriptedReply::dropped()},
       500,
       R"({"type":"error","error":{"message":")",
       true,
       "RemoteProtocolError",
       {"/0"},
       {},
       {}},
      {"messages, 429",
       std::make_shared<const MessagesProtocol>(),
       messages_body,
       limited,
       429,
       R"({"error":"slow"})",
       true,
       "http_429",
       {R"(HTTP 429: {"error":"slow"}/0)"},
       {},
       {}},
      {"responses, 429",
       std::make_shared<const ResponsesProtocol>(),
       responses_body,
       limited,
       429,
       R"({"error":"slow"})",
       false,
       "http_429",
       {"http_429/0"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& r : c.replies) h.up.push(r);
    http::Response answer = h.call(c.protocol, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.body.starts_with(c.answer)) << answer.body;
    EXPECT_EQ(static_cast<bool>(http::find_header(answer.headers, "content-type")), c.typed);
    EXPECT_EQ(h.up.request_count(), c.replies.size());
    EXPECT_EQ(h.waits, c.waits);
    EXPECT_EQ(h.cooldowns, c.cooldowns);
    ASSERT_EQ(h.failovers.size(), c.failovers.size());
    for (std::size_t i = 0; i < c.failovers.size(); ++i) {
      EXPECT_TRUE(h.failovers[i].ends_with(c.failovers[i])) << h.failovers[i];
    }
    auto record = h.only_record();
    EXPECT_EQ(record.status, "error");
    EXPECT_EQ(record.error_type, c.error_type);
    EXPECT_EQ(h.active, 0);
    EXPECT_EQ(h.free_permits(), control::DEFAULT_MAX_CONCURRENT);
    EXPECT_TRUE(h.quota.empty());
  }
}

// What a record says of a request that was not served as it should have
// been: a stream whose client left before its first byte was cancelled
// (with what the provider reported, not charged), a success that is no JSON
// is a bad gateway, and every failure is named by its kind, never its text.
TEST(ForwardedCall, RecordsSayHowTheRequestEnded) {
  const bj::object messages_body{
      {"model", "x"}, {"stream", true}, {"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi there"}}}}};
  const bj::object chat_body{{"model", "x"}, {"messages", messages_body.at("messages")}};
  const bj::object responses_body{{"model", "x"}, {"input", "hi there"}};
  ScriptedReply html;
  html.body = "<html>busy</html>";
  html.content_type = "text/html";
  auto no_urls = [](config::AppConfig& c) { c.volcano.openai_url = c.volcano.responses_url = ""; };
  // The provider of m1 has only a Responses address.
  auto responses_only = [](config::AppConfig& c) {
    c.providers.set(
        "p1", bj::object{{"responses_url", c.volcano.responses_url}, {"api_key", "k1"}, {"models", bj::array{"m1"}}});
  };
  auto chat_only = [](config::AppConfig& c) { c.volcano.anthropic_url = ""; };
  struct Case {
    const char* name;
    std::shared_ptr<const ClientProtocol> protocol;
    const bj::object& body;
    std::vector<ScriptedReply> replies;
    std::function<void(config::AppConfig&)> configure;
    int status;
    const char* answer;  // how the answer's body starts
    const char* error_type;
    std::int64_t input_tokens;
  };
  const Case cases[] = {
      {"stream, the client left before the first byte",
       std::make_shared<const MessagesProtocol>(),
       messages_body,
       {},
       {},
       200,
       "",
       "Cancelled",
       FakeUpstream::CANNED_INPUT_TOKENS},
      {"chat, a 200 that is no JSON",
       std::make_shared<const ChatProtocol>(),
       chat_body,
       {html},
       chat_only,
       502,
       R"({"error":{"message":")",
       "ConversionError",
       0},
      // A provider without the address the client's protocol needs is the
      // user's setting to change: a 400 naming it, which no SDK retries.
      {"responses, no Chat or Responses address",
       std::make_shared<const ResponsesProtocol>(),
       responses_body,
       {},
       no_urls,
       400,
       R"({"type":"error","error":{"message":"Provider 'p1' has no Chat Completions address )"
       R"((openai_url) and no Responses address (responses_url) for model 'm1'","type":"invalid_request_error"}})",
       "no_provider_url",
       0},
      {"messages, only a Responses address",
       std::make_shared<const MessagesProtocol>(),
       chat_body,
       {},
       responses_only,
       400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"Provider 'p1' has no Messages )"
       R"(address (anthropic_url) and no Chat Completions address (openai_url) for model 'm1'"}})",
       "no_provider_url",
       0},
      {"chat, only a Responses address",
       std::make_shared<const ChatProtocol>(),
       chat_body,
       {},
       responses_only,
       400,
       R"({"error":{"message":"Provider 'p1' has no Messages address (anthropic_url) and no Chat Completions )"
       R"(address (openai_url) for model 'm1'","type":"invalid_request_error"}})",
       "no_provider_url",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.configure = c.configure;
    for (const auto& r : c.replies) h.up.push(r);
    harness::Client leaves_at_once(0);
    http::Response answer = h.call(c.protocol, c.body, &leaves_at_once);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.body.starts_with(c.answer)) << answer.body;
    auto record = h.only_record();
    EXPECT_EQ(record.status, "error");
    EXPECT_EQ(record.error_type, c.error_type);
    EXPECT_EQ(record.input_tokens, c.input_tokens);
    EXPECT_EQ(h.successes, 0);
    EXPECT_TRUE(h.quota.empty());
    EXPECT_EQ(h.active, 0);
    EXPECT_EQ(h.free_permits(), control::DEFAULT_MAX_CONCURRENT);
  }
}

// A large answer in one piece is parsed once, off the loop, and a converted
// one rebuilt there too: the Chat provider's text reaches the Messages client
// whole, and a 200 that holds only an error is still the upstream's error.
TEST(ForwardedCall, ALargeConvertedAnswerIsReadOnce) {
  const bj::object body{{"model", "x"}, {"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi"}}}}};
  const std::string text(BODY_ON_LOOP_MAX + 1000, 'a');
  const std::string reason(BODY_ON_LOOP_MAX + 1000, 'q');
  auto chat_only = [](config::AppConfig& c) { c.volcano.anthropic_url = ""; };
  struct Case {
    const char* name;
    bj::object reply;
    int status;
    const char* error_type;
  } cases[] = {
      {"an answer",
       bj::object{{"choices", bj::array{bj::object{{"message", bj::object{{"role", "assistant"}, {"content", text}}},
                                                   {"finish_reason", "stop"}}}},
                  {"usage", bj::object{{"prompt_tokens", 5}, {"completion_tokens", 7}}}},
       200, ""},
      {"an error", bj::object{{"error", bj::object{{"message", "quota exceeded: " + reason}}}}, 502, "upstream_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.configure = chat_only;
    // Twice, should a backup be asked as well.
    for (int i = 0; i < 2; ++i) h.up.push(ScriptedReply::with_json(200, c.reply));
    http::Response answer = h.call(std::make_shared<const MessagesProtocol>(), body);
    ASSERT_EQ(answer.status, c.status) << answer.body.substr(0, 200);
    const bj::object got = base::json::parse_object(answer.body).value();
    if (c.status == 200) {
      EXPECT_EQ(base::json::get_string(got.at("content").at(0).as_object(), "text"), text);
      EXPECT_EQ(got.at("usage").at("output_tokens"), 7);
    } else {
      EXPECT_NE(base::json::get_string(got.at("error").as_object(), "message").find("quota exceeded"),
                std::string::npos);
    }
    EXPECT_EQ(h.only_record().error_type, c.error_type);
  }
}

// A provider that drops the connection after reading the request, on a
// kept-alive connection: each drop is one attempt of the retry schedule
// (waits of 0.5 s, then 1 s), never a re-send at once, and the third drop
// reaches the backup. In one piece and streamed alike.
TEST(ForwardedCall, ADropAfterTheRequestIsAnAttemptOfTheSchedule) {
  const bj::object body{{"model", "x"}, {"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi there"}}}}};
  struct Case {
    const char* name;
    bool stream;
    int drops;
    const char* served_by;
  };
  const Case cases[] = {
      {"two drops, in one piece", false, 2, "m1"},
      {"three drops, in one piece", false, 3, "m2"},
      {"two drops, streamed", true, 2, "m1"},
      {"three drops, streamed", true, 3, "m2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.backup = {"m2", ""};
    bj::object asked = body;
    asked["stream"] = c.stream;
    fakes::run_coro([&]() -> boost::asio::awaitable<void> {
      http::ConnectionPool pool;
      h.s.upstream_pool = &pool;
      // The first call leaves a kept-alive connection for the second.
      auto warm = co_await h.call_on_loop(std::make_shared<const MessagesProtocol>(), asked);
      CO_ASSERT(warm.status == 200, warm.body);
      CO_ASSERT(pool.idle_count() == 1u);
      h.tracker.drain_records();
      h.up.reset();
      for (int i = 0; i < c.drops; ++i) h.up.push(ScriptedReply::dropped());
      auto answer = co_await h.call_on_loop(std::make_shared<const MessagesProtocol>(), asked);
      EXPECT_EQ(answer.status, 200) << answer.body;
      h.s.upstream_pool = nullptr;
    }());
    std::vector<std::string> models;
    for (const auto& r : h.up.requests()) models.push_back(base::json::get_string(r.json(), "model"));
    std::vector<std::string> expected(3, "m1");
    if (c.drops == 3) expected.push_back("m2");
    EXPECT_EQ(models, expected);
    EXPECT_EQ(h.waits, (std::vector<double>{0.5, 1.0}));
    auto record = h.only_record();
    EXPECT_EQ(record.status, "success");
    EXPECT_EQ(record.target_model, c.served_by);
  }
}

// Routing reads the request's messages: the body's own list, or the one a
// Responses body's "input" gives, whether the body is read on the loop or,
// past the size where reading moves off it, on the worker pool.
TEST(ServeCall, RoutingReadsTheRequestsMessages) {
  struct Case {
    const char* name;
    std::shared_ptr<const ClientProtocol> protocol;
    const char* entry_protocol;
    const char* list;
    std::size_t padding;
  };
  const Case cases[] = {
      {"messages, small", std::make_shared<const MessagesProtocol>(), "anthropic", "messages", 0},
      {"messages, large", std::make_shared<const MessagesProtocol>(), "anthropic", "messages", 100 * 1024},
      {"responses, small", std::make_shared<const ResponsesProtocol>(), "responses", "input", 0},
      {"responses, large", std::make_shared<const ResponsesProtocol>(), "responses", "input", 100 * 1024},
  };
  for (const auto& c : cases) {
    Harness h;
    std::string seen = "(not routed)";
    h.authenticate = [&c](std::string) -> boost::asio::awaitable<EntryPtr> {
      auto entry = std::make_shared<stats::Entry>();
      entry->id = "e1";
      entry->protocol = c.entry_protocol;
      co_return entry;
    };
    h.resolve_model = [&seen](const config::AppConfig&, const router::RequestView& request, http::Client&,
                              const stats::Entry*, std::string_view,
                              router::RoutingContext&) -> boost::asio::awaitable<router::RoutingResult> {
      // The list itself, as the classifier reads it, and the walk's reading.
      const bj::array& messages = request.messages;
      seen = std::to_string(messages.size()) + " " + request.last_user_text;
      co_return router::RoutingResult{};  // nowhere to go: refused after routing
    };
    auto turn = [&c](const char* role, std::string text) {
      bj::object t{{"role", role}, {"content", std::move(text)}};
      if (std::string_view(c.list) == "input") t["type"] = "message";
      return t;
    };
    const bj::object body{{"model", "x"},
                          {c.list, bj::array{turn("user", std::string(c.padding, 'a') + " first"),
                                             turn("assistant", "an answer"), turn("user", "the last question")}}};
    const http::Reply reply = fakes::run_coro(serve_call(h.s, c.protocol, "k", "127.0.0.1", base::json::dump(body)));
    EXPECT_EQ(seen, "3 the last question") << c.name;
    ASSERT_TRUE(std::holds_alternative<http::Response>(reply)) << c.name;
    EXPECT_EQ(std::get<http::Response>(reply).status, 400) << c.name;
  }
}

// A parsed body becomes the call's request where it was parsed (serve_call
// parses into an arena the request keeps): copied out of it, every object
// of a large body would be built on the heap and freed again per request.
TEST(ClientProtocol, AReadRequestKeepsTheBodyWhereItWasParsed) {
  const std::shared_ptr<const ClientProtocol> protocols[] = {std::make_shared<const MessagesProtocol>(),
                                                             std::make_shared<const ChatProtocol>(),
                                                             std::make_shared<const ResponsesProtocol>()};
  const std::string text = R"({"model":"x","messages":[{"role":"user","content":"hi"}],"input":"hi"})";
  for (const auto& protocol : protocols) {
    SCOPED_TRACE(protocol->record_name());
    bj::monotonic_resource arena;
    bj::value parsed = bj::parse(text, bj::storage_ptr(&arena));
    CallRequest request = protocol->read_request(std::move(parsed.as_object()));
    EXPECT_EQ(request.body.storage().get(), &arena);
    EXPECT_EQ(request.body.at("messages").storage().get(), &arena);
    EXPECT_EQ(base::json::dump(request.body), text);
  }
}

// Refusals of keys that match no entry: one warning a minute per protocol,
// naming the client's address and protocol and counting what it left out,
// never the key.
TEST(ServeCall, UnknownKeysLeaveOneWarningAMinuteWithoutTheKey) {
  Harness h;
  UnknownKeyWarnings warnings(h.clock);
  h.s.unknown_keys = &warnings;
  base::LogCapture log("lumaro.anthropic", spdlog::level::info);
  const std::string body = base::json::dump(bj::object{{"model", "x"}, {"messages", bj::array{}}});
  auto refuse = [&](std::string key) {
    const http::Reply reply = fakes::run_coro(serve_call(h.s, h.protocol, key, "10.0.0.7", body));
    ASSERT_TRUE(std::holds_alternative<http::Response>(reply));
    EXPECT_EQ(std::get<http::Response>(reply).status, 401);
  };
  for (int i = 0; i < 3; ++i) refuse("lu-old-key-000000000042");
  ASSERT_EQ(log.messages().size(), 1u) << log.text();
  EXPECT_EQ(log.messages()[0],
            "Refused a request from 10.0.0.7 (protocol anthropic): its gateway key matches no entry; the agent may "
            "still hold an old or deleted key");
  h.clock.advance(UnknownKeyWarnings::INTERVAL_SECONDS - 1);
  refuse("");
  EXPECT_EQ(log.messages().size(), 1u) << log.text();
  h.clock.advance(1);
  refuse("");
  ASSERT_EQ(log.messages().size(), 2u) << log.text();
  EXPECT_EQ(log.messages()[1],
            "Refused a request from 10.0.0.7 (protocol anthropic): it sent no gateway key (3 more such refusals "
            "since the last warning)");
  EXPECT_EQ(log.text().find("lu-old"), std::string::npos);
  EXPECT_EQ(h.active, 0);
}

}  // namespace
}  // namespace lumaro::proxy
