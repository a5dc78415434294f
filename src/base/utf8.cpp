#include "base/utf8.h"

#include <algorithm>

namespace lumaro::base::utf8 {
namespace {

constexpr bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

char32_t decode(std::string_view s, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // The accepted range of the second byte depends on the lead byte: this is
  // what rules out overlong forms, surrogates and values past U+10FFFF.
  int extra = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return REPLACEMENT;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < extra; ++k, ++i) {
    if (i >= s.size()) {
      pos = i;
      return REPLACEMENT;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    const bool in_range = k == 0 ? (c >= lo && c <= hi) : is_continuation(c);
    if (!in_range) {
      pos = i;  // the bad byte starts the next sequence
      return REPLACEMENT;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  pos = i;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(char32_t cp) {
  std::string out;
  append(out, cp);
  return out;
}

bool is_valid(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    if (decode(s, pos) == REPLACEMENT && s.compare(start, 3, "\xEF\xBF\xBD") != 0) return false;
  }
  return true;
}

std::string sanitize(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t pos = 0;
  while (pos < s.size()) append(out, decode(s, pos));
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    // ASCII runs are the common case; skip the decoder for them.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
    } else {
      decode(s, pos);
    }
    ++n;
  }
  return n;
}

std::size_t byte_offset(std::string_view s, std::size_t index) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < index && pos < s.size(); ++n) decode(s, pos);
  return pos;
}

std::string_view substr(std::string_view s, std::size_t start, std::size_t count) {
  const std::size_t begin = byte_offset(s, start);
  const std::string_view rest = s.substr(begin);
  if (count == std::string_view::npos) return rest;
  return rest.substr(0, byte_offset(rest, count));
}

std::string_view cut(std::string_view s, std::size_t max_chars) { return s.substr(0, byte_offset(s, max_chars)); }

std::size_t incomplete_tail(std::string_view s) {
  // Walk back over at most three continuation bytes to a lead byte.
  std::size_t back = 0;
  while (back < 3 && back < s.size() && (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back == s.size()) return 0;
  const auto lead = static_cast<unsigned char>(s[s.size() - 1 - back]);
  const std::size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 1;
  if (need <= back + 1 || lead > 0xF4) return 0;
  // Only a prefix that can still become valid is held back.
  std::string probe(s.substr(s.size() - 1 - back));
  probe.append(need - probe.size(), static_cast<char>(0x80));
  if (lead == 0xE0) probe[1] = static_cast<char>(std::max<unsigned char>(static_cast<unsigned char>(probe[1]), 0xA0));
  if (lead == 0xF0) probe[1] = static_cast<char>(std::max<unsigned char>(static_cast<unsigned char>(probe[1]), 0x90));
  return is_valid(probe) ? back + 1 : 0;
}

}  // namespace lumaro::base::utf8
