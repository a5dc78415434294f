// The Responses stream: the API's own events made from Chat chunks, which
// the official client's stream helpers assemble into the final response,
// and a direct stream passed on with its usage read from the completion.
#include "protocol/responses_framing.h"
#include "protocol/protocol_testing.h"

#include "base/clock.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace lumaro::protocol {
namespace {

namespace bj = boost::json;
using testing::obj;

// One event as the client gets it: the type from its "event:" line and the JSON object from its
// "data:" line.
struct Event {
  std::string name;
  bj::object data;
};

// The client's bytes as events; each must be "event: <type>\ndata: <json>"
// with the type repeated in the data, in sequence.
std::vector<Event> events_of(const std::string& bytes) {
  std::vector<Event> out;
  // Sequence numbers run from 0 across the whole byte string given, so a call that starts
  // mid-stream, or one that skips or repeats a number, fails here.
  std::int64_t sequence = 0;
  // Events are separated by a blank line, so each block holds one event's two lines.
  for (const auto& block : base::text::split(bytes, "\n\n")) {
    // Empty blocks carry no event and are skipped.
    if (block.empty()) continue;
    auto nl = block.find('\n');
    // Each block must open with "event: " and have a newline before its data line.
    EXPECT_TRUE(block.starts_with("event: ") && nl != std::string::npos) << block;
    // Without a newline, the substr calls below would have no data line to read, so the block is
    // dropped after the failed expectation.
    if (nl == std::string::npos) continue;
    // The type starts after the 7 characters of "event: ", and the data after the 7 of "\ndata: ".
    // For "event: x\ndata: {}", nl is 8, the name is "x" and the data starts at 15.
    Event e{block.substr(7, nl - 7), obj(std::string_view(block).substr(nl + 7))};
    EXPECT_EQ(base::json::get_string(e.data, "type"), e.name);
    // The default of -1 can never equal the counter, so an event without sequence_number fails.
    EXPECT_EQ(base::json::get_int(e.data, "sequence_number", -1), sequence++) << block;
    out.push_back(std::move(e));
  }
  // The last event must also end with its blank line.
  EXPECT_TRUE(bytes.ends_with("\n\n"));
  return out;
}

// The event types in order, so a test can compare the whole sequence at once.
std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// Feeds `lines` through a converting attempt with a fake clock and model "m", ends the stream, and
// expects no failure kind to be recorded.
std::string converted(const std::vector<std::string>& lines, ToolNames custom_tools = {}) {
  base::FakeClock clock;
  ResponsesFraming framing(clock, std::move(custom_tools));
  framing.start_attempt(true, "m");
  std::string out;
  for (const auto& line : lines) out += testing::relayed(framing, line);
  out += framing.on_end();
  EXPECT_EQ(framing.failure_kind(), "");
  return out;
}

// Chunks that add nothing (the empty content with the role, a blank line, a keep-alive comment, a
// data line that isn't JSON, the finish, the usage, [DONE]) add no events of their own, so only
// "Hel" and "lo" make deltas.
TEST(ResponsesFraming, ConvertedTextIsTheApisOwnEvents) {
  auto events = events_of(
      converted({"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}", "", ": keep-alive",
                 "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}", "data: not json",
                 "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}",
                 "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}",
                 "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}", "data: [DONE]"}));
  EXPECT_EQ(names(events), (std::vector<std::string>{
                               "response.created", "response.output_item.added", "response.content_part.added",
                               "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
                               "response.content_part.done", "response.output_item.done", "response.completed"}));
  // The first event's response has no items yet and is still in progress.
  const auto& created = events.front().data.at("response").as_object();
  EXPECT_EQ(created.at("output"), bj::array());
  EXPECT_EQ(created.at("status"), "in_progress");
  const auto& done = events.back().data.at("response").as_object();
  // The completed response keeps the id it was created with.
  EXPECT_EQ(done.at("id"), created.at("id"));
  EXPECT_EQ(done.at("status"), "completed");
  // The Chat usage maps to the Responses shape: 4 prompt tokens become input_tokens, 2 completion
  // tokens become output_tokens, and total_tokens is 4 + 2 = 6. Cached and reasoning details are 0
  // where the chunk gave none.
  EXPECT_EQ(done.at("usage"), obj(R"({"input_tokens":4,"input_tokens_details":{"cached_tokens":0},"output_tokens":2,
                                      "output_tokens_details":{"reasoning_tokens":0},"total_tokens":6})"));
  // The message's one output_text part holds the deltas joined: "Hel" + "lo" = "Hello".
  const auto& message = done.at("output").at(0).as_object();
  EXPECT_EQ(message.at("type"), "message");
  EXPECT_EQ(message.at("content"), base::json::parse(R"([{"type":"output_text","text":"Hello","annotations":[]}])"));
  // Deltas name the item they grow.
  EXPECT_EQ(events[3].data.at("item_id"), message.at("id"));
}

// The text message is done before the call's item is added, so output_index 0 is the message and 1
// is the call.
TEST(ResponsesFraming, ConvertedToolCallsBecomeFunctionCallItems) {
  auto events = events_of(converted({
      "data: {\"choices\":[{\"delta\":{\"content\":\"Let me look.\"}}]}",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Paris\"}"}}]}}]})",
      R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      "data: [DONE]",
  }));
  // The call's first chunk has empty arguments and makes no delta, so only the two non-empty
  // pieces each give a function_call_arguments.delta.
  EXPECT_EQ(names(events),
            (std::vector<std::string>{"response.created", "response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.output_text.done",
                                      "response.content_part.done", "response.output_item.done",
                                      "response.output_item.added", "response.function_call_arguments.delta",
                                      "response.function_call_arguments.delta", "response.function_call_arguments.done",
                                      "response.output_item.done", "response.completed"}));
  // Event 7 is the call's output_item.added, after the message's seven events (created, added,
  // part added, delta, text done, part done, item done).
  const auto& added = events[7].data;
  EXPECT_EQ(added.at("output_index"), 1);
  EXPECT_EQ(added.at("item").at("type"), "function_call");
  // Event 10, the arguments' done event, joins the two deltas: "{\"city\":" + "\"Paris\"}".
  EXPECT_EQ(events[10].data.at("arguments"), "{\"city\":\"Paris\"}");
  const auto& call = events.back().data.at("response").at("output").at(1).as_object();
  EXPECT_EQ(call.at("call_id"), "call_1");
  EXPECT_EQ(call.at("name"), "get_weather");
  EXPECT_EQ(call.at("arguments"), "{\"city\":\"Paris\"}");
  EXPECT_EQ(call.at("status"), "completed");
}

// How call deltas are grouped into calls: by index; without an index (as
// some providers stream them) a delta with another id begins another call
// and one without an id continues the last; an index used again with
// another id is another call.
TEST(ResponsesFraming, CallDeltasAreGroupedByIndexOrElseById) {
  // Each case's lines, and the arguments the final response's function_call items must have, in
  // output order.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> arguments;
  };
  // Opens call c1 without an index. The first case then continues it with a delta that has no id.
  const std::string open_x =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"q\":"}}]}}]})";
  const Case cases[] = {
      {"without an index, another id is another call",
       {open_x, R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"\"x\"}"}}]}}]})",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"c2","function":{"name":"f","arguments":"{\"q\":\"y\"}"}}]}}]})"},
       {R"({"q":"x"})", R"({"q":"y"})"}},
      {"an index used again with another id",
       {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{}"}}]}}]})",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c2","function":{"name":"f","arguments":"{\"a\":1}"}}]}}]})"},
       {"{}", R"({"a":1})"}},
      {"indexed deltas without ids continue their call",
       {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{\"a\""}}]}}]})",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":2}"}}]}}]})"},
       {R"({"a":2})"}},
  };
  // Each case gets the same finish and [DONE], so any difference in the output comes from how the
  // deltas were grouped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = c.lines;
    lines.push_back(R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
    lines.push_back("data: [DONE]");
    auto events = events_of(converted(lines));
    ASSERT_FALSE(events.empty());
    std::vector<std::string> arguments;
    // Only function_call items count, so the message item is skipped.
    for (const auto& item : events.back().data.at("response").at("output").as_array())
      if (item.at("type") == "function_call") arguments.emplace_back(item.at("arguments").as_string());
    EXPECT_EQ(arguments, c.arguments);
  }
}

// A Chat provider's reasoning streams as a reasoning item of its own ahead
// of the text and the calls, under either member a Chat server gives it.
TEST(ResponsesFraming, ConvertedReasoningIsAReasoningItem) {
  // Both members must give the same events and items.
  for (std::string member : {"reasoning_content", "reasoning"}) {
    SCOPED_TRACE(member);
    auto events = events_of(converted({
        R"(data: {"choices":[{"delta":{"role":"assistant","content":null,")" + member + R"(":"Look"}}]})",
        R"(data: {"choices":[{"delta":{"content":null,")" + member + R"(":" first."}}]})",
        R"(data: {"choices":[{"delta":{"content":"Ok."}}]})",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"sh","arguments":"{}"}}]}}]})",
        R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
        "data: [DONE]",
    }));
    // The reasoning item comes first, at output_index 0, and is done before the message's item is
    // added, which in turn is done before the call's.
    EXPECT_EQ(names(events),
              (std::vector<std::string>{
                  "response.created", "response.output_item.added", "response.content_part.added",
                  "response.reasoning_text.delta", "response.reasoning_text.delta", "response.reasoning_text.done",
                  "response.content_part.done", "response.output_item.done", "response.output_item.added",
                  "response.content_part.added", "response.output_text.delta", "response.output_text.done",
                  "response.content_part.done", "response.output_item.done", "response.output_item.added",
                  "response.function_call_arguments.delta", "response.function_call_arguments.done",
                  "response.output_item.done", "response.completed"}));
    // The reasoning item is added with empty content. Its text arrives only through the deltas.
    const auto& added = events[1].data.at("item").as_object();
    EXPECT_EQ(added.at("type"), "reasoning");
    EXPECT_EQ(added.at("content"), bj::array());
    EXPECT_EQ(events[2].data.at("part"), obj(R"({"type":"reasoning_text","text":""})"));
    EXPECT_EQ(events[3].data.at("item_id"), added.at("id"));
    // Event 5, reasoning_text.done, joins "Look" + " first.".
    EXPECT_EQ(events[5].data.at("text"), "Look first.");
    const auto& output = events.back().data.at("response").at("output").as_array();
    ASSERT_EQ(output.size(), 3u);
    // With nothing asked of the reasoning, the finished item has an empty summary and no
    // encrypted_content.
    EXPECT_EQ(output[0], obj(R"({"id":")" + std::string(added.at("id").as_string()) + R"(","type":"reasoning",
                                 "summary":[],"content":[{"type":"reasoning_text","text":"Look first."}]})"));
    EXPECT_EQ(output[1].at("content").at(0).at("text"), "Ok.");
    EXPECT_EQ(output[2].at("call_id"), "call_1");
  }
}

// Asked for a summary, the reasoning streams as its one summary part too,
// in the events a client's stream helper assembles into the item's
// summary; asked for the encrypted content, the finished item carries the
// gateway's, which holds the text. The content streams as before.
TEST(ResponsesFraming, ConvertedReasoningAsTheRequestAsks) {
  // The case names say what each ReasoningAsked value asks for: a summary, encrypted content, or
  // both.
  struct Case {
    const char* name;
    ReasoningAsked asked;
  };
  const Case cases[] = {{"summary", {true, false}},
                        {"summary and encrypted content", {true, true}},
                        {"encrypted content", {false, true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    ResponsesFraming framing(clock, {}, c.asked);
    framing.start_attempt(true, "m");
    std::string bytes;
    // The last chunk carries both the content and the finish_reason, and no usage chunk follows.
    for (const char* line :
         {R"(data: {"choices":[{"delta":{"content":null,"reasoning_content":"Look"}}]})",
          R"(data: {"choices":[{"delta":{"content":null,"reasoning_content":" first 岚."}}]})",
          R"(data: {"choices":[{"delta":{"content":"Ok."},"finish_reason":"stop"}]})", "data: [DONE]"})
      bytes += testing::relayed(framing, line);
    auto events = events_of(bytes);
    std::vector<std::string> reasoning_events;
    // Only the reasoning item's events have output_index 0. The response-level events have no
    // output_index and are left out.
    for (const auto& e : events)
      if (e.data.if_contains("output_index") && e.data.at("output_index") == 0) reasoning_events.push_back(e.name);
    std::vector<std::string> want = {"response.output_item.added",    "response.content_part.added",
                                     "response.reasoning_text.delta", "response.reasoning_text.delta",
                                     "response.reasoning_text.done",  "response.content_part.done",
                                     "response.output_item.done"};
    if (c.asked.summary) {
      // With a summary asked, the summary part opens after the content part, each
      // reasoning_text.delta is followed by a summary_text.delta with the same text, and the
      // summary's done events follow the content's.
      want = {"response.output_item.added",
              "response.content_part.added",
              "response.reasoning_summary_part.added",
              "response.reasoning_text.delta",
              "response.reasoning_summary_text.delta",
              "response.reasoning_text.delta",
              "response.reasoning_summary_text.delta",
              "response.reasoning_text.done",
              "response.content_part.done",
              "response.reasoning_summary_text.done",
              "response.reasoning_summary_part.done",
              "response.output_item.done"};
    }
    ASSERT_EQ(reasoning_events, want);
    // Event 0 is response.created, so event 1 is the reasoning item's output_item.added.
    const bj::value id = events[1].data.at("item").at("id");
    // encrypted_content never appears on the added item, even when asked. It is written only once
    // the item is done.
    EXPECT_FALSE(events[1].data.at("item").as_object().contains("encrypted_content"));
    std::string summary;
    // Every summary event must name the reasoning item and summary part 0, the one part the
    // summary has.
    for (const auto& e : events) {
      if (!e.name.starts_with("response.reasoning_summary_")) continue;
      EXPECT_EQ(e.data.at("item_id"), id) << e.name;
      EXPECT_EQ(e.data.at("summary_index"), 0) << e.name;
      if (e.name == "response.reasoning_summary_part.added") {
        EXPECT_EQ(e.data.at("part"), obj(R"({"type":"summary_text","text":""})"));
      } else if (e.name == "response.reasoning_summary_text.delta") {
        summary += e.data.at("delta").as_string();
      } else if (e.name == "response.reasoning_summary_text.done") {
        EXPECT_EQ(e.data.at("text"), "Look first 岚.");
      } else {
        EXPECT_EQ(e.data.at("part"), obj(R"({"type":"summary_text","text":"Look first 岚."})"));
      }
    }
    // The summary deltas join to the whole text, multi-byte character included. When no summary is
    // asked there are no summary events, so the join stays empty.
    EXPECT_EQ(summary, c.asked.summary ? "Look first 岚." : "");
    // The finished item, in its done event and in the response.
    auto done = std::find_if(events.begin(), events.end(), [](const Event& e) {
      return e.name == "response.output_item.done" && e.data.at("output_index") == 0;
    });
    ASSERT_NE(done, events.end());
    // The done event's item and the final response's first item must agree.
    for (const bj::value* item : {&done->data.at("item"), &events.back().data.at("response").at("output").at(0)}) {
      EXPECT_EQ(item->at("id"), id);
      EXPECT_EQ(item->at("content"), base::json::parse(R"([{"type":"reasoning_text","text":"Look first 岚."}])"));
      EXPECT_EQ(item->at("summary").as_array().size(), c.asked.summary ? 1u : 0u);
      const bj::value* sealed = item->as_object().if_contains("encrypted_content");
      // encrypted_content is present exactly when the request asked for it.
      ASSERT_EQ(sealed != nullptr, c.asked.encrypted_content);
      if (sealed) {
        // gateway_reasoning reads the sealed content back. value_or gives an empty
        // GatewayReasoning when it can't, which fails the comparison.
        EXPECT_EQ(gateway_reasoning(sealed->as_string()).value_or(GatewayReasoning{}).text, "Look first 岚.");
      }
    }
  }
}

// A call to a custom tool is a custom_tool_call whose input, the function's
// one argument, goes out whole when the call is.
TEST(ResponsesFraming, ConvertedCustomToolCallsKeepTheirKind) {
  // The arguments {"input":"*** Begin"} arrive in two pieces. The call is named apply_patch, so it
  // becomes a custom_tool_call.
  auto events = events_of(converted(
      {
          R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"apply_patch","arguments":"{\"input\":"}}]}}]})",
          R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"*** Begin\"}"}}]}}]})",
          R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
          "data: [DONE]",
      },
      {"apply_patch"}));
  // A custom call has no content part and no function_call_arguments events: its input goes out as
  // one delta and one done event.
  EXPECT_EQ(names(events),
            (std::vector<std::string>{"response.created", "response.output_item.added",
                                      "response.custom_tool_call_input.delta", "response.custom_tool_call_input.done",
                                      "response.output_item.done", "response.completed"}));
  EXPECT_EQ(events[1].data.at("item").at("type"), "custom_tool_call");
  // The delta is the unwrapped string, whole, not pieces of the JSON arguments.
  EXPECT_EQ(events[2].data.at("delta"), "*** Begin");
  const auto& call = events.back().data.at("response").at("output").at(0).as_object();
  EXPECT_EQ(call.at("type"), "custom_tool_call");
  EXPECT_EQ(call.at("call_id"), "c1");
  EXPECT_EQ(call.at("name"), "apply_patch");
  // The finished item's input is also the string inside the arguments, not the arguments' JSON.
  EXPECT_EQ(call.at("input"), "*** Begin");
}

// The events that repeat a long kept text (its .done events,
// output_item.done, the final or failed response) are written from what is
// kept, a piece at a time, each piece bounded: joined, they are the
// compact JSON events a short text gets, every repeat of the text whole,
// escapes and multi-byte characters that straddle the pieces included.
TEST(ResponsesFraming, LongTextsAreRepeatedPieceByPiece) {
  // Each unit holds a quote, a backslash and a newline that JSON must escape, plus a 2-byte and a
  // 4-byte UTF-8 character, so a piece boundary can fall inside an escape or a character.
  std::string unit = "Zeile \"é\" 😀\\\n";
  std::string text;
  // Past one kept slice (1 MiB), so the text is written from two.
  while (text.size() < KeptTextFrames::PIECE_BYTES + 100000) text += unit;
  // Wraps one delta object in a Chat chunk's data line.
  auto chunk = [](bj::object delta) {
    return "data: " + base::json::dump(bj::object{{"choices", bj::array{bj::object{{"delta", std::move(delta)}}}}});
  };
  // The text in chunks of about 4 KB of whole characters, as content or as
  // a call's arguments.
  auto pieces = [&](const std::string& whole, auto make) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end = 0; at < whole.size(); at = end) {
      end = std::min(at + 4000, whole.size());
      while (end < whole.size() && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80) --end;
      lines.push_back(make(whole.substr(at, end - at)));
    }
    return lines;
  };
  auto content = [&](std::string piece) { return chunk(bj::object{{"content", std::move(piece)}}); };
  // Every chunk repeats index 0 and id c1, which continues the same call (see
  // CallDeltasAreGroupedByIndexOrElseById).
  auto arguments = [&](std::string piece) {
    return chunk(bj::object{
        {"tool_calls",
         bj::array{bj::object{
             {"index", 0}, {"id", "c1"}, {"function", bj::object{{"name", "apply_patch"}, {"arguments", piece}}}}}}});
  };
  // A custom call's arguments wrap the text as its one "input" member, so the input read back must
  // equal `text` exactly.
  const std::string call_arguments = base::json::dump(bj::object{{"input", text}});
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool finished;
    const char* last;         // the last event
    const char* text_member;  // of the final response's first item: where its text is
    // The reasoning case has four: reasoning_text.done, content_part.done,
    // reasoning_summary_text.done and reasoning_summary_part.done each carry the text.
    std::size_t repeats = 2;  // the item's own closing events that repeat the text
  };
  auto reasoning = [&](std::string piece) { return chunk(bj::object{{"reasoning_content", std::move(piece)}}); };
  std::vector<Case> cases = {
      {"a message, completed", pieces(text, content), true, "response.completed", "content"},
      {"a custom tool's input, completed", pieces(call_arguments, arguments), true, "response.completed", "input"},
      {"reasoning with its summary and encrypted_content, completed", pieces(text, reasoning), true,
       "response.completed", "summary", 4},
      {"a message, then a call the stream never finishes", pieces(text, content), false, "response.failed", "content"},
  };
  // The last case's stream ends after call c2 opens with arguments "{", with no finish and no
  // [DONE], so on_end must fail the response.
  cases.back().lines.push_back(chunk(
      bj::object{{"tool_calls",
                  bj::array{bj::object{
                      {"index", 0}, {"id", "c2"}, {"function", bj::object{{"name", "read"}, {"arguments", "{"}}}}}}}));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    // apply_patch is a custom tool, and both summary and encrypted content are asked, so every
    // case exercises the kept-text paths.
    ResponsesFraming framing(clock, {"apply_patch"}, ReasoningAsked{true, true});
    framing.start_attempt(true, "m");
    if (c.finished) c.lines.push_back("data: [DONE]");
    std::string out;
    std::size_t largest = 0, taken = 0;
    // Drains the queued pieces after every call, the way the relay takes the queue before it gives
    // the next line. `largest` is the biggest single string handed back.
    auto take = [&](std::string bytes) {
      largest = std::max(largest, bytes.size());
      out += bytes;
      while (framing.has_pieces()) {
        std::string piece = framing.next_piece();
        ++taken;
        largest = std::max(largest, piece.size());
        out += piece;
      }
    };
    // What the gateway writes of the kept text when the item closes (a
    // custom call's input, the encrypted_content) is no copy held beside it.
    std::size_t held = 0;
    for (const auto& line : c.lines) {
      // Records the held bytes before each line, so after the loop `held` is the count from before
      // the last line.
      held = framing.held_bytes();
      take(framing.on_line(line));
    }
    // The last line closes the item (through [DONE], or through the new call in the last case).
    // The held bytes may grow by at most that line, so closing writes from what is kept rather
    // than holding a copy.
    EXPECT_LE(framing.held_bytes(), held + c.lines.back().size());
    take(framing.on_end());
    // A text past PIECE_BYTES, repeated by several closing events, must come out in more than four
    // pieces.
    EXPECT_GT(taken, 4u);
    // No return value and no piece may exceed two PIECE_BYTES, however long the text.
    EXPECT_LE(largest, 2 * KeptTextFrames::PIECE_BYTES);
    auto events = events_of(out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, c.last);
    std::size_t repeats = 0;
    for (const auto& e : events) {
      // An event counts once for each member that holds the whole text. The final response's items
      // are not among these members.
      for (const char* member : {"text", "input", "delta"}) {
        if (base::json::get_string(e.data, member) == text) ++repeats;
      }
      if (const auto* part = base::json::get_object(e.data, "part"))
        repeats += base::json::get_string(*part, "text") == text;
    }
    // Each event as the compact dump writes it.
    for (const auto& block : base::text::split(out, "\n\n")) {
      if (block.empty()) continue;
      // The 7 skips "\ndata: ".
      const std::string data = block.substr(block.find("\ndata: ") + 7);
      ASSERT_EQ(base::json::dump(testing::obj(data)), data);
    }
    const auto& item = events.back().data.at("response").at("output").at(0).as_object();
    // input is a plain string. content and summary are arrays whose first part holds the text.
    const bj::value& kept =
        std::string_view(c.text_member) == "input" ? item.at("input") : item.at(c.text_member).at(0).at("text");
    EXPECT_TRUE(kept.is_string() && kept.get_string() == text);
    EXPECT_EQ(repeats, c.repeats) << "the item's own closing events";
    // In the reasoning case, the sealed content must also read back as the whole text.
    if (std::string_view(c.text_member) == "summary") {
      EXPECT_EQ(gateway_reasoning(base::json::get_string(item, "encrypted_content")).value_or(GatewayReasoning{}).text,
                text);
    }
  }
}

// A provider's error on a converted stream: an error event with its code
// and message, then the response failed with the message and the Responses
// API's code for it; a client that reads only the response's events knows
// it failed, and why, and does not retry a refused request (an agent
// retries a code it does not know as a dropped connection).
TEST(ResponsesFraming, AProvidersErrorFailsTheResponse) {
  // `code` is the error event's code and `failed_code` is the response's error code. The message
  // is the same in both.
  struct Case {
    const char* name;
    std::function<std::string(ResponsesFraming&)> feed;
    const char* code;  // the error event's
    const char* message;
    const char* failed_code;
  };
  // A 400 maps to invalid_prompt, a 429 to rate_limit_exceeded, and a 5xx to server_error. A
  // provider code such as context_length_exceeded passes into both events. With no body, the
  // message becomes "Upstream error 503" and the error event has no code.
  const Case cases[] = {
      {"an error status before the stream",
       [](ResponsesFraming& f) {
         return f.upstream_error_frame(400, UpstreamError{"invalid_request_error", "must be passed back", ""});
       },
       "invalid_request_error", "must be passed back", "invalid_prompt"},
      {"an error status with a code",
       [](ResponsesFraming& f) {
         return f.upstream_error_frame(400,
                                       UpstreamError{"invalid_request_error", "too long", "context_length_exceeded"});
       },
       "context_length_exceeded", "too long", "context_length_exceeded"},
      {"a rate limit",
       [](ResponsesFraming& f) {
         return f.upstream_error_frame(429, UpstreamError{"rate_limit_error", "slow down", ""});
       },
       "rate_limit_error", "slow down", "rate_limit_exceeded"},
      {"an error status that said nothing",
       [](ResponsesFraming& f) { return f.upstream_error_frame(503, std::nullopt); }, "", "Upstream error 503",
       "server_error"},
      {"an error chunk in the stream",
       [](ResponsesFraming& f) {
         // Text streams first, so the error follows an open item and its events, yet the error and
         // response.failed still close the stream.
         std::string out = testing::relayed(f, R"(data: {"choices":[{"delta":{"content":"Hi"}}]})");
         return out + testing::relayed(
                          f, R"(data: {"error":{"message":"Overloaded","type":"server_error","code":"overloaded"}})");
       },
       "overloaded", "Overloaded", "server_error"},
      // Refusals inside the stream are refusals, as before it: a client
      // must not send the same request again.
      {"an error chunk with a status as its code (OpenRouter)",
       [](ResponsesFraming& f) {
         // A numeric code is read as a status: here 400 gives the error event no code and fails
         // the response as invalid_prompt.
         return testing::relayed(
             f, R"(data: {"error":{"message":"Provider returned error","code":400,"metadata":{"raw":"bad"}}})");
       },
       "", "Provider returned error", "invalid_prompt"},
      {"an error chunk refusing the request (Groq)",
       [](ResponsesFraming& f) {
         // With no code, the error's type becomes the error event's code, and an
         // invalid_request_error fails the response as invalid_prompt.
         return testing::relayed(
             f, R"(data: {"error":{"message":"tool call validation failed","type":"invalid_request_error"}})");
       },
       "invalid_request_error", "tool call validation failed", "invalid_prompt"},
      {"an error chunk with a rate limit status",
       [](ResponsesFraming& f) { return testing::relayed(f, R"(data: {"error":{"message":"slow","code":429}})"); }, "",
       "slow", "rate_limit_exceeded"},
      {"an error chunk with a server status",
       [](ResponsesFraming& f) { return testing::relayed(f, R"(data: {"error":{"message":"down","code":502}})"); }, "",
       "down", "server_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    ResponsesFraming framing(clock);
    framing.start_attempt(true, "m");
    // events_of also checks that sequence numbers stay contiguous through the failure.
    auto events = events_of(c.feed(framing));
    ASSERT_GE(events.size(), 2u);
    // The second-to-last event is the error, and the last is response.failed.
    const auto& error = events[events.size() - 2].data;
    EXPECT_EQ(error.at("type"), "error");
    EXPECT_EQ(error.at("message"), c.message);
    EXPECT_EQ(base::json::get_string(error, "code"), c.code);
    const auto& failed = events.back();
    EXPECT_EQ(failed.name, "response.failed");
    const auto& response = failed.data.at("response").as_object();
    EXPECT_EQ(response.at("status"), "failed");
    // Even a failure before any stream data gives the response an id.
    EXPECT_TRUE(std::string(response.at("id").as_string()).starts_with("resp_"));
    EXPECT_EQ(response.at("error"), (bj::object{{"code", c.failed_code}, {"message", c.message}}));
  }
  // Passed through, the provider's own error type and message.
  ResponsesFraming direct;
  direct.start_attempt(false, "m");
  auto events =
      events_of(direct.upstream_error_frame(400, UpstreamError{"invalid_request_error", "no such model", ""}));
  ASSERT_EQ(names(events), (std::vector<std::string>{"error"}));
  EXPECT_EQ(events[0].data.at("message"), "no such model");
}

// With no content and no chunks at all, the response still holds one message item with empty text.
TEST(ResponsesFraming, AnEmptyAnswerStillHasItsMessage) {
  auto events = events_of(converted({"data: [DONE]"}));
  const auto& output = events.back().data.at("response").at("output").as_array();
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(output[0].at("content").at(0).at("text"), "");
}

TEST(ResponsesFraming, DirectLinesPassAndTheCompletionGivesTheUsage) {
  ResponsesFraming framing;
  framing.start_attempt(false, "m");
  const char* lines[] = {"event: response.output_text.delta",
                         "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}",
                         "",
                         "event: response.completed",
                         "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":50,"
                         "\"input_tokens_details\":{\"cached_tokens\":20},\"output_tokens\":9,"
                         "\"output_tokens_details\":{\"reasoning_tokens\":4}}}}",
                         ""};
  // Every line, blank ones included, must come back unchanged with its newline restored.
  std::string expected, out;
  for (const char* line : lines) {
    out += testing::relayed(framing, line);
    expected += std::string(line) + "\n";
  }
  out += framing.on_end();
  EXPECT_EQ(out, expected);
  EXPECT_EQ(framing.failure_kind(), "");
  // The usage comes only from the response.completed event: 30 matches the 50 input tokens less
  // the 20 cached, then 9 output, 20 cached and 4 reasoning tokens.
  EXPECT_EQ(framing.usage(), (NormalizedUsage{30, 9, 0, 20, 4}));
}

}  // namespace
}  // namespace lumaro::protocol
