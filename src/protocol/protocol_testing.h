// Test-only helpers shared by the protocol library's tests.
#pragma once

#include "base/json.h"
#include "protocol/stream_framing.h"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lumaro::protocol::testing {

// The JSON object `text` holds; a test failure (and an empty object) when it
// holds none.
inline boost::json::object obj(std::string_view text) {
  auto o = base::json::parse_object(text);
  EXPECT_TRUE(o.has_value()) << text;
  return o.value_or(boost::json::object{});
}

// The client's bytes for one upstream line, as the relay sends them: the
// line itself with a "\n" where the framing passes the upstream through,
// then the framing's own bytes, and the pieces it writes after them.
inline std::string relayed(StreamFraming& framing, std::string_view line) {
  std::string out = framing.passes_through() ? std::string(line) + "\n" : std::string();
  out += framing.on_line(line);
  while (framing.has_pieces()) out += framing.next_piece();
  return out;
}

}  // namespace lumaro::protocol::testing
