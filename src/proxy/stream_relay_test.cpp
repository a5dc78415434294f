// The stream relay against a fake provider: the client's bytes and the
// accounting do not depend on how the upstream body is cut into reads, and
// every way a stream ends gives back its slot, its in-flight count and one
// record exactly once.
#include "proxy/stream_relay.h"

#include "base/json.h"
#include "proxy/call_harness.h"
#include "proxy/chat_frontend.h"
#include "proxy/messages_frontend.h"
#include "proxy/responses_frontend.h"

#include <gtest/gtest.h>

#include <regex>

namespace lumaro::proxy {
namespace {

namespace bj = boost::json;
using fakes::FakeUpstream;
using fakes::ScriptedReply;
using fakes::sse;
using harness::Client;
using harness::Harness;

// Concatenates the events in order into one upstream body; a list with no events gives an empty
// string.
std::string joined(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += e;
  return out;
}

// Converted streams name their message by a per-stream counter.
std::string without_message_id(std::string s) {
  // Cuts each "msg_stream_" id up to its closing quote, so `"id":"msg_stream_7"` becomes `"id":""`
  // and two runs with different counters compare equal. The next search starts at at + 1 because,
  // after the erase, the quote now stands at `at`.
  for (auto at = s.find("msg_stream_"); at != std::string::npos; at = s.find("msg_stream_", at + 1))
    s.erase(at, s.find('"', at) - at);
  return s;
}

// Three cases: a Messages body passed through raw, the same body with CRLF line ends, and a Chat
// body converted for a Messages client. Each body runs once whole, then once per cut point as two
// reads. Every cut run must give the same client bytes and the same counts as the whole run.
TEST(StreamRelay, OutputAndCountsDoNotDependOnHowTheUpstreamIsCut) {
  const std::string messages_body = joined({
      sse("message_start",
          bj::object{
              {"type", "message_start"},
              {"message",
               bj::object{{"id", "m"}, {"usage", bj::object{{"input_tokens", 12}, {"cache_read_input_tokens", 3}}}}}}),
      ": keep-alive\n\n",
      sse("content_block_delta",
          bj::object{{"type", "content_block_delta"}, {"delta", bj::object{{"type", "text_delta"}, {"text", "Hé"}}}}),
      sse("message_delta", bj::object{{"type", "message_delta"}, {"usage", bj::object{{"output_tokens", 7}}}}),
      sse("message_stop", bj::object{{"type", "message_stop"}}),
  });
  // Events with no event name, the usage (12 prompt, 7 completion) in a last chunk with empty
  // choices, then the [DONE] marker. Converted for a Messages client, the marker must not appear
  // and a message_stop event must.
  const std::string chat_body = joined({
      sse("", bj::object{{"choices", bj::array{bj::object{{"index", 0}, {"delta", bj::object{{"content", "Hé"}}}}}}}),
      sse("", bj::object{{"choices",
                          bj::array{bj::object{{"index", 0}, {"delta", bj::object{}}, {"finish_reason", "stop"}}}}}),
      sse("",
          bj::object{{"choices", bj::array{}}, {"usage", bj::object{{"prompt_tokens", 12}, {"completion_tokens", 7}}}}),
      "data: [DONE]\n\n",
  });
  struct Case {
    const char* name;
    bool convert;
    std::string body;
  };
  // A provider framing its events with CRLF gets them to the client as it
  // sent them.
  std::string crlf_body;
  // Each LF becomes CRLF, so the "\n\n" after every event becomes "\r\n\r\n". This case is raw
  // only, so the client must get those CRLF bytes exactly.
  for (char ch : messages_body) crlf_body += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  for (const auto& c : {Case{"messages", false, messages_body}, Case{"messages, CRLF", false, crlf_body},
                        Case{"chat", true, chat_body}}) {
    SCOPED_TRACE(c.name);
    // One harness per case serves the whole run and every cut run. So the checks on active
    // requests and free permits after the loop show that none of those many requests leaked
    // either.
    Harness h;
    h.up.push(ScriptedReply::with_events({c.body}));
    Client whole_client;
    // The unsplit run is the reference for every cut: its message ids are blanked so that
    // converted output can be compared across runs.
    const std::string whole = without_message_id(h.run(h.forward(c.convert), whole_client));
    const auto reference = h.only_record();
    EXPECT_EQ(reference.input_tokens, 12);
    EXPECT_EQ(reference.output_tokens, 7);
    // Only the converted case rewrites the framing. The raw cases must match the body exactly and
    // also carry the 3 cache-read tokens, which only message_start reports.
    if (c.convert) {
      EXPECT_NE(whole.find("event: message_stop"), std::string::npos) << whole;
      EXPECT_EQ(whole.find("[DONE]"), std::string::npos);
    } else {
      EXPECT_EQ(whole, c.body);
      EXPECT_EQ(reference.cache_read_tokens, 3);
    }
    // Cuts run from 1 to size - 1, so both reads are always non-empty. A body of n bytes gives n -
    // 1 runs, and each run pushes its own scripted reply.
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      h.up.push(ScriptedReply::with_events({c.body.substr(0, cut), c.body.substr(cut)}));
      Client client;
      // ASSERT rather than EXPECT stops at the first cut that differs, and the message names its
      // offset; otherwise one bad split would repeat for hundreds of offsets.
      ASSERT_EQ(without_message_id(h.run(h.forward(c.convert), client)), whole) << "cut at " << cut;
      auto record = h.only_record();
      ASSERT_EQ(record.input_tokens, reference.input_tokens) << "cut at " << cut;
      ASSERT_EQ(record.output_tokens, reference.output_tokens) << "cut at " << cut;
      ASSERT_EQ(record.cache_read_tokens, reference.cache_read_tokens) << "cut at " << cut;
    }
    // After every run of the case, none is still counted in flight and every permit is back at the
    // default.
    EXPECT_EQ(h.active, 0);
    EXPECT_EQ(h.free_permits(), control::DEFAULT_MAX_CONCURRENT);
  }
}

// Recorded-style streams of reasoning models, cut at every byte, through
// the conversion of each client protocol: the client's bytes and the
// recorded usage are those of the whole stream.
constexpr const char* CHAT_REASONING_TOOL_STREAM =
    "data: {\"id\":\"c1\",\"model\":\"r1\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\","
    "\"content\":null,\"reasoning_content\":\"The user\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":null,\"reasoning_content\":\" wants 时间.\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Checking.\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_0\",\"type\":"
    "\"function\",\"function\":{\"name\":\"get_time\",\"arguments\":\"\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":307,\"completion_tokens\":52,\"total_tokens\":359,"
    "\"prompt_tokens_details\":{\"cached_tokens\":256},\"completion_tokens_details\":{\"reasoning_tokens\":40}}}\n\n"
    "data: [DONE]\n\n";

constexpr const char* MESSAGES_SEARCH_TOOL_STREAM =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":"
    "\"message\",\"role\":\"assistant\",\"model\":\"c4\",\"content\":[],\"stop_reason\":null,"
    "\"usage\":{\"input_tokens\":2037,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,"
    "\"output_tokens\":3}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
    "{\"type\":\"thinking\",\"thinking\":\"\",\"signature\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
    "{\"type\":\"thinking_delta\",\"thinking\":\"Search first.\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
    "{\"type\":\"signature_delta\",\"signature\":\"EqQBCkYIBxgCKkA=\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":"
    "{\"type\":\"server_tool_use\",\"id\":\"srvtoolu_1\",\"name\":\"web_search\",\"input\":{}}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":"
    "{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"query\\\":\\\"weather\\\"}\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
    "event: ping\ndata: {\"type\":\"ping\"}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":"
    "{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":"
    "{\"type\":\"text_delta\",\"text\":\"Sunny, 晴.\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":2}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":3,\"content_block\":"
    "{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"get_time\",\"input\":{}}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":3}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\","
    "\"stop_sequence\":null},\"usage\":{\"input_tokens\":15665,\"cache_creation_input_tokens\":0,"
    "\"cache_read_input_tokens\":0,\"output_tokens\":520,\"server_tool_use\":{\"web_search_requests\":1}}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// A Messages stream in which a second message begins while a call's input
// stands cut off in the first.
constexpr const char* MESSAGES_SPLICED_STREAM =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":"
    "\"message\",\"role\":\"assistant\",\"model\":\"c4\",\"content\":[],\"usage\":{\"input_tokens\":2037,"
    "\"output_tokens\":3}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
    "{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"find\",\"input\":{}}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
    "{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"value\\\":\\\"Spark\"}}\n\n"
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_02\",\"type\":"
    "\"message\",\"role\":\"assistant\",\"model\":\"c4\",\"content\":[],\"usage\":{\"input_tokens\":9,"
    "\"output_tokens\":1}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
    "{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},"
    "\"usage\":{\"output_tokens\":12}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// A Messages stream that repeats its open message's message_start before
// its content, as some providers' recorded streams do: one answer.
constexpr const char* MESSAGES_REPEATED_START_STREAM =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":"
    "\"message\",\"role\":\"assistant\",\"model\":\"c4\",\"content\":[],\"usage\":{\"input_tokens\":2037,"
    "\"output_tokens\":3}}}\n\n"
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":"
    "\"message\",\"role\":\"assistant\",\"model\":\"c4\",\"content\":[],\"usage\":{\"input_tokens\":2037,"
    "\"output_tokens\":3}}}\n\n"
    "event: ping\ndata: {\"type\":\"ping\"}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
    "{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
    "{\"type\":\"text_delta\",\"text\":\"Sunny, 晴.\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
    "\"usage\":{\"output_tokens\":12}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// Ids made per stream ("msg_stream_<time>_<n>", "resp_<time>_<n>", …)
// without their time and serial.
std::string without_serials(const std::string& s) {
  // An underscore, exactly ten digits, an underscore and one or more digits. For example
  // "resp_0123456789_12" becomes "resp_T_N", so ids minted per stream compare equal between runs.
  const std::regex serial("_[0-9]{10}_[0-9]+");
  return std::regex_replace(s, serial, "_T_N");
}

// Each case pairs a client protocol with an upstream of another protocol, forces conversion, and
// checks three things: the wanted pieces appear in order, the absent text never appears, and the
// record holds the listed counts. Then every byte cut must give the same output and counts.
TEST(StreamRelay, ConvertedAnswersDoNotDependOnHowTheUpstreamIsCut) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<const ClientProtocol>(const base::Clock&)> protocol;
    bj::object request;
    bool chat_upstream;
    std::string body;
    // The pieces are searched in sequence, each from where the last one started, so they prove
    // order but not adjacency.
    std::vector<std::string> wanted;  // in the client's bytes, in this order
    std::int64_t input, output, cache_read, reasoning;
    const char* status = "success";
    const char* error_type = "";
    const char* absent = "\x01";  // never in the client's bytes
  };
  // The recorded input is the prompt less its cached part: 307 - 256 = 51. The Messages client
  // therefore sees input_tokens 51 beside 256 cache reads, while the Responses client still sees
  // 307 with cached_tokens 256. Chat totals add up: 15665 + 520 = 16185 and 2037 + 12 = 2049. In
  // the spliced stream only the first message counts (2037 in, 3 out), the client gets an
  // api_error and no finish_reason, and the record is an upstream_error. A repeated message_start
  // is one answer with no error.
  const Case cases[] = {
      {"a Messages client that asked for thinking, at a reasoning Chat provider",
       [](const base::Clock&) { return std::make_shared<const MessagesProtocol>(); },
       bj::object{{"thinking", bj::object{{"type", "enabled"}, {"budget_tokens", 1024}}}},
       true,
       CHAT_REASONING_TOOL_STREAM,
       {R"("content_block":{"type":"thinking","thinking":"","signature":""})",
        R"("delta":{"type":"thinking_delta","thinking":" wants 时间."})",
        // Signed before it closes, as the gateway's own.
        R"("delta":{"type":"signature_delta","signature":"lumaro.chat-reasoning.1"})",
        R"("delta":{"type":"text_delta")",
        R"("content_block":{"type":"tool_use","id":"call_0","name":"get_time","input":{}})",
        R"("stop_reason":"tool_use")",
        R"("usage":{"input_tokens":51,"output_tokens":52,"cache_read_input_tokens":256})", "event: message_stop"},
       51,
       52,
       256,
       40},
      {"a Chat client at a Messages provider that searched the web first",
       [](const base::Clock& clock) { return std::make_shared<const ChatProtocol>("", clock); },
       bj::object{},
       false,
       MESSAGES_SEARCH_TOOL_STREAM,
       {R"("delta":{"content":"Sunny, 晴."})", R"("id":"toolu_1","type":"function","function":{"name":"get_time")",
        R"("function":{"arguments":"{}"})", R"("finish_reason":"tool_calls")",
        R"("usage":{"prompt_tokens":15665,"completion_tokens":520,"total_tokens":16185})", "data: [DONE]"},
       15665,
       520,
       0,
       0},
      {"a Chat client at a Messages provider whose stream begins another message inside the first",
       [](const base::Clock& clock) { return std::make_shared<const ChatProtocol>("", clock); },
       bj::object{},
       false,
       MESSAGES_SPLICED_STREAM,
       {R"("function":{"arguments":"{\"value\":\"Spark"})", R"("type":"api_error")", "data: [DONE]"},
       2037,
       3,
       0,
       0,
       "error",
       "upstream_error",
       R"("finish_reason":")"},
      {"a Chat client at a Messages provider whose stream repeats its message_start",
       [](const base::Clock& clock) { return std::make_shared<const ChatProtocol>("", clock); },
       bj::object{},
       false,
       MESSAGES_REPEATED_START_STREAM,
       {R"("id":"msg_01")", R"("delta":{"content":"Sunny, 晴."})", R"("finish_reason":"stop")",
        R"("usage":{"prompt_tokens":2037,"completion_tokens":12,"total_tokens":2049})", "data: [DONE]"},
       2037,
       12,
       0,
       0,
       "success",
       "",
       "error"},
      {"a Responses client at a reasoning Chat provider",
       [](const base::Clock& clock) { return std::make_shared<const ResponsesProtocol>(clock); },
       bj::object{{"input", "what time is it"}},
       true,
       CHAT_REASONING_TOOL_STREAM,
       {R"("type":"response.function_call_arguments.done")", R"("arguments":"{}")",
        R"("usage":{"input_tokens":307,"input_tokens_details":{"cached_tokens":256},"output_tokens":52,)"
        R"("output_tokens_details":{"reasoning_tokens":40},"total_tokens":359})"},
       51,
       52,
       256,
       40},
  };
  // Each case gets its own harness and installs its protocol, built on that harness's clock, and
  // the client body that protocol reads, such as the thinking request or the Responses input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.protocol = c.protocol(h.clock);
    auto request = std::make_shared<CallRequest>();
    request->body = c.request;
    h.request = std::move(request);
    // Builds a fresh Forward for every run, since each run consumes one, and sets conversion on
    // whichever upstream protocol is chosen.
    auto converted = [&] {
      Forward f = h.forward(c.chat_upstream);
      f.convert = true;
      return f;
    };
    h.up.push(ScriptedReply::with_events({c.body}));
    Client whole_client;
    const std::string whole = without_serials(h.run(converted(), whole_client));
    // The search carries `at` forward, so a wanted piece found only before the previous one fails
    // the case.
    std::size_t at = 0;
    for (const auto& wanted : c.wanted) {
      at = whole.find(wanted, at);
      ASSERT_NE(at, std::string::npos) << wanted << "\n" << whole;
    }
    // The absent text defaults to a byte that no output contains, so cases that name nothing pass
    // this check trivially.
    EXPECT_EQ(whole.find(c.absent), std::string::npos) << whole;
    const auto reference = h.only_record();
    EXPECT_EQ(reference.status, c.status);
    EXPECT_EQ(reference.error_type, c.error_type);
    EXPECT_EQ(reference.input_tokens, c.input);
    EXPECT_EQ(reference.output_tokens, c.output);
    EXPECT_EQ(reference.cache_read_tokens, c.cache_read);
    EXPECT_EQ(reference.reasoning_tokens, c.reasoning);
    // The cut runs compare the client bytes with the whole run, and the status and counts with the
    // case. Error type and reasoning tokens are checked only on the whole run.
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      h.up.push(ScriptedReply::with_events({c.body.substr(0, cut), c.body.substr(cut)}));
      Client client;
      ASSERT_EQ(without_serials(h.run(converted(), client)), whole) << "cut at " << cut;
      auto record = h.only_record();
      ASSERT_EQ(record.status, c.status) << "cut at " << cut;
      ASSERT_EQ(record.input_tokens, c.input) << "cut at " << cut;
      ASSERT_EQ(record.output_tokens, c.output) << "cut at " << cut;
      ASSERT_EQ(record.cache_read_tokens, c.cache_read) << "cut at " << cut;
    }
  }
}

TEST(StreamRelay, EveryEndGivesEverythingBackOnce) {
  // A normal Messages stream from model m1. Its cut-short copy drops the connection after two
  // events, which is after the client has received bytes, so no retry or backup may follow.
  auto events = FakeUpstream::messages_events("m1");
  ScriptedReply cut_short = ScriptedReply::with_events(events);
  cut_short.drop_after_events = 2;
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::size_t leave_after;  // client writes before it leaves
    bool with_backup;
    const char* status;
    const char* error_type;
    const char* model;
    std::vector<std::string> failovers;  // endings of "<message>/<cooldown>"
    std::vector<std::string> cooldowns;
    std::size_t upstream_requests;
  };
  // The cases show how each end is handled. A 500 gives no fail-over and no cooldown. A 429 gives
  // a fail-over with cooldown 0 and no cooldown entry. A transport failure gives a fail-over
  // ending in 60 and a cooldown "p1/60", whether it happens mid-stream or after three attempts.
  // With a backup, three drops plus one m2 request make 4 upstream requests and a success, which
  // keeps p1's cooldown but records no fail-over. A client that leaves after one write still
  // counts as a success.
  const Case cases[] = {
      {"normal end", {ScriptedReply::with_events(events)}, SIZE_MAX, false, "success", "", "m1", {}, {}, 1},
      {"upstream 500",
       {ScriptedReply::with_json(500, bj::object{})},
       SIZE_MAX,
       false,
       "error",
       "http_500",
       "m1",
       {},
       {},
       1},
      {"upstream 429",
       {ScriptedReply::with_json(429, bj::object{})},
       SIZE_MAX,
       false,
       "error",
       "http_429",
       "m1",
       {"HTTP 429/0"},
       {},
       1},
      {"broken after relaying",
       {cut_short},
       SIZE_MAX,
       false,
       "error",
       "RemoteProtocolError",
       "m1",
       {"/60"},
       {"p1/60"},
       1},
      {"three transient failures, no backup",
       {ScriptedReply::dropped(), ScriptedReply::dropped(), ScriptedReply::dropped()},
       SIZE_MAX,
       false,
       "error",
       "RemoteProtocolError",
       "m1",
       {"/60"},
       {"p1/60"},
       3},
      {"three transient failures, backup serves",
       {ScriptedReply::dropped(), ScriptedReply::dropped(), ScriptedReply::dropped()},
       SIZE_MAX,
       true,
       "success",
       "",
       "m2",
       {},
       {"p1/60"},
       4},
      {"client leaves", {ScriptedReply::with_events(events)}, 1, false, "success", "", "m1", {}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& r : c.replies) h.up.push(r);
    // The client leaves after this many writes; SIZE_MAX means it stays to the end.
    Client client(c.leave_after);
    std::function<std::optional<Forward>()> backup;
    // The backup lambda is left empty unless the case has one; when set, it captures the harness
    // by reference and returns a plain forward for model m2.
    if (c.with_backup) backup = [&h] { return std::optional<Forward>(h.forward(false, "m2")); };
    std::string received = h.run(h.forward(false), client, backup);

    auto record = h.only_record();
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.error_type, c.error_type);
    EXPECT_EQ(record.target_model, c.model);
    // Every end, leaving included, must decrement once, bring the in-flight count to zero and
    // return the permit. Only a success adds one quota entry and one success.
    EXPECT_EQ(h.dec_calls, 1);
    EXPECT_EQ(h.active, 0);
    EXPECT_EQ(h.free_permits(), control::DEFAULT_MAX_CONCURRENT);
    EXPECT_EQ(h.quota.size(), std::string(c.status) == "success" ? 1u : 0u);
    EXPECT_EQ(h.successes, std::string(c.status) == "success" ? 1 : 0);
    // Fail-over calls as "<message>/<cooldown>"; a transient failure's
    // message is the transport's own text, so only its cooldown is compared.
    ASSERT_EQ(h.failovers.size(), c.failovers.size());
    for (std::size_t i = 0; i < c.failovers.size(); ++i) {
      EXPECT_TRUE(h.failovers[i].ends_with(c.failovers[i])) << h.failovers[i];
    }
    EXPECT_EQ(h.cooldowns, c.cooldowns);
    EXPECT_EQ(h.up.request_count(), c.upstream_requests);
    // Whatever part of the answer was relayed, an error end adds exactly one error event, and the
    // stream still closes on a blank line.
    if (std::string(c.status) == "error") {
      // One error event, after whatever was relayed before it.
      auto at = received.find("event: error");
      ASSERT_NE(at, std::string::npos) << received;
      EXPECT_EQ(received.find("event: error", at + 1), std::string::npos);
      EXPECT_EQ(received.substr(received.size() - 2), "\n\n");
    }
  }
}

// Two dropped connections, then a good stream: the two waits are 0.5 s and then 1.0 s. The third
// attempt succeeds, so no fail-over is reported.
TEST(StreamRelay, TransientRetriesWaitHalfASecondThenOne) {
  Harness h;
  h.up.push(ScriptedReply::dropped());
  h.up.push(ScriptedReply::dropped());
  h.up.push(ScriptedReply::with_events(FakeUpstream::messages_events("m1")));
  Client client;
  h.run(h.forward(false), client);
  EXPECT_EQ(h.waits, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(h.only_record().status, "success");
  EXPECT_TRUE(h.failovers.empty());
}

// The Responses protocol's own rules on the same relay: one attempt, every
// error status counts toward fail-over, a failure ends the stream with an
// error event but without fail-over or cooldown, the counts decide the
// outcome, and a stream without its completion is incomplete.
TEST(StreamRelay, ResponsesStreamsFollowTheirOwnRules) {
  // One text delta with no completion event, so the stream ends without its completion and must be
  // recorded as stream_incomplete.
  ScriptedReply no_usage = ScriptedReply::with_events(
      {sse("response.output_text.delta", bj::object{{"type", "response.output_text.delta"}, {"delta", "x"}})});
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* tail;  // in what follows the upstream's bytes, passed on unchanged
    const char* status;
    const char* error_type;
    std::vector<std::string> failovers;
  };
  const Case cases[] = {
      {"direct stream", ScriptedReply::with_events(FakeUpstream::responses_events("m1")), "", "success", "", {}},
      {"upstream 500",
       ScriptedReply::with_json(500, bj::object{}),
       "event: error\ndata: {\"type\":\"error\",\"message\":\"Upstream error 500\",\"error\":{\"message\":"
       "\"Upstream error 500\"},\"sequence_number\":0}\n\n",
       "error",
       "stream_empty_response",
       {"HTTP 500/0"}},
      {"dropped", ScriptedReply::dropped(), "event: error\n", "error", "stream_empty_response", {}},
      {"no completion", no_usage, "event: error\n", "error", "stream_incomplete", {}},
  };
  // Every case uses a Responses client and upstream with no conversion. Only the scripted reply
  // differs, so the status, error type and fail-over come from the protocol's own rules.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.protocol = std::make_shared<const ResponsesProtocol>(h.clock);
    auto request = std::make_shared<CallRequest>();
    request->body = bj::object{{"input", "hi there"}};
    h.request = std::move(request);
    h.up.push(c.reply);
    // As the front end sends it: the client's own body, written out once.
    Forward f = h.forward(false);
    f.url = h.up.url() + "/v1/responses";
    f.body = bj::object();
    f.client_body = true;
    f.payload = base::json::dump(h.request->body);
    Client client;
    std::string received = h.run(std::move(f), client);
    // The reply's events concatenated are exactly what the provider sent. The client's bytes must
    // begin with them unchanged, and any error tail is searched only after them.
    std::string upstream;
    for (const auto& e : c.reply.events) upstream += e;
    ASSERT_TRUE(received.starts_with(upstream)) << received;
    EXPECT_NE(received.find(c.tail, upstream.size()), std::string::npos) << received;
    // An empty tail means the relay added nothing: the client gets exactly the upstream's bytes.
    if (!*c.tail) {
      EXPECT_EQ(received, upstream);
    }
    auto record = h.only_record();
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.error_type, c.error_type);
    // A success's prompt is estimated from the client's input when nothing
    // was reported; a failure counts no tokens.
    if (std::string_view(c.status) == "success") {
      EXPECT_GT(record.input_tokens, 0);
    } else {
      EXPECT_EQ(record.input_tokens, 0);
    }
    // One attempt only: no retry waits, no cooldowns, and a fail-over only for the 500 status, as
    // each case lists.
    EXPECT_EQ(h.up.request_count(), 1u);
    EXPECT_TRUE(h.waits.empty());
    EXPECT_TRUE(h.cooldowns.empty());
    EXPECT_EQ(h.failovers, c.failovers);
    EXPECT_EQ(h.successes, std::string(c.status) == "success" ? 1 : 0);
    EXPECT_EQ(h.active, 0);
    EXPECT_EQ(h.free_permits(), control::DEFAULT_MAX_CONCURRENT);
  }
}

// A provider's error status before the first event: the client's stream
// error form carries the provider's own message on every road, so a
// too-long prompt is told apart from a wrong model name, and the type of
// the status, by which clients decide to retry (a rate limit) or not,
// whatever the provider calls it (OpenAI's 429 says "requests"); a
// converted Responses stream then fails its response with the provider's
// message and the Responses code for a refused request, which a client
// does not take for a dropped connection to retry.
TEST(StreamRelay, AProvidersErrorStatusSaysWhatTheProviderSaid) {
  // The first message is long and specific, so the checks can show that the provider's own text
  // reaches a converted Responses stream's failure.
  const char* deepseek = "The `reasoning_content` in the thinking mode must be passed back to the API";
  // A rate-limit message whose error type is "requests", used to show that a 429 is still reported
  // with the rate-limit type.
  const char* limited = "Rate limit reached for gpt-5 on requests per min (RPM): Limit 3, Used 3, Requested 1.";
  struct Case {
    const char* name;
    std::shared_ptr<const ClientProtocol> protocol;
    bool convert;
    int status;
    bj::object body;
    std::vector<std::string> want;  // what the client receives, in order
  };
  // The type sent to the client comes from the status and ignores the provider's own type field. A
  // 400's invalid_request_error becomes api_error, while a 429 becomes rate_limit_error whether
  // the provider said rate_limit_error or "requests". A converted Responses stream first sends an
  // error event with the provider's type as its code, then response.failed with the code
  // invalid_prompt.
  const Case cases[] = {
      {"messages direct",
       std::make_shared<const MessagesProtocol>(),
       false,
       400,
       bj::object{{"type", "error"},
                  {"error", bj::object{{"type", "invalid_request_error"}, {"message", "prompt is too long"}}}},
       {R"(event: error
data: {"type":"error","error":{"type":"api_error","message":"prompt is too long"}})"}},
      {"messages direct, rate limited",
       std::make_shared<const MessagesProtocol>(),
       false,
       429,
       bj::object{{"type", "error"},
                  {"error", bj::object{{"type", "rate_limit_error"}, {"message", "Number of requests exceeded"}}}},
       {R"(event: error
data: {"type":"error","error":{"type":"rate_limit_error","message":"Number of requests exceeded"}})"}},
      {"chat direct",
       std::make_shared<const ChatProtocol>(),
       false,
       400,
       bj::object{
           {"error",
            bj::object{{"message", "no such model"}, {"type", "invalid_request_error"}, {"code", "model_not_found"}}}},
       {R"(data: {"error":{"message":"no such model","type":"api_error"}})"}},
      {"chat direct, OpenAI's own 429",
       std::make_shared<const ChatProtocol>(),
       false,
       429,
       bj::object{
           {"error",
            bj::object{
                {"message", limited}, {"type", "requests"}, {"param", nullptr}, {"code", "rate_limit_exceeded"}}}},
       {std::string(R"(data: {"error":{"message":")") + limited + R"(","type":"rate_limit_error"}})"}},
      {"responses direct",
       std::make_shared<const ResponsesProtocol>(),
       false,
       400,
       bj::object{{"error", bj::object{{"message", "no such model"}, {"type", "invalid_request_error"}}}},
       {"event: error\n", R"("message":"no such model")"}},
      {"responses from chat",
       std::make_shared<const ResponsesProtocol>(),
       true,
       400,
       bj::object{{"error", bj::object{{"message", deepseek}, {"type", "invalid_request_error"}}}},
       {"event: error\n", R"("code":"invalid_request_error")", "event: response.failed\n",
        R"("error":{"code":"invalid_prompt","message":"The `reasoning_content`)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.protocol = c.protocol;
    h.up.push(ScriptedReply::with_json(c.status, c.body));
    Client client;
    std::string received = h.run(h.forward(c.convert), client);
    std::size_t at = 0;
    // The wanted pieces must appear in the listed order, each found at or after the start of the
    // one before it.
    for (const auto& piece : c.want) {
      at = received.find(piece, at);
      ASSERT_NE(at, std::string::npos) << piece << "\nin: " << received;
    }
    // The gateway's generic "Upstream error" text must never take the place of the provider's
    // message.
    EXPECT_EQ(received.find("Upstream"), std::string::npos) << received;
    // Every error form ends on a blank line, so the client's event parser sees the last event as
    // complete.
    EXPECT_TRUE(received.ends_with("\n\n")) << received;
    auto record = h.only_record();
    EXPECT_EQ(record.status, "error");
  }
}

// An accounting object that schedules a permit and then goes out of scope, without any outcome
// being recorded, must still record one error of type Cancelled. It must also decrement once, give
// its permit back and add no quota.
TEST(RequestAccounting, AnUnfinishedRequestIsAccountedByItsTeardown) {
  Harness h;
  auto entry = std::make_shared<stats::Entry>();
  entry->id = "e1";
  fakes::run_coro([&]() -> boost::asio::awaitable<void> {
    // The accounting object lives inside the coroutine, so its destructor runs when the coroutine
    // returns; that teardown is what the record is checked for afterwards.
    RequestAccounting acct(h.s, "anthropic");
    acct.count_in(entry);
    acct.target_model = "m1";
    acct.provider = "p1";
    // Scheduling takes one permit from the default pool, as the check two lines below shows while
    // the object is still alive.
    auto scheduled = co_await acct.schedule(h.cfg);
    CO_ASSERT(scheduled.acquired);
    EXPECT_EQ(h.free_permits(), control::DEFAULT_MAX_CONCURRENT - 1);
  }());
  // Every check below runs after the coroutine has finished, so each one shows what the teardown
  // alone recorded and gave back.
  auto record = h.only_record();
  EXPECT_EQ(record.status, "error");
  EXPECT_EQ(record.error_type, "Cancelled");
  EXPECT_EQ(h.dec_calls, 1);
  EXPECT_EQ(h.free_permits(), control::DEFAULT_MAX_CONCURRENT);
  EXPECT_TRUE(h.quota.empty());
}

}  // namespace
}  // namespace lumaro::proxy
