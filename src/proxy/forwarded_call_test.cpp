// A call in one piece for each client protocol, against a fake provider:
// after a failure each protocol keeps its own rules for retries, cooldowns,
// fail-over, the record and the answer, while every call gives back its
// slot and its in-flight count once.
#include "proxy/forwarded_call.h"

#include "base/json.h"
#include "proxy/call_harness.h"
#include "proxy/chat_frontend.h"
#include "proxy/responses_frontend.h"

#include <gtest/gtest.h>

namespace lumaro::proxy {
namespace {

namespace bj = boost::json;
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
    const char* answer;                  // how the answer's body starts
    bool typed;                          // the answer names its content type
    const char* error_type;              // empty: the failure's own text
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
       "",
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
    if (*c.error_type) {
      EXPECT_EQ(record.error_type, c.error_type);
    } else {
      // Named by its text, which is also the answer's message.
      EXPECT_NE(record.error_type, "RemoteProtocolError");
      EXPECT_EQ(base::json::parse_object(answer.body).value()["error"].at("message"), bj::value(record.error_type));
    }
    EXPECT_EQ(h.active, 0);
    EXPECT_EQ(h.free_permits(), control::DEFAULT_MAX_CONCURRENT);
    EXPECT_TRUE(h.quota.empty());
  }
}

}  // namespace
}  // namespace lumaro::proxy
