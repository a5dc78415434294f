// The rules the three agent front ends share, each stated once over a table
// of the front ends: the request each sends with a key of its own protocol,
// the slot its provider's model takes, the name its records carry and the
// shape of its errors. What a front end does alone (conversion, streams,
// backups) is tested in its own file.
#include "proxy_process.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace lumaro {
namespace {

using namespace lumaro::proxytest;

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

const FrontEnd FRONT_ENDS[] = {
    {"Messages", Road::messages, KEY_ANTH, "m-anth", "anth:m-anth", "anthropic", "rate_limit_error", nullptr,
     "Request queued too long"},
    {"Chat", Road::chat, KEY_OA_CHAT, "m-chat", "chat:m-chat", "openai", "rate_limit_error", "rate_limit_exceeded",
     "Request queued too long ("},
    {"Responses", Road::responses, KEY_RESP, "m-resp", "resp:m-resp", "responses", nullptr, "rate_limit_exceeded",
     "Request queued too long"},
};

INSTANTIATE_TEST_SUITE_P(All, FrontEnds, ::testing::ValuesIn(FRONT_ENDS),
                         [](const ::testing::TestParamInfo<FrontEnd>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaro
