#include "base/json.h"

#include "base/json_truth.h"
#include "base/text.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumaro::base::json {
namespace {

struct Style {
  std::string_view item_sep;
  std::string_view key_sep;
  int indent;  // < 0: single line
  bool ensure_ascii;
};

// Bytes that cannot be copied into a JSON string as they are: control
// characters, the quote and the backslash; with ensure_ascii also DEL and
// everything outside ASCII. Strings are copied in runs between such bytes,
// which is what keeps large bodies cheap to dump.
struct EscapeTable {
  bool plain[256];
  bool ascii[256];
  constexpr EscapeTable() : plain(), ascii() {
    for (int c = 0; c < 256; ++c) {
      plain[c] = c < 0x20 || c == '"' || c == '\\';
      ascii[c] = plain[c] || c >= 0x7f;
    }
  }
};
constexpr EscapeTable ESCAPES;

constexpr char HEX[] = "0123456789abcdef";

char* write_u4(char* to, std::uint32_t v) {
  *to++ = '\\';
  *to++ = 'u';
  *to++ = HEX[(v >> 12) & 0xF];
  *to++ = HEX[(v >> 8) & 0xF];
  *to++ = HEX[(v >> 4) & 0xF];
  *to++ = HEX[v & 0xF];
  return to;
}

// The most one escape writes: a surrogate pair.
constexpr std::size_t MAX_ESCAPE = 12;

// Writes the escape of the byte at s[i] (one the table flags) at `to` and
// returns the end of what it wrote; `i` becomes the index of the last byte
// consumed.
char* write_escape(char* to, std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  char short_form = 0;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    default: break;
  }
  if (short_form) {
    *to++ = '\\';
    *to++ = short_form;
    return to;
  }
  if (c < 0x80) return write_u4(to, c);  // other control characters, and DEL under ensure_ascii
  // Only ensure_ascii gets here. Decode one UTF-8 sequence; invalid bytes
  // become U+FFFD one at a time.
  std::uint32_t cp = 0xFFFD;
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (len > 1 && i + len <= s.size()) {
    std::uint32_t v = c & (0xFF >> (len + 1));
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      v = (v << 6) | (cc & 0x3F);
    }
    if (ok) {
      cp = v;
      i += len - 1;
    }
  }
  if (cp >= 0x10000) {
    cp -= 0x10000;
    to = write_u4(to, 0xD800 + (cp >> 10));
    return write_u4(to, 0xDC00 + (cp & 0x3FF));
  }
  return write_u4(to, cp);
}

// Index of the first byte at or after `i` that needs escaping, or n.
template <bool ASCII>
std::size_t find_escape(const char* data, std::size_t i, std::size_t n) {
  const bool* needs = ASCII ? ESCAPES.ascii : ESCAPES.plain;
#if defined(__SSE2__)
  // Sixteen bytes at a time, and the exact position of the first hit: text
  // that escapes a byte in ten would otherwise be read byte by byte (as it
  // is on a machine without SSE2).
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7f);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i at_least_space = _mm_cmpeq_epi8(_mm_max_epu8(v, space), v);
    unsigned hits =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    hits |= ~static_cast<unsigned>(_mm_movemask_epi8(at_least_space)) & 0xFFFFu;
    if constexpr (ASCII) hits |= static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, del))));
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(hits));
  }
#endif
  while (i < n && !needs[static_cast<unsigned char>(data[i])]) ++i;
  return i;
}

// The quoted, escaped string is gathered in a small buffer and appended a
// buffer at a time: tool output and code escape about a byte in ten, and
// two appends per escape cost more than the copying. A run longer than the
// buffer goes straight to `out`. Without `quoted`, only the escaped text.
void append_escaped(std::string& out, std::string_view s, bool ensure_ascii, bool quoted = true) {
  constexpr std::size_t ROOM = 512;
  char buf[ROOM];
  char* at = buf;
  if (quoted) *at++ = '"';
  const char* data = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (true) {
    const std::size_t run = i;
    i = ensure_ascii ? find_escape<true>(data, i, n) : find_escape<false>(data, i, n);
    const std::size_t len = i - run;
    // After the run there is room for an escape or the closing quote.
    if (len + MAX_ESCAPE > static_cast<std::size_t>(buf + ROOM - at)) {
      out.append(buf, static_cast<std::size_t>(at - buf));
      at = buf;
    }
    if (len + MAX_ESCAPE > ROOM) {
      out.append(data + run, len);
    } else if (len > 0) {
      std::memcpy(at, data + run, len);
      at += len;
    }
    if (i == n) break;
    at = write_escape(at, s, i);
    ++i;
  }
  if (quoted) *at++ = '"';
  out.append(buf, static_cast<std::size_t>(at - buf));
}

template <class Int>
void append_int(std::string& out, Int n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void newline(std::string& out, const Style& st, int depth) {
  if (st.indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(st.indent * depth), ' ');
}

void write(std::string& out, const bj::value& v, const Style& st, int depth);

// An array's or object's members between `open` and `close`, each on its
// own line when indenting; `write_item` writes one member.
template <class Items, class WriteItem>
void write_members(std::string& out, char open, char close, const Items& items, const Style& st, int depth,
                   WriteItem write_item) {
  out.push_back(open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += st.item_sep;
    first = false;
    newline(out, st, depth + 1);
    write_item(item);
  }
  if (!items.empty()) newline(out, st, depth);
  out.push_back(close);
}

void write(std::string& out, const bj::array& a, const Style& st, int depth) {
  write_members(out, '[', ']', a, st, depth, [&](const bj::value& item) { write(out, item, st, depth + 1); });
}

void write(std::string& out, const bj::object& o, const Style& st, int depth) {
  write_members(out, '{', '}', o, st, depth, [&](const bj::key_value_pair& kv) {
    append_escaped(out, kv.key(), st.ensure_ascii);
    out += st.key_sep;
    write(out, kv.value(), st, depth + 1);
  });
}

void write(std::string& out, const bj::value& v, const Style& st, int depth) {
  switch (v.kind()) {
    case bj::kind::null: out.append("null", 4); return;
    case bj::kind::bool_:
      if (v.get_bool()) out.append("true", 4);
      else out.append("false", 5);
      return;
    case bj::kind::int64: append_int(out, v.get_int64()); return;
    case bj::kind::uint64: append_int(out, v.get_uint64()); return;
    case bj::kind::double_: out += format_double(v.get_double()); return;
    case bj::kind::string: append_escaped(out, v.get_string(), st.ensure_ascii); return;
    case bj::kind::array: write(out, v.get_array(), st, depth); return;
    case bj::kind::object: write(out, v.get_object(), st, depth); return;
  }
}

// A close upper guess of the output size, so the output is allocated once
// instead of doubling its way up. Strings count an eighth more for their
// escapes: code and tool output escape about a byte in ten (quotes, tabs,
// line ends), and a guess that left them out would copy the whole text to
// grow near its end. Room not written is never touched.
std::size_t estimate(const bj::value& v, const Style& st, std::size_t depth);

std::size_t estimate(const bj::array& a, const Style& st, std::size_t depth) {
  const std::size_t pad = st.indent < 0 ? 0 : 1 + static_cast<std::size_t>(st.indent) * depth;
  std::size_t n = 2 + pad;
  for (const auto& item : a) n += estimate(item, st, depth + 1) + st.item_sep.size() + pad;
  return n;
}

std::size_t estimate(const bj::object& o, const Style& st, std::size_t depth) {
  const std::size_t pad = st.indent < 0 ? 0 : 1 + static_cast<std::size_t>(st.indent) * depth;
  std::size_t n = 2 + pad;
  for (const auto& kv : o)
    n += kv.key().size() + 2 + st.key_sep.size() + estimate(kv.value(), st, depth + 1) + st.item_sep.size() + pad;
  return n;
}

std::size_t estimate(const bj::value& v, const Style& st, std::size_t depth) {
  switch (v.kind()) {
    case bj::kind::string: return v.get_string().size() + v.get_string().size() / 8 + 2;
    case bj::kind::array: return estimate(v.get_array(), st, depth);
    case bj::kind::object: return estimate(v.get_object(), st, depth);
    case bj::kind::double_: return 24;
    case bj::kind::int64:
    case bj::kind::uint64: return 20;
    default: return 5;
  }
}

// `v`: a value, or an array or object written as it stands (a value made
// from one would copy the whole tree first).
template <class Json>
std::string run(const Json& v, const Style& st) {
  std::string out;
  out.reserve(estimate(v, st, 0) + 16);
  write(out, v, st, 0);
  return out;
}

}  // namespace

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out as repr().
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    auto int_len = static_cast<std::size_t>(exp + 1);
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  }
  return out;
}

std::string dump(const bj::value& v) { return run(v, {",", ":", -1, false}); }
std::string dump(const bj::object& o) { return run(o, {",", ":", -1, false}); }
std::string dump(const bj::array& a) { return run(a, {",", ":", -1, false}); }

std::string dump(const bj::object& o, std::size_t text_size) {
  if (text_size == 0) return dump(o);
  std::string out;
  out.reserve(text_size + text_size / 8 + 64);
  write(out, o, {",", ":", -1, false}, 0);
  return out;
}

std::string dump_python(const bj::value& v, bool ensure_ascii) { return run(v, {", ", ": ", -1, ensure_ascii}); }

void append_python(std::string& out, const bj::value& v, bool ensure_ascii) {
  write(out, v, {", ", ": ", -1, ensure_ascii}, 0);
}

void append_quoted(std::string& out, std::string_view text, bool ensure_ascii) {
  append_escaped(out, text, ensure_ascii);
}

void append_string_inside(std::string& out, std::string_view text) { append_escaped(out, text, false, false); }

std::string dump_indented(const bj::value& v, int indent, bool ensure_ascii) {
  return run(v, {",", ": ", indent, ensure_ascii});
}

std::optional<bj::value> parse(std::string_view text) {
  boost::system::error_code ec;
  // The parser keeps its own stack, so a deeper text is refused, never a
  // stack overflow; what it gives is shallow enough for recursive walks.
  bj::parse_options options;
  options.max_depth = MAX_PARSE_DEPTH;
  bj::value v = bj::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return v;
}

std::optional<bj::object> parse_object(std::string_view text) {
  auto v = parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->get_object());
}

namespace {

// Parser events that note an object naming a member twice; every value
// itself is skipped.
struct RepeatedKeyFinder {
  // The names Boost.JSON's parser asks a handler for.
  static constexpr std::size_t max_object_size = SIZE_MAX;  // NOLINT(readability-identifier-naming)
  static constexpr std::size_t max_array_size = SIZE_MAX;   // NOLINT(readability-identifier-naming)
  static constexpr std::size_t max_key_size = SIZE_MAX;     // NOLINT(readability-identifier-naming)
  static constexpr std::size_t max_string_size = SIZE_MAX;  // NOLINT(readability-identifier-naming)

  std::vector<std::set<std::string>> objects;  // the names seen in each open object
  std::string key;
  bool repeated = false;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    objects.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    objects.pop_back();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key.append(s.data(), s.size());
    if (!objects.back().insert(std::move(key)).second) repeated = true;
    key.clear();
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

bool has_repeated_keys(std::string_view text) {
  bj::parse_options options;
  options.max_depth = MAX_PARSE_DEPTH;
  bj::basic_parser<RepeatedKeyFinder> parser(options);
  bj::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  return !ec && parser.handler().repeated;
}

void erase_keep_order(bj::object& o, std::string_view key) {
  if (!o.contains(key)) return;
  bj::object kept(o.storage());
  kept.reserve(o.size());
  for (auto& [k, v] : o)
    if (k != key) kept[k] = std::move(v);
  o = std::move(kept);
}

bj::array detach(bj::array&& a) { return bj::array(std::move(a), bj::storage_ptr()); }

bool detached(const bj::storage_ptr& storage) {
  return storage.is_shared() || storage.get() == bj::storage_ptr().get();
}

std::string get_string(const bj::object& o, std::string_view key, std::string_view fallback) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::string(fallback);
  return std::string(it->value().get_string());
}

std::int64_t get_int(const bj::object& o, std::string_view key, std::int64_t fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  const auto& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<std::int64_t>(v.get_uint64());
  if (v.is_double()) return static_cast<std::int64_t>(v.get_double());
  return fallback;
}

double get_number(const bj::object& o, std::string_view key, double fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  const auto& v = it->value();
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return fallback;
}

bool get_bool(const bj::object& o, std::string_view key, bool fallback) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_bool()) return fallback;
  return it->value().get_bool();
}

const bj::object* get_object(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

const bj::array* get_array(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_array() ? &it->value().get_array() : nullptr;
}

std::vector<std::string> strings_of(const bj::array& list) {
  std::vector<std::string> out;
  for (const auto& v : list)
    if (v.is_string()) out.emplace_back(v.get_string());
  return out;
}

bool is_truthy(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return false;
    case bj::kind::bool_: return v.get_bool();
    case bj::kind::int64: return v.get_int64() != 0;
    case bj::kind::uint64: return v.get_uint64() != 0;
    case bj::kind::double_: return v.get_double() != 0.0;
    case bj::kind::string: return !v.get_string().empty();
    case bj::kind::array: return !v.get_array().empty();
    case bj::kind::object: return !v.get_object().empty();
  }
  return false;
}

bool is_affirmative(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::bool_: return v.get_bool();
    case bj::kind::int64: return v.get_int64() != 0;
    case bj::kind::uint64: return v.get_uint64() != 0;
    case bj::kind::double_: return v.get_double() != 0;
    case bj::kind::string: {
      const std::string word = text::ascii_lower(text::strip(v.get_string()));
      return word == "true" || word == "yes" || word == "on" || word == "1";
    }
    default: return false;
  }
}

}  // namespace lumaro::base::json
