/*
 * Reads typed members out of a parsed JSON request body. integer_of turns one JSON value of any
 * kind into an int64 or nothing. integer_field and limit_field wrap it with the rules for absent
 * and null members and the error text. text_field_error checks only the kind of a text member.
 */
#include "admin/request_fields.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace lumaro::admin {
namespace {

namespace bj = boost::json;

// Accepts four kinds: int64 as it is, uint64 up to INT64_MAX, a double only when finite, whole and
// no larger in magnitude than 9.0e15, and text that parses in full as a base-10 integer. Booleans,
// null, arrays and objects give nothing.
std::optional<std::int64_t> integer_of(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64: return v.get_int64();
    case bj::kind::uint64:
      if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(v.get_uint64());
    case bj::kind::double_: {
      const double d = v.get_double();
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e15) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    case bj::kind::string: {
      std::string_view text = base::text::strip(v.get_string());
      if (!text.empty() && text.front() == '+') text.remove_prefix(1);
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // Blank text strips to empty and is refused. In "12abc" the parse stops short of the end.
      // Example: " +42 " strips to "+42", loses the plus and gives 42.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return n;
    }
    default: return std::nullopt;
  }
}

}  // namespace

IntegerField integer_field(const bj::object& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->value().is_null()) return {};
  if (auto n = integer_of(it->value())) return {n, ""};
  return {std::nullopt, std::string(key) + " 必须是整数"};
}

IntegerField limit_field(const bj::object& body, std::string_view key) {
  auto it = body.find(key);
  if (it != body.end() && it->value().is_string() && base::text::strip(it->value().get_string()).empty())
    return {-1, ""};
  IntegerField field = integer_field(body, key);
  // An ok field with no value means absent or null, so {"limit": 0} and {"limit": null} both
  // become -1, while {"limit": "abc"} keeps its error and no value.
  if (field.ok() && (!field.value || *field.value == 0)) field.value = -1;
  return field;
}

std::optional<std::string> text_field_error(const bj::object& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->value().is_null() || it->value().is_string()) return std::nullopt;
  return std::string(key) + " 必须是文本";
}

}  // namespace lumaro::admin
