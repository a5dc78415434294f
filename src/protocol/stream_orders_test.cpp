// Chat streams in the orders real providers send them, to a Messages client
// and to a Responses client: each gets every call whole, every text, in
// order, with one block (one output item) open at a time, read the way the
// clients' own stream helpers read them; and the history each client builds
// from that goes back to the provider as one it takes.
#include "base/json.h"
#include "base/text.h"
#include "protocol/chat_framing.h"
#include "protocol/converter.h"
#include "protocol/messages_framing.h"
#include "protocol/protocol_testing.h"
#include "protocol/responses_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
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
// messages.stream() does (checking that one block is open at a time): each
// block as a line, and the assistant turn's content it sends back.
struct MessagesAnswer {
  Lines lines;
  bj::array content;
  std::string stop_reason;
};

MessagesAnswer messages_answer(const std::string& bytes) {
  struct Block {
    std::string type, id, name, text, signature;
  };
  std::vector<Block> blocks;
  MessagesAnswer answer;
  std::int64_t open = -1;
  for (const auto& e : events_of(bytes)) {
    const std::int64_t index = get_int(e.data, "index", -1);
    if (e.name == "content_block_start") {
      EXPECT_EQ(open, -1) << "block " << index << " starts while " << open << " is open";
      EXPECT_EQ(index, static_cast<std::int64_t>(blocks.size()));
      const bj::object& b = *get_object(e.data, "content_block");
      blocks.push_back(Block{get_string(b, "type"), get_string(b, "id"), get_string(b, "name"), {}, {}});
      open = index;
    } else if (e.name == "content_block_delta") {
      EXPECT_EQ(index, open) << "a delta for a block that is not open";
      const bj::object& d = *get_object(e.data, "delta");
      if (index >= 0 && index < static_cast<std::int64_t>(blocks.size())) {
        blocks[index].text += get_string(d, "text") + get_string(d, "thinking") + get_string(d, "partial_json");
        blocks[index].signature += get_string(d, "signature");
      }
    } else if (e.name == "content_block_stop") {
      EXPECT_EQ(index, open);
      open = -1;
    } else if (e.name == "message_delta") {
      answer.stop_reason = get_string(*get_object(e.data, "delta"), "stop_reason");
    }
  }
  EXPECT_EQ(open, -1);
  for (const auto& b : blocks) {
    if (b.type == "tool_use") {
      answer.lines.push_back("call " + b.name + " " + (b.text.empty() ? "{}" : b.text));
      // The SDK parses the input it was streamed; what does not parse is sent
      // back as no input.
      answer.content.push_back(bj::object{{"type", "tool_use"},
                                          {"id", b.id},
                                          {"name", b.name},
                                          {"input", base::json::parse_object(b.text).value_or(bj::object())}});
    } else if (b.type == "thinking") {
      answer.lines.push_back("reasoning " + b.text);
      answer.content.push_back(bj::object{{"type", "thinking"}, {"thinking", b.text}, {"signature", b.signature}});
    } else {
      answer.lines.push_back("text " + b.text);
      answer.content.push_back(bj::object{{"type", "text"}, {"text", b.text}});
    }
  }
  return answer;
}

// What a Responses client assembles: each item from its added, delta and
// done events, one open at a time, and the same in response.completed,
// whose output items it sends back.
struct ResponsesAnswer {
  Lines lines;
  bj::array output;
  std::string status;
};

ResponsesAnswer responses_answer(const std::string& bytes) {
  std::map<std::int64_t, std::string> grown;
  std::int64_t open = -1;
  ResponsesAnswer answer;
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
      answer.status = get_string(response, "status");
      answer.output = response.at("output").as_array();
      std::int64_t at = 0;
      for (const auto& item : answer.output) {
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
        answer.lines.push_back(line);
        ++at;
      }
    }
  }
  EXPECT_EQ(open, -1);
  return answer;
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

// A Chat provider's stream in one of the orders real providers send, and
// what each client reads from its converted form.
struct ChatOrder {
  const char* name;
  std::vector<std::string> lines;
  Lines want;
  const char* stop = "tool_use";
  const char* status = "completed";
  // A provider that signs its reasoning: the assistant turn it gets back
  // holds this reasoning_content and these reasoning_details.
  const char* reasoning_back = nullptr;
  const char* details_back = nullptr;
};

std::vector<ChatOrder> chat_orders() {
  const char* a = R"("index":0,"id":"call_a","type":"function","function":{"name":"read"})";
  const char* b = R"("index":1,"id":"call_b","type":"function","function":{"name":"grep"})";
  const std::string finish_calls = data("{}", "tool_calls");
  std::vector<ChatOrder> orders = {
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
      {"reasoning the provider signs, as OpenRouter streams a signing model's",
       {data(R"({"role":"assistant","reasoning":"Look ","reasoning_details":[{"type":"reasoning.text","text":"Look ",)"
             R"("format":"anthropic-claude-v1","index":0}]})"),
        data(R"({"reasoning":"first.","reasoning_details":[{"type":"reasoning.text","text":"first.","index":0}]})"),
        data(R"({"reasoning":"","reasoning_details":[{"type":"reasoning.text","signature":"EqQBCkgIB+/=",)"
             R"("format":"anthropic-claude-v1","index":0}]})"),
        call(a, "{\"path\":\"a\"}"), finish_calls},
       {"reasoning Look first.", "call read {\"path\":\"a\"}"},
       "tool_use",
       "completed",
       "Look first.",
       R"([{"type":"reasoning.text","signature":"EqQBCkgIB+/=","format":"anthropic-claude-v1","index":0,)"
       R"("text":"Look first."}])"},
      {"a call cut off inside its object is a cut answer, whatever the provider says",
       {call(a, "{\"path\":\"x"), finish_calls},
       {"call read {\"path\":\"x"},
       "max_tokens",
       "incomplete"},
  };
  for (auto& order : orders) {
    order.lines.emplace_back(R"(data: {"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4}})");
    order.lines.emplace_back("data: [DONE]");
  }
  return orders;
}

std::string messages_stream(const std::vector<std::string>& lines) {
  MessagesFraming messages(base::system_clock(), true);
  messages.start_attempt(true, "m");
  std::string bytes;
  for (const auto& line : lines) bytes += testing::relayed(messages, line);
  return bytes + messages.on_end();
}

std::string responses_stream(const std::vector<std::string>& lines) {
  ResponsesFraming responses;
  responses.start_attempt(true, "m");
  std::string bytes;
  for (const auto& line : lines) bytes += testing::relayed(responses, line);
  return bytes + responses.on_end();
}

TEST(StreamOrders, EachClientGetsEveryCallWholeAndEveryTextInOrder) {
  for (const auto& c : chat_orders()) {
    SCOPED_TRACE(c.name);
    const MessagesAnswer messages = messages_answer(messages_stream(c.lines));
    EXPECT_EQ(messages.lines, c.want);
    EXPECT_EQ(messages.stop_reason, c.stop);

    const ResponsesAnswer responses = responses_answer(responses_stream(c.lines));
    EXPECT_EQ(responses.lines, c.want);
    EXPECT_EQ(responses.status, c.status);
  }
}

// Where a Chat history breaks a Chat provider's rules: the tool messages
// come right after the assistant turn that holds their calls, and every
// call is answered.
std::vector<std::string> chat_history_faults(const bj::array& messages) {
  std::vector<std::string> faults;
  std::vector<std::string> waiting;  // calls of the last assistant turn not yet answered
  for (const auto& entry : messages) {
    const bj::object& m = entry.as_object();
    const std::string role = get_string(m, "role");
    if (role == "tool") {
      const std::string id = get_string(m, "tool_call_id");
      const auto found = std::find(waiting.begin(), waiting.end(), id);
      if (found == waiting.end()) faults.push_back("tool message " + id + " follows no turn that called it");
      else waiting.erase(found);
      continue;
    }
    for (const auto& id : waiting) faults.push_back("call " + id + " unanswered before a " + role + " message");
    waiting.clear();
    if (const bj::array* calls = base::json::get_array(m, "tool_calls"); calls && role == "assistant") {
      for (const auto& c : *calls) waiting.push_back(get_string(c.as_object(), "id"));
    }
  }
  for (const auto& id : waiting) faults.push_back("call " + id + " unanswered");
  return faults;
}

// Where a Messages history breaks a Messages provider's rules: the tool
// results come first in the user turn right after the assistant turn that
// holds the tool uses, and every tool use is answered.
std::vector<std::string> messages_history_faults(const bj::array& messages) {
  std::vector<std::string> faults;
  std::vector<std::string> waiting;  // tool uses of the turn before
  for (const auto& entry : messages) {
    const bj::object& m = entry.as_object();
    const std::string role = get_string(m, "role");
    const bj::array* blocks = base::json::get_array(m, "content");
    bool results_first = true;
    if (blocks != nullptr) {
      for (const auto& block : *blocks) {
        const bj::object& b = block.as_object();
        if (get_string(b, "type") != "tool_result") {
          results_first = false;
          continue;
        }
        const std::string id = get_string(b, "tool_use_id");
        const auto found = std::find(waiting.begin(), waiting.end(), id);
        if (role != "user" || !results_first || found == waiting.end())
          faults.push_back("tool result " + id + " is not first in the turn after its tool use");
        else waiting.erase(found);
      }
    }
    for (const auto& id : waiting) faults.push_back("tool use " + id + " unanswered in the next turn");
    waiting.clear();
    if (blocks != nullptr && role == "assistant") {
      for (const auto& block : *blocks) {
        if (get_string(block.as_object(), "type") == "tool_use") waiting.push_back(get_string(block.as_object(), "id"));
      }
    }
  }
  for (const auto& id : waiting) faults.push_back("tool use " + id + " unanswered");
  return faults;
}

TEST(StreamOrders, HistoryCheckersFindTheFaults) {
  EXPECT_FALSE(chat_history_faults(obj(R"({"m":[{"role":"user","content":"go"},
      {"role":"assistant","content":null,"tool_calls":[{"id":"c1"}]},{"role":"assistant","content":"Reading."},
      {"role":"tool","tool_call_id":"c1","content":"a"}]})")
                                       .at("m")
                                       .as_array())
                   .empty());
  EXPECT_FALSE(chat_history_faults(obj(R"({"m":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1"}]},
      {"role":"user","content":"?"}]})")
                                       .at("m")
                                       .as_array())
                   .empty());
  EXPECT_FALSE(messages_history_faults(obj(R"({"m":[{"role":"assistant","content":[{"type":"tool_use","id":"t1"}]},
      {"role":"user","content":[{"type":"text","text":"x"},{"type":"tool_result","tool_use_id":"t1"}]}]})")
                                           .at("m")
                                           .as_array())
                   .empty());
  EXPECT_FALSE(messages_history_faults(obj(R"({"m":[{"role":"assistant","content":[{"type":"tool_use","id":"t1"}]},
      {"role":"assistant","content":[{"type":"text","text":"x"}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1"}]}]})")
                                           .at("m")
                                           .as_array())
                   .empty());
}

// A provider that signs its reasoning gets it back in the assistant turn
// that called: its text as reasoning_content and its signed entry whole.
void expect_reasoning_back(const ChatOrder& order, const bj::array& messages) {
  if (order.details_back == nullptr) return;
  const auto turn = std::find_if(messages.begin(), messages.end(),
                                 [](const bj::value& m) { return get_string(m.as_object(), "role") == "assistant"; });
  ASSERT_NE(turn, messages.end());
  EXPECT_EQ(get_string(turn->as_object(), "reasoning_content"), order.reasoning_back);
  const bj::value* details = turn->as_object().if_contains("reasoning_details");
  ASSERT_NE(details, nullptr) << base::json::dump(*turn);
  EXPECT_EQ(*details, base::json::parse(order.details_back).value());
}

// What the gateway streamed goes round: the history each client builds
// from it, with a result for every call, goes back through the request
// conversion and is a history the provider takes.
TEST(StreamOrders, WhatEachClientWasStreamedGoesBackAsAValidHistory) {
  for (const auto& c : chat_orders()) {
    SCOPED_TRACE(c.name);
    // A Messages client: its assistant turn as streamed, then a user turn of
    // one result per tool use.
    const MessagesAnswer messages = messages_answer(messages_stream(c.lines));
    bj::array results;
    for (const auto& block : messages.content) {
      if (get_string(block.as_object(), "type") == "tool_use")
        results.push_back(bj::object{
            {"type", "tool_result"}, {"tool_use_id", get_string(block.as_object(), "id")}, {"content", "ok"}});
    }
    bj::array turns{bj::object{{"role", "user"}, {"content", "go"}},
                    bj::object{{"role", "assistant"}, {"content", messages.content}}};
    if (!results.empty()) turns.push_back(bj::object{{"role", "user"}, {"content", std::move(results)}});
    auto from_messages = chat_request_from_messages(bj::object{{"max_tokens", 9}, {"messages", std::move(turns)}});
    ASSERT_TRUE(from_messages.has_value()) << from_messages.error().message;
    EXPECT_EQ(chat_history_faults(from_messages->at("messages").as_array()), std::vector<std::string>())
        << base::json::dump(*from_messages);
    expect_reasoning_back(c, from_messages->at("messages").as_array());

    // A Responses client: the output items in the order it was streamed
    // them, then one output per call.
    const ResponsesAnswer responses = responses_answer(responses_stream(c.lines));
    bj::array input{bj::object{{"role", "user"}, {"content", "go"}}};
    for (const auto& item : responses.output) input.push_back(item);
    for (const auto& item : responses.output) {
      if (get_string(item.as_object(), "type") == "function_call")
        input.push_back(bj::object{
            {"type", "function_call_output"}, {"call_id", get_string(item.as_object(), "call_id")}, {"output", "ok"}});
    }
    const bj::object body{{"input", std::move(input)}};
    auto from_responses = responses_chat_body(body, "m", responses_messages(body));
    ASSERT_TRUE(from_responses.has_value()) << from_responses.error().message;
    EXPECT_EQ(chat_history_faults(from_responses->at("messages").as_array()), std::vector<std::string>())
        << base::json::dump(*from_responses);
    expect_reasoning_back(c, from_responses->at("messages").as_array());
  }
}

// What a Chat provider that signs its reasoning answered in one piece goes
// back to it the same: its reasoning text and its signed entry, from a
// Messages client's thinking block and from a Responses client's
// reasoning item (which carries the signature in its encrypted_content
// whether or not the client asked for it).
TEST(StreamOrders, SignedReasoningInOnePieceGoesBackToItsProvider) {
  const bj::object completion = obj(R"({"choices":[{"finish_reason":"tool_calls","message":{"role":"assistant",
      "content":null,"reasoning":"Look first.","reasoning_details":[{"type":"reasoning.text","text":"Look first.",
      "signature":"EqQB","format":"anthropic-claude-v1","index":0}],
      "tool_calls":[{"id":"call_a","type":"function","function":{"name":"read","arguments":"{}"}}]}}]})");
  ChatOrder c{"one piece", {}, {}};
  c.reasoning_back = "Look first.";
  c.details_back = R"([{"type":"reasoning.text","signature":"EqQB","format":"anthropic-claude-v1","index":0,)"
                   R"("text":"Look first."}])";
  const bj::object result{{"type", "tool_result"}, {"tool_use_id", "call_a"}, {"content", "ok"}};

  auto answer = messages_answer_from_chat(completion, true);
  ASSERT_TRUE(answer.has_value());
  bj::array turns{bj::object{{"role", "user"}, {"content", "go"}},
                  bj::object{{"role", "assistant"}, {"content", answer->at("content")}},
                  bj::object{{"role", "user"}, {"content", bj::array{result}}}};
  auto from_messages = chat_request_from_messages(bj::object{{"max_tokens", 9}, {"messages", std::move(turns)}});
  ASSERT_TRUE(from_messages.has_value()) << from_messages.error().message;
  expect_reasoning_back(c, from_messages->at("messages").as_array());

  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "encrypted_content asked" : "encrypted_content not asked");
    const bj::object response =
        responses_answer_from_chat(completion, {}, base::system_clock(), {}, ReasoningAsked{false, asked});
    bj::array input{bj::object{{"role", "user"}, {"content", "go"}}};
    for (const auto& item : response.at("output").as_array()) {
      // A client that keeps no state sends the reasoning back without its text.
      bj::object sent = item.as_object();
      if (get_string(sent, "type") == "reasoning") sent["content"] = bj::array();
      input.push_back(std::move(sent));
    }
    input.push_back(bj::object{{"type", "function_call_output"}, {"call_id", "call_a"}, {"output", "ok"}});
    const bj::object body{{"input", std::move(input)}};
    auto from_responses = responses_chat_body(body, "m", responses_messages(body));
    ASSERT_TRUE(from_responses.has_value()) << from_responses.error().message;
    expect_reasoning_back(c, from_responses->at("messages").as_array());
  }
}

// What a Chat client assembles from a stream, as the SDK's stream helper
// does: one assistant message with the text and the calls by their index.
bj::object chat_answer(const std::string& bytes) {
  std::string text;
  std::map<std::int64_t, bj::object> calls;
  for (const auto& line : base::text::split(bytes, "\n")) {
    if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
    const bj::object chunk = obj(std::string_view(line).substr(6));
    const bj::array* choices = base::json::get_array(chunk, "choices");
    if (choices == nullptr || choices->empty()) continue;
    const bj::object* delta = get_object(choices->at(0).as_object(), "delta");
    if (delta == nullptr) continue;
    text += get_string(*delta, "content");
    const bj::array* pieces = base::json::get_array(*delta, "tool_calls");
    for (const auto& piece : pieces ? *pieces : bj::array()) {
      const bj::object& p = piece.as_object();
      bj::object& call = calls[get_int(p, "index")];
      const bj::object* function = get_object(p, "function");
      if (std::string id = get_string(p, "id"); !id.empty()) call["id"] = id;
      call["type"] = "function";
      bj::object& grown =
          call["function"].is_object() ? call["function"].as_object() : call["function"].emplace_object();
      if (std::string name = function ? get_string(*function, "name") : ""; !name.empty()) grown["name"] = name;
      grown["arguments"] = get_string(grown, "arguments") + (function ? get_string(*function, "arguments") : "");
    }
  }
  bj::object message{{"role", "assistant"}, {"content", text}};
  if (!calls.empty()) {
    bj::array list;
    for (auto& [index, call] : calls) list.push_back(std::move(call));
    message["tool_calls"] = std::move(list);
  }
  return message;
}

// A Messages provider's stream in the orders it sends, to a Chat client:
// the history it builds, with a result for every call, goes back to a
// Messages provider as one it takes.
TEST(StreamOrders, WhatAChatClientWasStreamedGoesBackAsAValidHistory) {
  const auto event = [](const std::string& json) { return "data: " + json; };
  const auto start = [&](int index, const char* block) {
    return event(R"({"type":"content_block_start","index":)" + std::to_string(index) + R"(,"content_block":)" + block +
                 "}");
  };
  const auto delta = [&](int index, const char* d) {
    return event(R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" + d + "}");
  };
  const auto stop = [&](int index) {
    return event(R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
  };
  const auto tool = [](const char* id, const char* name) {
    return std::string(R"({"type":"tool_use","id":")") + id + R"(","name":")" + name + R"(","input":{}})";
  };
  const std::string t1 = tool("toolu_1", "read"), t2 = tool("toolu_2", "grep");
  const char* text = R"({"type":"text","text":""})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::size_t calls;
  } cases[] = {
      {"text, then two tool uses",
       {start(0, text), delta(0, R"({"type":"text_delta","text":"Reading."})"), stop(0), start(1, t1.c_str()),
        delta(1, R"({"type":"input_json_delta","partial_json":"{\"path\":"})"),
        delta(1, R"({"type":"input_json_delta","partial_json":"\"a\"}"})"), stop(1), start(2, t2.c_str()), stop(2)},
       2},
      {"signed thinking, then a tool use",
       {start(0, R"({"type":"thinking","thinking":""})"), delta(0, R"({"type":"thinking_delta","thinking":"Look."})"),
        delta(0, R"({"type":"signature_delta","signature":"EqQB"})"), stop(0), start(1, t1.c_str()), stop(1)},
       1},
      {"a tool use, then text",
       {start(0, t1.c_str()), stop(0), start(1, text), delta(1, R"({"type":"text_delta","text":"Done."})"), stop(1)},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = {
        event(R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":9,"output_tokens":1}}})")};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.push_back(
        event(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":4}})"));
    lines.push_back(event(R"({"type":"message_stop"})"));
    ChatFraming chat;
    chat.start_attempt(true, "m");
    std::string bytes;
    for (const auto& line : lines) bytes += testing::relayed(chat, line);
    bytes += chat.on_end();

    const bj::object said = chat_answer(bytes);
    bj::array history{bj::object{{"role", "user"}, {"content", "go"}}, said};
    const bj::array* calls = base::json::get_array(said, "tool_calls");
    ASSERT_EQ(calls ? calls->size() : 0u, c.calls);
    for (const auto& call : *calls)
      history.push_back(
          bj::object{{"role", "tool"}, {"tool_call_id", get_string(call.as_object(), "id")}, {"content", "ok"}});
    history.push_back(bj::object{{"role", "user"}, {"content", "next"}});
    auto request = messages_request_from_chat(bj::object{{"max_tokens", 9}, {"messages", std::move(history)}});
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(messages_history_faults(request->at("messages").as_array()), std::vector<std::string>())
        << base::json::dump(*request);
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
