// Decoding of the percent-encoded parts of a request target.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaro::http {

// Decodes %XX escapes; a '%' not followed by two hex digits stays as is.
// With `plus_as_space`, '+' becomes ' ' (form and query encoding).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// "a=1&b=x+y&c" -> {a,1} {b,"x y"} {c,""}; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace lumaro::http
