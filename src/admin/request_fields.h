// Typed members of dashboard request bodies: integers the way the dashboard
// sends them (numbers or integer text) and texts, each refused with a clear
// message instead of being stored wrong. Stateless; any thread.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::admin {

// An integer member: `value` is empty when the member is absent or null;
// `error` ("<key> 必须是整数") when it is present and not an integer.
struct IntegerField {
  std::optional<std::int64_t> value;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Integers, integral numbers and integer text ("12", " -3 ") pass; "12.5",
// 12.5, "abc", "", booleans and other types do not.
IntegerField integer_field(const boost::json::object& body, std::string_view key);

// A quota limit: absent, null, empty text and 0 all mean no limit (-1);
// otherwise as integer_field.
IntegerField limit_field(const boost::json::object& body, std::string_view key);

// "<key> 必须是文本" when the member is present, not text and not null.
std::optional<std::string> text_field_error(const boost::json::object& body, std::string_view key);

}  // namespace lumaro::admin
