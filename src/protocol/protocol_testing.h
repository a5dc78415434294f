// Test-only helpers shared by the protocol library's tests.
#pragma once

#include "base/json.h"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <string_view>

namespace lumaro::protocol::testing {

// The JSON object `text` holds; a test failure (and an empty object) when it
// holds none.
inline boost::json::object obj(std::string_view text) {
  auto o = base::json::parse_object(text);
  EXPECT_TRUE(o.has_value()) << text;
  return o.value_or(boost::json::object{});
}

}  // namespace lumaro::protocol::testing
