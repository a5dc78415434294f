#include "base/excerpt.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"

namespace lumaro::base::text {
namespace {

constexpr std::size_t KEY_LIKE_CHARS = 32;

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// `text` with every key-like run of token characters masked.
std::string mask_key_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!is_token_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    bool letter = false, digit = false;
    for (; end < text.size() && is_token_char(text[end]); ++end) {
      const char c = text[end];
      digit = digit || (c >= '0' && c <= '9');
      letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    const std::string_view run = text.substr(i, end - i);
    if (run.size() >= KEY_LIKE_CHARS && letter && digit) out += mask_secret(run);
    else out += run;
    i = end;
  }
  return out;
}

}  // namespace

std::string masked_excerpt(std::string_view text, const std::vector<std::string>& secrets, std::size_t max_chars) {
  std::size_t longest = 0;
  for (const std::string& secret : secrets) longest = std::max(longest, utf8::length(secret));
  // Enough to show `max_chars` after masking has shortened what comes first.
  const std::size_t wanted = max_chars + longest + KEY_LIKE_CHARS;
  std::string clean;
  std::size_t count = 0;
  bool more = false;
  for (std::size_t pos = 0; pos < text.size();) {
    if (count == wanted) {
      more = true;
      break;
    }
    char32_t cp = utf8::decode(text, pos);
    if (cp == '\n' || cp == '\r' || cp == '\t' || cp == 0x2028 || cp == 0x2029) cp = ' ';
    else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) continue;
    utf8::append(clean, cp);
    ++count;
  }
  // A secret cut where reading stopped is dropped, as it is too short to
  // look like a key: masking shortens what comes before it and would bring
  // its start into view. A longer run is masked as key-like below.
  if (more) {
    std::size_t start = clean.size();
    while (start > 0 && is_token_char(clean[start - 1])) --start;
    if (clean.size() - start < KEY_LIKE_CHARS) clean.resize(start);
  }
  for (const std::string& secret : secrets)
    if (!secret.empty()) clean = replace_all(clean, secret, mask_secret(secret));
  std::string out = mask_key_like(clean);
  if (utf8::length(out) > max_chars) return std::string(utf8::cut(out, max_chars)) + "…";
  return more ? out + "…" : out;
}

}  // namespace lumaro::base::text
