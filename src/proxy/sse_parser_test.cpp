#include "proxy/sse_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaro::proxy {
namespace {

// Feeds `body` in two reads split at `cut`, the way a socket may deliver it.
std::vector<std::string> split_at(std::string_view body, std::size_t cut) {
  LineSplitter splitter;
  std::vector<std::string> lines = splitter.feed(body.substr(0, cut));
  for (auto& line : splitter.feed(body.substr(cut))) lines.push_back(std::move(line));
  if (auto last = splitter.finish()) lines.push_back(std::move(*last));
  return lines;
}

TEST(LineSplitter, GivesTheSameLinesWhereverTheBodyIsCut) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"lf", "event: a\ndata: {\"x\":1}\n\n", {"event: a", "data: {\"x\":1}", ""}},
      {"crlf", "event: a\r\ndata: 1\r\n\r\n", {"event: a", "data: 1", ""}},
      {"lone cr", "data: 1\r\rdata: 2\r", {"data: 1", "", "data: 2"}},
      {"mixed", "a\r\n\nb\rc\n", {"a", "", "b", "c"}},
      {"no final line end", "data: 1\ndata: [DONE]", {"data: 1", "data: [DONE]"}},
      {"utf-8 text", "data: {\"t\":\"岚舟\"}\n", {"data: {\"t\":\"岚舟\"}"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      EXPECT_EQ(split_at(c.body, cut), c.want) << c.name << " cut at " << cut;
    }
  }
}

TEST(LineSplitter, GivesTheSameLinesFedOneByteAtATime) {
  const std::string body = "event: message_start\r\ndata: {}\r\n\r\nevent: ping\ndata: {}\n\n";
  LineSplitter splitter;
  std::vector<std::string> lines;
  for (char c : body) {
    for (auto& line : splitter.feed(std::string_view(&c, 1))) lines.push_back(std::move(line));
  }
  EXPECT_FALSE(splitter.finish().has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"event: message_start", "data: {}", "", "event: ping", "data: {}", ""}));
}

TEST(DataPayload, TakesDataLinesOnly) {
  struct Case {
    std::string_view line;
    std::optional<std::string_view> want;
  } cases[] = {
      {"data: {\"a\":1}", "{\"a\":1}"},
      {"data:{\"a\":1}", "{\"a\":1}"},
      {"data:  \t[DONE]", "[DONE]"},
      {"data:", ""},
      {"event: message_stop", std::nullopt},
      {": keep-alive", std::nullopt},
      {"", std::nullopt},
      {" data: 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(data_payload(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace lumaro::proxy
