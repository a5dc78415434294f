/*
 * Text helpers for case mapping, whitespace tests, stripping, splitting, joining, replacing,
 * masking and HTML escaping. Case mapping takes an ASCII fast path and otherwise decodes to code
 * points. Lowering uses utf8proc's one-to-one mapping plus one expansion and a word-end rule;
 * uppercasing uses FULL_UPPER's multi-character forms and utf8proc for the rest. The whitespace
 * functions decode UTF-8 and test code points with is_space, while the overloads taking a chars
 * set work on bytes.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "base/utf8.h"

namespace lumaro::base::text {
namespace {

// One expansion: a code point and up to three replacement code points, with unused slots left
// zero.
struct FullUpper {
  char32_t cp;
  std::array<char32_t, 3> to;  // zero-padded
};

// Unconditional multi-character upper-case mappings (Unicode SpecialCasing),
// which utf8proc's one-to-one toupper cannot express: "ß".upper() == "SS".
// Sorted by code point.
constexpr FullUpper FULL_UPPER[] = {
    {0xDF, {0x53, 0x53, 0x0}},       {0x149, {0x2BC, 0x4E, 0x0}},     {0x1F0, {0x4A, 0x30C, 0x0}},
    {0x390, {0x399, 0x308, 0x301}},  {0x3B0, {0x3A5, 0x308, 0x301}},  {0x587, {0x535, 0x552, 0x0}},
    {0x1E96, {0x48, 0x331, 0x0}},    {0x1E97, {0x54, 0x308, 0x0}},    {0x1E98, {0x57, 0x30A, 0x0}},
    {0x1E99, {0x59, 0x30A, 0x0}},    {0x1E9A, {0x41, 0x2BE, 0x0}},    {0x1F50, {0x3A5, 0x313, 0x0}},
    {0x1F52, {0x3A5, 0x313, 0x300}}, {0x1F54, {0x3A5, 0x313, 0x301}}, {0x1F56, {0x3A5, 0x313, 0x342}},
    {0x1F80, {0x1F08, 0x399, 0x0}},  {0x1F81, {0x1F09, 0x399, 0x0}},  {0x1F82, {0x1F0A, 0x399, 0x0}},
    {0x1F83, {0x1F0B, 0x399, 0x0}},  {0x1F84, {0x1F0C, 0x399, 0x0}},  {0x1F85, {0x1F0D, 0x399, 0x0}},
    {0x1F86, {0x1F0E, 0x399, 0x0}},  {0x1F87, {0x1F0F, 0x399, 0x0}},  {0x1F88, {0x1F08, 0x399, 0x0}},
    {0x1F89, {0x1F09, 0x399, 0x0}},  {0x1F8A, {0x1F0A, 0x399, 0x0}},  {0x1F8B, {0x1F0B, 0x399, 0x0}},
    {0x1F8C, {0x1F0C, 0x399, 0x0}},  {0x1F8D, {0x1F0D, 0x399, 0x0}},  {0x1F8E, {0x1F0E, 0x399, 0x0}},
    {0x1F8F, {0x1F0F, 0x399, 0x0}},  {0x1F90, {0x1F28, 0x399, 0x0}},  {0x1F91, {0x1F29, 0x399, 0x0}},
    {0x1F92, {0x1F2A, 0x399, 0x0}},  {0x1F93, {0x1F2B, 0x399, 0x0}},  {0x1F94, {0x1F2C, 0x399, 0x0}},
    {0x1F95, {0x1F2D, 0x399, 0x0}},  {0x1F96, {0x1F2E, 0x399, 0x0}},  {0x1F97, {0x1F2F, 0x399, 0x0}},
    {0x1F98, {0x1F28, 0x399, 0x0}},  {0x1F99, {0x1F29, 0x399, 0x0}},  {0x1F9A, {0x1F2A, 0x399, 0x0}},
    {0x1F9B, {0x1F2B, 0x399, 0x0}},  {0x1F9C, {0x1F2C, 0x399, 0x0}},  {0x1F9D, {0x1F2D, 0x399, 0x0}},
    {0x1F9E, {0x1F2E, 0x399, 0x0}},  {0x1F9F, {0x1F2F, 0x399, 0x0}},  {0x1FA0, {0x1F68, 0x399, 0x0}},
    {0x1FA1, {0x1F69, 0x399, 0x0}},  {0x1FA2, {0x1F6A, 0x399, 0x0}},  {0x1FA3, {0x1F6B, 0x399, 0x0}},
    {0x1FA4, {0x1F6C, 0x399, 0x0}},  {0x1FA5, {0x1F6D, 0x399, 0x0}},  {0x1FA6, {0x1F6E, 0x399, 0x0}},
    {0x1FA7, {0x1F6F, 0x399, 0x0}},  {0x1FA8, {0x1F68, 0x399, 0x0}},  {0x1FA9, {0x1F69, 0x399, 0x0}},
    {0x1FAA, {0x1F6A, 0x399, 0x0}},  {0x1FAB, {0x1F6B, 0x399, 0x0}},  {0x1FAC, {0x1F6C, 0x399, 0x0}},
    {0x1FAD, {0x1F6D, 0x399, 0x0}},  {0x1FAE, {0x1F6E, 0x399, 0x0}},  {0x1FAF, {0x1F6F, 0x399, 0x0}},
    {0x1FB2, {0x1FBA, 0x399, 0x0}},  {0x1FB3, {0x391, 0x399, 0x0}},   {0x1FB4, {0x386, 0x399, 0x0}},
    {0x1FB6, {0x391, 0x342, 0x0}},   {0x1FB7, {0x391, 0x342, 0x399}}, {0x1FBC, {0x391, 0x399, 0x0}},
    {0x1FC2, {0x1FCA, 0x399, 0x0}},  {0x1FC3, {0x397, 0x399, 0x0}},   {0x1FC4, {0x389, 0x399, 0x0}},
    {0x1FC6, {0x397, 0x342, 0x0}},   {0x1FC7, {0x397, 0x342, 0x399}}, {0x1FCC, {0x397, 0x399, 0x0}},
    {0x1FD2, {0x399, 0x308, 0x300}}, {0x1FD3, {0x399, 0x308, 0x301}}, {0x1FD6, {0x399, 0x342, 0x0}},
    {0x1FD7, {0x399, 0x308, 0x342}}, {0x1FE2, {0x3A5, 0x308, 0x300}}, {0x1FE3, {0x3A5, 0x308, 0x301}},
    {0x1FE4, {0x3A1, 0x313, 0x0}},   {0x1FE6, {0x3A5, 0x342, 0x0}},   {0x1FE7, {0x3A5, 0x308, 0x342}},
    {0x1FF2, {0x1FFA, 0x399, 0x0}},  {0x1FF3, {0x3A9, 0x399, 0x0}},   {0x1FF4, {0x38F, 0x399, 0x0}},
    {0x1FF6, {0x3A9, 0x342, 0x0}},   {0x1FF7, {0x3A9, 0x342, 0x399}}, {0x1FFC, {0x3A9, 0x399, 0x0}},
    {0xFB00, {0x46, 0x46, 0x0}},     {0xFB01, {0x46, 0x49, 0x0}},     {0xFB02, {0x46, 0x4C, 0x0}},
    {0xFB03, {0x46, 0x46, 0x49}},    {0xFB04, {0x46, 0x46, 0x4C}},    {0xFB05, {0x53, 0x54, 0x0}},
    {0xFB06, {0x53, 0x54, 0x0}},     {0xFB13, {0x544, 0x546, 0x0}},   {0xFB14, {0x544, 0x535, 0x0}},
    {0xFB15, {0x544, 0x53B, 0x0}},   {0xFB16, {0x54E, 0x546, 0x0}},   {0xFB17, {0x544, 0x53D, 0x0}},
};

// Binary search that relies on FULL_UPPER being sorted by cp; returns null when cp has no
// expansion.
const FullUpper* find_full_upper(char32_t cp) {
  auto it = std::lower_bound(std::begin(FULL_UPPER), std::end(FULL_UPPER), cp,
                             [](const FullUpper& e, char32_t c) { return e.cp < c; });
  return it != std::end(FULL_UPPER) && it->cp == cp ? it : nullptr;
}

utf8proc_category_t category(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }

// Counts as cased only the uppercase, lowercase and titlecase letter categories.
bool is_cased(char32_t cp) {
  const auto c = category(cp);
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT;
}

// Nonspacing and enclosing marks, format characters, modifier letters and modifier symbols, plus a
// fixed list of code points, are skipped when looking for the letters around a sigma.
bool is_case_ignorable(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK: return true;
    default: break;
  }
  return cp == U'\'' || cp == U'.' || cp == U':' || cp == U'^' || cp == U'`' || cp == 0xB7 || cp == 0x2018 ||
         cp == 0x2019 || cp == 0x2024 || cp == 0x2027;
}

// Reserves one slot per byte, an upper bound since every code point takes at least one byte.
std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> cps;
  cps.reserve(s.size());
  for (char32_t cp : utf8::code_points(s)) cps.push_back(cp);
  return cps;
}

// Capital sigma lowers to final sigma at the end of a word: a cased letter
// before it and none after it (case-ignorable marks skipped both ways).
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t i) {
  // Walks back to the nearest code point that is not case-ignorable; if there is none, or it is
  // not cased, the sigma is not final.
  std::size_t j = i;
  bool cased_before = false;
  while (j > 0) {
    --j;
    if (is_case_ignorable(cps[j])) continue;
    cased_before = is_cased(cps[j]);
    break;
  }
  if (!cased_before) return false;
  // Looks forward the same way: a cased letter next means mid-word, and reaching the end means
  // final, so a word ending in sigma gets the final form while a lone sigma does not.
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    if (is_case_ignorable(cps[k])) continue;
    return !is_cased(cps[k]);
  }
  return true;
}

bool all_ascii(std::string_view s) {
  // The cast keeps bytes 0x80 and above from turning negative as signed char and passing the test.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Counts as space the blank, the bytes tab through carriage return, and the four bytes 0x1C to
// 0x1F.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

}  // namespace

// Below 0x80 the ASCII rule decides; above it, a fixed list and the range 0x2000 to 0x200A count
// as space.
bool is_space(char32_t cp) {
  if (cp < 0x80) return ascii_space(static_cast<char>(cp));
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Pure ASCII is mapped byte by byte without decoding, and the output has the same length.
  if (all_ascii(s)) {
    std::transform(s.begin(), s.end(), std::back_inserter(out),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return out;
  }
  const auto cps = decode_all(s);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp == 0x130) {  // İ lowers to i + combining dot above
      utf8::append(out, U'i');
      utf8::append(out, 0x307);
    } else if (cp == 0x3A3) {
      utf8::append(out, is_final_sigma(cps, i) ? 0x3C2 : 0x3C3);
    } else {
      utf8::append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (all_ascii(s)) {
    std::transform(s.begin(), s.end(), std::back_inserter(out),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    return out;
  }
  for (char32_t cp : utf8::code_points(s)) {
    // Expansions give two or three code points, with zero slots skipped, so the result can hold
    // more code points than the input.
    if (const FullUpper* full = find_full_upper(cp)) {
      for (char32_t to : full->to) {
        if (to != 0) utf8::append(out, to);
      }
    } else {
      utf8::append(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

// Decodes from the front and stops at the first non-space code point; pos only moves past whole
// code points.
std::string_view lstrip(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_space(utf8::decode(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view rstrip(std::string_view s) {
  // Only the tail is read. A UTF-8 sequence never contains an ASCII byte and
  // the decoder never swallows one, so every ASCII byte is a code point
  // boundary: decode forwards from the last one, never from the start.
  std::size_t stop = s.size();
  for (;;) {
    // run moves back over the non-ASCII bytes just before stop and lands on a code point boundary,
    // since the byte before it is ASCII or the start.
    std::size_t run = stop;
    while (run > 0 && static_cast<unsigned char>(s[run - 1]) >= 0x80) --run;
    const std::string_view head = s.substr(0, stop);
    std::size_t end = std::string_view::npos;
    for (std::size_t pos = run; pos < stop;) {
      // end becomes the position after the last non-space code point in this stretch.
      if (!is_space(utf8::decode(head, pos))) end = pos;
    }
    if (end != std::string_view::npos) return s.substr(0, end);
    if (run == 0) return s.substr(0, 0);
    // The stretch was all space. If the ASCII byte before it is not space, the text ends at run;
    // otherwise that byte is dropped too. For "ab " with a trailing blank, stop goes from 3 to 2,
    // then 'b' ends the search and "ab" is returned.
    if (!is_space(static_cast<unsigned char>(s[run - 1]))) return s.substr(0, run);
    stop = run - 1;
  }
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

std::string_view lstrip(std::string_view s, std::string_view chars) {
  // These overloads treat chars as a set of bytes, not code points; when everything is stripped
  // they return an empty view.
  const std::size_t first = s.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view rstrip(std::string_view s, std::string_view chars) {
  const std::size_t last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view strip(std::string_view s, std::string_view chars) { return rstrip(lstrip(s, chars), chars); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  // When both are ASCII, only a slice as long as the prefix is lowered, not the whole of s.
  if (all_ascii(s) && all_ascii(prefix)) {
    return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == lower(prefix);
  }
  // Lowering can change lengths (and sigma depends on what follows), so
  // compare the whole lowered text as Python's s.lower().startswith() would.
  return std::string_view(lower(s)).starts_with(lower(prefix));
}

// Splits on runs of is_space code points and drops empty pieces: "  a  b " gives a and b, and
// all-space text gives nothing.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t here = pos;
    const char32_t cp = utf8::decode(s, pos);
    if (is_space(cp)) {
      // Pieces are byte slices of s, so multi-byte characters stay whole.
      if (start != std::string_view::npos) parts.emplace_back(s.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) parts.emplace_back(s.substr(start));
  return parts;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator returns the whole text as one part.
  if (sep.empty()) {
    parts.emplace_back(s);
    return parts;
  }
  std::size_t start = 0;
  // Matches never overlap and each search resumes after the last one: "a,,b" split on "," gives a,
  // an empty part and b, and a trailing separator gives an empty last part.
  for (std::size_t hit = s.find(sep); hit != std::string_view::npos; hit = s.find(sep, start)) {
    parts.emplace_back(s.substr(start, hit - start));
    start = hit + sep.size();
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts; an empty vector gives an empty string.
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match everywhere, so the text is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  // Replaces left to right without overlap: replacing "aa" with "b" in "aaa" gives "ba".
  for (std::size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from, start)) {
    out.append(s.substr(start, hit - start));
    out.append(to);
    start = hit + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string mask_secret(std::string_view s) {
  // Counts code points, not bytes, so no multi-byte character is cut in half.
  const std::size_t n = utf8::length(s);
  // Below MIN_CHARS_SHOWN_MASKED code points nothing is shown, and the fixed "****" hides the
  // length as well.
  if (n < MIN_CHARS_SHOWN_MASKED) return "****";
  // Keeps the first four code points, then "****", then the last four.
  std::string out(utf8::cut(s, 4));
  out += "****";
  out += utf8::substr(s, n - 4);
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works byte by byte; all five escaped characters are ASCII, so UTF-8 sequences pass through
  // untouched.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace lumaro::base::text
