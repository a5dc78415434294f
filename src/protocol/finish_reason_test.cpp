// How an answer ended, as every client reads it: each provider's ending
// through each client protocol, in one piece and streamed. Both roads of a
// direction must tell the client the same thing.
#include "protocol/converter.h"
#include "protocol/protocol_testing.h"
#include "protocol/responses_converter.h"
#include "protocol/responses_framing.h"
#include "protocol/stream_converter.h"

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaro::protocol {
namespace {

namespace bj = boost::json;
using testing::obj;

// The data of the last frame whose text holds `needle`; `chunks` are the
// client's bytes, a frame or more each.
bj::object last_frame_with(const std::vector<std::string>& chunks, std::string_view needle) {
  // Walks the chunks from last to first and takes the last match in each, so the latest frame that
  // holds the needle wins.
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    const std::string_view bytes = *it;
    const std::size_t found = bytes.rfind(needle);
    if (found == std::string_view::npos) continue;
    // The blank line before the match starts its frame; a match at 0, or one with no earlier blank
    // line, searches from the chunk's start.
    const std::size_t gap = found == 0 ? std::string_view::npos : bytes.rfind("\n\n", found);
    // The first data line after that point is the frame's data, past any event line such as
    // "event: message_delta".
    const std::size_t data = bytes.find("data: ", gap == std::string_view::npos ? 0 : gap);
    const std::size_t end = bytes.find("\n\n", data);
    // Six bytes skip "data: "; a frame with no closing blank line runs to the chunk's end, because
    // substr clamps the length.
    return obj(bytes.substr(data + 6, end - data - 6));
  }
  ADD_FAILURE() << "no frame with " << needle;
  return {};
}

// How a Responses answer ended: its status, and why when incomplete.
std::string responses_ending(const bj::object& response) {
  // Status alone, or status, a space and the reason, e.g. "incomplete max_output_tokens".
  std::string out = base::json::get_string(response, "status");
  if (const bj::object* details = base::json::get_object(response, "incomplete_details"))
    out += " " + base::json::get_string(*details, "reason");
  return out;
}

// One case: the Chat provider's ending, and what the Messages stop_reason and responses_ending
// must then be.
struct ChatEnding {
  const char* finish;  // the Chat provider's finish_reason; null: none given
  bool calls;          // the answer holds a tool call
  const char* messages;
  const char* responses;
};

TEST(FinishReasons, ChatProviderToEveryClient) {
  const ChatEnding cases[] = {
      {"stop", false, "end_turn", "completed"},
      // Some providers end a tool turn with "stop".
      {"stop", true, "tool_use", "completed"},
      {"tool_calls", true, "tool_use", "completed"},
      {"length", false, "max_tokens", "incomplete max_output_tokens"},
      // A cut answer is cut, whatever it holds.
      {"length", true, "max_tokens", "incomplete max_output_tokens"},
      {"content_filter", false, "refusal", "incomplete content_filter"},
      // No reason given: the answer ended as it stands.
      {nullptr, false, "end_turn", "completed"},
      {nullptr, true, "tool_use", "completed"},
      // A Messages reason passed on by a Chat server: a cut is a cut.
      {"model_context_window_exceeded", false, "model_context_window_exceeded", "incomplete max_output_tokens"},
  };
  const base::FakeClock clock;
  for (const auto& c : cases) {
    const std::string name =
        std::string(c.finish != nullptr ? c.finish : "no reason") + (c.calls ? " with a tool call" : "");
    // One finished call with empty arguments, used in both the one-piece message and the streamed
    // delta.
    const bj::object call{{"index", 0},
                          {"id", "call_1"},
                          {"type", "function"},
                          {"function", bj::object{{"name", "f"}, {"arguments", "{}"}}}};
    bj::object message{{"role", "assistant"}, {"content", "x"}};
    if (c.calls) message["tool_calls"] = bj::array{call};
    bj::object choice{{"index", 0}, {"message", message}};
    // A null case leaves finish_reason out entirely rather than setting it to JSON null.
    if (c.finish != nullptr) choice["finish_reason"] = c.finish;
    const bj::object completion{{"choices", bj::array{choice}}};

    // One-piece road: the whole completion is converted at once.
    auto one_piece = messages_answer_from_chat(completion);
    ASSERT_TRUE(one_piece.has_value()) << name;
    EXPECT_EQ(base::json::get_string(*one_piece, "stop_reason"), c.messages) << name << ", Messages, one piece";
    EXPECT_EQ(responses_ending(responses_answer_from_chat(completion, {}, clock)), c.responses)
        << name << ", Responses, one piece";

    bj::object delta{{"content", "x"}};
    if (c.calls) delta["tool_calls"] = bj::array{call};
    // Streamed road: the content, plus the call where there is one, go in a first chunk; the
    // reason, when given, goes alone in a second chunk with an empty delta.
    std::vector<std::string> chunks = {
        base::json::dump(bj::object{{"choices", bj::array{bj::object{{"index", 0}, {"delta", delta}}}}})};
    if (c.finish != nullptr) {
      chunks.push_back(base::json::dump(bj::object{
          {"choices", bj::array{bj::object{{"index", 0}, {"delta", bj::object{}}, {"finish_reason", c.finish}}}}}));
    }

    MessagesStreamFromChat to_messages("m", clock);
    std::vector<std::string> frames;
    for (const auto& chunk : chunks) {
      for (auto& f : to_messages.handle_chunk(obj(chunk))) frames.push_back(std::move(f));
    }
    // handle_done may add closing frames, so the stop_reason is read from the last message_delta
    // among all the frames.
    for (auto& f : to_messages.handle_done()) frames.push_back(std::move(f));
    EXPECT_EQ(base::json::get_string(*base::json::get_object(last_frame_with(frames, "message_delta"), "delta"),
                                     "stop_reason"),
              c.messages)
        << name << ", Messages, streamed";

    ResponsesFraming to_responses(clock);
    to_responses.start_attempt(true, "m");
    std::vector<std::string> events;
    // ResponsesFraming takes raw SSE lines, so each chunk gets its "data: " prefix and [DONE] ends
    // the stream.
    for (const auto& chunk : chunks) events.push_back(to_responses.on_line("data: " + chunk));
    events.push_back(to_responses.on_line("data: [DONE]"));
    // The expected status picks the closing event: completed gives response.completed, anything
    // else response.incomplete.
    const std::string last_type =
        c.responses == std::string("completed") ? "response.completed" : "response.incomplete";
    // The needle includes "event: ", so it matches the frame's event line and not a type named
    // inside another frame's data.
    const bj::object ending = last_frame_with(events, "event: " + last_type);
    EXPECT_EQ(base::json::get_string(ending, "type"), last_type) << name;
    const bj::object* response = base::json::get_object(ending, "response");
    // A frame without a response gives "no response", which fails against every expected value.
    EXPECT_EQ(response != nullptr ? responses_ending(*response) : "no response", c.responses)
        << name << ", Responses, streamed";
  }
}

TEST(FinishReasons, MessagesProviderToChatClient) {
  struct Case {
    const char* stop;  // null: none given
    const char* chat;
  } cases[] = {
      {"end_turn", "stop"},
      {"stop_sequence", "stop"},
      {"max_tokens", "length"},
      {"tool_use", "tool_calls"},
      {"refusal", "content_filter"},
      {"pause_turn", "stop"},
      {nullptr, "stop"},
      // Outside the usual reasons, but a cut all the same.
      {"model_context_window_exceeded", "length"},
  };
  const base::FakeClock clock;
  for (const auto& c : cases) {
    const std::string name = c.stop != nullptr ? c.stop : "no reason";
    bj::object message{{"content", bj::array{bj::object{{"type", "text"}, {"text", "x"}}}}};
    bj::object delta;
    // The chained assignment puts the same reason on the one-piece message and on the stream's
    // message_delta; a null case leaves both without one.
    if (c.stop != nullptr) message["stop_reason"] = delta["stop_reason"] = c.stop;
    const bj::object completion = chat_answer_from_messages(message, clock);
    EXPECT_EQ(base::json::get_string(completion.at("choices").at(0).as_object(), "finish_reason"), c.chat)
        << name << ", one piece";

    ChatStreamFromMessages to_chat;
    std::vector<std::string> frames;
    // A minimal Messages stream: one text block's start, delta and stop, then the message_delta
    // that carries the reason.
    for (const bj::object& event :
         {obj(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
          obj(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"),
          obj(R"({"type":"content_block_stop","index":0})"), bj::object{{"type", "message_delta"}, {"delta", delta}}}) {
      for (auto& f : to_chat.handle_event(event)) frames.push_back(std::move(f));
    }
    // The needle needs a string after finish_reason, so frames where it is null are passed over.
    const bj::object finishing = last_frame_with(frames, "finish_reason\":\"");
    EXPECT_EQ(base::json::get_string(finishing.at("choices").at(0).as_object(), "finish_reason"), c.chat)
        << name << ", streamed";
  }
}

}  // namespace
}  // namespace lumaro::protocol
