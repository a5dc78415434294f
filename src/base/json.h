// The one JSON dumper. Boost.JSON keeps object member order; these writers
// add the output styles peers and people read:
//   dump          compact, no spaces (HTTP bodies), non-ASCII as is
//   dump_python   ", " and ": " separators, optional ASCII escaping
//   dump_indented pretty, `indent` spaces per level
// Floats print like Python's repr: 0.0, 3.14, 1e-05, 1e+16; NaN and the
// infinities print as NaN, Infinity, -Infinity.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::base::json {

namespace bj = boost::json;

std::string dump(const bj::value& v);
// The same for an object or array as it stands, without first copying it
// into a value.
std::string dump(const bj::object& o);
std::string dump(const bj::array& a);
// The same for an object parsed from a text of `text_size` bytes: the output
// is sized from that instead of from a walk over the whole tree (0: walked).
std::string dump(const bj::object& o, std::size_t text_size);
std::string dump_python(const bj::value& v, bool ensure_ascii = true);
std::string dump_indented(const bj::value& v, int indent = 2, bool ensure_ascii = false);
// Append forms for writers that build text piece by piece (digests): what
// dump_python writes for `v`, and `text` as the dumpers write a string.
void append_python(std::string& out, const bj::value& v, bool ensure_ascii = true);
void append_quoted(std::string& out, std::string_view text, bool ensure_ascii = true);
// What `dump` writes between a string's quotes for `text` (non-ASCII as
// is). Each byte is written on its own, so a long string can be written a
// piece at a time, split anywhere, and the pieces join to the whole.
void append_string_inside(std::string& out, std::string_view text);

// Python repr of a double, as used by the dumpers.
std::string format_double(double d);

// How deeply parsed arrays and objects may nest (tool schemas nest deeply).
inline constexpr std::size_t MAX_PARSE_DEPTH = 1000;

// Parses text; std::nullopt when it is not one JSON value or nests deeper
// than MAX_PARSE_DEPTH.
std::optional<bj::value> parse(std::string_view text);
// Parses text that must be a JSON object.
std::optional<bj::object> parse_object(std::string_view text);
// True when an object of the JSON `text` names a member twice: parse()
// keeps the last, other readers keep the first or refuse the text.
bool has_repeated_keys(std::string_view text);

// JSON parsed into a request's arena points into that arena, and so does
// every copy constructed from it: Boost.JSON's copy constructors keep the
// source's storage, only assignment copies into the target's. Whatever is
// kept past the request or handed to another thread (a cached result, a
// queued record) takes its JSON through detach(), which moves it into the
// default storage: a move when it is there already, a deep copy otherwise.
bj::array detach(bj::array&& a);
// Whether JSON in `storage` may outlive the request it came from: the
// default resource, or a counted one that the JSON itself keeps alive.
bool detached(const bj::storage_ptr& storage);

// Small typed readers for objects from outside: the member when present and
// of that type, else the fallback.
std::string get_string(const bj::object& o, std::string_view key, std::string_view fallback = "");
std::int64_t get_int(const bj::object& o, std::string_view key, std::int64_t fallback = 0);
double get_number(const bj::object& o, std::string_view key, double fallback = 0.0);
bool get_bool(const bj::object& o, std::string_view key, bool fallback = false);
const bj::object* get_object(const bj::object& o, std::string_view key);
const bj::array* get_array(const bj::object& o, std::string_view key);
// The string items of a list, in order; items of other types are skipped.
std::vector<std::string> strings_of(const bj::array& list);
// Removes a member and keeps the others' order (bj::object::erase moves the
// last member into the gap).
void erase_keep_order(bj::object& o, std::string_view key);

}  // namespace lumaro::base::json
