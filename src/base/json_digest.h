// SHA-256 of a JSON value written with every object's members in key order,
// as cache keys need it: equal data gives equal digests whatever order the
// client wrote the members in. The text is streamed into the hash, never
// built whole or copied sorted (agent message lists run to 100 KB+).
// Pure functions; any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace lumaro::base::json {

// 64 lower-case hex digits. The text hashed is what dump_python (", " and
// ": ", non-ASCII kept) writes for the value with sorted keys.
std::string sorted_sha256_hex(const boost::json::value& value);
std::string sorted_sha256_hex(const boost::json::array& value);

// 64 lower-case hex digits over every value as a type tag and its bytes
// (texts length-first, unescaped, members in key order): equal data gives
// equal digests, and the cost follows the bytes however many quotes or
// escapes the texts hold. Not the digest of any JSON text.
std::string tagged_sha256_hex(const boost::json::array& value);

}  // namespace lumaro::base::json
