/*
 * Converts YAML text to Boost.JSON values and back. Loading parses the text with yaml-cpp,
 * requires at most one document, and walks the nodes with convert. Untagged plain scalars are
 * typed by resolve_plain, tagged ones by convert_tagged, and mappings by convert_map, which
 * applies merge keys first. Dumping recurses through write_block, write_map and write_seq. For
 * each string, write_inline and key_string pick a literal block, plain text, single quotes or
 * double quotes, so that the output reads back as the same value. reader_dependent makes a
 * separate event-level pass that only flags constructs other readers may resolve differently.
 */
#include "base/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "base/yaml_internal.h"

namespace lumaro::base::yaml {
namespace {

namespace bj = boost::json;

// ---------------------------------------------------------------------------
// Plain scalar typing (YAML 1.1 as PyYAML resolves it, plus the YAML 1.2
// spellings 0o17 and 1e3).

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops every '_' so that "1_000" becomes "1000" before the digits reach strtod or strtoull, which
// would stop at the underscore.
std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// True only when s is non-empty and each character is in set, so "0b" with nothing after the
// prefix cannot pass as digits.
bool all_of_set(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// "[:[0-5]?[0-9]]+" after the first group, as in 1:30 or 1:02:03.
bool sexagesimal_tail(std::string_view s) {
  // An empty tail means there was no colon group, so the text is not sexagesimal at all.
  if (s.empty()) return false;
  while (!s.empty()) {
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && n < 2 && is_digit(s[n])) ++n;
    // Each group after a colon holds one or two digits, and a two-digit group must start with 0–5.
    // So "1:59" and "1:5" pass while "1:60" fails. Any character other than ':' after a group
    // rejects the tail, which is why callers cut off a fraction first.
    if (n == 0 || (n == 2 && s[0] > '5')) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Sum of base-60 groups; the last group may carry a fraction for floats.
double sexagesimal_value(std::string_view s) {
  double value = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = s.find(':', start);
    // When no colon is left, colon - start is huge and substr clamps it to the rest of the text.
    const std::string part = without_underscores(s.substr(start, colon - start));
    // Horner's rule in base 60: "1:30:15" gives (1*60+30)*60+15 = 5415. strtod keeps a fraction in
    // the last group, so "1:30.5" gives 90.5.
    value = value * 60 + std::strtod(part.c_str(), nullptr);
    if (colon == std::string_view::npos) return value;
    start = colon + 1;
  }
}

// Returns int64 when the value fits, uint64 for positive values above INT64_MAX, and double beyond
// 64 bits. Returns nullopt when the text is not an integer spelling.
std::optional<bj::value> resolve_int(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;

  int base = 10;
  std::string_view digits = s;
  // The prefix needs at least one character after it: "0x1F" gives 31 and "0o17" gives 15.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'x' || s[1] == 'o')) {
    digits = s.substr(2);
    base = s[1] == 'b' ? 2 : s[1] == 'x' ? 16 : 8;
    const std::string_view set = base == 2 ? "01_" : base == 16 ? "0123456789abcdefABCDEF_" : "01234567_";
    if (!all_of_set(digits, set)) return std::nullopt;
  } else if (s.size() > 1 && s[0] == '0') {
    if (!all_of_set(s.substr(1), "01234567_")) return std::nullopt;  // 1.1 octal: 017 == 15
    digits = s.substr(1);
    base = 8;
  } else if (s[0] >= '1' && s[0] <= '9') {
    const std::size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
      if (!all_of_set(s.substr(0, colon), "0123456789_") || !sexagesimal_tail(s.substr(colon))) return std::nullopt;
      const double v = sexagesimal_value(s);
      // Above 9e18 the cast to int64 could overflow (INT64_MAX is about 9.22e18), so the value
      // stays a double.
      if (v > 9.0e18) return bj::value(negative ? -v : v);
      const auto i = static_cast<std::int64_t>(v);
      return bj::value(negative ? -i : i);
    }
    if (!all_of_set(s, "0123456789_")) return std::nullopt;
  } else if (s != "0") {
    return std::nullopt;
  }

  const std::string clean = without_underscores(digits);
  if (clean.empty()) return bj::value(std::int64_t{0});  // "0_" and "0b_" read as 0, as PyYAML does
  // errno is cleared first so that a stale ERANGE from an earlier call is not mistaken for
  // overflow here.
  errno = 0;
  const unsigned long long magnitude = std::strtoull(clean.c_str(), nullptr, base);
  if (errno == ERANGE) {
    // Beyond 64 bits: keep the number as a number rather than turn it into text.
    const double approx = std::strtod(clean.c_str(), nullptr);
    return bj::value(negative ? -approx : approx);
  }
  if (negative) {
    // A magnitude up to INT64_MAX+1 still fits as a negative int64, so -9223372036854775808 stays
    // an integer and only larger magnitudes become doubles.
    if (magnitude > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return bj::value(-static_cast<double>(magnitude));
    }
    // Unsigned subtraction wraps to the two's-complement pattern, so magnitude 5 casts to -5.
    // INT64_MIN is reached without signed overflow.
    return bj::value(static_cast<std::int64_t>(0 - magnitude));
  }
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    return bj::value(static_cast<std::uint64_t>(magnitude));
  }
  return bj::value(static_cast<std::int64_t>(magnitude));
}

// Accepts only spellings with a '.', an exponent, a special word or a sexagesimal fraction. Plain
// "123" returns nullopt, so a float never shadows an integer.
std::optional<double> resolve_float(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only these three casings count; ".INf" stays text.
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    if (s.size() != text.size()) return std::nullopt;  // no sign on NaN
    return std::numeric_limits<double>::quiet_NaN();
  }

  // [0-9][0-9_]* ( '.' [0-9_]* )? ( [eE] [-+]? [0-9]+ )?   or   '.' [0-9][0-9_]* (exp)?
  // with a '.' or an exponent present; 1.1 sexagesimal floats (1:30.5) too.
  std::size_t i = 0;
  const std::size_t n = s.size();
  bool int_digits = false;
  if (i < n && is_digit(s[i])) {
    int_digits = true;
    while (i < n && (is_digit(s[i]) || s[i] == '_')) ++i;
  }
  // A sexagesimal float needs a dot after its groups: "1:30.5" is accepted, while "1:30" returns
  // nullopt here because resolve_int handles it.
  if (int_digits && i < n && s[i] == ':') {
    const std::size_t dot = s.find('.', i);
    if (dot == std::string_view::npos || !sexagesimal_tail(s.substr(i, dot - i))) return std::nullopt;
    const std::string_view frac = s.substr(dot + 1);
    if (!frac.empty() && !all_of_set(frac, "0123456789_")) return std::nullopt;
    const double v = sexagesimal_value(s);
    return negative ? -v : v;
  }
  bool dot = false;
  if (i < n && s[i] == '.') {
    dot = true;
    ++i;
    // A leading dot needs a digit after it, so "." and ".e5" fail. "1." passes because integer
    // digits came first.
    if (!int_digits && !(i < n && is_digit(s[i]))) return std::nullopt;
    while (i < n && (is_digit(s[i]) || s[i] == '_')) ++i;
  }
  if (!int_digits && !dot) return std::nullopt;
  bool exponent = false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    const std::size_t digits_start = i;
    while (i < n && is_digit(s[i])) ++i;
    // The exponent needs at least one digit: "1e" is rejected and "1e+3" is accepted.
    if (i == digits_start) return std::nullopt;
  }
  // Leftover characters reject text such as "1.5x", and a number with neither dot nor exponent is
  // left to resolve_int.
  if (i != n || !(dot || exponent)) return std::nullopt;
  // The sign was already removed, so strtod sees only the magnitude: "1_000.5" becomes "1000.5",
  // giving 1000.5.
  const std::string clean = without_underscores(s);
  const double v = std::strtod(clean.c_str(), nullptr);
  return negative ? -v : v;
}

// The empty string counts as null; resolve_plain depends on this check before it reads s[0].
bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> resolve_bool(std::string_view s) {
  static constexpr std::string_view TRUE_WORDS[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view FALSE_WORDS[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto w : TRUE_WORDS) {
    if (s == w) return true;
  }
  for (auto w : FALSE_WORDS) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// The typed value of a plain (unquoted, untagged) scalar.
bj::value resolve_plain(std::string_view s) {
  // Null is tested first, which guarantees s is non-empty for the s[0] read below.
  if (is_null_word(s)) return nullptr;
  // Bools are tested before numbers, so "on" and "no" never reach the numeric parsers.
  if (auto b = resolve_bool(s)) return *b;
  // Cheap first-character filter: every number starts like one.
  const char c = s[0];
  if (is_digit(c) || c == '-' || c == '+' || c == '.') {
    // Integers are tried before floats so that "10" stays an int64 rather than a double.
    if (auto i = resolve_int(s)) return *i;
    if (auto f = resolve_float(s)) return *f;
  }
  return bj::string(s);
}

// ---------------------------------------------------------------------------
// Loading

constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

// yaml-cpp marks are zero-based; one is added to each for the message. Always throws Error.
[[noreturn]] void fail_at(const YAML::Node& node, const std::string& message) {
  const YAML::Mark mark = node.Mark();
  throw Error("invalid YAML at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
              ": " + message);
}

bj::value convert(const YAML::Node& node);

// A scalar with an explicit standard tag (!!str, !!int, ...).
bj::value convert_tagged(const YAML::Node& node, std::string_view type) {
  const std::string& text = node.Scalar();
  if (type == "str") return bj::string(text);
  if (type == "null") return nullptr;
  if (type == "bool") {
    if (auto b = resolve_bool(text)) return *b;
  } else if (type == "int") {
    if (auto i = resolve_int(text)) return *i;
  } else if (type == "float") {
    if (auto f = resolve_float(text)) return *f;
    // "!!float 3" is accepted and gives the double 3.0. Values outside int64 convert from their
    // uint64 or double form.
    if (auto i = resolve_int(text)) return i->is_int64() ? static_cast<double>(i->as_int64()) : i->to_number<double>();
  } else {
    return resolve_plain(text);  // other standard tags (timestamp, ...) keep their plain reading
  }
  fail_at(node, "cannot read '" + text + "' as !!" + std::string(type));
}

std::string key_text(const YAML::Node& key) {
  // A key node of null type becomes the text "null". Sequence or mapping keys are refused.
  if (key.IsNull()) return "null";
  if (!key.IsScalar()) fail_at(key, "only plain text keys are supported");
  return key.Scalar();
}

bool is_merge_key(const YAML::Node& key) {
  // A quoted '<<' has tag "!", so it stays an ordinary key. Only the plain form or an explicit
  // merge tag merges.
  return key.IsScalar() && key.Scalar() == "<<" && (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

void merge_into(bj::object& out, const YAML::Node& map) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (is_merge_key(it->first)) continue;
    // Assigning an existing key overwrites its value in place, so whichever map is merged last
    // wins while the key keeps its first position.
    out[key_text(it->first)] = convert(it->second);
  }
}

bj::object convert_map(const YAML::Node& node) {
  // Merge keys ("<<: *base") as PyYAML applies them: merged pairs come first,
  // the mapping's own pairs override them, and of several merged maps the
  // earlier one wins.
  std::vector<YAML::Node> merged;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!is_merge_key(it->first)) continue;
    const YAML::Node v = it->second;  // the iterator hands out a temporary pair
    if (v.IsMap()) {
      merged.push_back(v);
    } else if (v.IsSequence()) {
      std::vector<YAML::Node> group;
      for (const auto& m : v) {
        if (!m.IsMap()) fail_at(m, "a merge key needs mappings");
        group.push_back(m);
      }
      // Reversed so that, with later writes winning, the first map in "<<: [*a, *b]" overrides the
      // second: b is pushed before a.
      merged.insert(merged.end(), group.rbegin(), group.rend());
    } else {
      fail_at(v, "a merge key needs a mapping or a list of mappings");
    }
  }
  bj::object out;
  for (const auto& m : merged) merge_into(out, m);
  // The mapping's own pairs are written after all merged ones, so they take precedence.
  merge_into(out, node);
  return out;
}

bj::value convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // "?" marks an untagged plain scalar, which gets typed; "!" marks a quoted one, which is
      // always a string.
      if (tag == "?") return resolve_plain(node.Scalar());
      if (tag == "!") return bj::string(node.Scalar());
      if (std::string_view(tag).starts_with(TAG_PREFIX)) {
        return convert_tagged(node, std::string_view(tag).substr(TAG_PREFIX.size()));
      }
      return bj::string(node.Scalar());  // application tags: the text itself
    }
    case YAML::NodeType::Sequence: {
      bj::array out;
      out.reserve(node.size());
      // Recurses for each item, so nesting depth is bounded only by the stack.
      for (const auto& item : node) out.push_back(convert(item));
      return out;
    }
    case YAML::NodeType::Map: return convert_map(node);
  }
  // Fallback for any node type the switch does not name.
  return nullptr;
}

// ---------------------------------------------------------------------------
// Dumping

bool is_printable(char32_t cp) {
  // The YAML printable set; the byte-order mark U+FEFF is excluded even though it lies in the
  // allowed range.
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
         (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Line breaks in YAML 1.1 besides \n and \r.
bool is_special_break(char32_t cp) { return cp == 0x85 || cp == 0x2028 || cp == 0x2029; }

bool looks_like_date(std::string_view s) {
  // PyYAML reads 2024-01-31 as a date; keep such text quoted for it.
  return s.size() >= 8 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) && s[4] == '-';
}

// Whether `s` may be written without quotes and read back as the same text.
bool plain_ok(std::string_view s) {
  if (s.empty()) return false;
  // Text that would resolve to anything but a string, such as "yes", "1e3" or "~", must be quoted.
  if (!resolve_plain(s).is_string() || looks_like_date(s)) return false;
  // "<<" would become a merge key, "=" is the YAML 1.1 value key, and "---" and "..." mark
  // document boundaries.
  if (s == "<<" || s == "=" || s.starts_with("---") || s.starts_with("...")) return false;
  // Indicators may not start a plain scalar (some could, in context; quoting
  // them all is simpler and reads the same).
  static constexpr std::string_view INDICATORS = "-?:,[]{}#&*!|>'\"%@` \t";
  if (INDICATORS.find(s.front()) != std::string_view::npos) return false;
  // Trailing white space would be stripped on reading, and a trailing ':' would read as a mapping
  // key.
  if (s.back() == ' ' || s.back() == '\t' || s.back() == ':') return false;
  // ": " would start a mapping value inside the text and " #" would start a comment.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
      s.find(":\t") != std::string_view::npos || s.find("\t#") != std::string_view::npos) {
    return false;
  }
  for (char32_t cp : utf8::code_points(s)) {
    // Control characters, tabs and line breaks need escapes, so such text goes to double quotes.
    if (cp < 0x20 || cp == 0x7F || is_special_break(cp) || !is_printable(cp)) return false;
  }
  return true;
}

bool single_quote_ok(std::string_view s) {
  // Quotes need no check here because single_quoted doubles them; only unprintable code points and
  // breaks force double quotes.
  for (char32_t cp : utf8::code_points(s)) {
    if (cp < 0x20 || cp == 0x7F || is_special_break(cp) || !is_printable(cp)) return false;
  }
  // Leading or trailing spaces survive single quotes; only line folding is a
  // problem, and there are no breaks here.
  return true;
}

// Each quote is doubled: it's becomes 'it''s'.
std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (char32_t cp : utf8::code_points(s)) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || is_special_break(cp) || !is_printable(cp)) {
          char buf[12];
          if (cp <= 0xFF) {
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
          } else if (cp <= 0xFFFF) {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(cp));
          }
          out += buf;
        } else {
          utf8::append(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

// Multi-line text reads best as a literal block; used only where the block
// reads back exactly (no tabs, no trailing spaces, no leading space or break).
bool literal_ok(std::string_view s) {
  // At least one newline is required, since single-line text reads better plain or quoted.
  if (s.find('\n') == std::string_view::npos) return false;
  if (s.front() == ' ' || s.front() == '\n') return false;
  std::size_t line_start = 0;
  for (auto it = utf8::code_points(s).begin(); it != utf8::code_points(s).end(); ++it) {
    const char32_t cp = *it;
    if (cp == '\n') {
      // A space just before a newline rejects the text.
      if (it.offset() > line_start && s[it.offset() - 1] == ' ') return false;
      line_start = it.offset() + 1;
      continue;
    }
    // Tabs fall under cp < 0x20 here, which enforces the no-tabs rule.
    if (cp < 0x20 || cp == 0x7F || is_special_break(cp) || !is_printable(cp)) return false;
  }
  // The loop checks spaces only before newlines, so a space at the very end is checked here.
  return s.back() != ' ';
}

// The count of trailing newlines picks the chomping indicator: none gives "|-", one gives "|", and
// more give "|+". For example, "a\nb\n\n" has two, so it is written as "|+", then the lines "a"
// and "b", then two newlines.
void write_literal(std::string& out, std::string_view s, int indent) {
  std::size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  out += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  std::string_view body = s.substr(0, s.size() - trailing);
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = body.find('\n', start);
    const std::string_view line = body.substr(start, nl - start);
    out += '\n';
    // Empty lines get no padding so that the output carries no trailing spaces.
    if (!line.empty()) out += pad;
    out += line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  // The first trailing newline was written above; under "|+" each further one becomes a blank
  // line.
  for (std::size_t k = 1; k < trailing; ++k) out += '\n';
}

std::string scalar_string(std::string_view s) {
  // Cheapest readable form first: plain, then single quotes, then double quotes with escapes.
  if (plain_ok(s)) return std::string(s);
  if (single_quote_ok(s)) return single_quoted(s);
  return double_quoted(s);
}

std::string format_float(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string text = json::format_double(d);
  // 1e-05 is a float to YAML 1.2 but text to YAML 1.1 readers; 1.0e-05 is a
  // float to both.
  if (text.find('.') == std::string::npos) {
    const std::size_t e = text.find('e');
    if (e == std::string::npos) {
      // Text without a '.' gets ".0": "3" becomes "3.0" and "1e-05" becomes "1.0e-05", so it reads
      // back as a float, not an integer or text.
      text += ".0";
    } else {
      text.insert(e, ".0");
    }
  }
  return text;
}

bool is_block(const bj::value& v) {
  // Empty containers are not blocks; write_inline writes them as {} and [].
  return (v.is_object() && !v.get_object().empty()) || (v.is_array() && !v.get_array().empty());
}

// Writes a non-block value after "key:" or "- " (the caller wrote the space).
void write_inline(std::string& out, const bj::value& v, int indent) {
  switch (v.kind()) {
    case bj::kind::null: out += "null\n"; return;
    case bj::kind::bool_: out += v.get_bool() ? "true\n" : "false\n"; return;
    case bj::kind::int64: out += std::to_string(v.get_int64()) + "\n"; return;
    case bj::kind::uint64: out += std::to_string(v.get_uint64()) + "\n"; return;
    case bj::kind::double_: out += format_float(v.get_double()) + "\n"; return;
    case bj::kind::object: out += "{}\n"; return;
    case bj::kind::array: out += "[]\n"; return;
    case bj::kind::string: {
      // The indent passed in is the content indentation of a literal block, two past the key or
      // dash.
      const std::string text = utf8::sanitize(v.get_string());
      if (literal_ok(text)) {
        write_literal(out, text, indent);
      } else {
        out += scalar_string(text) + "\n";
      }
      return;
    }
  }
}

void write_block(std::string& out, const bj::value& v, int indent, const DumpOptions& options);

std::string key_string(std::string_view key) {
  // Keys follow the same quoting rules as values, so a key "yes" is written as 'yes'.
  const std::string text = utf8::sanitize(key);
  return scalar_string(text);
}

void write_map(std::string& out, const bj::object& o, int indent, const DumpOptions& options) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  for (const auto& [k, v] : o) {
    out += pad;
    out += key_string(k);
    out += ':';
    if (is_block(v)) {
      out += '\n';
      // With indent_lists false, a list starts in its key's column ("key:\n- a"); nested mappings
      // always go two deeper.
      write_block(out, v, v.is_array() && !options.indent_lists ? indent : indent + 2, options);
    } else {
      out += ' ';
      write_inline(out, v, indent + 2);
    }
  }
}

void write_seq(std::string& out, const bj::array& a, int indent, const DumpOptions& options) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  for (const auto& item : a) {
    if (is_block(item)) {
      // The item's first line shares the "- " line: write it indented, then
      // turn the first indentation into the dash.
      const std::size_t at = out.size();
      write_block(out, item, indent + 2, options);
      // The block item is written two columns deeper, then its first two spaces become the dash.
      // At indent 0, {a:1,b:2} is first written as "  a: 1\n  b: 2\n" and becomes "- a: 1\n  b:
      // 2\n". This depends on write_block's first line starting with indent+2 spaces.
      out.replace(at + static_cast<std::size_t>(indent), 2, "- ");
    } else {
      out += pad;
      out += "- ";
      write_inline(out, item, indent + 2);
    }
  }
}

// Called only for non-empty objects or arrays, as tested by is_block, so anything that is not an
// object is an array.
void write_block(std::string& out, const bj::value& v, int indent, const DumpOptions& options) {
  if (v.is_object()) {
    write_map(out, v.get_object(), indent, options);
  } else {
    write_seq(out, v.get_array(), indent, options);
  }
}

// The single document of `text` (a null node when there is none).
YAML::Node load_node(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    // All documents are loaded so that a second one can be reported. Parse errors become Error
    // with a one-based location.
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    throw Error("invalid YAML at line " + std::to_string(e.mark.line + 1) + ", column " +
                std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  // Empty text yields a null node, which convert turns into null.
  if (docs.empty()) return YAML::Node();
  if (docs.size() > 1) fail_at(docs[1], "expected one document, found several");
  return docs.front();
}

// Parser events that note what YAML readers do not all read alike.
class ReaderDependence : public YAML::EventHandler {
 public:
  // Set once any reader-dependent construct is seen; it is never cleared.
  bool found = false;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  // A null node still fills a key or value slot, so the key/value alternation stays in step.
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { node("null", anchor, ""); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
    found = true;
    // An alias in key position passes no text, so it also counts as a non-text key.
    node(std::nullopt, YAML::NullAnchor, "");
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    node(value, anchor, tag);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    node(std::nullopt, anchor, tag);
    // The frame is pushed after node(), so the sequence itself fills a slot in its parent and its
    // items go to the new frame.
    frames_.push_back(Frame{false, true, {}});
  }
  void OnSequenceEnd() override { frames_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    node(std::nullopt, anchor, tag);
    frames_.push_back(Frame{true, true, {}});
  }
  void OnMapEnd() override { frames_.pop_back(); }

 private:
  struct Frame {
    bool map = false;
    bool at_key = true;
    std::set<std::string> keys;
  };

  // A node starts; `text` is its text when it is a scalar. "?" is the tag
  // of a plain scalar, "!" of a quoted one: neither was written.
  void node(const std::optional<std::string>& text, YAML::anchor_t anchor, const std::string& tag) {
    // Any anchor, or any tag written in the text, marks the input.
    if (anchor != YAML::NullAnchor || (!tag.empty() && tag != "?" && tag != "!")) found = true;
    if (frames_.empty() || !frames_.back().map) return;
    Frame& map = frames_.back();
    // In key position, a key that is not text, a "<<", or text already seen in this mapping marks
    // the input; then the slot flips between key and value.
    if (map.at_key && (!text || *text == "<<" || !map.keys.insert(*text).second)) found = true;
    map.at_key = !map.at_key;
  }

  std::vector<Frame> frames_;
};

}  // namespace

// Walks every document; a parse error counts as reader-dependent.
bool reader_dependent(std::string_view text) {
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  ReaderDependence events;
  try {
    while (parser.HandleNextDocument(events)) {
    }
  } catch (const YAML::Exception&) {
    return true;
  }
  return events.found;
}

namespace detail {

// Thin forwarders that make the unnamed-namespace helpers callable from outside this file.
YAML::Node load_node(std::string_view text) { return yaml::load_node(text); }
bj::value convert(const YAML::Node& node) { return yaml::convert(node); }
std::string key_string(std::string_view key) { return yaml::key_string(key); }

}  // namespace detail

bj::value load(std::string_view text) { return convert(load_node(text)); }

// Converts normally, then replaces each listed top-level value with its raw scalar text. Null
// values are skipped because null nodes are not scalars, and keys supplied only through merges are
// never replaced.
bj::value load_keeping_text(std::string_view text, std::initializer_list<std::string_view> text_keys) {
  const YAML::Node root = load_node(text);
  bj::value out = convert(root);
  // A non-mapping document is returned unchanged.
  if (!out.is_object()) return out;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it->first.IsScalar() || !it->second.IsScalar()) continue;
    const std::string& key = it->first.Scalar();
    for (std::string_view wanted : text_keys) {
      if (key == wanted) out.get_object()[key] = bj::string(it->second.Scalar());
    }
  }
  return out;
}

bj::value load_file_blocking(const std::filesystem::path& path) {
  const auto text = files::read_text_blocking(path);
  // A file that cannot be read throws Error; parse errors are rethrown with the path in front.
  if (!text) throw Error("cannot read " + path.string());
  try {
    return load(*text);
  } catch (const Error& e) {
    throw Error(path.string() + ": " + e.what());
  }
}

std::string dump(const bj::value& v) { return dump(v, DumpOptions{}); }

std::string dump(const bj::value& v, DumpOptions options) {
  std::string out;
  if (is_block(v)) {
    write_block(out, v, 0, options);
  } else {
    // A top-level scalar is written alone: dump(5) gives "5\n", and a multi-line string becomes a
    // literal block indented two spaces.
    write_inline(out, v, 2);
  }
  return out;
}

}  // namespace lumaro::base::yaml
