// The stream formats' framing: which upstream lines carry data, and frames
// that stay one frame whatever their text holds.
#include "protocol/sse.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace lumaro::protocol {
namespace {

namespace bj = boost::json;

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

TEST(Frames, EachFormatAsTheWireCarriesIt) {
  const bj::object payload{{"type", "ping"}, {"text", "a\nb"}};
  EXPECT_EQ(event_frame("ping", payload), "event: ping\ndata: {\"type\":\"ping\",\"text\":\"a\\nb\"}\n\n");
  EXPECT_EQ(data_frame(payload), "data: {\"type\":\"ping\",\"text\":\"a\\nb\"}\n\n");
  EXPECT_EQ(json_line(payload), "{\"type\":\"ping\",\"text\":\"a\\nb\"}\n");
  EXPECT_EQ(joined({"a", "", "bc"}), "abc");
}

}  // namespace
}  // namespace lumaro::protocol
