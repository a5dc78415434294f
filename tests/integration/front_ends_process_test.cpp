// The rules the three agent front ends share, each stated once over a table
// of the front ends: the request each sends with a key of its own protocol,
// the slot its provider's model takes, the name its records carry and the
// shape of its errors. What a front end does alone (conversion, streams,
// backups) is tested in its own file.
#include "proxy_process.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace lumaro {
namespace {

using namespace lumaro::proxytest;
namespace net = boost::asio;
using tcp = net::ip::tcp;

enum class Road { messages, chat, responses };

struct FrontEnd {
  const char* name;
  Road road;
  const char* key;       // of an entry of the front end's own protocol
  const char* model;     // of the provider that key routes to
  const char* slot;      // that model's live metrics
  const char* protocol;  // the records'
  // The queue time-out's error: its type and code (nullptr: not part of
  // this front end's shape) and how its message begins.
  const char* timeout_type;
  const char* timeout_code;
  const char* timeout_message;
  const char* path;        // of the front end's requests
  const char* last_event;  // how the last event of a whole stream begins
};

std::ostream& operator<<(std::ostream& out, const FrontEnd& f) { return out << f.name; }

class FrontEnds : public ProxyProcess, public ::testing::WithParamInterface<FrontEnd> {
 protected:
  // The front end's request with its key, in one piece or streamed.
  Answer send(bool stream = false) {
    const FrontEnd& f = GetParam();
    switch (f.road) {
      case Road::messages: return messages(f.key, ask("x", stream));
      case Road::chat: return chat(f.key, ask("x", stream));
      case Road::responses: return responses(f.key, ask_responses(stream));
    }
    return Answer{};
  }
};

// A request queued past its time is refused with a 503 in the front end's
// shape and is never forwarded; the slot comes back, the slot's figures
// count the time-out once, and the records hold it first.
TEST_P(FrontEnds, QueueTimeoutIsA503CountedOnce) {
  const FrontEnd& f = GetParam();
  start(one_slot(f.model));
  auto refused = refused_behind_a_slow_request([&] { return send(); });
  EXPECT_EQ(up_.request_count(), 1u);
  EXPECT_EQ(refused.status, 503);
  const bj::object error = refused.json()["error"].as_object();
  if (f.timeout_type) {
    EXPECT_EQ(error.at("type"), f.timeout_type);
  }
  if (f.timeout_code) {
    EXPECT_EQ(error.at("code"), f.timeout_code);
  }
  EXPECT_TRUE(base::json::get_string(error, "message").starts_with(f.timeout_message)) << refused.body;
  // The slot came back after the first request, for a stream and in one piece.
  EXPECT_EQ(send(true).status, 200);
  EXPECT_EQ(send().status, 200);
  expect_one_queue_timeout(f.slot, 3);
  auto rows = records();
  expect_timeout_first(rows, 4);
  EXPECT_EQ(rows[0].protocol, f.protocol);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].status, "success") << i;
}

// A client of HTTP/1.0 knows no chunked bodies: its stream comes as the
// events themselves, ended by the connection's close.
TEST_P(FrontEnds, AStreamToAnHttp10ClientEndsWithItsConnection) {
  const FrontEnd& f = GetParam();
  start();
  const std::string body = base::json::dump(f.road == Road::responses ? ask_responses(true) : ask("x", true));
  const std::string auth =
      f.road == Road::messages ? std::string("x-api-key: ") + f.key : std::string("Authorization: Bearer ") + f.key;
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), gw_->port()));
  net::write(socket, net::buffer(std::string("POST ") + f.path +
                                 " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + auth +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string answer;
  boost::system::error_code ec;
  net::read(socket, net::dynamic_buffer(answer), ec);  // until the gateway closes
  EXPECT_EQ(ec, net::error::eof);

  const auto end_of_head = answer.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos) << answer;
  const std::string head = answer.substr(0, end_of_head);
  const std::string events = answer.substr(end_of_head + 4);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  // The body is the events, as an SSE reader that knows nothing of chunks reads them.
  const std::string_view first_line = std::string_view(events).substr(0, events.find('\n'));
  EXPECT_TRUE(first_line.starts_with("event: ") || first_line.starts_with("data: ")) << events.substr(0, 200);
  ASSERT_TRUE(events.ends_with("\n\n")) << events;
  const auto before_last = events.rfind("\n\n", events.size() - 3);
  const std::string last = events.substr(before_last == std::string::npos ? 0 : before_last + 2);
  EXPECT_TRUE(last.starts_with(f.last_event)) << events;
  auto rows = records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "success");
}

class FrontEndKeys : public ProxyProcess {};

// Keys are judged before anything is forwarded, in the header each front
// end reads them from, and refused in its own shape: a stream's refusal is
// its first event. Only the one request a Messages client sends with its
// key as Bearer is served.
TEST_F(FrontEndKeys, AreJudgedBeforeAnythingIsForwarded) {
  start();
  struct Case {
    const char* path;
    http::Headers headers;
    bool stream;
    int status;
    const char* type;          // the error's type; "" when the request is served
    const char* code;          // "" when the error has none; nullptr where its shape has no rule for it
    const char* token_status;  // the X-KATO-Token-Status header; nullptr: not this front end's
    const char* frame_type;    // the refusal's own type (Responses); nullptr: none
  };
  auto key = [](std::string k) { return http::Headers{{"x-api-key", std::move(k)}}; };
  auto bearer = [](const std::string& k) { return http::Headers{{"Authorization", "Bearer " + k}}; };
  const std::string nobody = "lu-nobody-000000000000";
  http::Headers both = key(nobody);
  both.emplace_back("Authorization", "Bearer " + std::string(KEY_ANTH));
  const http::Headers lowercase_scheme = {{"Authorization", "bearer " + std::string(KEY_OA_CHAT)}};
  const char* msg = "/v1/messages";
  const char* chat = "/v1/chat/completions";
  const char* resp = "/v1/responses";
  const Case cases[] = {
      {msg, key(KEY_PAUSED), false, 403, "token_paused", nullptr, "paused", nullptr},
      {msg, key(KEY_PAUSED), true, 200, "token_paused", nullptr, "paused", nullptr},
      {msg, key(KEY_DISABLED), false, 403, "token_disabled", nullptr, "disabled", nullptr},
      {msg, key(nobody), false, 401, "authentication_error", nullptr, "", nullptr},
      {msg, {}, false, 401, "authentication_error", nullptr, "", nullptr},
      {msg, key(KEY_OPENAI), false, 400, "invalid_request_error", nullptr, "", nullptr},
      // Current SDKs send the key as Bearer; x-api-key wins when both come.
      {msg, bearer(KEY_ANTH), false, 200, "", nullptr, "", nullptr},
      {msg, both, false, 401, "authentication_error", nullptr, "", nullptr},
      {chat, bearer(KEY_OA_PAUSED), false, 403, "token_paused", "token_paused", "paused", nullptr},
      {chat, bearer(KEY_OA_PAUSED), true, 200, "token_paused", "token_paused", "paused", nullptr},
      {chat, bearer(nobody), false, 401, "authentication_error", "invalid_api_key", "", nullptr},
      // Only the exact scheme word counts; x-api-key is not read here.
      {chat, lowercase_scheme, false, 401, "authentication_error", "invalid_api_key", "", nullptr},
      {chat, key(KEY_OA_CHAT), false, 401, "authentication_error", "invalid_api_key", "", nullptr},
      {chat, bearer(KEY_ANTH), false, 400, "invalid_request_error", "", "", nullptr},
      {resp, bearer(KEY_OA_PAUSED), false, 403, "token_paused", "token_paused", nullptr, "error"},
      {resp, bearer(KEY_OA_PAUSED), true, 200, "token_paused", "", nullptr, "response.error"},
      {resp, bearer(nobody), false, 401, "authentication_error", "invalid_api_key", nullptr, "error"},
      {resp, bearer(KEY_ANTH), false, 400, "invalid_request_error", "", nullptr, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + ::testing::PrintToString(c.headers) + (c.stream ? " stream" : ""));
    const bj::object body = std::string_view(c.path) == resp ? ask_responses(c.stream) : ask("x", c.stream);
    auto answer = post(gw_->base_url() + c.path, base::json::dump(body), c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.token_status) {
      EXPECT_EQ(answer.header("X-KATO-Token-Status").value_or(""), c.token_status);
    }
    if (*c.type == 0) continue;
    auto json = refusal_json(answer, c.stream);
    ASSERT_TRUE(json) << answer.body;
    if (c.frame_type) {
      EXPECT_EQ((*json)["type"], c.frame_type);
    }
    const auto& error = (*json)["error"].as_object();
    EXPECT_EQ(error.at("type"), c.type);
    if (c.code) expect_code(error, c.code);
  }
  EXPECT_NE(responses(KEY_ANTH, ask_responses()).body.find("not openai/responses"), std::string::npos);
  const std::pair<const char*, http::Headers> unreadable[] = {
      {msg, key(KEY_ANTH)},
      {chat, bearer(KEY_OA_CHAT)},
  };
  for (const auto& [path, headers] : unreadable) {
    auto invalid = post(gw_->base_url() + path, "{not json", headers);
    EXPECT_EQ(invalid.status, 400) << path;
    EXPECT_EQ(invalid.body, "Invalid JSON") << path;
  }

  EXPECT_EQ(up_.request_count(), 1u);
  EXPECT_EQ(activity(), R"({"activity":{}})");
  auto rows = records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].entry_id, "e-anth");
}

// An agent that still sends an old key leaves a warning in the gateway's
// log naming where it calls from and its protocol, never the key: one per
// protocol however often it retries.
TEST_F(FrontEndKeys, UnknownKeysAreNamedInTheLogOncePerProtocol) {
  start();
  const std::string old_key = "lu-old-agent-key-000000000077";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(messages(old_key.c_str(), ask()).status, 401);
    EXPECT_EQ(chat(old_key.c_str(), ask()).status, 401);
    EXPECT_EQ(responses(old_key.c_str(), ask_responses()).status, 401);
  }
  const std::string log = gw_->stderr_text();
  for (const char* protocol : {"anthropic", "openai", "responses"}) {
    const std::string line =
        std::string("Refused a request from 127.0.0.1 (protocol ") + protocol + "): its gateway key matches no entry";
    const auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << protocol << "\n" << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << protocol << ": more than once\n" << log;
  }
  EXPECT_EQ(log.find(old_key), std::string::npos) << log;
  EXPECT_EQ(log.find("lu-old"), std::string::npos) << log;
  EXPECT_EQ(up_.request_count(), 0u);
}

const FrontEnd FRONT_ENDS[] = {
    {"Messages", Road::messages, KEY_ANTH, "m-anth", "anth:m-anth", "anthropic", "rate_limit_error", nullptr,
     "Request queued too long", "/v1/messages", "event: message_stop"},
    {"Chat", Road::chat, KEY_OA_CHAT, "m-chat", "chat:m-chat", "openai", "rate_limit_error", "rate_limit_exceeded",
     "Request queued too long (", "/v1/chat/completions", "data: [DONE]"},
    {"Responses", Road::responses, KEY_RESP, "m-resp", "resp:m-resp", "responses", nullptr, "rate_limit_exceeded",
     "Request queued too long", "/v1/responses", "event: response.completed"},
};

INSTANTIATE_TEST_SUITE_P(All, FrontEnds, ::testing::ValuesIn(FRONT_ENDS),
                         [](const ::testing::TestParamInfo<FrontEnd>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaro
