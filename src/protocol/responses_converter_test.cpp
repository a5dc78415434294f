// The Responses front end's reduction to Chat Completions: which messages an
// `input` stands for, the chat body, and the answer built back.
#include "protocol/responses_converter.h"
#include "protocol/protocol_testing.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaro::protocol {
namespace {

namespace bj = boost::json;

using testing::obj;

// Each case gives a request body and the Chat messages it must reduce to. The "no message item"
// case shows that a reasoning item with an empty summary and no content yields no message, so the
// "Hello" fallback still applies. In the tool round trip, two adjacent function_call items become
// one assistant message with both calls in order and content null. An output given as a list of
// input_text parts reduces to their text, "rain".
TEST(ResponsesMessages, EveryInputForm) {
  struct Case {
    const char* name;
    const char* body;
    const char* messages;
  };
  // In the text-parts case, input_text and text parts are joined by a line feed ("a\nb"). A
  // message with neither type nor role is a user message, and a developer role passes through
  // unchanged. A refusal part has no text, so its message gets "" rather than no content.
  const Case cases[] = {
      {"string", R"({"input": "hi"})", R"([{"role":"user","content":"hi"}])"},
      {"absent", R"({})", R"([{"role":"user","content":"Hello"}])"},
      {"no message item", R"({"input": [{"type": "reasoning", "summary": []}]})",
       R"([{"role":"user","content":"Hello"}])"},
      {"instructions lead; a tool round trip",
       R"({"instructions": "be brief", "input": [
            {"role": "user", "content": "weather?"},
            {"type": "function_call", "call_id": "c1", "name": "get", "arguments": "{\"city\":\"Paris\"}"},
            {"type": "function_call", "call_id": "c2", "name": "get", "arguments": "{}"},
            {"type": "function_call_output", "call_id": "c1", "output": "sunny"},
            {"type": "function_call_output", "call_id": "c2", "output": [{"type": "input_text", "text": "rain"}]}]})",
       R"([{"role":"system","content":"be brief"},{"role":"user","content":"weather?"},
           {"role":"assistant","content":null,"tool_calls":[
             {"id":"c1","type":"function","function":{"name":"get","arguments":"{\"city\":\"Paris\"}"}},
             {"id":"c2","type":"function","function":{"name":"get","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"c1","content":"sunny"},{"role":"tool","tool_call_id":"c2","content":"rain"}])"},
      {"instructions alone", R"({"instructions": "sys"})",
       R"([{"role":"system","content":"sys"},{"role":"user","content":"Hello"}])"},
      {"text parts of every kind, joined",
       R"({"input": [{"type": "message", "content": [{"type": "input_text", "text": "a"},
                      {"type": "text", "text": "b"}]},
                     {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "c"}]},
                     {"type": "message", "role": "developer", "content": "d"}]})",
       R"([{"role":"user","content":"a\nb"},{"role":"assistant","content":"c"},{"role":"developer","content":"d"}])"},
      {"no text part gives empty text",
       R"({"input": [{"type": "message", "role": "user", "content": [{"type": "refusal"}]}]})",
       R"([{"role":"user","content":""}])"},
  };
  // SCOPED_TRACE tags any failing expectation with the case name, so one loop can report which
  // form went wrong.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(responses_messages(obj(c.body)), base::json::parse(c.messages));
  }
}

// The text of a reasoning item goes back to a Chat provider as the
// reasoning_content of the assistant turn after it: a thinking model that
// called tools refuses the next turn without it.
TEST(ResponsesMessages, ReasoningGoesBackWithTheAssistantTurnAfterIt) {
  // Each reasoning item joins the assistant turn that follows it, and the first case's "id":"rs_1"
  // does not appear in the output. Several reasoning_text parts are concatenated with no
  // separator, "6 × " + "7" giving "6 × 7", unlike a message's text parts, which take line feeds.
  // A reasoning item followed only by a user message becomes an assistant turn of its own. Its
  // content is "", not null, because that turn has no tool calls.
  struct Case {
    const char* name;
    const char* input;
    const char* messages;
  };
  const Case cases[] = {
      {"two tool turns, as an agent sends them",
       R"([{"role": "user", "content": "go"},
           {"type": "reasoning", "id": "rs_1", "summary": [], "content": [{"type": "reasoning_text", "text": "look"}]},
           {"type": "function_call", "call_id": "c1", "name": "sh", "arguments": "{}"},
           {"type": "function_call_output", "call_id": "c1", "output": "a"},
           {"type": "reasoning", "summary": [], "content": [{"type": "reasoning_text", "text": "again"}]},
           {"type": "function_call", "call_id": "c2", "name": "sh", "arguments": "{}"},
           {"type": "function_call_output", "call_id": "c2", "output": "b"}])",
       R"([{"role":"user","content":"go"},
           {"role":"assistant","content":null,"tool_calls":[
             {"id":"c1","type":"function","function":{"name":"sh","arguments":"{}"}}],"reasoning_content":"look"},
           {"role":"tool","tool_call_id":"c1","content":"a"},
           {"role":"assistant","content":null,"tool_calls":[
             {"id":"c2","type":"function","function":{"name":"sh","arguments":"{}"}}],"reasoning_content":"again"},
           {"role":"tool","tool_call_id":"c2","content":"b"}])"},
      {"before a message; the reasoning text wins over its summary",
       R"([{"type": "reasoning", "summary": [{"type": "summary_text", "text": "short"}],
            "content": [{"type": "reasoning_text", "text": "6 × "}, {"type": "reasoning_text", "text": "7"}]},
           {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "42"}]}])",
       R"([{"role":"assistant","content":"42","reasoning_content":"6 × 7"}])"},
      {"a summary alone",
       R"([{"type": "reasoning", "summary": [{"type": "summary_text", "text": "short"}]},
           {"type": "message", "role": "assistant", "content": "42"}])",
       R"([{"role":"assistant","content":"42","reasoning_content":"short"}])"},
      {"no assistant turn after it: a turn of its own",
       R"([{"type": "reasoning", "summary": [{"type": "summary_text", "text": "hm"}]},
           {"role": "user", "content": "and?"}])",
       R"([{"role":"assistant","content":"","reasoning_content":"hm"},{"role":"user","content":"and?"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the input member is set, so no instructions or system message lead the expected array.
    // The streamed message text follows a failure to show what was actually produced.
    bj::object body{{"input", *base::json::parse(c.input)}};
    EXPECT_EQ(responses_messages(body), base::json::parse(c.messages)) << base::json::dump(responses_messages(body));
  }
}

// The assistant-side items between two user or tool-output items are one
// assistant turn whatever their order (a Responses client sends them back
// in the order they were streamed), and the tool messages follow it: a Chat
// provider refuses anything between a turn's calls and their outputs.
TEST(ResponsesMessages, EachStretchOfAssistantItemsIsOneTurn) {
  // These helpers splice their arguments into JSON text without escaping, so the cases only use
  // ids and texts that need no JSON escape.
  const char* go = R"({"role": "user", "content": "go"})";
  const auto call = [](const char* id, const char* name) {
    return std::string(R"({"type": "function_call", "call_id": ")") + id + R"(", "name": ")" + name +
           R"(", "arguments": "{}"})";
  };
  const auto said = [](const char* text) {
    return std::string(R"({"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": ")") +
           text + R"("}]})";
  };
  const auto output = [](const char* id, const char* text) {
    return std::string(R"({"type": "function_call_output", "call_id": ")") + id + R"(", "output": ")" + text + R"("})";
  };
  const auto thought = [](const char* text) {
    return std::string(R"({"type": "reasoning", "summary": [], "content": [{"type": "reasoning_text", "text": ")") +
           text + R"("}]})";
  };
  // The expected Chat form of one of the calls built by call(): its id, a function type, and the
  // same name with "{}" as the arguments text.
  const auto chat_call = [](const char* id, const char* name) {
    return std::string(R"({"id":")") + id + R"(","type":"function","function":{"name":")" + name +
           R"(","arguments":"{}"}})";
  };
  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::string messages;
  };
  // In the first case, a message that comes after a call still joins that call's turn, since no
  // output item has closed it yet. In the second, texts on either side of a call are joined with
  // nothing between them: "Reading." + " Noted." gives "Reading. Noted.". In the third, the two
  // output items close the first turn. The reasoning and message after them open a second turn,
  // with "Done." as its reasoning_content.
  const Case cases[] = {
      {"a message after the call it belongs with",
       {go, call("call_s0_0", "read"), said("Reading."), output("call_s0_0", "a")},
       R"([{"role":"user","content":"go"},
           {"role":"assistant","content":"Reading.","tool_calls":[)" +
           chat_call("call_s0_0", "read") + R"(]},
           {"role":"tool","tool_call_id":"call_s0_0","content":"a"}])"},
      {"text before and after a call, joined as the provider wrote it",
       {go, said("Reading."), call("c1", "read"), said(" Noted."), output("c1", "a")},
       R"([{"role":"user","content":"go"},
           {"role":"assistant","content":"Reading. Noted.","tool_calls":[)" +
           chat_call("c1", "read") + R"(]},
           {"role":"tool","tool_call_id":"c1","content":"a"}])"},
      {"reasoning after a call, and a second turn",
       {go, thought("First, read."), call("c1", "read"), thought(" Then grep."), call("c2", "grep"), output("c1", "a"),
        output("c2", "b"), thought("Done."), said("Both read.")},
       R"([{"role":"user","content":"go"},
           {"role":"assistant","content":null,"tool_calls":[)" +
           chat_call("c1", "read") + "," + chat_call("c2", "grep") +
           R"(],"reasoning_content":"First, read. Then grep."},
           {"role":"tool","tool_call_id":"c1","content":"a"},{"role":"tool","tool_call_id":"c2","content":"b"},
           {"role":"assistant","content":"Both read.","reasoning_content":"Done."}])"},
      {"parallel calls with a message between",
       {go, call("c1", "read"), said("and"), call("c2", "grep"), output("c1", "a"), output("c2", "b")},
       R"([{"role":"user","content":"go"},
           {"role":"assistant","content":"and","tool_calls":[)" +
           chat_call("c1", "read") + "," + chat_call("c2", "grep") + R"(]},
           {"role":"tool","tool_call_id":"c1","content":"a"},{"role":"tool","tool_call_id":"c2","content":"b"}])"},
      {"a custom tool's call after a message and before reasoning",
       {go, said("Patching."),
        R"({"type": "custom_tool_call", "call_id": "c1", "name": "apply_patch", "input": "*** Begin"})",
        thought("check"), R"({"type": "custom_tool_call_output", "call_id": "c1", "output": "Done"})"},
       R"([{"role":"user","content":"go"},
           {"role":"assistant","content":"Patching.","tool_calls":[{"id":"c1","type":"function",
             "function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin\"}"}}],"reasoning_content":"check"},
           {"role":"tool","tool_call_id":"c1","content":"Done"}])"},
      {"an image a tool gave comes before the next turn",
       {go, call("c1", "shot"),
        R"({"type": "function_call_output", "call_id": "c1", "output": [
            {"type": "input_image", "image_url": "https://x.test/s.png"}]})",
        said("I see it."), call("c2", "read"), output("c2", "a")},
       R"([{"role":"user","content":"go"},
           {"role":"assistant","content":null,"tool_calls":[)" +
           chat_call("c1", "shot") + R"(]},
           {"role":"tool","tool_call_id":"c1","content":""},
           {"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x.test/s.png"}}]},
           {"role":"assistant","content":"I see it.","tool_calls":[)" +
           chat_call("c2", "read") + R"(]},
           {"role":"tool","tool_call_id":"c2","content":"a"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each item string is parsed on its own and appended, so the input array keeps the case's
    // order exactly.
    bj::array input;
    for (const auto& item : c.input) input.push_back(obj(item));
    bj::object body{{"input", std::move(input)}};
    EXPECT_EQ(responses_messages(body), base::json::parse(c.messages)) << base::json::dump(responses_messages(body));
  }
}

// A custom tool reaches a Chat provider as a function of one string, its
// calls and outputs as tool calls and tool messages; the answer's call to
// it comes back as a custom tool call.
TEST(ResponsesCustomTools, CarriedBothWays) {
  // The request holds two custom tools: one whose format carries a lark grammar, and one with no
  // description or format. It also holds three provider tools that a Chat request cannot carry.
  // The tool_choice names a custom tool, to show how it is translated.
  auto body = obj(R"({"input": [
      {"role": "user", "content": "patch it"},
      {"type": "custom_tool_call", "call_id": "c1", "name": "apply_patch", "input": "*** Begin Patch"},
      {"type": "custom_tool_call_output", "call_id": "c1", "output": "Done"}],
    "tools": [{"type": "custom", "name": "apply_patch", "description": "Edits files.",
               "format": {"type": "grammar", "syntax": "lark", "definition": "start: x"}},
              {"type": "custom", "name": "note"},
              {"type": "web_search"}, {"type": "file_search", "vector_store_ids": ["v"]},
              {"type": "mcp", "server_label": "s"}],
    "tool_choice": {"type": "custom", "name": "apply_patch"}})");
  // A custom tool's call goes out as a function call. Its input string is wrapped as the JSON
  // object {"input": ...} inside arguments, using the one parameter named by CUSTOM_TOOL_INPUT.
  EXPECT_EQ(responses_messages(body), base::json::parse(R"([{"role":"user","content":"patch it"},
      {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",
        "function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\"}"}}]},
      {"role":"tool","tool_call_id":"c1","content":"Done"}])"));
  // An empty messages array is passed here. The tools and tool_choice are read from the body, not
  // from the messages.
  auto chat = responses_chat_body(body, "m", bj::array{});
  ASSERT_TRUE(chat.has_value()) << chat.error().message;
  // The single schema that every custom tool gets: an object with one required string member
  // "input" and no other members allowed.
  const auto one_string = R"("parameters":{"type":"object","properties":{"input":{"type":"string"}},
                              "required":["input"],"additionalProperties":false})";
  // The grammar definition is appended to the description after a blank line and a lark heading.
  // The tool without a description gets "", and the provider tools produce no entry at all.
  EXPECT_EQ(chat->at("tools"), base::json::parse(std::string(R"([
      {"type":"function","function":{"name":"apply_patch",
        "description":"Edits files.\n\nThe input follows this lark grammar:\nstart: x",)") +
                                                 one_string + R"(}},
      {"type":"function","function":{"name":"note","description":"",)" +
                                                 one_string + "}}]"));
  // A custom tool_choice turns into a Chat function choice by the same name.
  EXPECT_EQ(chat->at("tool_choice"), obj(R"({"type":"function","function":{"name":"apply_patch"}})"));
  EXPECT_EQ(custom_tool_names(body), (ToolNames{"apply_patch", "note"}));
  // Both lists keep the request's order. The left-out tools here carry no name, and the
  // expectation shows only their types.
  EXPECT_EQ(left_out_tools(body), (ToolNames{"web_search", "file_search", "mcp"}));

  // c2's arguments hold the wrapped parameter, so its input is unwrapped to "*** End". c3's
  // arguments are not the wrapped form, so the whole text becomes the input. c4 names a tool
  // missing from custom_tools, so it stays a function_call even though its arguments look wrapped.
  base::FakeClock clock;
  auto answer = responses_answer_from_chat(obj(R"({"choices": [{"message": {"content": null, "tool_calls": [
      {"id": "c2", "type": "function", "function": {"name": "apply_patch", "arguments": "{\"input\":\"*** End\"}"}},
      {"id": "c3", "type": "function", "function": {"name": "note", "arguments": "not wrapped"}},
      {"id": "c4", "type": "function", "function": {"name": "other", "arguments": "{\"input\":\"x\"}"}}]}}]})"),
                                           {}, clock, custom_tool_names(body));
  const auto& output = answer["output"].as_array();
  ASSERT_EQ(output.size(), 3u);
  // Dropping the five characters of "resp_" leaves "<created_at>_<n>". Each output item id puts
  // its kind's prefix before that and its own index after it, as in "ctc_" + serial + "_0".
  const std::string serial = std::string(answer["id"].as_string()).substr(5);
  EXPECT_EQ(output[0], obj(R"({"type":"custom_tool_call","id":"ctc_)" + serial +
                           R"(_0","status":"completed","call_id":"c2","name":"apply_patch","input":"*** End"})"));
  // What the model wrote is the input when it is not the one parameter.
  EXPECT_EQ(output[1].at("input"), "not wrapped");
  EXPECT_EQ(output[2].at("type"), "function_call");
}

// An input item Chat has no form for is refused by name, never dropped.
TEST(ResponsesChatBody, InputItemsWithoutAChatFormAreRefused) {
  // Each refused type comes after a valid user message, so the refusal can only come from that
  // item. The error must quote the type's name in single quotes.
  for (const char* type : {"web_search_call", "computer_call_output", "local_shell_call", "mcp_call"}) {
    bj::object body{
        {"input", bj::array{bj::object{{"role", "user"}, {"content", "x"}}, bj::object{{"type", type}, {"id", "i1"}}}}};
    auto chat = responses_chat_body(body, "m", responses_messages(body));
    ASSERT_FALSE(chat.has_value()) << type;
    EXPECT_NE(chat.error().message.find(std::string("'") + type + "'"), std::string::npos) << chat.error().message;
  }
  // Every listed type gets a chat body from the same minimal item, carrying just a user role and
  // "x" as content.
  for (const char* type : {"message", "function_call", "function_call_output", "custom_tool_call",
                           "custom_tool_call_output", "reasoning"}) {
    bj::object body{{"input", bj::array{bj::object{{"type", type}, {"role", "user"}, {"content", "x"}}}}};
    EXPECT_TRUE(responses_chat_body(body, "m", responses_messages(body)).has_value()) << type;
  }
}

TEST(ResponsesChatBody, CarriesOnlyWhatChatUnderstands) {
  // The client's model "client" is replaced by "m". stream true adds stream_options with
  // include_usage, and max_output_tokens becomes max_tokens. instructions and store do not appear,
  // because the messages come from the caller's array, which has no system message. The function
  // tool is nested under "function" and gets an empty parameters object when none is given.
  // web_search is dropped.
  auto body = obj(R"({"model": "client", "input": "x", "stream": true, "max_output_tokens": 99,
                        "instructions": "be brief", "store": false,
                        "tools": [{"type": "function", "name": "read", "description": "reads"},
                                  {"type": "web_search"}]})");
  auto chat = responses_chat_body(body, "m", bj::array{bj::object{{"role", "user"}, {"content", "x"}}});
  ASSERT_TRUE(chat.has_value()) << chat.error().message;
  EXPECT_EQ(*chat, obj(R"({"model": "m", "messages": [{"role": "user", "content": "x"}], "stream": true,
                             "stream_options": {"include_usage": true}, "max_tokens": 99,
                             "tools": [{"type": "function", "function": {"name": "read", "description": "reads",
                                        "parameters": {}}}]})"));
  // Only what the client gave: no invented temperature or token limit.
  auto plain = responses_chat_body(obj(R"({"temperature": 0.2})"), "m", bj::array{});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->at("temperature"), 0.2);
  EXPECT_FALSE(plain->contains("max_tokens"));
  // Without stream in the request, no stream_options is sent.
  EXPECT_FALSE(plain->contains("stream_options"));
  EXPECT_FALSE(plain->contains("tools"));
  // An empty request yields only the required members: no sampling settings are invented.
  auto bare = responses_chat_body(obj("{}"), "m", bj::array{});
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->contains("temperature"));
}

// Only choices[0] counts: its null content becomes "", and the second choice's "no" is never read.
// An empty choices array still produces one message item with empty text.
TEST(ResponsesAnswer, BuiltFromTheFirstChoice) {
  base::FakeClock clock;
  auto answer = responses_answer_from_chat(
      obj(R"({"choices": [{"message": {"content": null}}, {"message": {"content": "no"}}]})"), {}, clock);
  // Never a null text.
  EXPECT_EQ(answer["output"].at(0).at("content").at(0).at("text"), "");
  auto empty = responses_answer_from_chat(obj(R"({"choices": []})"), {}, clock);
  EXPECT_EQ(empty["output"].at(0).at("content").at(0).at("text"), "");

  // Every answer has ids of its own, as a streamed one has.
  const std::string id = std::string(answer["id"].as_string());
  // Both answers share one clock, so they have the same created_at. The process-wide counter n is
  // the only thing that keeps their ids apart, and the inequality below relies on that.
  EXPECT_TRUE(id.starts_with("resp_1700000000_")) << id;
  EXPECT_NE(empty["id"], answer["id"]);
  // A message with no reasoning before it sits at index 0, so its id is "msg_" followed by the
  // serial and "_0".
  EXPECT_EQ(answer["output"].at(0).at("id"), bj::value("msg_" + id.substr(5) + "_0"));
  EXPECT_NE(empty["output"].at(0).at("id"), answer["output"].at(0).at("id"));
}

// The usage a Responses client reads of a Chat provider's counts: input is
// the whole prompt, input + output = total.
TEST(ResponsesAnswer, UsageOfAChatProvider) {
  // First case: the reported total, 359 = 307 + 52, is kept, along with cached 256 and reasoning
  // 40. Second case: with no total and no details, the total is computed as 66 + 18 = 84, and both
  // details read 0. Third case: a provider that reports hits and misses apart yields cached_tokens
  // from the hit count, 60, while input stays prompt_tokens, 100.
  base::FakeClock clock;
  struct Case {
    const char* name;
    const char* chat_usage;
    const char* want;
  } cases[] = {
      {"reasoning with cached prompt",
       R"({"prompt_tokens":307,"completion_tokens":52,"total_tokens":359,
           "prompt_tokens_details":{"cached_tokens":256},"completion_tokens_details":{"reasoning_tokens":40}})",
       R"({"input_tokens":307,"input_tokens_details":{"cached_tokens":256},"output_tokens":52,
           "output_tokens_details":{"reasoning_tokens":40},"total_tokens":359})"},
      {"plain counts", R"({"prompt_tokens":66,"completion_tokens":18})",
       R"({"input_tokens":66,"input_tokens_details":{"cached_tokens":0},"output_tokens":18,
           "output_tokens_details":{"reasoning_tokens":0},"total_tokens":84})"},
      {"cache hits and misses reported apart",
       R"({"prompt_tokens":100,"completion_tokens":5,"prompt_cache_hit_tokens":60,"prompt_cache_miss_tokens":40})",
       R"({"input_tokens":100,"input_tokens_details":{"cached_tokens":60},"output_tokens":5,
           "output_tokens_details":{"reasoning_tokens":0},"total_tokens":105})"},
  };
  for (const auto& c : cases) {
    bj::object completion{{"choices", bj::array{obj(R"({"message":{"content":"x"}})")}}, {"usage", obj(c.chat_usage)}};
    // normalize_openai takes a pointer to the completion's own usage object. The answer then reads
    // the counts from that normalized form, not from the completion.
    auto answer = responses_answer_from_chat(completion, normalize_openai(&completion["usage"].as_object()), clock);
    EXPECT_EQ(answer["usage"], obj(c.want)) << c.name << ": " << base::json::dump(answer["usage"]);
  }
}

// A Chat provider's reasoning leads the answer as a reasoning item, under
// either member a Chat server gives it.
TEST(ResponsesAnswer, ReasoningLeadsTheOutput) {
  // The same message is tried under each reasoning member name. A message with text, reasoning and
  // a call yields three items: reasoning first, then the message, then the function_call. With
  // nothing asked, the reasoning item has an empty summary and no encrypted_content.
  base::FakeClock clock;
  for (const char* member : {"reasoning_content", "reasoning"}) {
    SCOPED_TRACE(member);
    bj::object message{{"content", "42"}, {member, "6 × 7"}};
    message["tool_calls"] =
        base::json::parse(R"([{"id": "c1", "type": "function", "function": {"name": "get", "arguments": "{}"}}])")
            ->as_array();
    bj::object completion{{"choices", bj::array{bj::object{{"message", message}}}}};
    auto answer = responses_answer_from_chat(completion, {}, clock);
    const auto& output = answer["output"].as_array();
    ASSERT_EQ(output.size(), 3u);
    const std::string serial = std::string(answer["id"].as_string()).substr(5);
    EXPECT_EQ(output[0], obj(R"({"id":"rs_)" + serial + R"(_0","type":"reasoning","summary":[],
                               "content":[{"type":"reasoning_text","text":"6 × 7"}]})"));
    EXPECT_EQ(output[1].at("type"), "message");
    EXPECT_EQ(output[2].at("type"), "function_call");
  }
  // Here reasoning is an object (an effort setting), not text, so no reasoning item is made and
  // only the message remains.
  auto plain = responses_answer_from_chat(
      obj(R"({"choices":[{"message":{"content":"x","reasoning":{"effort":"low"}}}]})"), {}, clock);
  EXPECT_EQ(plain["output"].as_array().size(), 1u);
}

// The reasoning item is made as the request asks: a summary setting gives
// the text as its summary too, and asking for the encrypted content gives
// the gateway's, which holds the text; content stays as it is.
TEST(ResponsesAnswer, ReasoningAsTheRequestAsks) {
  // A null summary counts as not asked. "auto" and "detailed" both count as asking.
  // reasoning.encrypted_content is found among other include names.
  struct Case {
    const char* name;
    const char* request;
    bool summary;
    bool encrypted;
  };
  const Case cases[] = {
      {"nothing asked", R"({"input":"x"})", false, false},
      {"effort alone, a null summary", R"({"reasoning":{"effort":"high","summary":null}})", false, false},
      {"a summary", R"({"reasoning":{"summary":"auto"}})", true, false},
      {"encrypted content among the includes",
       R"({"include":["message.output_text.logprobs","reasoning.encrypted_content"]})", false, true},
      {"both, as a stateless client asks",
       R"({"store":false,"reasoning":{"effort":"low","summary":"detailed"},"include":["reasoning.encrypted_content"]})",
       true, true},
  };
  base::FakeClock clock;
  // The reasoning text ends with a non-ASCII character, which checks that it comes back intact
  // through the base64 in encrypted_content.
  const bj::object completion = obj(R"({"choices":[{"message":{"content":"42","reasoning_content":"6 × 7 岚"}}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReasoningAsked asked = reasoning_asked(obj(c.request));
    EXPECT_EQ(asked.summary, c.summary);
    EXPECT_EQ(asked.encrypted_content, c.encrypted);
    auto answer = responses_answer_from_chat(completion, {}, clock, {}, asked);
    const bj::object& item = answer["output"].at(0).as_object();
    EXPECT_EQ(item.at("content"), base::json::parse(R"([{"type":"reasoning_text","text":"6 × 7 岚"}])"));
    EXPECT_EQ(item.at("summary"),
              c.summary ? base::json::parse(R"([{"type":"summary_text","text":"6 × 7 岚"}])") : bj::value(bj::array()));
    ASSERT_EQ(item.contains("encrypted_content"), c.encrypted);
    if (c.encrypted) {
      const std::string sealed(item.at("encrypted_content").as_string());
      // The sealed value must not contain the text in plain form. Only the base64 of it may
      // appear.
      EXPECT_EQ(sealed.find("6 × 7"), std::string::npos) << "opaque";
      // value_or supplies an empty text when the value is not read as the gateway's. A failed read
      // then shows up as a mismatch rather than an exception.
      EXPECT_EQ(gateway_reasoning(sealed).value_or(GatewayReasoning{}).text, "6 × 7 岚");
    }
  }
}

// A reasoning item comes back as the reasoning_content of its turn from
// whatever of it the client kept: the gateway's encrypted_content alone
// rebuilds the text; another provider's is not read (its readable text
// still goes, and the leaving out is logged), nor is a value that only looks
// like the gateway's.
TEST(ResponsesMessages, ReasoningComesBackFromTheGatewaysEncryptedContent) {
  // ours is made with no signed entry. prefix is the thinking mark and colon that start the
  // gateway's form. The cases use it to build values that begin like the gateway's but fail to
  // read.
  const std::string ours = gateway_encrypted_content("6 × 7 岚");
  const std::string prefix = std::string(GATEWAY_THINKING_SIGNATURE) + ":";
  struct Case {
    const char* name;
    std::string item;       // the members after "type":"reasoning"
    const char* reasoning;  // the turn's reasoning_content; nullptr: none
    bool logged;
  };
  // When the summary holds only part of the text, the encrypted_content still supplies the whole
  // text. A reasoning_text content outranks the encrypted_content. Another provider's value is
  // never read: its summary text is used if there is one, and the omission is logged. A prefix
  // followed by something that is not base64, an unreadable signed part, or bytes that are not
  // valid text all count as not the gateway's. Each leaves no reasoning_content and is logged.
  const Case cases[] = {
      {"ours alone", R"("id":"rs_1","summary":[],"encrypted_content":")" + ours + "\"", "6 × 7 岚", false},
      {"ours beside a summary it holds whole",
       R"("summary":[{"type":"summary_text","text":"6 × 7"}],"encrypted_content":")" + ours + "\"", "6 × 7 岚", false},
      {"content first", R"("content":[{"type":"reasoning_text","text":"own"}],"encrypted_content":")" + ours + "\"",
       "own", false},
      {"another provider's, with its summary",
       R"("summary":[{"type":"summary_text","text":"Checked."}],"encrypted_content":"gAAAAABoZ2x1bWFybw==")",
       "Checked.", true},
      {"another provider's alone", R"("summary":[],"encrypted_content":"gAAAAABoZ2x1bWFybw==")", nullptr, true},
      {"our prefix, no base64", R"("summary":[],"encrypted_content":")" + prefix + "not base64!\"", nullptr, true},
      {"ours with a signed part that does not read", R"("summary":[],"encrypted_content":")" + ours + ":not base64!\"",
       nullptr, true},
      {"our prefix, bytes that are no text",
       R"("summary":[],"encrypted_content":")" + prefix + base::crypto::base64_encode("\xff\xfe") + "\"", nullptr,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture is made inside each case on the "lumaro.responses" logger, so every case starts
    // with an empty log.
    base::LogCapture log("lumaro.responses");
    auto body = obj(R"({"input":[{"role":"user","content":"go"},{"type":"reasoning",)" + c.item + R"(},
        {"type":"function_call","call_id":"c1","name":"sh","arguments":"{}"},
        {"type":"function_call_output","call_id":"c1","output":"ok"}]})");
    const bj::array messages = responses_messages(body);
    // In every case the turn keeps its call even when its reasoning is dropped. That gives three
    // messages: user, assistant and tool.
    ASSERT_EQ(messages.size(), 3u) << base::json::dump(messages);
    const bj::object& turn = messages[1].as_object();
    EXPECT_EQ(turn.at("tool_calls").at(0).at("id"), "c1");
    if (c.reasoning) {
      EXPECT_EQ(turn.at("reasoning_content"), c.reasoning);
    } else {
      EXPECT_FALSE(turn.contains("reasoning_content")) << base::json::dump(turn);
    }
    // The log names encrypted_content exactly in the cases where an item's value was left out. No
    // log is expected when the gateway's own value is read.
    EXPECT_EQ(log.contains("encrypted_content"), c.logged) << log.text();
  }
}

// The three calls come first in the output with nothing ahead of them, so the first takes index 0
// and its id is "fc_" followed by the serial and "_0". The arguments text passes through unparsed
// and unchecked.
TEST(ResponsesAnswer, ToolCallsBecomeFunctionCallItems) {
  base::FakeClock clock;
  auto answer = responses_answer_from_chat(obj(R"({"choices": [{"message": {"content": null, "tool_calls": [
      {"id": "c1", "type": "function", "function": {"name": "get", "arguments": "{\"city\":\"Paris\"}"}},
      {"id": "c2", "type": "function", "function": {"name": "put", "arguments": "not json"}},
      {"id": "c3", "type": "function", "function": {"name": "now", "arguments": ""}}]}}]})"),
                                           {}, clock);
  const auto& output = answer["output"].as_array();
  // No empty message beside the calls.
  ASSERT_EQ(output.size(), 3u);
  const std::string serial = std::string(answer["id"].as_string()).substr(5);
  EXPECT_EQ(output[0], obj(R"({"type":"function_call","id":"fc_)" + serial +
                           R"(_0","status":"completed","call_id":"c1","name":"get",
                    "arguments":"{\"city\":\"Paris\"}"})"));
  // Arguments that are not JSON stay the text they were; none at all are
  // the empty object.
  EXPECT_EQ(output[1].at("arguments"), "not json");
  EXPECT_EQ(output[2].at("arguments"), "{}");
}

}  // namespace
}  // namespace lumaro::protocol
