// Python-compatible string helpers on UTF-8 text (str.lower, str.strip,
// str.split, ...), with Unicode case mapping and character classes from
// utf8proc. Invalid UTF-8 is treated as U+FFFD. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::base::text {

// Python's str.isspace for one code point (includes U+00A0, U+3000, ...).
bool is_space(char32_t cp);

std::string lower(std::string_view s);
std::string upper(std::string_view s);

// ASCII-only lower-casing, for protocol tokens (HTTP header names, media
// types, host names): only A-Z change, so the length never does.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);

// Strip Python's whitespace set from both ends / the left / the right.
std::string_view strip(std::string_view s);
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);

// Python's str.strip(chars) and its one-sided forms: the ASCII characters in
// `chars` removed from the ends (e.g. " \t" for HTTP's optional blanks).
std::string_view strip(std::string_view s, std::string_view chars);
std::string_view lstrip(std::string_view s, std::string_view chars);
std::string_view rstrip(std::string_view s, std::string_view chars);

// Case-insensitive prefix test (Unicode lower-case of both sides).
bool starts_with_ci(std::string_view s, std::string_view prefix);

// Python's str.split() with no argument: runs of whitespace separate, no
// empty fields.
std::vector<std::string> split(std::string_view s);
// Python's str.split(sep) for a non-empty separator: empty fields kept.
std::vector<std::string> split(std::string_view s, std::string_view sep);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Every occurrence of `from` replaced by `to`; an empty `from` changes nothing.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// For showing a secret: first 4 code points, "****", last 4; a secret of
// fewer than MIN_CHARS_SHOWN_MASKED code points gives "****" alone, as its
// two ends would be most of it. The one rule for every key shown, served or
// logged.
inline constexpr std::size_t MIN_CHARS_SHOWN_MASKED = 20;
std::string mask_secret(std::string_view s);

// Python's html.escape: & < > " and ' become character references.
std::string html_escape(std::string_view s);

}  // namespace lumaro::base::text
