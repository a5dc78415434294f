// The Responses stream: the line stream made from Chat chunks, and a direct
// stream passed on with its usage read from the completion event.
#include "protocol/responses_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaro::protocol {
namespace {

TEST(ResponsesFraming, ConvertedChunksBecomeOneObjectALine) {
  ResponsesFraming framing;
  framing.start_attempt(true, "m");
  std::string out;
  for (const char* line :
       {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}", "", ": keep-alive",
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}", "data: not json",
        "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}",
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}", "data: [DONE]"})
    out += framing.on_line(line);
  out += framing.on_end();
  EXPECT_EQ(
      out,
      "{\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\",\"status\":\"in_progress\"}}\n"
      "{\"type\":\"response.output_item.added\",\"output_index\":0,\"item\":{\"type\":\"message\",\"id\":\"msg_1\","
      "\"content\":[]}}\n"
      "{\"type\":\"response.delta\",\"output_index\":0,\"content_index\":0,\"delta\":\"Hel\"}\n"
      "{\"type\":\"response.delta\",\"output_index\":0,\"content_index\":0,\"delta\":\"lo\"}\n"
      "{\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":{\"type\":\"message\"}}\n"
      "{\"type\":\"response.completed\",\"response\":{\"output_tokens\":2}}\n");
  EXPECT_EQ(framing.generated_text(), "Hello");
  EXPECT_EQ(framing.usage().input_tokens, 4);
  EXPECT_EQ(framing.usage().output_tokens, 2);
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
    out += framing.on_line(line);
    expected += std::string(line) + "\n";
  }
  out += framing.on_end();
  EXPECT_EQ(out, expected);
  EXPECT_EQ(framing.usage(), (NormalizedUsage{30, 9, 0, 20, 4}));
}

}  // namespace
}  // namespace lumaro::protocol
