// A failed upstream stream on every road: an error event, or an end without
// the protocol's finish, is the failure it is (never a clean finish), the
// client's last frame is its own protocol's error, and the usage read so far
// stays.
#include "protocol/chat_framing.h"
#include "protocol/messages_framing.h"
#include "protocol/protocol_testing.h"
#include "protocol/responses_framing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace lumaro::protocol {
namespace {

// The three client protocols the framings serve; each test case names one, and make builds the
// matching framing for it.
enum class Client { messages, chat, responses };

// Builds a fresh framing for each case, as the relay keeps one framing per streamed answer, so no
// failure or usage carries over between cases.
std::unique_ptr<StreamFraming> make(Client c) {
  switch (c) {
    case Client::messages: return std::make_unique<MessagesFraming>();
    case Client::chat: return std::make_unique<ChatFraming>();
    case Client::responses: return std::make_unique<ResponsesFraming>();
  }
  // Reached only for a value outside the three enumerators, since the switch returns for each of
  // them.
  return nullptr;
}

// The same text as INCOMPLETE_MESSAGE, spelled out here so the expected frames are built from a
// literal rather than from the constant under test.
const std::string INCOMPLETE = "The upstream stream ended before the answer was complete";
// A Messages client's frame for a stream that ended without its finish: an "event: error" line, a
// data line with type api_error and the message, and the blank line that closes the event.
const std::string MESSAGES_INCOMPLETE =
    "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"" + INCOMPLETE +
    "\"}}\n\n";
// Chat has no event lines, so its error is a data chunk, and data: [DONE] still follows it so the
// client's stream ends the way a Chat stream does.
const std::string CHAT_INCOMPLETE =
    "data: {\"error\":{\"message\":\"" + INCOMPLETE + "\",\"type\":\"api_error\"}}\n\ndata: [DONE]\n\n";

// Upstream lines of each protocol.
constexpr const char* M_START =
    R"(data: {"type":"message_start","message":{"usage":{"input_tokens":11,"output_tokens":1}}})";
// One text delta "Hi"; cases that expect no clean finish check that nothing after the failure
// reached the client, not that this text is missing.
constexpr const char* M_TEXT =
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})";
constexpr const char* M_DELTA =
    R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})";
// The provider's own error type here is overloaded_error, yet the expected Chat frame built from
// it carries api_error.
constexpr const char* M_ERROR = R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
// A call's input cut off where another message of the provider begins.
constexpr const char* M_CALL =
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"find","input":{}}})";
// partial_json stops inside a string, so the tool call's input is still open when the next
// message_start arrives.
constexpr const char* M_CALL_PIECE =
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"value\":\"Spark"}})";
// M_START_AGAIN carries id msg_2, M_START_ID carries msg_1 and M_START no id: a start with the
// open message's id, or one without an id before any content, is taken as a repeat, while a
// different id, or no id once content began, is a second message and fails the stream.
constexpr const char* M_START_AGAIN =
    R"(data: {"type":"message_start","message":{"id":"msg_2","usage":{"input_tokens":11,"output_tokens":1}}})";
constexpr const char* M_START_ID =
    R"(data: {"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":11,"output_tokens":1}}})";
constexpr const char* M_CALL_REST =
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})";
constexpr const char* M_TOOL_USE =
    R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":3}})";
// Without this line a Messages stream is incomplete, and on_end reports STREAM_INCOMPLETE instead
// of finishing it.
constexpr const char* M_STOP = R"(data: {"type":"message_stop"})";
constexpr const char* C_TEXT = R"(data: {"choices":[{"delta":{"content":"Hi"}}]})";
constexpr const char* C_STOP = R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})";
// The usage-only chunk after finish_reason carries prompt_tokens 11, which is why the cases ending
// with it expect input 11 although [DONE] never came.
constexpr const char* C_USAGE = R"(data: {"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":3}})";
constexpr const char* C_ERROR = R"(data: {"error":{"message":"Overloaded","type":"server_error"}})";
constexpr const char* R_DELTA = R"(data: {"type":"response.output_text.delta","delta":"Hi"})";
// A Responses error event keeps code and message at its top level rather than under an error
// member.
constexpr const char* R_ERROR =
    R"(data: {"type":"error","code":"server_error","message":"Overloaded","param":null,"sequence_number":2})";
// Its response usage reports input_tokens 11, so every case that reads this line expects input 11.
constexpr const char* R_FAILED =
    R"(data: {"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"Overloaded"},"usage":{"input_tokens":11,"output_tokens":3}}})";

TEST(StreamFraming, FailedUpstreamStreamsOnEveryRoad) {
  // tail must end the output, except a tail starting with a quote, which only has to appear in it;
  // absent must appear nowhere; input is the input_tokens that usage must still report.
  struct Case {
    const char* name;
    Client client;
    bool convert;
    std::vector<std::string> lines;
    std::string_view kind;
    std::string tail;    // the client's last bytes
    const char* absent;  // what a clean finish would have sent
    std::int64_t input;  // the usage read so far
  } cases[] = {
      {"messages direct: the upstream's error event is relayed",
       Client::messages,
       false,
       {"event: message_start", M_START, "", "event: error", M_ERROR, "", "event: ping"},
       UPSTREAM_ERROR,
       std::string("event: error\n") + M_ERROR + "\n\n",
       "ping",
       11},
      {"messages direct: no message_stop",
       Client::messages,
       false,
       {M_START, "", M_TEXT, "", M_DELTA, ""},
       STREAM_INCOMPLETE,
       MESSAGES_INCOMPLETE,
       "message_stop",
       11},
      {"messages from chat: an error chunk",
       Client::messages,
       true,
       {C_TEXT, "", C_ERROR, "", C_STOP},
       UPSTREAM_ERROR,
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"Overloaded\"}}\n\n",
       "end_turn",
       0},
      {"messages from chat: no [DONE]",
       Client::messages,
       true,
       {C_TEXT, "", C_STOP, "", C_USAGE, ""},
       STREAM_INCOMPLETE,
       MESSAGES_INCOMPLETE,
       "message_stop",
       11},
      {"chat direct: an error chunk, then [DONE]",
       Client::chat,
       false,
       {C_TEXT, "", C_ERROR},
       UPSTREAM_ERROR,
       std::string(C_ERROR) + "\n\ndata: [DONE]\n\n",
       "finish_reason",
       0},
      {"chat direct: no [DONE]",
       Client::chat,
       false,
       {C_TEXT, "", C_STOP, "", C_USAGE, ""},
       STREAM_INCOMPLETE,
       std::string(C_USAGE) + "\n\n" + CHAT_INCOMPLETE,
       "never",
       11},
      {"chat from messages: an error event",
       Client::chat,
       true,
       {"event: message_start", M_START, "", M_TEXT, "", "event: error", M_ERROR, "", M_DELTA},
       UPSTREAM_ERROR,
       "data: {\"error\":{\"message\":\"Overloaded\",\"type\":\"api_error\"}}\n\ndata: [DONE]\n\n",
       "finish_reason\":\"",
       11},
      {"chat from messages: no message_stop",
       Client::chat,
       true,
       {M_START, "", M_TEXT, "", M_DELTA, ""},
       STREAM_INCOMPLETE,
       CHAT_INCOMPLETE,
       "never",
       11},
      {"chat from messages: a second message_start while the first message is open",
       Client::chat,
       true,
       {M_START, "", M_CALL, "", M_CALL_PIECE, "", M_START_AGAIN, "", M_CALL, "", M_CALL_REST, "", M_TOOL_USE, "",
        M_STOP, ""},
       UPSTREAM_ERROR,
       "data: {\"error\":{\"message\":\"The upstream stream began a second message before the first one "
       "ended\",\"type\":\"api_error\"}}\n\ndata: [DONE]\n\n",
       "finish_reason\":\"",
       11},
      // A repeat of the open message's message_start is no other message:
      // the answer comes through whole.
      {"chat from messages: the open message's message_start repeated before its content",
       Client::chat,
       true,
       {M_START_ID, "", M_START, "", M_TEXT, "", M_DELTA, "", M_STOP, ""},
       "",
       "{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":3,"
       "\"total_tokens\":14}}\n\ndata: [DONE]\n\n",
       "error",
       11},
      {"chat from messages: the open message's message_start repeated inside its content",
       Client::chat,
       true,
       {M_START_ID, "", M_CALL, "", M_CALL_PIECE, "", M_START_ID, "", M_CALL_REST, "", M_TOOL_USE, "", M_STOP, ""},
       "",
       "{},\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":3,"
       "\"total_tokens\":14}}\n\ndata: [DONE]\n\n",
       "error",
       11},
      {"chat from messages: a message_start without an id after the content began",
       Client::chat,
       true,
       {M_START_ID, "", M_TEXT, "", M_START, "", M_DELTA, "", M_STOP, ""},
       UPSTREAM_ERROR,
       "data: {\"error\":{\"message\":\"The upstream stream began a second message before the first one "
       "ended\",\"type\":\"api_error\"}}\n\ndata: [DONE]\n\n",
       "finish_reason\":\"",
       11},
      {"responses direct: response.failed is relayed",
       Client::responses,
       false,
       {"event: response.output_text.delta", R_DELTA, "", "event: response.failed", R_FAILED},
       UPSTREAM_ERROR,
       std::string("event: response.failed\n") + R_FAILED + "\n\n",
       "never",
       11},
      {"responses direct: an error event, then the response.failed that follows it",
       Client::responses,
       false,
       {"event: response.output_text.delta", R_DELTA, "", "event: error", R_ERROR, "", "event: response.failed",
        R_FAILED, ""},
       UPSTREAM_ERROR,
       std::string("event: error\n") + R_ERROR + "\n\nevent: response.failed\n" + R_FAILED + "\n\n",
       "never",
       11},
      {"responses direct: an error event, then the end",
       Client::responses,
       false,
       {"event: response.output_text.delta", R_DELTA, "", "event: error", R_ERROR, ""},
       UPSTREAM_ERROR,
       std::string("event: error\n") + R_ERROR + "\n\n",
       "The upstream stream ended",
       0},
      {"responses direct: no response.completed",
       Client::responses,
       false,
       {"event: response.output_text.delta", R_DELTA, ""},
       STREAM_INCOMPLETE,
       "\"message\":\"" + INCOMPLETE + "\"}",
       "response.completed",
       0},
      {"responses from chat: an error chunk",
       Client::responses,
       true,
       {C_TEXT, "", C_ERROR},
       UPSTREAM_ERROR,
       "\"error\":{\"code\":\"server_error\",\"message\":\"Overloaded\"}}",
       "response.completed",
       0},
      {"responses from chat: no [DONE]",
       Client::responses,
       true,
       {C_TEXT, "", C_STOP, "", C_USAGE, ""},
       STREAM_INCOMPLETE,
       "\"message\":\"" + INCOMPLETE + "\"}",
       "response.completed",
       11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto framing = make(c.client);
    // convert chooses whether the provider speaks another protocol than the client.
    framing->start_attempt(c.convert, "m");
    std::string out;
    // The relay reads no further once the framing saw the failure.
    for (const auto& line : c.lines) {
      // Stops feeding lines once a failure is recorded, as the relay reads no further; lines after
      // the error, such as "event: ping" or C_STOP, must then never reach the output, which the
      // absent check relies on.
      if (!framing->failure_kind().empty()) break;
      out += testing::relayed(*framing, line);
    }
    // on_end runs only when no failure was seen on the way; a stream lacking its finish is caught
    // there, recorded as STREAM_INCOMPLETE and given its error frame.
    if (framing->failure_kind().empty()) out += framing->on_end();
    EXPECT_EQ(framing->failure_kind(), c.kind);
    // Those tails are only a fragment of the last event, so they are looked for anywhere, and the
    // end of the output is checked apart from them.
    if (c.tail.starts_with("\"")) {
      // Responses error events end in their JSON object and a blank line.
      EXPECT_NE(out.find(c.tail), std::string::npos) << out;
      EXPECT_TRUE(out.ends_with("}\n\n")) << out;
      // Among the quote-tail cases, each converted one ends in response.failed, while the direct
      // one, whose stream simply stopped, ends in an error event.
      EXPECT_NE(out.rfind(c.convert ? "event: response.failed\n" : "event: error\n"), std::string::npos) << out;
    } else {
      EXPECT_TRUE(out.ends_with(c.tail)) << out;
    }
    EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
    // Usage read before the failure stays: 11 where M_START, C_USAGE or R_FAILED came through,
    // else 0, as in "messages from chat: an error chunk", where the failure stopped the stream
    // before any usage line.
    EXPECT_EQ(framing->usage().input_tokens, c.input);
  }
}

// A stream that ends normally is passed on byte for byte, and is no failure.
TEST(StreamFraming, CompleteDirectStreamsPassUnchanged) {
  // Only the client and the upstream lines vary, since every case here passes through and must
  // finish cleanly.
  struct Case {
    Client client;
    std::vector<std::string> lines;
  } cases[] = {
      {Client::messages,
       {"event: message_start", M_START, "", M_DELTA, "", "event: message_stop", R"(data: {"type":"message_stop"})",
        ""}},
      // The relay does not read message_start: a repeated one passes as it came.
      {Client::messages,
       {"event: message_start", M_START_ID, "", "event: message_start", M_START_ID, "", M_TEXT, "", M_DELTA, "",
        "event: message_stop", R"(data: {"type":"message_stop"})", ""}},
      {Client::chat, {C_TEXT, "", C_STOP, "", C_USAGE, "", "data: [DONE]", ""}},
      {Client::responses, {R_DELTA, "", R"(data: {"type":"response.completed","response":{}})", ""}},
  };
  for (const auto& c : cases) {
    auto framing = make(c.client);
    // Every case passes through, so the provider speaks the client's protocol and the relay sends
    // its bytes as they came.
    framing->start_attempt(false, "m");
    std::string out, expected;
    for (const auto& line : c.lines) {
      out += testing::relayed(*framing, line);
      // Expected output is each line with its "\n" restored, because a passed-through stream keeps
      // the upstream's own line ends; any byte added by on_line or on_end would break the
      // equality.
      expected += line + "\n";
    }
    out += framing->on_end();
    EXPECT_EQ(out, expected);
    // An empty failure_kind is how a clean finish shows, as fail sets it only when the stream
    // failed.
    EXPECT_EQ(framing->failure_kind(), "");
  }
}

}  // namespace
}  // namespace lumaro::protocol
