// A custom tool call's input found in its streamed argument text is the
// one the whole text gives, however the text was cut into pieces.
#include "protocol/custom_input_reader.h"

#include "base/json.h"
#include "protocol/responses_converter.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaro::protocol {
namespace {

// What the reader says the input is, the text given in two pieces cut at `cut`.
std::string input_read(std::string_view text, std::size_t cut) {
  CustomInputReader reader;
  reader.add(text.substr(0, cut));
  reader.add(text.substr(cut));
  const auto span = reader.finish();
  if (!span) return std::string(text);
  // The span is the inside of a JSON string as the provider escaped it.
  auto decoded = base::json::parse("\"" + std::string(text.substr(span->begin, span->end - span->begin)) + "\"");
  EXPECT_TRUE(decoded && decoded->is_string()) << text;
  return decoded && decoded->is_string() ? std::string(decoded->get_string()) : "(not a string)";
}

TEST(CustomInputReader, FindsTheInputTheWholeTextGives) {
  const char* cases[] = {
      R"({"input":"*** Begin Patch\n*** End Patch"})",
      R"( { "input" : "a \"quoted\" \\ path" } )",
      R"({"input":"\u00e9t\u00e9 😀 \ud83d\ude00"})",
      R"({"other":{"input":"inner"},"input":"outer","list":["input",{"input":1}]})",
      R"({"\u0069nput":"escaped name"})",
      R"({"input":"first","input":"the last one counts"})",
      R"({"input":"a string, then","input":{"an":"object"}})",
      R"({"input":""})",
      R"({"input":7})",
      R"({"inputs":"not the member"})",
      R"({"in":"x","put":"y"})",
      R"(["input","a list"])",
      R"("input")",
      R"({"input":"unfinished)",
      R"({"input":"x"} trailing)",
      R"({"input":"x",})",
      "plain text, no JSON",
      "",
  };
  for (std::string_view text : cases) {
    const std::string whole = custom_tool_input(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
      ASSERT_EQ(input_read(text, cut), whole) << text << " cut at " << cut;
  }
}

}  // namespace
}  // namespace lumaro::protocol
