/*
 * Exercises the two streaming converters by feeding them recorded upstream payloads and comparing
 * what comes out, either condensed to one-line summaries or byte for byte. The summarizers parse
 * each emitted frame back, assert its wire shape on the way, and reduce it to a short line such as
 * "content_block_delta 0 Hel" or "args 0 {}". The run helpers push payloads in order: for the
 * Chat-to-Messages converter the literal "[DONE]" goes to handle_done and every other item to
 * handle_chunk, while the Messages-to-Chat converter takes every item as one event. Each case
 * builds a fresh converter, and fake clocks pin message ids and created times. Usage is checked
 * twice: as the client's frames show it and as usage() records it.
 */
#include "protocol/stream_converter.h"

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "protocol/converter.h"
#include "protocol/protocol_testing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumaro::protocol {
namespace {

namespace bj = boost::json;
using base::json::get_int;
using base::json::get_object;
using base::json::get_string;
using Lines = std::vector<std::string>;

using testing::obj;

// Renders the two named counts as " a/b", for example " 20/7", or nothing when the frame has no
// usage object, so a summary only grows counts where some were sent.
std::string usage_text(const bj::object* u, const char* a, const char* b) {
  if (u == nullptr) return "";
  return " " + std::to_string(get_int(*u, a)) + "/" + std::to_string(get_int(*u, b));
}

// One Anthropic frame as a short line: its event and the members that matter.
std::string summarize_anthropic(const std::string& frame) {
  const std::string event_prefix = "event: ";
  // A Messages frame must read "event: <type>\ndata: <json>\n\n"; a malformed one is reported, and
  // the parse below still runs on it.
  EXPECT_TRUE(frame.starts_with(event_prefix) && frame.ends_with("\n\n")) << frame;
  const std::size_t nl = frame.find('\n');
  const std::string event = frame.substr(event_prefix.size(), nl - event_prefix.size());
  // The data line runs from just past the first newline up to the closing blank line, so its
  // length is size - nl - 3: the newline itself plus the two trailing ones. For "event: x\ndata:
  // {}\n\n" (19 bytes, nl at 8) that gives 8 bytes, "data: {}".
  const std::string data = frame.substr(nl + 1, frame.size() - nl - 3);
  EXPECT_TRUE(data.starts_with("data: ")) << frame;
  // Skips the six characters of "data: " and parses the rest as the event's JSON object.
  const bj::object p = obj(std::string_view(data).substr(6));
  // The payload's own type has to repeat the event name, so a frame whose two labels disagree
  // fails here.
  EXPECT_EQ(get_string(p, "type"), event) << frame;

  std::string s = event;
  // Each event keeps only what the expectations compare; events with no branch below, such as
  // message_start and message_stop, reduce to their bare name.
  if (event == "content_block_start") {
    const bj::object& block = *get_object(p, "content_block");
    s += " " + std::to_string(get_int(p, "index")) + " " + get_string(block, "type");
    // A tool_use start also shows its id and name, giving lines like "content_block_start 1
    // tool_use call_1 get_weather".
    if (get_string(block, "type") == "tool_use") s += " " + get_string(block, "id") + " " + get_string(block, "name");
  } else if (event == "content_block_delta") {
    const bj::object& delta = *get_object(p, "delta");
    // A delta carries one of text, partial_json or thinking, so joining the three shows whichever
    // it has; a signature delta then reads "content_block_delta 0 signed <signature>".
    s += " " + std::to_string(get_int(p, "index")) + " " + get_string(delta, "text") +
         get_string(delta, "partial_json") + get_string(delta, "thinking");
    if (get_string(delta, "type") == "signature_delta") s += "signed " + get_string(delta, "signature");
  } else if (event == "content_block_stop") {
    s += " " + std::to_string(get_int(p, "index"));
  } else if (event == "message_delta") {
    // message_delta shows its stop reason and its usage as input/output, for example
    // "message_delta end_turn 20/7".
    s += " " + get_string(*get_object(p, "delta"), "stop_reason") +
         usage_text(get_object(p, "usage"), "input_tokens", "output_tokens");
    // Cache reads are shown only when the member is present, so streams without them keep the
    // short form.
    if (const bj::object* u = get_object(p, "usage"); u != nullptr && u->contains("cache_read_input_tokens"))
      s += " cached " + std::to_string(get_int(*u, "cache_read_input_tokens"));
  }
  return s;
}

// One Chat frame as a short line.
std::string summarize_chat(const std::string& frame) {
  // A Chat frame is "data: <json>\n\n"; the end marker is compared whole before any parse, since
  // it is not JSON.
  EXPECT_TRUE(frame.starts_with("data: ") && frame.ends_with("\n\n")) << frame;
  if (frame == "data: [DONE]\n\n") return "[DONE]";
  // Drops the six characters of "data: " and the two trailing newlines, hence size - 8.
  const bj::object p = obj(std::string_view(frame).substr(6, frame.size() - 8));
  // Each chunk names its answer, as the answer in one piece does.
  EXPECT_EQ(p.size(), p.contains("usage") ? 6u : 5u) << "chunks carry their names, choices and usage: " << frame;
  EXPECT_FALSE(get_string(p, "id").empty()) << frame;
  EXPECT_EQ(get_string(p, "object"), "chat.completion.chunk") << frame;
  EXPECT_TRUE(p.contains("created") && p.contains("model")) << frame;
  // Only the first choice is read, as every chunk these tests expect carries a single one.
  const bj::object& choice = p.at("choices").as_array().at(0).as_object();
  const bj::object& delta = choice.at("delta").as_object();
  // A finishing chunk is recognised before anything else and shows its reason, prompt and
  // completion counts and the total, e.g. "finish stop 5/2/7".
  if (!choice.at("finish_reason").is_null()) {
    return "finish " + std::string(choice.at("finish_reason").as_string()) +
           usage_text(get_object(p, "usage"), "prompt_tokens", "completion_tokens") +
           (p.contains("usage") ? "/" + std::to_string(get_int(*get_object(p, "usage"), "total_tokens")) : "");
  }
  // Role and content chunks are told apart from call chunks by having no tool_calls; any other
  // chunk must carry a call, and one that does not makes at() throw, which fails the test.
  if (delta.contains("role") && !delta.contains("tool_calls")) return "role";
  if (delta.contains("content") && !delta.contains("tool_calls")) return "text " + get_string(delta, "content");
  const bj::object& call = delta.at("tool_calls").as_array().at(0).as_object();
  const bj::object& function = call.at("function").as_object();
  // A call's first chunk carries its id and name with its arguments in brackets, often "[]"; later
  // chunks carry only argument text and read "args <index> <text>".
  if (call.contains("id")) {
    // A call's chunk may name the role too.
    return std::string(delta.contains("role") ? "role+" : "") + "tool " + std::to_string(get_int(call, "index")) + " " +
           get_string(call, "id") + " " + get_string(function, "name") + " [" + get_string(function, "arguments") + "]";
  }
  return "args " + std::to_string(get_int(call, "index")) + " " + get_string(function, "arguments");
}

// Feeds a recorded upstream stream: "[DONE]" is the done line, anything
// else one parsed chunk.
Lines run_chat_stream(MessagesStreamFromChat& conv, const std::vector<std::string>& upstream) {
  Lines out;
  for (const auto& item : upstream) {
    // The literal "[DONE]" stands for the upstream's done line; every other item is parsed as one
    // chunk, and each frame out is summarized in order.
    Frames frames = item == "[DONE]" ? conv.handle_done() : conv.handle_chunk(obj(item));
    for (const auto& f : frames) out.push_back(summarize_anthropic(f));
  }
  return out;
}

Lines run_anthropic_stream(ChatStreamFromMessages& conv, const std::vector<std::string>& upstream) {
  Lines out;
  // The id is local to one call, so all chunks of one run must share the id of its first chunk; a
  // test that feeds one stream in two calls checks each part on its own.
  std::string id;  // one for the whole stream
  for (const auto& item : upstream) {
    Frames frames = conv.handle_event(obj(item));
    for (const auto& f : frames) {
      out.push_back(summarize_chat(f));
      // The end marker has no id to compare.
      if (out.back() == "[DONE]") continue;
      const std::string chunk_id = get_string(obj(std::string_view(f).substr(6, f.size() - 8)), "id");
      if (id.empty()) id = chunk_id;
      EXPECT_EQ(chunk_id, id) << f;
    }
  }
  return out;
}

std::string text_chunk(const char* text) {
  // The text is spliced in as it stands, so it must need no JSON escaping; the chunk has one
  // choice and a null finish reason.
  return std::string(R"({"choices":[{"index":0,"delta":{"content":")") + text + R"("},"finish_reason":null}]})";
}

TEST(MessagesStreamFromChat, RecordedStreams) {
  // Carries the upstream's id and model; the converters below are named "target-model", and as
  // MessageModelAndIds shows, a non-empty converter name wins over the upstream's.
  const char* role =
      R"({"id":"c","model":"up","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})";
  // A finish with an empty delta; "stop" reads as end_turn in the client's message_delta.
  const char* stop = R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
  // "tool_calls" reads as tool_use.
  const char* tool_stop = R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})";
  // A usage chunk with no choices; its 20/7 reaches the client's message_delta whether it arrives
  // before or after the finishing chunk, because the delta is held until usage or [DONE].
  const char* usage = R"({"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":7}})";
  // Each case is the upstream stream in order and the summarized frames wanted. Blocks open one at
  // a time, so interleaved call arguments are held and replayed once the earlier call's block
  // closes; a new id starts a new call even on a reused index or with no index; a "stop" finish
  // after a call still reads tool_use, while "length" stays max_tokens; reasons outside the map
  // pass unchanged; anything after the close, even a second [DONE], yields nothing; with no usage
  // the counts read 0/0.
  struct Case {
    const char* name;
    std::vector<std::string> upstream;
    Lines want;
  } cases[] = {
      {"text",
       {role, text_chunk("Hel"), text_chunk("lo"), stop, "[DONE]"},
       {"message_start", "content_block_start 0 text", "content_block_delta 0 Hel", "content_block_delta 0 lo",
        "content_block_stop 0", "message_delta end_turn 0/0", "message_stop"}},
      {"text then a tool call",
       {text_chunk("Let me look."),
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":\"Paris\"}"}}]}}]})",
        tool_stop, "[DONE]"},
       {"message_start", "content_block_start 0 text", "content_block_delta 0 Let me look.", "content_block_stop 0",
        "content_block_start 1 tool_use call_1 get_weather", "content_block_delta 1 {\"city\":\"Paris\"}",
        "content_block_stop 1", "message_delta tool_use 0/0", "message_stop"}},
      {"two interleaved tool calls: blocks follow one another, no argument is lost",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{\"x\":"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":"{\"y\":"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}},{"index":1,"function":{"arguments":"2}"}}]}}]})",
        tool_stop, "[DONE]"},
       {"message_start", "content_block_start 0 tool_use a f",
        "content_block_delta 0 {\"x\":", "content_block_delta 0 1}", "content_block_stop 0",
        "content_block_start 1 tool_use b g", "content_block_delta 1 {\"y\":", "content_block_delta 1 2}",
        "content_block_stop 1", "message_delta tool_use 0/0", "message_stop"}},
      {"calls without an index: another id starts another call, a delta without one continues the last",
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"g1","type":"function","function":{"name":"search","arguments":"{\"q\":"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"\"x\"}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"id":"g2","type":"function","function":{"name":"search","arguments":"{\"q\":\"y\"}"}}]}}]})",
        R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", "[DONE]"},
       {"message_start", "content_block_start 0 tool_use g1 search", "content_block_delta 0 {\"q\":",
        "content_block_delta 0 \"x\"}", "content_block_stop 0", "content_block_start 1 tool_use g2 search",
        "content_block_delta 1 {\"q\":\"y\"}", "content_block_stop 1", "message_delta tool_use 0/0", "message_stop"}},
      {"one index given to two calls: the second id starts the second call",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"b","function":{"name":"f","arguments":"{\"n\":2}"}}]}}]})",
        tool_stop, "[DONE]"},
       {"message_start", "content_block_start 0 tool_use a f", "content_block_delta 0 {}", "content_block_stop 0",
        "content_block_start 1 tool_use b f", "content_block_delta 1 {\"n\":2}", "content_block_stop 1",
        "message_delta tool_use 0/0", "message_stop"}},
      {"text after a call: the call's block closes first",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{\"k\":1}"}}]}}]})",
        text_chunk("done"), tool_stop, "[DONE]"},
       {"message_start", "content_block_start 0 tool_use a f", "content_block_delta 0 {\"k\":1}",
        "content_block_stop 0", "content_block_start 1 text", "content_block_delta 1 done", "content_block_stop 1",
        "message_delta tool_use 0/0", "message_stop"}},
      {"text and a tool call in one chunk: text first",
       {R"({"choices":[{"delta":{"content":"hi","tool_calls":[{"id":"a","function":{"name":"f"}}]},"finish_reason":"length"}]})",
        "[DONE]"},
       {"message_start", "content_block_start 0 text", "content_block_delta 0 hi", "content_block_stop 0",
        "content_block_start 1 tool_use a f", "content_block_stop 1", "message_delta max_tokens 0/0", "message_stop"}},
      {"usage before the finish reaches the client",
       {text_chunk("x"), usage, stop, "[DONE]"},
       {"message_start", "content_block_start 0 text", "content_block_delta 0 x", "content_block_stop 0",
        "message_delta end_turn 20/7", "message_stop"}},
      {"the finish waits for the usage that follows it",
       {text_chunk("x"), stop, usage, "[DONE]"},
       {"message_start", "content_block_start 0 text", "content_block_delta 0 x", "content_block_stop 0",
        "message_delta end_turn 20/7", "message_stop"}},
      {"done as the very first line", {"[DONE]"}, {"message_start", "message_delta end_turn 0/0", "message_stop"}},
      {"finish reason outside the map passes unchanged",
       {R"({"choices":[{"delta":{},"finish_reason":"function_call"}]})", "[DONE]"},
       {"message_start", "message_delta function_call 0/0", "message_stop"}},
      {"nothing after the close",
       {stop, "[DONE]", "[DONE]", text_chunk("late")},
       {"message_start", "message_delta end_turn 0/0", "message_stop"}},
  };
  // A fresh converter per case, since each serves one upstream attempt; every case must end
  // closed, including the one fed only [DONE] and the one fed stray lines after it.
  for (const auto& c : cases) {
    MessagesStreamFromChat conv("target-model");
    EXPECT_EQ(run_chat_stream(conv, c.upstream), c.want) << c.name;
    EXPECT_TRUE(conv.closed()) << c.name;
  }
}

// A Chat provider's reasoning_content, as a reasoning model streams it,
// reaches a Messages client that asked for thinking as a thinking block
// before the text; a tool call that never got argument text is still a
// whole tool_use block.
TEST(MessagesStreamFromChat, ReasoningBecomesAThinkingBlockWhenAsked) {
  // One reasoning-model stream: reasoning pieces, then text, a tool call whose arguments stay
  // empty, the finish, and a usage chunk with cache and reasoning details.
  const std::vector<std::string> upstream = {
      R"({"id":"c1","model":"r1","choices":[{"index":0,"delta":{"role":"assistant","content":null,"reasoning_content":""}}]})",
      R"({"choices":[{"index":0,"delta":{"content":null,"reasoning_content":"The user"}}]})",
      R"({"choices":[{"index":0,"delta":{"content":null,"reasoning_content":" wants the time."}}]})",
      R"({"choices":[{"index":0,"delta":{"content":"Checking.","reasoning_content":null}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_0","type":"function",
          "function":{"name":"get_time","arguments":""}}]}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":307,"completion_tokens":52,"total_tokens":359,
          "prompt_tokens_details":{"cached_tokens":256},"completion_tokens_details":{"reasoning_tokens":40}}})",
      "[DONE]"};
  // With thinking asked, the reasoning becomes block 0 and is signed with the gateway's mark
  // before it closes, pushing text and the call to blocks 1 and 2; the call still gets a whole
  // block with no argument delta. The message_delta's 51 is the 307 prompt tokens less the 256
  // cached ones, which are shown apart.
  const Lines asked = {"message_start",
                       "content_block_start 0 thinking",
                       "content_block_delta 0 The user",
                       "content_block_delta 0  wants the time.",
                       "content_block_delta 0 signed " + std::string(GATEWAY_THINKING_SIGNATURE),
                       "content_block_stop 0",
                       "content_block_start 1 text",
                       "content_block_delta 1 Checking.",
                       "content_block_stop 1",
                       "content_block_start 2 tool_use call_0 get_time",
                       "content_block_stop 2",
                       "message_delta tool_use 51/52 cached 256",
                       "message_stop"};
  // Cases differ in whether thinking was asked and in the member the reasoning sits under, which
  // defaults to reasoning_content.
  struct Case {
    const char* name;
    bool with_thinking;
    Lines want;
    // The member the provider puts its reasoning in.
    std::string member = "reasoning_content";
  } cases[] = {
      {"asked", true, asked},
      {"asked, the reasoning under the member some Chat servers use", true, asked, "reasoning"},
      {"not asked",
       false,
       {"message_start", "content_block_start 0 text", "content_block_delta 0 Checking.", "content_block_stop 0",
        "content_block_start 1 tool_use call_0 get_time", "content_block_stop 1",
        "message_delta tool_use 51/52 cached 256", "message_stop"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    // Rewrites the member name in every line, so the same stream also tests the "reasoning"
    // spelling; the default leaves the lines unchanged.
    for (const auto& line : upstream) lines.push_back(base::text::replace_all(line, "reasoning_content", c.member));
    // With thinking off the reasoning is dropped, and the text becomes block 0 and the call block
    // 1.
    MessagesStreamFromChat conv("m", base::system_clock(), c.with_thinking);
    EXPECT_EQ(run_chat_stream(conv, lines), c.want) << c.name;
    // Recorded usage is the same whether or not the reasoning was shown: input 51 (307 less 256
    // cached), output 52, no cache writes, 256 cache reads and 40 reasoning tokens.
    EXPECT_EQ(conv.usage(), (NormalizedUsage{51, 52, 0, 256, 40})) << c.name;
  }
}

// A thinking block is signed before it closes, as a Messages provider
// streams it, always under the gateway's mark, so that a Messages client
// keeps it as thinking and sends it back as such, never as visible text,
// and the gateway knows it for a Chat provider's; what the provider signed
// of it rides along, to go back to it.
TEST(MessagesStreamFromChat, ThinkingIsSignedBeforeItCloses) {
  // The mark every thinking block is signed with when the provider signed nothing.
  const std::string gateway(GATEWAY_THINKING_SIGNATURE);
  // The signature expected when the provider did sign: gateway_thinking_signature applied to the
  // provider's reasoning_details entry, given as that entry's JSON text.
  const auto carrying = [](const char* entry) { return gateway_thinking_signature(entry); };
  // Cases cover a provider that signs nothing; a signature arriving a chunk after its text but
  // before the block closes; one arriving after the close, which is dropped and signs no later
  // block; one signature per block; reasoning held behind an open call keeping the signature it
  // came with; and thinking the stream ends in, which [DONE] still signs.
  struct Case {
    const char* name;
    std::vector<std::string> upstream;
    Lines want;
  } cases[] = {
      {"a provider that signs nothing: the gateway's signature",
       {R"({"choices":[{"delta":{"reasoning_content":"Think."}}]})", text_chunk("Done."), "[DONE]"},
       {"message_start", "content_block_start 0 thinking", "content_block_delta 0 Think.",
        "content_block_delta 0 signed " + gateway, "content_block_stop 0", "content_block_start 1 text",
        "content_block_delta 1 Done.", "content_block_stop 1", "message_delta end_turn 0/0", "message_stop"}},
      {"OpenRouter: the model's own signature, given after its text, under the gateway's mark",
       {R"({"choices":[{"delta":{"reasoning":"Think.","reasoning_details":[{"type":"reasoning.text","text":"Think.",
            "format":"anthropic-claude-v1","index":0}]}}]})",
        R"({"choices":[{"delta":{"reasoning":"","reasoning_details":[{"type":"reasoning.text","signature":"EqQBCkgIB",
            "format":"anthropic-claude-v1","index":0}]}}]})",
        text_chunk("Done."), "[DONE]"},
       {"message_start", "content_block_start 0 thinking", "content_block_delta 0 Think.",
        "content_block_delta 0 signed " +
            carrying(R"({"type":"reasoning.text","signature":"EqQBCkgIB","format":"anthropic-claude-v1","index":0})"),
        "content_block_stop 0", "content_block_start 1 text", "content_block_delta 1 Done.", "content_block_stop 1",
        "message_delta end_turn 0/0", "message_stop"}},
      {"a signature that comes after its block closed signs nothing, nor the next block",
       {R"({"choices":[{"delta":{"reasoning_content":"Think."}}]})", text_chunk("Done."),
        R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","signature":"late"}]}}]})",
        R"({"choices":[{"delta":{"reasoning_content":"More."}}]})", "[DONE]"},
       {"message_start", "content_block_start 0 thinking", "content_block_delta 0 Think.",
        "content_block_delta 0 signed " + gateway, "content_block_stop 0", "content_block_start 1 text",
        "content_block_delta 1 Done.", "content_block_stop 1", "content_block_start 2 thinking",
        "content_block_delta 2 More.", "content_block_delta 2 signed " + gateway, "content_block_stop 2",
        "message_delta end_turn 0/0", "message_stop"}},
      {"each block its own signature, the second given with the text that opens it",
       {R"({"choices":[{"delta":{"reasoning_content":"A.","reasoning_details":[{"signature":"sigA"}]}}]})",
        text_chunk("Done."),
        R"({"choices":[{"delta":{"reasoning_content":"B.","reasoning_details":[{"signature":"sigB"}]}}]})", "[DONE]"},
       {"message_start", "content_block_start 0 thinking", "content_block_delta 0 A.",
        "content_block_delta 0 signed " + carrying(R"({"signature":"sigA"})"), "content_block_stop 0",
        "content_block_start 1 text", "content_block_delta 1 Done.", "content_block_stop 1",
        "content_block_start 2 thinking", "content_block_delta 2 B.",
        "content_block_delta 2 signed " + carrying(R"({"signature":"sigB"})"), "content_block_stop 2",
        "message_delta end_turn 0/0", "message_stop"}},
      {"reasoning that waits behind an open call keeps the signature it came with",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{\"a\":"}}]}}]})",
        R"({"choices":[{"delta":{"reasoning_content":"Hm.","reasoning_details":[{"signature":"sigW"}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})", "[DONE]"},
       {"message_start", "content_block_start 0 tool_use c1 f", "content_block_delta 0 {\"a\":",
        "content_block_delta 0 1}", "content_block_stop 0", "content_block_start 1 thinking",
        "content_block_delta 1 Hm.", "content_block_delta 1 signed " + carrying(R"({"signature":"sigW"})"),
        "content_block_stop 1", "message_delta tool_use 0/0", "message_stop"}},
      {"thinking the stream ends in is signed too",
       {R"({"choices":[{"delta":{"reasoning_content":"Hm"}}]})", "[DONE]"},
       {"message_start", "content_block_start 0 thinking", "content_block_delta 0 Hm",
        "content_block_delta 0 signed " + gateway, "content_block_stop 0", "message_delta end_turn 0/0",
        "message_stop"}},
  };
  for (const auto& c : cases) {
    // Thinking is asked in every case, so reasoning always opens a thinking block.
    MessagesStreamFromChat conv("m", base::system_clock(), true);
    EXPECT_EQ(run_chat_stream(conv, c.upstream), c.want) << c.name;
  }
}

TEST(MessagesStreamFromChat, FramesAreWhatTheClientReads) {
  // The half second shows that the id takes whole seconds: 1'700'000'000.5 yields the prefix
  // "msg_stream_1700000000_".
  const base::FakeClock clock(1'700'000'000.5);
  // An empty model leaves the name to the upstream, so message_start below says "up-model", taken
  // from the first chunk.
  MessagesStreamFromChat conv("", clock);
  // The first chunk yields three frames: message_start, the text block's start with empty text,
  // and the text delta; the non-ASCII text passes through as raw UTF-8.
  Frames start = conv.handle_chunk(obj(R"({"model":"up-model","choices":[{"delta":{"content":"岚"}}]})"));
  ASSERT_EQ(start.size(), 3u);
  EXPECT_TRUE(conv.message_id().starts_with("msg_stream_1700000000_")) << conv.message_id();
  // message_start carries zero usage both inside the message and at its top level.
  EXPECT_EQ(start[0], "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"" +
                          conv.message_id() +
                          "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"up-model\",\"content\":[],"
                          "\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":0,"
                          "\"output_tokens\":0}},\"usage\":{\"input_tokens\":0,\"output_tokens\":0}}\n\n");
  EXPECT_EQ(start[1],
            "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
            "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n");
  EXPECT_EQ(start[2],
            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
            "\"delta\":{\"type\":\"text_delta\",\"text\":\"岚\"}}\n\n");
  // With no finish given, [DONE] closes the open text block first, then sends message_delta with
  // end_turn and message_stop; with no usage chunk the counts stay 0.
  Frames done = conv.handle_done();
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[1],
            "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
            "\"stop_sequence\":null},\"usage\":{\"input_tokens\":0,\"output_tokens\":0}}\n\n");
  EXPECT_EQ(done[2], "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

TEST(MessagesStreamFromChat, MessageModelAndIds) {
  // The default fake clock reads 1700000000 seconds, as the prefix below shows.
  const base::FakeClock clock;
  MessagesStreamFromChat first("", clock);
  MessagesStreamFromChat second("", clock);
  // Two converters on one clock still get different ids: the suffix rises by one from the first
  // converter to the next.
  EXPECT_NE(first.message_id(), second.message_id());
  const std::string prefix = "msg_stream_1700000000_";
  ASSERT_TRUE(first.message_id().starts_with(prefix) && second.message_id().starts_with(prefix));
  EXPECT_EQ(std::stoll(second.message_id().substr(prefix.size())),
            std::stoll(first.message_id().substr(prefix.size())) + 1);

  // [DONE] first names the converter's own model only.
  const bj::object start = obj(first.handle_done().front().substr(std::string("event: message_start\ndata: ").size()));
  EXPECT_EQ(get_string(*get_object(start, "message"), "model"), "");
  // A named converter keeps its own name even though the chunk names "up".
  MessagesStreamFromChat named("target");
  const std::string frame = named.handle_chunk(obj(R"({"model":"up","choices":[{"delta":{}}]})")).front();
  EXPECT_NE(frame.find("\"model\":\"target\""), std::string::npos) << frame;
}

TEST(MessagesStreamFromChat, AccountingKeepsUsageTheClientDidNotSee) {
  struct Case {
    const char* name;
    std::vector<std::string> upstream;
    NormalizedUsage want;
  } cases[] = {
      {"usage chunk after the finish, as chat upstreams send it",
       {text_chunk("x"), R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
        R"({"choices":[],"usage":{"prompt_tokens":120,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":100}}})",
        "[DONE]"},
       {20, 7, 0, 100, 0}},
      {"usage on the finishing chunk itself",
       {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":2}})",
        "[DONE]"},
       {9, 2, 0, 0, 0}},
      {"no usage at all", {text_chunk("x"), "[DONE]"}, {}},
  };
  // In the first case 120 prompt tokens with 100 cached record as 20 input and 100 cache reads;
  // usage on the finishing chunk itself counts like a separate chunk; with none, usage() is all
  // zeros.
  for (const auto& c : cases) {
    MessagesStreamFromChat conv("m");
    run_chat_stream(conv, c.upstream);
    EXPECT_EQ(conv.usage(), c.want) << c.name;
    // has_usage is expected exactly when some count is non-zero, which in these cases matches
    // whether any usage object arrived.
    EXPECT_EQ(conv.has_usage(), c.want != NormalizedUsage{}) << c.name;
  }
}

TEST(ChatStreamFromMessages, RecordedStreams) {
  // Input 25 comes from here; the output of 1 is replaced by message_delta's 12, so the first case
  // finishes "25/12/37".
  const char* start = R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":25,"output_tokens":1}}})";
  const char* text_start = R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
  const char* ping = R"({"type":"ping"})";
  const char* text_delta = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})";
  const char* stop0 = R"({"type":"content_block_stop","index":0})";
  // A tool_use at Messages index 1 becomes Chat call 0, since calls are numbered among themselves.
  const char* tool_start =
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu_1","name":"f","input":{}}})";
  const char* json1 =
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})";
  const char* json2 =
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})";
  const char* stop1 = R"({"type":"content_block_stop","index":1})";
  // tool_use reads as tool_calls in the finishing chunk.
  const char* message_delta =
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":12}})";
  const char* message_stop = R"({"type":"message_stop"})";
  // Each case is the event stream, the summarized chunks wanted, and whether done() holds before
  // the last event. Mapped reasons: tool_use to tool_calls, refusal to content_filter, max_tokens
  // to length, others and an absent one to stop. An empty partial_json passes as "args 1 " but
  // counts as no argument text, so the close still sends {}. Thinking, signatures, errors, unknown
  // events and deltas for unopened indexes yield nothing, and message_stop without message_delta
  // gives [DONE] with no finishing chunk.
  struct Case {
    const char* name;
    std::vector<std::string> upstream;
    Lines want;
    bool done_after_second_last;  // `done` before the last item is fed
  } cases[] = {
      {"text and a tool call",
       {start, text_start, ping, text_delta, stop0, tool_start, json1, json2, stop1, message_delta, message_stop},
       {"role", "text Hi", "tool 0 tu_1 f []", "args 0 {\"a\":", "args 0 1}", "finish tool_calls 25/12/37", "[DONE]"},
       true},
      {"a stream that opens with a tool call names the role in the call's chunk",
       {tool_start, json1, message_delta},
       {"role+tool 0 tu_1 f []", "args 0 {\"a\":", "finish tool_calls 0/12/12"},
       false},
      {"stop reason outside the map, no usage",
       {text_start, R"({"type":"message_delta","delta":{"stop_reason":"pause_turn"}})", message_stop},
       {"role", "finish stop", "[DONE]"},
       true},
      {"a refusal is a filtered answer",
       {text_start, text_delta, R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})", message_stop},
       {"role", "text Hi", "finish content_filter", "[DONE]"},
       true},
      {"a tool call that closes without argument text has the empty object",
       {tool_start, stop1, R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu_2",
            "name":"g","input":{}}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})",
        R"({"type":"content_block_stop","index":2})", message_delta, message_stop},
       {"role+tool 0 tu_1 f []", "args 0 {}", "tool 1 tu_2 g []", "args 1 ", "args 1 {}", "finish tool_calls 0/12/12",
        "[DONE]"},
       true},
      {"one still open at the finish gets it before the finishing chunk",
       {tool_start, message_delta},
       {"role+tool 0 tu_1 f []", "args 0 {}", "finish tool_calls 0/12/12"},
       false},
      {"an answer without blocks still names the role first",
       {R"({"type":"message_delta","delta":{}})"},
       {"role", "finish stop"},
       false},
      {"max_tokens",
       {R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{}})"},
       {"role", "finish length"},
       false},
      {"thinking, signatures, errors and strays give nothing",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})",
        R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
        R"({"type":"error","error":{"type":"overloaded_error"}})", R"({"type":"something_new"})", message_stop},
       {"role", "[DONE]"},
       false},
      {"message_stop alone completes the answer",
       {text_start, text_delta, message_stop},
       {"role", "text Hi", "[DONE]"},
       false},
      {"nothing after done",
       {message_delta, message_stop, text_delta, message_delta, message_stop},
       {"role", "finish tool_calls 0/12/12", "[DONE]"},
       true},
  };
  for (const auto& c : cases) {
    ChatStreamFromMessages conv;
    // All but the last event go in first, so done() shows whether the answer was complete before
    // it; every case has at least one event.
    std::vector<std::string> head(c.upstream.begin(), c.upstream.end() - 1);
    Lines got = run_anthropic_stream(conv, head);
    EXPECT_EQ(conv.done(), c.done_after_second_last) << c.name;
    for (auto& line : run_anthropic_stream(conv, {c.upstream.back()})) got.push_back(std::move(line));
    EXPECT_EQ(got, c.want) << c.name;
    // After the last event every case is done.
    EXPECT_TRUE(conv.done()) << c.name;
  }
}

TEST(ChatStreamFromMessages, FramesAreWhatTheClientReads) {
  // created takes whole seconds, so 1'700'000'000.5 appears as 1700000000.
  const base::FakeClock clock(1'700'000'000.5);
  ChatStreamFromMessages conv("target", clock);
  // The provider's message id and model name every chunk, as they name the
  // answer in one piece.
  EXPECT_TRUE(
      conv.handle_event(obj(R"({"type":"message_start","message":{"id":"msg_01X","model":"claude-x"}})")).empty());
  // message_start yields no chunk itself; its id and model replace "target" in every later chunk,
  // whose members run id, object, created, model, then choices.
  const std::string names =
      R"(data: {"id":"msg_01X","object":"chat.completion.chunk","created":1700000000,"model":"claude-x",)";
  // The first block's start names the role, with empty content.
  Frames role = conv.handle_event(obj(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})"));
  ASSERT_EQ(role.size(), 1u);
  EXPECT_EQ(role[0], names +
                         "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},"
                         "\"finish_reason\":null}]}\n\n");
  // A tool_use at Messages index 1 is Chat call 0; its first chunk has the id, type function, the
  // name and empty arguments.
  Frames tool = conv.handle_event(
      obj(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"f"}})"));
  ASSERT_EQ(tool.size(), 1u);
  EXPECT_EQ(tool[0], names +
                         "\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"t\","
                         "\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"\"}}]},"
                         "\"finish_reason\":null}]}\n\n");
  // message_delta first completes the open call: no argument text went out, so its arguments
  // become "{}"; then comes the finishing chunk, end_turn read as stop, with usage 3/4/7.
  Frames fin = conv.handle_event(obj(
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":3,"output_tokens":4}})"));
  // The call that never got argument text has the empty object as its
  // arguments before the answer finishes.
  ASSERT_EQ(fin.size(), 2u);
  EXPECT_EQ(fin[0], names +
                        "\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
                        "{\"arguments\":\"{}\"}}]},\"finish_reason\":null}]}\n\n");
  EXPECT_EQ(fin[1], names +
                        "\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
                        "\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4,\"total_tokens\":7}}\n\n");

  // A stream whose provider named nothing still names its chunks: an id of
  // its own, unique, and the model asked for.
  ChatStreamFromMessages first("target", clock);
  ChatStreamFromMessages second("target", clock);
  // Without message_start the chunks still carry names: an id prefixed "chatcmpl-" that differs
  // per converter, and the model given at construction.
  auto names_of = [](ChatStreamFromMessages& c) {
    const std::string frame =
        c.handle_event(obj(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})")).at(0);
    return obj(std::string_view(frame).substr(6, frame.size() - 8));
  };
  const bj::object a = names_of(first);
  const bj::object b = names_of(second);
  EXPECT_TRUE(get_string(a, "id").starts_with("chatcmpl-")) << base::json::dump(a);
  EXPECT_NE(get_string(a, "id"), get_string(b, "id"));
  EXPECT_EQ(get_string(a, "model"), "target");
  // [DONE] stands for the upstream's own finish.
  EXPECT_EQ(conv.handle_event(obj(R"({"type":"message_stop"})")), Frames{"data: [DONE]\n\n"});
}

TEST(ChatStreamFromMessages, AccountingKeepsInputAndCacheCountsOfMessageStart) {
  // message_start has input 25, cache reads 10 and cache writes 4; message_delta says 15 output
  // and message_stop 16.
  ChatStreamFromMessages conv;
  Lines seen = run_anthropic_stream(
      conv, {R"({"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":1,
                 "cache_read_input_tokens":10,"cache_creation_input_tokens":4}}})",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})",
             R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15}})",
             R"({"type":"message_stop","usage":{"output_tokens":16}})"});
  // The client sees the counts as they are recorded, the prompt and its
  // cache reads included.
  EXPECT_EQ(seen.at(1), "finish stop 39/15/54");
  // The client's finish showed 39 = 25 + 10 + 4 prompt tokens and message_delta's 15; the record
  // keeps input, cache writes and cache reads apart and takes message_stop's 16.
  EXPECT_TRUE(conv.has_usage());
  EXPECT_EQ(conv.usage(), (NormalizedUsage{25, 16, 4, 10, 0}));

  // Recorded usage shapes: message_delta's counts are cumulative and
  // replace message_start's.
  struct Case {
    // Each case pairs a message_start usage with a cumulative message_delta usage, the client's
    // finish line and the recorded usage.
    const char* name;
    const char* start_usage;
    const char* delta_usage;
    const char* finish;
    NormalizedUsage recorded;
  } cases[] = {
      {"server web search",
       R"({"input_tokens":2037,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":3})",
       R"({"input_tokens":15665,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":520,
           "server_tool_use":{"web_search_requests":1}})",
       "finish stop 15665/520/16185", NormalizedUsage{15665, 520, 0, 0, 0}},
      {"prompt cache",
       R"({"input_tokens":4,"cache_creation_input_tokens":275,"cache_read_input_tokens":9080,"output_tokens":1})",
       R"({"input_tokens":6,"cache_creation_input_tokens":273,"cache_read_input_tokens":9080,"output_tokens":41})",
       "finish stop 9359/41/9400", NormalizedUsage{6, 41, 273, 9080, 0}},
      {"a final cache read of 0: the prompt is the 181 tokens the provider says",
       R"({"input_tokens":181,"cache_creation_input_tokens":0,"cache_read_input_tokens":55096,"output_tokens":1})",
       R"({"input_tokens":181,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":12})",
       "finish stop 181/12/193", NormalizedUsage{181, 12, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // In "prompt cache" the finish's 9359 is 6 input + 273 cache writes + 9080 cache reads from
    // message_delta, with 41 output and 9400 in total; in the last case the delta's cache read of
    // 0 replaces the start's 55096, so the prompt is 181 and the total 193.
    ChatStreamFromMessages conv;
    Lines got = run_anthropic_stream(
        conv,
        {R"({"type":"message_start","message":{"usage":)" + std::string(c.start_usage) + "}}",
         R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":)" + std::string(c.delta_usage) + "}"});
    // message_start gives no chunk, so message_delta alone yields the role chunk and the finish;
    // with no message_stop there is no [DONE].
    EXPECT_EQ(got, (Lines{"role", c.finish})) << c.name;
    EXPECT_EQ(conv.usage(), c.recorded) << c.name;
  }

  // A message_start and a message_stop without usage leave nothing recorded.
  ChatStreamFromMessages silent;
  run_anthropic_stream(silent, {R"({"type":"message_start","message":{}})", R"({"type":"message_stop"})"});
  EXPECT_FALSE(silent.has_usage());
  EXPECT_EQ(silent.usage(), NormalizedUsage{});
}

// The relay's path from upstream lines to client bytes: only "data:" lines
// count, and the client never sees the upstream's event names, comments or
// blank lines.
TEST(StreamPipeline, UpstreamLinesToClientBytes) {
  // Raw upstream lines as read off the connection: data lines with and without a space after the
  // colon, blank separators and a ":" comment line.
  const std::vector<std::string> chat_lines = {
      R"(data: {"choices":[{"delta":{"role":"assistant","content":""}}]})",
      "",
      R"(data: {"choices":[{"delta":{"content":"岚舟"}}]})",
      "",
      ": keep-alive",
      "",
      R"(data:{"choices":[{"delta":{},"finish_reason":"stop"}]})",
      "",
      R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})",
      "",
      "data: [DONE]",
      ""};
  // The fake clock pins the id's seconds; the full id is read back from message_id() for the byte
  // comparison.
  MessagesStreamFromChat to_messages("m", base::FakeClock());
  std::string out;
  for (const auto& line : chat_lines) {
    // data_payload yields a payload only for "data:" lines; blanks and the keep-alive comment give
    // nothing and are skipped.
    auto payload = data_payload(line);
    if (!payload) continue;
    // A "[DONE]" payload goes to handle_done and every other to handle_chunk, and frames are
    // appended as the client's bytes.
    for (auto& f : *payload == "[DONE]" ? to_messages.handle_done() : to_messages.handle_chunk(obj(*payload))) out += f;
  }
  const std::string id = to_messages.message_id();
  // The usage chunk after the finish fills message_delta with 5/2, and message_stop ends the
  // bytes.
  EXPECT_EQ(
      out,
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"" + id +
          "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"m\",\"content\":[],\"stop_reason\":null,"
          "\"stop_sequence\":null,\"usage\":{\"input_tokens\":0,\"output_tokens\":0}},\"usage\":{\"input_tokens\":0,"
          "\"output_tokens\":0}}\n\n"
          "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
          "{\"type\":\"text\",\"text\":\"\"}}\n\n"
          "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
          "{\"type\":\"text_delta\",\"text\":\"岚舟\"}}\n\n"
          "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
          "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
          "\"stop_sequence\":null},\"usage\":{\"input_tokens\":5,\"output_tokens\":2}}\n\n"
          "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  // Recorded as 5 input and 2 output with nothing cached.
  EXPECT_EQ(to_messages.usage(), (NormalizedUsage{5, 2, 0, 0, 0}));

  // Each data line follows an event line; data_payload drops the event lines, so only the
  // payload's type decides what it is.
  const std::vector<std::string> anthropic_lines = {
      "event: message_start",
      R"(data: {"type":"message_start","message":{"id":"msg_p","model":"m","usage":{"input_tokens":5}}})",
      "",
      "event: content_block_start",
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text"}})",
      "",
      "event: content_block_delta",
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"岚舟"}})",
      "",
      "event: message_delta",
      R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})",
      "",
      "event: message_stop",
      R"(data: {"type":"message_stop"})",
      ""};
  const base::FakeClock clock;
  // The model "m" given here is replaced by message_start's "m", and the id by its "msg_p";
  // created comes from the clock's default time.
  ChatStreamFromMessages to_chat("m", clock);
  out.clear();
  for (const auto& line : anthropic_lines) {
    if (auto payload = data_payload(line)) {
      for (auto& f : to_chat.handle_event(obj(*payload))) out += f;
    }
  }
  // The expected bytes use a placeholder for the names prefix, replaced by the one every chunk
  // shares.
  EXPECT_EQ(
      out,
      base::text::replace_all(
          "data: $NAMES"
          "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},\"finish_reason\":null}]}\n\n"
          "data: $NAMES\"choices\":[{\"index\":0,\"delta\":{\"content\":\"岚舟\"},\"finish_reason\":null}]}\n\n"
          "data: $NAMES\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{"
          "\"prompt_tokens\":5,\"completion_tokens\":2,\"total_tokens\":7}}\n\n"
          "data: [DONE]\n\n",
          "$NAMES", R"({"id":"msg_p","object":"chat.completion.chunk","created":1700000000,"model":"m",)"));
  // Input 5 from message_start and output 2 from message_delta.
  EXPECT_EQ(to_chat.usage(), (NormalizedUsage{5, 2, 0, 0, 0}));
}

}  // namespace
}  // namespace lumaro::protocol
