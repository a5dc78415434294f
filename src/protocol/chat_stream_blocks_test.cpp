// The blocks a Chat stream comes to, over the orders real providers send:
// one block open at a time, every call whole, every text, in arrival order.
#include "protocol/chat_stream_blocks.h"

#include "base/json.h"
#include "base/log_capture.h"
#include "base/utf8.h"
#include "protocol/protocol_testing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lumaro::protocol {
namespace chat_stream_blocks_test {
namespace {

namespace bj = boost::json;
using testing::obj;
using Lines = std::vector<std::string>;
using Kind = ChatStreamBlocks::Kind;
using Op = ChatStreamBlocks::Step::Op;

// Labels for the lines the tests compare.
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::reasoning: return "reasoning";
    case Kind::text: return "text";
    case Kind::call: break;
  }
  return "call";
}

// The word each call's close line ends with.
const char* arguments_name(ChatStreamBlocks::Arguments arguments) {
  switch (arguments) {
    case ChatStreamBlocks::Arguments::none: return "none";
    case ChatStreamBlocks::Arguments::object: return "object";
    case ChatStreamBlocks::Arguments::cut: return "cut";
    case ChatStreamBlocks::Arguments::other: break;
  }
  return "other";
}

// The steps as lines, consecutive pieces of one block joined (how a stream
// is cut into pieces is the provider's), and checked on the way: one block
// open at a time, pieces only into the open one.
struct Reader {
  // The joined lines, and the block the reader sees as open.
  Lines lines;
  bool open = false;
  Kind open_kind = Kind::text;
  std::size_t open_call = 0;
  // Whether the previous step was a piece, so that the next piece joins its line.
  bool last_was_piece = false;

  // Checks each step against the one-open-block rule as it goes, so a wrong order fails here even
  // when the lines would look right.
  void read(const ChatStreamBlocks& blocks, const ChatStreamBlocks::Steps& steps) {
    for (const auto& step : steps) {
      // A call's label is its function name, looked up in calls(); two calls named alike read the
      // same.
      const std::string name =
          step.kind == Kind::call ? "call " + blocks.calls().at(step.call).name : kind_name(step.kind);
      switch (step.op) {
        case Op::open:
          EXPECT_FALSE(open) << "a block opens while another is open: " << name;
          open = true;
          open_kind = step.kind;
          open_call = step.call;
          lines.push_back("open " + name);
          last_was_piece = false;
          break;
        case Op::piece:
          EXPECT_TRUE(open && open_kind == step.kind && (step.kind != Kind::call || open_call == step.call))
              << "a piece for a block that is not open: " << name;
          EXPECT_FALSE(step.text.empty());
          // Joining consecutive pieces keeps the expected lines independent of where give() or the
          // provider sliced the text.
          if (last_was_piece) lines.back() += step.text;
          else lines.push_back(name + " " + step.text);
          last_was_piece = true;
          break;
        case Op::close:
          EXPECT_TRUE(open && open_kind == step.kind) << "a close for a block that is not open: " << name;
          open = false;
          // The call's Arguments are read from calls() at its close step; close_call sets them
          // before it pushes that step.
          lines.push_back("close " + name +
                          (step.kind == Kind::call
                               ? std::string(" ") + arguments_name(blocks.calls().at(step.call).arguments)
                               : ""));
          last_was_piece = false;
          break;
      }
    }
  }
};

// Feeds deltas (JSON objects) and finishes; the lines the client's blocks
// come to.
Lines run(ChatStreamBlocks& blocks, const std::vector<std::string>& deltas) {
  // Reads the steps after each delta and after finish. It also requires that nothing is left open
  // and nothing held at the end.
  Reader reader;
  for (const auto& delta : deltas) {
    ChatStreamBlocks::Steps steps;
    blocks.add_delta(obj(delta), steps);
    reader.read(blocks, steps);
  }
  ChatStreamBlocks::Steps steps;
  blocks.finish(steps);
  reader.read(blocks, steps);
  EXPECT_FALSE(reader.open);
  EXPECT_EQ(blocks.held_bytes(), 0u);
  return reader.lines;
}

// Builds a delta with one tool call: the head's fields, plus function.arguments set to the given
// text. Example: args("\"index\":0", "1}") gives
// {"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}.
std::string args(const char* call_head, const std::string& arguments) {
  bj::object call = obj(std::string("{") + call_head + "}");
  bj::object function;
  if (const bj::object* given = base::json::get_object(call, "function")) function = *given;
  function["arguments"] = arguments;
  call["function"] = std::move(function);
  return base::json::dump(bj::object{{"tool_calls", bj::array{std::move(call)}}});
}

// Text and reasoning deltas; reasoning uses the reasoning_content key.
std::string text(const char* t) { return base::json::dump(bj::object{{"content", t}}); }
std::string reasoning(const char* t) { return base::json::dump(bj::object{{"reasoning_content", t}}); }

// Each case feeds deltas to an objects_only instance and compares the joined lines with the order
// the client should see.
TEST(ChatStreamBlocks, OrdersRealProvidersSend) {
  // Call f at index 0 and call g at index 1 with ids; the _more heads carry only the index, as
  // later deltas do.
  const char* a = R"("index":0,"id":"a","type":"function","function":{"name":"f"})";
  const char* a_more = R"("index":0)";
  const char* b = R"("index":1,"id":"b","type":"function","function":{"name":"g"})";
  const char* b_more = R"("index":1)";
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    Lines want;
  } cases[] = {
      {"text inside one call's argument pieces waits for the call",
       {text("Looking."), args(a, "{\"x\":"), text("hm"), args(a_more, "1}"), text(" done")},
       {"open text", "text Looking.", "close text", "open call f", "call f {\"x\":1}", "close call f object",
        "open text", "text hm done", "close text"}},
      {"two calls' pieces interleaved: the second waits, whole",
       {args(a, "{\"x\":"), args(b, "{\"y\":"), args(b_more, "2"), args(a_more, "1}"), args(b_more, "}")},
       {"open call f", "call f {\"x\":1}", "close call f object", "open call g", "call g {\"y\":2}",
        "close call g object"}},
      {"reasoning between pieces, and text after it, in arrival order",
       {reasoning("think"), args(a, "{\"x\":"), reasoning(" more"), text("t"), args(a_more, "1}")},
       {"open reasoning", "reasoning think", "close reasoning", "open call f", "call f {\"x\":1}",
        "close call f object", "open reasoning", "reasoning  more", "close reasoning", "open text", "text t",
        "close text"}},
      {"calls without index and without id, each named once: two calls",
       {args(R"("type":"function","function":{"name":"get_time"})", "{\"tz\":\"UTC\"}"),
        args(R"("type":"function","function":{"name":"get_weather"})", "{\"city\":\"Paris\"}")},
       {"open call get_time", "call get_time {\"tz\":\"UTC\"}", "close call get_time object", "open call get_weather",
        "call get_weather {\"city\":\"Paris\"}", "close call get_weather object"}},
      {"id-less calls at one index: a function named after its object closed is another call",
       {args(R"("index":0,"function":{"name":"f"})", "{}"), args(R"("index":0,"function":{"name":"f"})", "{\"n\":2}")},
       {"open call f", "call f {}", "close call f object", "open call f", "call f {\"n\":2}", "close call f object"}},
      {"an index whose deltas repeat the name is still one call",
       {args(R"("index":0,"function":{"name":"f"})", "{\"q\":"), args(R"("index":0,"function":{"name":"f"})", "1}")},
       {"open call f", "call f {\"q\":1}", "close call f object"}},
      {"a delta without an index continues the last call, even one that waits",
       {args(a, "{\"x\":"), args(R"("id":"c","function":{"name":"h"})", "{\"z\""), args("", ":3}"), args(a_more, "1}")},
       {"open call f", "call f {\"x\":1}", "close call f object", "open call h", "call h {\"z\":3}",
        "close call h object"}},
      {"arguments start at their first non-blank character",
       {args(a, " \n"), text("between"), args(a_more, " {\"k\":\"}\"}")},
       {"open call f", "call f  \n {\"k\":\"}\"}", "close call f object", "open text", "text between", "close text"}},
      {"a call cut off closes at the end and says so",
       {args(a, "{\"x\":\"unfinished"), text("late")},
       {"open call f", "call f {\"x\":\"unfinished", "close call f cut", "open text", "text late", "close text"}},
      {"a call with no arguments at all",
       {args(a, ""), text("after")},
       {"open call f", "close call f none", "open text", "text after", "close text"}},
      {"what follows a call's whole object is left out",
       {args(a, "{\"x\":1}{\"y\":2}"), args(a_more, "  ")},
       {"open call f", "call f {\"x\":1}", "close call f object"}},
  };
  // Trace of the first case: "Looking." opens text, and call f closes it. "hm" waits while f is
  // open. "1}" closes f's object and releases "hm", and " done" joins that same open text block.
  for (const auto& c : cases) {
    ChatStreamBlocks blocks(true);
    EXPECT_EQ(run(blocks, c.deltas), c.want) << c.name;
  }
}

// Arguments that do not start as an object are held for a Messages client
// (its input is then the empty object, and what was written is logged with
// the call), and streamed as they come for a Responses client.
TEST(ChatStreamBlocks, ArgumentsThatAreNoObject) {
  // Arguments "[1," then "2]" at index 0, with text in between that waits because f's block stays
  // open until finish.
  const char* a = R"("index":0,"id":"call_9","function":{"name":"f"})";
  const std::vector<std::string> deltas = {args(a, "[1,"), text("t"), args(R"("index":0)", "2]")};
  {
    base::LogCapture log("lumaro.anthropic");
    ChatStreamBlocks blocks(true);
    // Nothing of the array reaches the client; the log carries the call's id and the held text
    // joined as "[1,2]".
    EXPECT_EQ(run(blocks, deltas), (Lines{"open call f", "close call f other", "open text", "text t", "close text"}));
    EXPECT_TRUE(log.contains("call_9")) << log.text();
    EXPECT_TRUE(log.contains("[1,2]")) << log.text();
  }
  // Without objects_only the same pieces are given as they come and read back joined.
  ChatStreamBlocks blocks(false);
  EXPECT_EQ(run(blocks, deltas),
            (Lines{"open call f", "call f [1,2]", "close call f other", "open text", "text t", "close text"}));
}

// Where a provider cuts its argument text makes no difference: split at
// every byte, the object closes exactly at its last brace, braces and
// escaped quotes inside strings included, and the text after it follows.
TEST(ChatStreamBlocks, ArgumentsSplitAtEveryByte) {
  const std::string whole = R"({"s":"a}\"{b\\","n":{"m":[{"k":"}"}]},"u":"岚"})";
  const Lines want = {"open call f", "call f " + whole, "close call f object", "open text", "text t", "close text"};
  const char* a = R"("index":0,"id":"a","function":{"name":"f"})";
  // Each split point from 0 to the full size, in two pieces. At 0 the first piece is empty and
  // only opens the call.
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    // Pieces are JSON strings: whole characters.
    if (cut < whole.size() && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) continue;
    ChatStreamBlocks blocks(true);
    EXPECT_EQ(run(blocks, {args(a, whole.substr(0, cut)), args(R"("index":0)", whole.substr(cut)), text("t")}), want)
        << cut;
  }
  // A second run sends one character per delta; decode advances `at` past one character. The first
  // delta, with empty arguments, only opens the call.
  std::vector<std::string> bytes = {args(a, "")};
  for (std::size_t at = 0; at < whole.size();) {
    const std::size_t from = at;
    base::utf8::decode(whole, at);
    bytes.push_back(args(R"("index":0)", whole.substr(from, at - from)));
  }
  bytes.push_back(text("t"));
  ChatStreamBlocks blocks(true);
  EXPECT_EQ(run(blocks, bytes), want);
}

// A call's pieces go out as they come, not when the call closes; what waits
// is counted until it goes out.
TEST(ChatStreamBlocks, PiecesGoOutAsTheyComeAndWhatWaitsIsCounted) {
  // After the first two deltas: open, then each piece as it came, three steps in all.
  ChatStreamBlocks blocks(true);
  ChatStreamBlocks::Steps steps;
  blocks.add_delta(obj(args(R"("index":0,"id":"a","function":{"name":"f"})", "{\"x\":\"")), steps);
  blocks.add_delta(obj(args(R"("index":0)", "abc")), steps);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1].text, "{\"x\":\"");
  EXPECT_EQ(steps[2].text, "abc");
  steps.clear();
  // While f is open, "wait" (4 bytes) queues as text, and g's "{}" (2 bytes) sits in g's unsent: 6
  // held and no steps.
  blocks.add_delta(obj(text("wait")), steps);
  blocks.add_delta(obj(args(R"("index":1,"id":"b","function":{"name":"g"})", "{}")), steps);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(blocks.held_bytes(), 6u);
  // Closing f releases "wait", then opens g and feeds "{}", which closes g at once, so nothing
  // stays held.
  blocks.add_delta(obj(args(R"("index":0)", "\"}")), steps);
  EXPECT_EQ(blocks.held_bytes(), 0u);

  // A long run that waited goes out in slices, no character split.
  ChatStreamBlocks slices(true);
  steps.clear();
  slices.add_delta(obj(args(R"("index":0,"id":"a","function":{"name":"f"})", "{")), steps);
  std::string long_text;
  while (long_text.size() < 200 * 1024) long_text += "岚舟 ";
  slices.add_delta(obj(base::json::dump(bj::object{{"content", long_text}})), steps);
  // The whole run waits behind the open call as one counted text.
  EXPECT_EQ(slices.held_bytes(), long_text.size());
  steps.clear();
  slices.add_delta(obj(args(R"("index":0)", "}")), steps);
  std::string joined;
  std::size_t text_pieces = 0;
  for (const auto& step : steps) {
    if (step.op != Op::piece || step.kind != Kind::text) continue;
    ++text_pieces;
    EXPECT_LE(step.text.size(), 64u * 1024);
    EXPECT_TRUE(base::utf8::is_valid(step.text));
    joined += step.text;
  }
  EXPECT_GT(text_pieces, 3u);
  EXPECT_EQ(joined, long_text);
}

// Two id-less, index-less calls both naming "f": the second names a function while the last call
// already has a name, so it is a new call with its own gateway id. The third keeps the provider's
// "given".
TEST(ChatStreamBlocks, CallsWithoutAnIdGetUniqueIdsOfTheGateways) {
  ChatStreamBlocks blocks(true);
  run(blocks, {args(R"("function":{"name":"f"})", "{}"), args(R"("function":{"name":"f"})", "{}"),
               args(R"("index":3,"id":"given","function":{"name":"g"})", "{}")});
  ASSERT_EQ(blocks.calls().size(), 3u);
  EXPECT_TRUE(blocks.calls()[0].id.starts_with("call_")) << blocks.calls()[0].id;
  EXPECT_NE(blocks.calls()[0].id, blocks.calls()[1].id);
  EXPECT_EQ(blocks.calls()[2].id, "given");
}

}  // namespace
}  // namespace chat_stream_blocks_test
}  // namespace lumaro::protocol
