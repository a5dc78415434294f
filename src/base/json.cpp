#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace lumaro::base::json {
namespace {

struct Style {
  const char* item_sep;
  const char* key_sep;
  int indent;  // < 0: single line
  bool ensure_ascii;
};

void append_escaped(std::string& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || (ensure_ascii && c == 0x7f)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    if (c < 0x80 || !ensure_ascii) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Decode one UTF-8 sequence; invalid bytes become U+FFFD.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len > 1 && i + len <= s.size()) {
      std::uint32_t v = c & (0xFF >> (len + 1));
      bool ok = true;
      for (std::size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) { ok = false; break; }
        v = (v << 6) | (cc & 0x3F);
      }
      if (ok) { cp = v; i += len - 1; }
    }
    char buf[16];
    if (cp >= 0x10000) {
      cp -= 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    }
    out += buf;
  }
  out.push_back('"');
}

void newline(std::string& out, const Style& st, int depth) {
  if (st.indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(st.indent * depth), ' ');
}

void write(std::string& out, const bj::value& v, const Style& st, int depth) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; return;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case bj::kind::int64: out += std::to_string(v.get_int64()); return;
    case bj::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case bj::kind::double_: out += format_double(v.get_double()); return;
    case bj::kind::string: append_escaped(out, v.get_string(), st.ensure_ascii); return;
    case bj::kind::array: {
      const auto& a = v.get_array();
      out.push_back('[');
      bool first = true;
      for (const auto& item : a) {
        if (!first) out += st.indent < 0 ? st.item_sep : ",";
        first = false;
        newline(out, st, depth + 1);
        write(out, item, st, depth + 1);
      }
      if (!a.empty()) newline(out, st, depth);
      out.push_back(']');
      return;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += st.indent < 0 ? st.item_sep : ",";
        first = false;
        newline(out, st, depth + 1);
        append_escaped(out, kv.key(), st.ensure_ascii);
        out += st.key_sep;
        write(out, kv.value(), st, depth + 1);
      }
      if (!o.empty()) newline(out, st, depth);
      out.push_back('}');
      return;
    }
  }
}

std::string run(const bj::value& v, const Style& st) {
  std::string out;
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

std::string dump_python(const bj::value& v, bool ensure_ascii) {
  return run(v, {", ", ": ", -1, ensure_ascii});
}

std::string dump_indented(const bj::value& v, int indent, bool ensure_ascii) {
  return run(v, {",", ": ", indent, ensure_ascii});
}

std::optional<bj::value> parse(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

std::optional<bj::object> parse_object(std::string_view text) {
  auto v = parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->get_object());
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

}  // namespace lumaro::base::json
