/*
 * Drives a FakeUpstream over real HTTP through http::Client and checks what it answers and
 * records: the canned answer for each protocol path, streamed versus whole bodies, fast mode, the
 * queue of scripted replies, and how a reply bound to a path, model or content block waits for a
 * matching request. It also covers the peak of concurrent requests, delays, dropped connections
 * and the request log. Each request runs a fresh client on its own coroutine through run_coro, so
 * a test reads like blocking code. The expected canned bodies come from the fake's own static
 * answer builders, so each check compares the bytes on the wire with those builders' output.
 */
#include "fakes/fake_upstream.h"

#include "base/json.h"
#include "fakes/run_coro.h"
#include "http/client.h"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace lumaro::fakes {
namespace {

namespace net = boost::asio;
using http::ClientRequest;
using http::ErrorKind;

// Runs one request to completion and returns its result. The lambda captures `request` by
// reference, which holds because run_coro has finished the coroutine by the time it hands back the
// value.
http::ClientResult<http::ClientResponse> call(ClientRequest request) {
  return run_coro([&]() -> net::awaitable<http::ClientResult<http::ClientResponse>> {
    http::Client client(co_await net::this_coro::executor);
    co_return co_await client.request(request);
  }());
}

// A JSON POST to `path` on the fake. `path` is appended to the base URL as it stands, so it may
// carry a query. The three timeouts default to 5 seconds each; DelaysAndDroppedConnections passes
// a middle one of 0.1 to force a read timeout.
http::ClientResult<http::ClientResponse> post(const FakeUpstream& upstream, std::string path, std::string body,
                                              http::Timeouts timeouts = {5, 5, 5}) {
  return call(ClientRequest{"POST", upstream.url() + path, {{"content-type", "application/json"}}, body, timeouts});
}

// A streamed body is expected to equal its events laid end to end. For example, {"event: a\ndata:
// 1\n\n", "data: [DONE]\n\n"} gives the exact bytes checked for the second scripted reply below.
std::string joined(const std::vector<std::string>& events) {
  std::string all;
  for (const auto& event : events) all += event;
  return all;
}

// Nothing is scripted, so each answer is the canned one, chosen by method, path, the body's stream
// flag and stream_options.include_usage. For GET /v1/models, the anthropic-version header switches
// the answer to the other list format.
TEST(FakeUpstream, CannedAnswersSpeakEachProtocol) {
  FakeUpstream upstream;
  struct Case {
    std::string method, path, body;
    http::Headers headers;
    std::string expected_body;
    std::string content_type;
  } cases[] = {
      {"POST",
       "/v1/messages",
       R"({"model":"m1"})",
       {},
       base::json::dump(FakeUpstream::messages_answer("m1")),
       "application/json"},
      {"POST",
       "/v1/messages",
       R"({"model":"m1","stream":true})",
       {},
       joined(FakeUpstream::messages_events("m1")),
       "text/event-stream"},
      {"POST", "/v1/messages/count_tokens", R"({"model":"m1"})", {}, R"({"input_tokens":12})", "application/json"},
      {"POST",
       "/chat/completions",
       R"({"model":"m2"})",
       {},
       base::json::dump(FakeUpstream::chat_answer("m2")),
       "application/json"},
      {"POST",
       "/v1/chat/completions",
       R"({"model":"m2","stream":true})",
       {},
       joined(FakeUpstream::chat_events("m2", false)),
       "text/event-stream"},
      {"POST",
       "/v1/chat/completions",
       R"({"model":"m2","stream":true,"stream_options":{"include_usage":true}})",
       {},
       joined(FakeUpstream::chat_events("m2", true)),
       "text/event-stream"},
      {"POST",
       "/v1/responses",
       R"({"model":"m3"})",
       {},
       base::json::dump(FakeUpstream::responses_answer("m3")),
       "application/json"},
      {"POST",
       "/v1/responses",
       R"({"model":"m3","stream":true})",
       {},
       joined(FakeUpstream::responses_events("m3")),
       "text/event-stream"},
      {"GET",
       "/v1/models",
       "",
       {},
       R"({"object":"list","data":[{"id":"fake-model","object":"model","created":1700000000,"owned_by":"fake"}]})",
       "application/json"},
      {"GET",
       "/v1/models",
       "",
       {{"anthropic-version", "2023-06-01"}},
       R"({"data":[{"type":"model","id":"fake-model","display_name":"fake-model","created_at":"2025-01-01T00:00:00Z"}],)"
       R"("has_more":false,"first_id":"fake-model","last_id":"fake-model"})",
       "application/json"},
  };
  for (const auto& c : cases) {
    // Labels each failure with its path and body, since several cases share a path.
    SCOPED_TRACE(c.path + " " + c.body);
    auto result = call(ClientRequest{c.method, upstream.url() + c.path, c.headers, c.body, {5, 5, 5}});
    // ASSERT ends this case before value() is read from a failed result.
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.value().status, 200);
    EXPECT_EQ(result.value().header("content-type"), c.content_type);
    EXPECT_EQ(result.value().body, c.expected_body);
  }
  // The canned streams carry the same usage as the whole answers.
  const std::string messages = joined(FakeUpstream::messages_events("m"));
  // The messages stream must carry input 12 and output 7. These are the same figures the chat
  // stream with include_usage reports as prompt_tokens and completion_tokens.
  EXPECT_NE(messages.find(R"("input_tokens":12)"), std::string::npos);
  EXPECT_NE(messages.find(R"("usage":{"output_tokens":7})"), std::string::npos);
  EXPECT_NE(joined(FakeUpstream::chat_events("m", true)).find(R"("prompt_tokens":12,"completion_tokens":7)"),
            std::string::npos);
  // Without include_usage, the chat stream still ends with the [DONE] line.
  EXPECT_TRUE(joined(FakeUpstream::chat_events("m", false)).ends_with("data: [DONE]\n\n"));
}

// The load-test mode: the same canned answers for any model asked, a scripted
// reply ignored, nothing recorded.
TEST(FakeUpstream, FastModeAnswersCannedRepliesAndRecordsNothing) {
  // Fast mode answers as if every request asked for fake-model, so the m1 and m2 cases below still
  // expect fake-model bodies.
  FakeUpstream upstream(FakeUpstreamOptions{.fast = true});
  // This queued 500 is never served; every case below expects 200.
  upstream.push(ScriptedReply::with_json(500, boost::json::object{}));
  struct Case {
    std::string path, body, expected_body;
  } cases[] = {
      {"/v1/messages", R"({"model":"m1"})", base::json::dump(FakeUpstream::messages_answer("fake-model"))},
      {"/v1/messages", R"({"model":"m1","stream":true})", joined(FakeUpstream::messages_events("fake-model"))},
      {"/chat/completions", R"({"model":"m2"})", base::json::dump(FakeUpstream::chat_answer("fake-model"))},
      {"/chat/completions", R"({"stream":true})", joined(FakeUpstream::chat_events("fake-model", true))},
      {"/v1/responses", R"({"stream":true})", joined(FakeUpstream::responses_events("fake-model"))},
  };
  // In fast mode a chat stream includes usage even without stream_options: the {"stream":true}
  // case expects chat_events(..., true).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = post(upstream, c.path, c.body);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().status, 200);
    EXPECT_EQ(r.value().body, c.expected_body);
  }
  // Five requests were answered, yet the count stays 0.
  EXPECT_EQ(upstream.request_count(), 0u);
}

// Replies with no path, model or block are served in the order pushed, to whichever request comes
// next. A reply bound to a path is skipped until a request to that path arrives.
TEST(FakeUpstream, ScriptedRepliesComeInOrderAndByPath) {
  FakeUpstream upstream;
  upstream.push(ScriptedReply::with_json(529, boost::json::object{{"type", "error"}}));
  auto events = ScriptedReply::with_events({"event: a\ndata: 1\n\n", "data: [DONE]\n\n"});
  events.headers = {{"x-request-id", "r1"}};
  events.event_delay = 0.01;
  upstream.push(events);
  ScriptedReply down;
  down.status = 500;
  down.body = "down";
  down.content_type = "text/plain";
  down.path = "/v1/responses";
  upstream.push(down);

  auto first = post(upstream, "/v1/messages", "{}");
  EXPECT_EQ(first.value().status, 529);
  EXPECT_EQ(first.value().body, R"({"type":"error"})");
  auto second = post(upstream, "/v1/messages", "{}");
  // A with_events reply answers as text/event-stream, with its extra headers added.
  EXPECT_EQ(second.value().body, "event: a\ndata: 1\n\ndata: [DONE]\n\n");
  EXPECT_EQ(second.value().header("x-request-id"), "r1");
  EXPECT_EQ(second.value().header("content-type"), "text/event-stream");
  auto canned = post(upstream, "/v1/messages", "{}");  // the path-bound reply waits for its path
  EXPECT_EQ(canned.value().body, base::json::dump(FakeUpstream::messages_answer("fake-model")));
  // The path-bound reply stayed queued behind the canned answer and is taken now.
  auto responses = post(upstream, "/v1/responses", "{}");
  EXPECT_EQ(responses.value().status, 500);
  EXPECT_EQ(responses.value().body, "down");
}

TEST(FakeUpstream, RepliesBoundToAModelAndContentKindWaitForTheirRequest) {
  FakeUpstream upstream;
  // Builds a reply whose body names its status, e.g. r402, bound to a model, a content block type
  // and optionally a media type.
  auto reply = [](int status, std::string model, std::string block, std::string media = "") {
    ScriptedReply r;
    r.status = status;
    r.body = "r" + std::to_string(status);
    r.model = std::move(model);
    r.block = std::move(block);
    r.media_type = std::move(media);
    return r;
  };
  // Each request takes the first queued reply whose model, block and media type all fit; an empty
  // model fits any. m2 with text takes 403. m1 with a PNG image_url skips 401, which wants
  // application/pdf, and takes 402. The same request again fits nothing and gets the canned 200.
  // m1 with a PDF data URL takes 401, and m3 with a document block takes 404.
  upstream.push(reply(401, "m1", "image_url", "application/pdf"));
  upstream.push(reply(402, "m1", "image_url"));
  upstream.push(reply(403, "m2", "text"));
  upstream.push(reply(404, "", "document"));
  auto body = [](std::string model, boost::json::value content) {
    return base::json::dump(boost::json::object{
        {"model", model}, {"messages", boost::json::array{{{"role", "user"}, {"content", content}}}}});
  };
  // For an image_url block, the media type comes from its data URL, e.g. data:image/png;base64,...
  auto url_block = [](std::string mime) {
    return boost::json::array{{{"type", "text"}, {"text", "describe"}},
                              {{"type", "image_url"}, {"image_url", {{"url", "data:" + mime + ";base64,AA=="}}}}};
  };
  boost::json::array document{{{"type", "text"}, {"text", "describe"}},
                              {{"type", "document"}, {"source", {{"media_type", "application/pdf"}}}}};
  struct Case {
    std::string path, body;
    int status;
  } cases[] = {
      {"/chat/completions", body("m2", "hi"), 403},
      {"/chat/completions", body("m1", url_block("image/png")), 402},
      {"/chat/completions", body("m1", url_block("image/png")), 200},  // 402 was taken; 401 wants a PDF
      {"/chat/completions", body("m1", url_block("application/pdf")), 401},
      {"/v1/messages", body("m3", document), 404},
  };
  for (const auto& c : cases) EXPECT_EQ(post(upstream, c.path, c.body).value().status, c.status) << c.body;
  // A plain string content counts as the text kind, and a document block's media type is read from
  // source.media_type.
  EXPECT_EQ(content_kind(upstream.requests()[0].json()), "text");
  EXPECT_EQ(block_media_type(upstream.requests()[4].json()), "application/pdf");
}

TEST(FakeUpstream, CountsTheRequestsAnsweredAtOneTime) {
  FakeUpstream upstream;
  // Each slow reply holds its request for 0.3 s, so three callers on separate threads overlap and
  // the peak reaches 3.
  for (int i = 0; i < 3; ++i) {
    ScriptedReply slow;
    slow.delay = 0.3;
    upstream.push(slow);
  }
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { post(upstream, "/v1/messages", "{}"); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(upstream.max_in_flight(), 3u);
  // A later lone request leaves the recorded peak at 3. Only reset clears it, after which one
  // request gives a peak of 1.
  post(upstream, "/v1/messages", "{}");
  EXPECT_EQ(upstream.max_in_flight(), 3u);
  upstream.reset();
  post(upstream, "/v1/messages", "{}");
  EXPECT_EQ(upstream.max_in_flight(), 1u);
}

TEST(FakeUpstream, DelaysAndDroppedConnections) {
  FakeUpstream upstream;
  // A dropped reply makes the client fail with remote_protocol_error instead of returning a
  // response.
  upstream.push(ScriptedReply::dropped());
  auto dropped = post(upstream, "/v1/messages", "{}");
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind, ErrorKind::remote_protocol_error);

  ScriptedReply late_reply;
  late_reply.delay = 2;
  upstream.push(late_reply);
  // A 2 s delay against a middle timeout of 0.1 s fails as read_timeout before the reply arrives.
  auto late = post(upstream, "/v1/messages", "{}", {5, 0.1, 5});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, ErrorKind::read_timeout);

  ScriptedReply cut;  // the canned stream, cut after its first event
  cut.drop_after_events = 1;
  upstream.push(cut);
  // open_stream lets the test read the first line before the cut. The canned messages stream
  // starts with event: message_start, and reading the rest fails once the fake drops the
  // connection after one event.
  run_coro([&]() -> net::awaitable<void> {
    http::Client client(co_await net::this_coro::executor);
    auto opened = co_await client.open_stream(
        ClientRequest{"POST", upstream.url() + "/v1/messages", {}, R"({"stream":true})", {5, 5, 5}});
    CO_ASSERT(opened.ok());
    auto first = co_await opened.value().read_line();
    EXPECT_EQ(first.value(), "event: message_start");
    auto rest = co_await opened.value().read_all();
    CO_ASSERT(!rest.ok());
    EXPECT_EQ(rest.error().kind, ErrorKind::remote_protocol_error);
  }());
}

TEST(FakeUpstream, RecordsEveryRequest) {
  FakeUpstream upstream;
  // The query is logged apart from the path.
  post(upstream, "/v1/chat/completions?trace=1", R"({"model":"m","messages":[]})");
  call(ClientRequest{"GET", upstream.url() + "/v1/models", {{"Authorization", "Bearer k"}}, {}, {5, 5, 5}});
  // Waits until both requests are logged before reading the log.
  ASSERT_TRUE(upstream.wait_for_requests(2));
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].query, "trace=1");
  EXPECT_EQ(base::json::get_string(requests[0].json(), "model"), "m");
  // Header lookups ignore case: content-type and Authorization were sent in a different case from
  // the one asked for here.
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(upstream.last_request().header("authorization"), "Bearer k");
  // reset also empties the log.
  upstream.reset();
  EXPECT_EQ(upstream.request_count(), 0u);
}

}  // namespace
}  // namespace lumaro::fakes
