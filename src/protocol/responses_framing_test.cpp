// The Responses stream: the API's own events made from Chat chunks, which
// the official client's stream helpers assemble into the final response,
// and a direct stream passed on with its usage read from the completion.
#include "protocol/responses_framing.h"
#include "protocol/protocol_testing.h"

#include "base/clock.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaro::protocol {
namespace {

namespace bj = boost::json;
using testing::obj;

struct Event {
  std::string name;
  bj::object data;
};

// The client's bytes as events; each must be "event: <type>\ndata: <json>"
// with the type repeated in the data, in sequence.
std::vector<Event> events_of(const std::string& bytes) {
  std::vector<Event> out;
  std::int64_t sequence = 0;
  for (const auto& block : base::text::split(bytes, "\n\n")) {
    if (block.empty()) continue;
    auto nl = block.find('\n');
    EXPECT_TRUE(block.starts_with("event: ") && nl != std::string::npos) << block;
    if (nl == std::string::npos) continue;
    Event e{block.substr(7, nl - 7), obj(std::string_view(block).substr(nl + 7))};
    EXPECT_EQ(base::json::get_string(e.data, "type"), e.name);
    EXPECT_EQ(base::json::get_int(e.data, "sequence_number", -1), sequence++) << block;
    out.push_back(std::move(e));
  }
  EXPECT_TRUE(bytes.ends_with("\n\n"));
  return out;
}

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

std::string converted(const std::vector<std::string>& lines) {
  base::FakeClock clock;
  ResponsesFraming framing(clock);
  framing.start_attempt(true, "m");
  std::string out;
  for (const auto& line : lines) out += testing::relayed(framing, line);
  out += framing.on_end();
  EXPECT_EQ(framing.failure_kind(), "");
  return out;
}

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
  const auto& created = events.front().data.at("response").as_object();
  EXPECT_EQ(created.at("output"), bj::array());
  EXPECT_EQ(created.at("status"), "in_progress");
  const auto& done = events.back().data.at("response").as_object();
  EXPECT_EQ(done.at("id"), created.at("id"));
  EXPECT_EQ(done.at("status"), "completed");
  EXPECT_EQ(done.at("usage"), obj(R"({"input_tokens":4,"input_tokens_details":{"cached_tokens":0},"output_tokens":2,
                                      "output_tokens_details":{"reasoning_tokens":0},"total_tokens":6})"));
  const auto& message = done.at("output").at(0).as_object();
  EXPECT_EQ(message.at("type"), "message");
  EXPECT_EQ(message.at("content"), base::json::parse(R"([{"type":"output_text","text":"Hello","annotations":[]}])"));
  // Deltas name the item they grow.
  EXPECT_EQ(events[3].data.at("item_id"), message.at("id"));
}

TEST(ResponsesFraming, ConvertedToolCallsBecomeFunctionCallItems) {
  auto events = events_of(converted({
      "data: {\"choices\":[{\"delta\":{\"content\":\"Let me look.\"}}]}",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Paris\"}"}}]}}]})",
      R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      "data: [DONE]",
  }));
  EXPECT_EQ(names(events),
            (std::vector<std::string>{"response.created", "response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.output_text.done",
                                      "response.content_part.done", "response.output_item.done",
                                      "response.output_item.added", "response.function_call_arguments.delta",
                                      "response.function_call_arguments.delta", "response.function_call_arguments.done",
                                      "response.output_item.done", "response.completed"}));
  const auto& added = events[7].data;
  EXPECT_EQ(added.at("output_index"), 1);
  EXPECT_EQ(added.at("item").at("type"), "function_call");
  EXPECT_EQ(events[10].data.at("arguments"), "{\"city\":\"Paris\"}");
  const auto& call = events.back().data.at("response").at("output").at(1).as_object();
  EXPECT_EQ(call.at("call_id"), "call_1");
  EXPECT_EQ(call.at("name"), "get_weather");
  EXPECT_EQ(call.at("arguments"), "{\"city\":\"Paris\"}");
  EXPECT_EQ(call.at("status"), "completed");
}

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
  std::string expected, out;
  for (const char* line : lines) {
    out += testing::relayed(framing, line);
    expected += std::string(line) + "\n";
  }
  out += framing.on_end();
  EXPECT_EQ(out, expected);
  EXPECT_EQ(framing.failure_kind(), "");
  EXPECT_EQ(framing.usage(), (NormalizedUsage{30, 9, 0, 20, 4}));
}

}  // namespace
}  // namespace lumaro::protocol
