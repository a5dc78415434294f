// Chat streams in the orders real providers send them, to a Messages client
// and to a Responses client: each gets every call whole, every text, in
// order, with one block (one output item) open at a time, read the way the
// clients' own stream helpers read them.
#include "base/json.h"
#include "base/text.h"
#include "protocol/messages_framing.h"
#include "protocol/protocol_testing.h"
#include "protocol/responses_framing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace lumaro::protocol {
namespace stream_orders_test {
namespace {

namespace bj = boost::json;
using base::json::get_int;
using base::json::get_object;
using base::json::get_string;
using testing::obj;
using Lines = std::vector<std::string>;

struct Event {
  std::string name;
  bj::object data;
};

std::vector<Event> events_of(const std::string& bytes) {
  std::vector<Event> out;
  for (const auto& block : base::text::split(bytes, "\n\n")) {
    if (block.empty()) continue;
    const auto nl = block.find('\n');
    EXPECT_TRUE(block.starts_with("event: ") && nl != std::string::npos) << block;
    if (nl == std::string::npos) continue;
    out.push_back(Event{block.substr(7, nl - 7), obj(std::string_view(block).substr(nl + 7))});
  }
  return out;
}

// What a Messages client assembles, block by block, as the SDK's
// messages.stream() does; checks that one block is open at a time.
Lines messages_answer(const std::string& bytes, std::string* stop_reason) {
  struct Block {
    std::string type, id, name, text;
  };
  std::vector<Block> blocks;
  std::int64_t open = -1;
  for (const auto& e : events_of(bytes)) {
    const std::int64_t index = get_int(e.data, "index", -1);
    if (e.name == "content_block_start") {
      EXPECT_EQ(open, -1) << "block " << index << " starts while " << open << " is open";
      EXPECT_EQ(index, static_cast<std::int64_t>(blocks.size()));
      const bj::object& b = *get_object(e.data, "content_block");
      blocks.push_back(Block{get_string(b, "type"), get_string(b, "id"), get_string(b, "name"), {}});
      open = index;
    } else if (e.name == "content_block_delta") {
      EXPECT_EQ(index, open) << "a delta for a block that is not open";
      const bj::object& d = *get_object(e.data, "delta");
      if (index >= 0 && index < static_cast<std::int64_t>(blocks.size()))
        blocks[index].text += get_string(d, "text") + get_string(d, "thinking") + get_string(d, "partial_json");
    } else if (e.name == "content_block_stop") {
      EXPECT_EQ(index, open);
      open = -1;
    } else if (e.name == "message_delta") {
      *stop_reason = get_string(*get_object(e.data, "delta"), "stop_reason");
    }
  }
  EXPECT_EQ(open, -1);
  Lines out;
  for (const auto& b : blocks) {
    if (b.type == "tool_use") out.push_back("call " + b.name + " " + (b.text.empty() ? "{}" : b.text));
    else out.push_back((b.type == "thinking" ? "reasoning " : "text ") + b.text);
  }
  return out;
}

// What a Responses client assembles: each item from its added, delta and
// done events, one open at a time, and the same in response.completed.
Lines responses_answer(const std::string& bytes, std::string* status) {
  std::map<std::int64_t, std::string> grown;
  std::int64_t open = -1;
  Lines out;
  for (const auto& e : events_of(bytes)) {
    const std::int64_t index = get_int(e.data, "output_index", -1);
    if (e.name == "response.output_item.added") {
      EXPECT_EQ(open, -1) << "item " << index << " is added while " << open << " is open";
      open = index;
    } else if (e.name.ends_with(".delta")) {
      EXPECT_EQ(index, open) << "a delta for an item that is not open";
      grown[index] += get_string(e.data, "delta");
    } else if (e.name == "response.output_item.done") {
      EXPECT_EQ(index, open);
      open = -1;
    } else if (e.name == "response.completed" || e.name == "response.incomplete") {
      const bj::object& response = *get_object(e.data, "response");
      *status = get_string(response, "status");
      std::int64_t at = 0;
      for (const auto& item : response.at("output").as_array()) {
        const bj::object& o = item.as_object();
        const std::string type = get_string(o, "type");
        std::string line;
        if (type == "function_call") {
          EXPECT_EQ(get_string(o, "arguments"), grown[at].empty() ? "{}" : grown[at]);
          EXPECT_FALSE(get_string(o, "call_id").empty());
          line = "call " + get_string(o, "name") + " " + get_string(o, "arguments");
        } else {
          const bj::array& content = o.at("content").as_array();
          const std::string text = content.empty() ? "" : get_string(content.at(0).as_object(), "text");
          EXPECT_EQ(text, grown[at]);
          line = (type == "reasoning" ? "reasoning " : "text ") + text;
        }
        out.push_back(line);
        ++at;
      }
    }
  }
  EXPECT_EQ(open, -1);
  return out;
}

std::string data(const std::string& delta, const char* finish = nullptr) {
  bj::object choice{{"index", 0}, {"delta", obj(delta)}};
  if (finish != nullptr) choice["finish_reason"] = finish;
  return "data: " + base::json::dump(bj::object{{"choices", bj::array{std::move(choice)}}});
}

std::string call(const char* head, const char* arguments) {
  bj::object c = obj(std::string("{") + head + "}");
  bj::object function;
  if (const bj::object* given = get_object(c, "function")) function = *given;
  function["arguments"] = arguments;
  c["function"] = std::move(function);
  return data(base::json::dump(bj::object{{"tool_calls", bj::array{std::move(c)}}}));
}

TEST(StreamOrders, EachClientGetsEveryCallWholeAndEveryTextInOrder) {
  const char* a = R"("index":0,"id":"call_a","type":"function","function":{"name":"read"})";
  const char* b = R"("index":1,"id":"call_b","type":"function","function":{"name":"grep"})";
  const std::string finish_calls = data("{}", "tool_calls");
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Lines want;
    const char* stop = "tool_use";
    const char* status = "completed";
  } cases[] = {
      {"text inside one call's argument pieces",
       {data(R"({"role":"assistant","content":"Reading."})"), call(a, "{\"path\":"),
        data(R"js({"content":" (noted)"})js"), call(R"("index":0)", "\"x.txt\"}"), finish_calls},
       {"text Reading.", "call read {\"path\":\"x.txt\"}", "text  (noted)"}},
      {"two calls' pieces interleaved",
       {call(a, "{\"path\":"), call(b, "{\"q\":"), call(R"("index":0)", "\"a\"}"), call(R"("index":1)", "\"b\"}"),
        finish_calls},
       {"call read {\"path\":\"a\"}", "call grep {\"q\":\"b\"}"}},
      {"reasoning between pieces",
       {data(R"({"reasoning_content":"First, read."})"), call(a, "{\"path\":"),
        data(R"({"reasoning_content":" Then grep."})"), call(R"("index":0)", "\"a\"}"), call(b, "{\"q\":\"b\"}"),
        finish_calls},
       {"reasoning First, read.", "call read {\"path\":\"a\"}", "reasoning  Then grep.", "call grep {\"q\":\"b\"}"}},
      {"calls without index and without id, as Gemini's Chat form sends them",
       {call(R"("type":"function","function":{"name":"get_time"})", "{\"tz\":\"UTC\"}"),
        call(R"("type":"function","function":{"name":"get_weather"})", "{\"city\":\"Paris\"}"), data("{}", "stop")},
       {"call get_time {\"tz\":\"UTC\"}", "call get_weather {\"city\":\"Paris\"}"}},
      {"content as a list of parts, thinking and text, as Mistral streams it",
       {data(R"({"role":"assistant","content":[{"type":"thinking","thinking":[{"type":"text","text":"Two and "}]}]})"),
        data(R"({"content":[{"type":"thinking","thinking":[{"type":"text","text":"two."}]}]})"),
        data(R"({"content":[{"type":"text","text":"It is "}]})"), data(R"({"content":[{"type":"text","text":"4."}]})"),
        data("{}", "stop")},
       {"reasoning Two and two.", "text It is 4."},
       "end_turn"},
      {"a call cut off inside its object is a cut answer, whatever the provider says",
       {call(a, "{\"path\":\"x"), finish_calls},
       {"call read {\"path\":\"x"},
       "max_tokens",
       "incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = c.lines;
    lines.emplace_back(R"(data: {"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4}})");
    lines.emplace_back("data: [DONE]");

    MessagesFraming messages(base::system_clock(), true);
    messages.start_attempt(true, "m");
    std::string bytes;
    for (const auto& line : lines) bytes += testing::relayed(messages, line);
    bytes += messages.on_end();
    std::string stop;
    EXPECT_EQ(messages_answer(bytes, &stop), c.want);
    EXPECT_EQ(stop, c.stop);

    ResponsesFraming responses;
    responses.start_attempt(true, "m");
    bytes.clear();
    for (const auto& line : lines) bytes += testing::relayed(responses, line);
    bytes += responses.on_end();
    std::string status;
    EXPECT_EQ(responses_answer(bytes, &status), c.want);
    EXPECT_EQ(status, c.status);
  }
}

// What a converted stream holds back is what the relay bounds: on the
// Messages road the pieces that wait for a call's block, on the Responses
// road also what its closing events repeat.
TEST(StreamOrders, EachFramingSaysWhatItHolds) {
  const std::string wait(1000, 'w');
  const std::vector<std::string> lines = {call(R"("index":0,"id":"a","function":{"name":"f"})", "{\"x\":"),
                                          data(base::json::dump(bj::object{{"content", wait}})),
                                          call(R"("index":1,"id":"b","function":{"name":"g"})", "{\"y\":2}")};
  MessagesFraming messages;
  messages.start_attempt(true, "m");
  ResponsesFraming responses;
  responses.start_attempt(true, "m");
  for (const auto& line : lines) {
    messages.on_line(line);
    responses.on_line(line);
  }
  EXPECT_EQ(messages.held_bytes(), wait.size() + 7);
  EXPECT_EQ(responses.held_bytes(), wait.size() + 7 + 5);
  messages.on_line(call(R"("index":0)", "1}"));
  responses.on_line(call(R"("index":0)", "1}"));
  EXPECT_EQ(messages.held_bytes(), 0u);
  EXPECT_EQ(responses.held_bytes(), wait.size() + 7 + 7);

  // Passed through, nothing is held.
  messages.start_attempt(false, "m");
  EXPECT_EQ(messages.held_bytes(), 0u);
}

}  // namespace
}  // namespace stream_orders_test
}  // namespace lumaro::protocol
