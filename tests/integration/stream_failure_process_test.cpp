// A stream that failed upstream, on every road of the gateway binary: an
// error event, an event cut off, or an end without the protocol's finish is
// recorded as the error it is, with what its provider reported before it
// failed, charges no quota, and ends the client's stream with its own
// protocol's error frame, never a clean finish.
#include "proxy_process.h"

#include "base/files.h"
#include "fakes/test_server.h"
#include "stats/entry_store.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

using namespace lumaro::proxytest;
using fakes::sse;

enum class Protocol { messages, chat, responses };

// One entry per road, each allowed a single successful call.
struct Road {
  const char* name;
  const char* key;
  const char* entry_protocol;
  const char* provider;
  const char* model;
  Protocol client, upstream;
};
const Road ROADS[] = {
    {"messages direct", "lu-f-md-000000000101", "anthropic", "anth", "m-anth", Protocol::messages, Protocol::messages},
    {"messages from chat", "lu-f-mc-000000000102", "anthropic", "chat", "m-chat", Protocol::messages, Protocol::chat},
    {"chat direct", "lu-f-cd-000000000103", "openai", "chat", "m-chat", Protocol::chat, Protocol::chat},
    {"chat from messages", "lu-f-cm-000000000104", "openai", "anth", "m-anth", Protocol::chat, Protocol::messages},
    {"responses direct", "lu-f-rd-000000000105", "responses", "resp", "m-resp", Protocol::responses,
     Protocol::responses},
    {"responses from chat", "lu-f-rc-000000000106", "responses", "chat", "m-chat", Protocol::responses, Protocol::chat},
};

enum class Kind { error_event, cut_mid_event, no_finish };
struct Failure {
  const char* name;
  Kind kind;
  const char* recorded;
  bool crlf = false;  // the upstream ends its lines with CRLF
};
const Failure FAILURES[] = {
    {"error event", Kind::error_event, "upstream_error"},
    {"cut mid-event", Kind::cut_mid_event, "stream_incomplete"},
    {"no finish", Kind::no_finish, "stream_incomplete"},
    {"error event, CRLF lines", Kind::error_event, "upstream_error", true},
    {"cut mid-event, CRLF lines", Kind::cut_mid_event, "stream_incomplete", true},
};

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// What a cut-off event holds; it never reaches the client.
constexpr const char* CUT_MARK = "CUT-OFF";

// The canned stream of a provider of protocol `p`, complete.
std::vector<std::string> complete_events(Protocol p) {
  return p == Protocol::messages ? FakeUpstream::messages_events("m")
         : p == Protocol::chat   ? FakeUpstream::chat_events("m", true)
                                 : FakeUpstream::responses_events("m");
}

std::vector<std::string> upstream_events(Protocol p, Kind kind) {
  std::vector<std::string> events = complete_events(p);
  events.pop_back();  // the finish: message_stop, [DONE], response.completed
  if (kind == Kind::error_event) {
    events.resize(3);
    if (p == Protocol::messages) {
      events.push_back(
          sse("error",
              bj::object{{"type", "error"}, {"error", bj::object{{"type", "overloaded_error"}, {"message", "Busy"}}}}));
    } else if (p == Protocol::chat) {
      events.push_back(sse("", bj::object{{"error", bj::object{{"message", "Busy"}, {"type", "server_error"}}}}));
    } else {
      // The Responses API announces the failure, then fails the response.
      events.push_back(sse(
          "error", bj::object{{"type", "error"}, {"code", "server_error"}, {"message", "Busy"}, {"param", nullptr}}));
      events.push_back(sse(
          "response.failed",
          bj::object{{"type", "response.failed"},
                     {"response", bj::object{{"status", "failed"},
                                             {"error", bj::object{{"code", "server_error"}, {"message", "Busy"}}}}}}));
    }
  } else if (kind == Kind::cut_mid_event) {
    events.resize(3);
    events.push_back(p == Protocol::messages ? std::string("event: content_block_delta\ndata: {\"type\":\"") + CUT_MARK
                     : p == Protocol::chat   ? std::string("data: {\"choices\":[{\"delta\":{\"content\":\"") + CUT_MARK
                                             : std::string("event: response.output_text.delta\ndata: {\"") + CUT_MARK);
  }
  return events;
}

// The counts a provider of protocol `p` reported in upstream_events(p, kind).
struct Reported {
  int input = 0;
  int output = 0;
};
Reported reported_before(Protocol p, Kind kind) {
  const bool whole_but_the_end = kind == Kind::no_finish;
  if (p == Protocol::messages)  // message_start's placeholder output, else message_delta's
    return {FakeUpstream::CANNED_INPUT_TOKENS, whole_but_the_end ? FakeUpstream::CANNED_OUTPUT_TOKENS : 1};
  if (p == Protocol::chat && whole_but_the_end)
    return {FakeUpstream::CANNED_INPUT_TOKENS, FakeUpstream::CANNED_OUTPUT_TOKENS};
  return {};
}

// Clients of a provider whose address refuses connections.
struct Unreachable {
  const char* key;
  const char* entry_protocol;
  Protocol client;
  const char* recorded;  // a Responses stream is judged by its counts
};
const Unreachable UNREACHABLE[] = {
    {"lu-f-dm-000000000201", "anthropic", Protocol::messages, "ConnectError"},
    {"lu-f-dc-000000000202", "openai", Protocol::chat, "ConnectError"},
    {"lu-f-dr-000000000203", "responses", Protocol::responses, "stream_empty_response"},
};

class StreamFailureProcess : public ProxyProcess {
 protected:
  void seed(const fs::path& data, const std::string& extra_yaml) override {
    ProxyProcess::seed(data, extra_yaml);
    // The provider "dead" speaks every protocol at an address nothing listens on.
    const fs::path config = data / "user_config.yaml";
    std::string text = base::files::read_text_blocking(config).value_or("");
    const std::string dead = "'http://127.0.0.1:" + std::to_string(fakes::free_port()) + "'";
    text.insert(text.find("providers:\n") + 11, "  dead: {anthropic_url: " + dead + ", openai_url: " + dead +
                                                    ", responses_url: " + dead +
                                                    ", api_key: 'k-dead', models: [m-dead]}\n");
    base::files::atomic_write_blocking(config, text);
    fs::path db_path = data / "stats.db";
    auto db = std::make_shared<stats::Connection>(db_path, stats::open_database_blocking(db_path));
    stats::EntryStore store(db);
    for (const auto& r : ROADS) {
      store.create_blocking(
          seed_entry(std::string("e-") + r.key, r.key, r.provider, r.model, "active", r.entry_protocol, 1));
    }
    for (const auto& u : UNREACHABLE)
      store.create_blocking(seed_entry(std::string("e-") + u.key, u.key, "dead", "m-dead", "active", u.entry_protocol));
  }

  Answer send(Protocol client, const char* key, bool stream) {
    auto body = ask("x", stream);
    if (client == Protocol::messages) return messages(key, body);
    if (client == Protocol::chat) return chat(key, body);
    bj::object req{{"model", "x"}, {"input", "Say hello to the test."}};
    if (stream) req["stream"] = true;
    return responses(key, req);
  }
  Answer send(const Road& r, bool stream) { return send(r.client, r.key, stream); }
};

// A stream whose provider cannot be reached was never served: its record
// is the failure, with no tokens (not an estimate of the prompt).
TEST_F(StreamFailureProcess, StreamsThatNeverReachTheirProviderCountNoTokens) {
  start();
  for (const auto& u : UNREACHABLE) {
    SCOPED_TRACE(u.entry_protocol);
    auto answer = send(u.client, u.key, true);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find("rror"), std::string::npos) << answer.body;
  }
  auto rows = records();
  ASSERT_EQ(rows.size(), std::size(UNREACHABLE));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.entry_id);
    EXPECT_EQ(row.status, "error");
    EXPECT_EQ(row.error_type, UNREACHABLE[i].recorded);
    EXPECT_EQ(row.input_tokens, 0);
    EXPECT_EQ(row.output_tokens, 0);
  }
}

// The client's stream ends in its own protocol's error frame; the finish of
// an answer cut short before it is never made up.
void expect_error_end(Protocol client, Kind kind, const std::string& body) {
  auto data = sse_values(body, "data: ");
  ASSERT_FALSE(data.empty()) << body;
  EXPECT_TRUE(body.ends_with("\n\n")) << body;
  if (client == Protocol::messages) {
    EXPECT_EQ(event_names(body).back(), "error") << body;
    auto error = base::json::parse_object(data.back()).value_or(bj::object());
    EXPECT_EQ(error["type"], "error") << body;
    EXPECT_EQ(body.find("message_stop"), std::string::npos) << body;
  } else if (client == Protocol::chat) {
    EXPECT_EQ(data.back(), "[DONE]");
    ASSERT_GE(data.size(), 2u);
    auto error = base::json::parse_object(data[data.size() - 2]).value_or(bj::object());
    EXPECT_TRUE(error["error"].is_object()) << body;
    if (kind != Kind::no_finish) {
      EXPECT_EQ(body.find("\"finish_reason\":\"stop\""), std::string::npos) << body;
    }
  } else {
    auto last = event_names(body).back();
    EXPECT_TRUE(last == "response.failed" || last == "error") << body;
    EXPECT_EQ(body.find("response.completed"), std::string::npos) << body;
  }
  EXPECT_EQ(body.find(CUT_MARK), std::string::npos) << body;
}

TEST_F(StreamFailureProcess, FailedStreamsAreErrorsOnEveryRoad) {
  start();
  for (const auto& road : ROADS) {
    for (const auto& failure : FAILURES) {
      SCOPED_TRACE(std::string(road.name) + ": " + failure.name);
      auto events = upstream_events(road.upstream, failure.kind);
      if (failure.crlf) {
        for (auto& e : events) e = with_crlf(e);
      }
      up_.push(ScriptedReply::with_events(events));
      auto answer = send(road, true);
      ASSERT_EQ(answer.status, 200) << answer.body;
      expect_error_end(road.client, failure.kind, answer.body);
      if (road.client == road.upstream) {
        // Passed through, the events before the failure went out as the
        // upstream sent them.
        std::string before;
        for (std::size_t i = 0; i < 3; ++i) before += events[i];
        EXPECT_TRUE(answer.body.starts_with(before)) << answer.body;
      }
      // What a Responses provider sends after its error event reaches the
      // client too, to its response.failed.
      if (road.upstream == Protocol::responses && failure.kind == Kind::error_event) {
        // (The last blank line is the gateway's own, which ends the stream.)
        const std::string& failed = events.back();
        const std::string sent = events[events.size() - 2] + failed.substr(0, failed.rfind('}') + 1);
        EXPECT_NE(answer.body.find(sent), std::string::npos) << answer.body;
      }
    }
  }
  // No failure used up an entry's one call: each still answers, once.
  for (const auto& road : ROADS) {
    SCOPED_TRACE(road.name);
    EXPECT_EQ(send(road, false).status, 200);
  }
  auto rows = records();
  ASSERT_EQ(rows.size(), std::size(ROADS) * (std::size(FAILURES) + 1));
  std::size_t at = 0;
  for (const auto& road : ROADS) {
    for (const auto& failure : FAILURES) {
      SCOPED_TRACE(std::string(road.name) + ": " + failure.name);
      const auto& row = rows[at++];
      EXPECT_EQ(row.entry_id, std::string("e-") + road.key);
      EXPECT_EQ(row.status, "error");
      EXPECT_EQ(row.error_type, failure.recorded);
      // What the provider reported before it failed stays (it bills it),
      // and nothing is estimated: a Messages provider gave its prompt in
      // message_start, a Chat provider its usage with the finish, before
      // only the end was missing; a Responses provider gives it last.
      const Reported reported = reported_before(road.upstream, failure.kind);
      EXPECT_EQ(row.input_tokens, reported.input);
      EXPECT_EQ(row.output_tokens, reported.output);
    }
  }
  for (; at < rows.size(); ++at) EXPECT_EQ(rows[at].status, "success");
}

// A stream that ends normally reaches the client of a direct road as the
// provider sent it, byte for byte, whatever its line ends, and is a success.
TEST_F(StreamFailureProcess, CompleteDirectStreamsArriveByteForByte) {
  start();
  std::size_t direct = 0;
  for (const auto& road : ROADS) {
    if (road.client != road.upstream) continue;
    SCOPED_TRACE(road.name);
    ++direct;
    std::vector<std::string> events;
    std::string sent;
    for (const auto& e : complete_events(road.upstream)) {
      events.push_back(with_crlf(e));
      sent += events.back();
    }
    // A comment line and a bare-CR line end pass unchanged too.
    events.insert(events.begin() + 1, ": keep-alive\r\r");
    sent.insert(events[0].size(), ": keep-alive\r\r");
    up_.push(ScriptedReply::with_events(events));
    auto answer = send(road, true);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, sent);
  }
  auto rows = records();
  ASSERT_EQ(rows.size(), direct);
  for (const auto& row : rows) {
    EXPECT_EQ(row.status, "success") << row.error_type;
    EXPECT_GT(row.output_tokens, 0);
  }
}

}  // namespace
}  // namespace lumaro
