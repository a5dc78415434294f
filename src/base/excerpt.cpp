#include "base/excerpt.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"

namespace lumaro::base::text {
namespace {

constexpr std::size_t KEY_LIKE_CHARS = 32;
// The most characters one byte of a secret takes when spelt out ("\u002F").
constexpr std::size_t MAX_SPELLING_PER_BYTE = 6;
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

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

// How `text` at `pos` compares with one spelling of a character.
enum class Fit { no, whole, cut };

// `spelling` at `pos`, exactly (`exact`) or with ASCII letters in either
// case (escapes: "%2f", "\u002F"). `cut` when the text ends partway
// through a spelling it agrees with so far.
Fit fit(std::string_view text, std::size_t pos, std::string_view spelling, bool exact) {
  for (std::size_t k = 0; k < spelling.size(); ++k) {
    if (pos + k == text.size()) return Fit::cut;
    const char a = text[pos + k], b = spelling[k];
    if (a != b && (exact || ascii_lower(a) != ascii_lower(b))) return Fit::no;
  }
  return Fit::whole;
}

std::string hex4(char32_t unit) {
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX_DIGITS[(unit >> shift) & 0xF];
  return out;
}

struct Spelling {
  std::string text;
  bool exact;  // else ASCII letters match in either case
};

// The ways a provider may spell each character of a secret in its text: as
// itself, percent-encoded (each UTF-8 byte) and JSON-escaped.
struct SecretSpellings {
  std::string secret;
  std::vector<std::vector<Spelling>> chars;
};

SecretSpellings spellings_of(const std::string& secret) {
  SecretSpellings out{secret, {}};
  for (std::size_t s = 0; s < secret.size();) {
    const std::size_t start = s;
    const char32_t cp = utf8::decode(secret, s);
    const std::string_view bytes = std::string_view(secret).substr(start, s - start);
    std::vector<Spelling> ways{{std::string(bytes), true}};
    std::string percent;
    for (unsigned char b : bytes) percent += {'%', HEX_DIGITS[b >> 4], HEX_DIGITS[b & 0xF]};
    ways.push_back({std::move(percent), false});
    if (cp == '/' || cp == '\\' || cp == '"') ways.push_back({std::string{'\\', static_cast<char>(cp)}, true});
    if (cp < 0x10000) {
      ways.push_back({hex4(cp), false});
    } else {
      const char32_t v = cp - 0x10000;
      ways.push_back({hex4(0xD800 + (v >> 10)) + hex4(0xDC00 + (v & 0x3FF)), false});
    }
    out.chars.push_back(std::move(ways));
  }
  return out;
}

struct Spelt {
  Fit fit = Fit::no;
  std::size_t end = 0;  // past the whole secret, when it fits whole
};

// Whether the secret starts at `pos` of `text`, each of its characters
// spelt in any of its ways.
Spelt spelt_at(std::string_view text, std::size_t pos, const SecretSpellings& secret) {
  for (const std::vector<Spelling>& ways : secret.chars) {
    bool cut = false, moved = false;
    for (const Spelling& way : ways) {
      const Fit f = fit(text, pos, way.text, way.exact);
      if (f == Fit::whole) {
        pos += way.text.size();
        moved = true;
        break;
      }
      cut = cut || f == Fit::cut;
    }
    if (!moved) return {cut ? Fit::cut : Fit::no, 0};
  }
  return {Fit::whole, pos};
}

// `text` with every spelling of each secret masked. When `read_all` is
// false, `text` stops where reading stopped, and a secret that runs on past
// that point is dropped with everything after its start: its front alone
// is not recognisable as a secret later.
std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets, bool read_all) {
  std::vector<SecretSpellings> wanted;
  for (const std::string& secret : secrets)
    if (!secret.empty()) wanted.push_back(spellings_of(secret));
  if (wanted.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool masked = false, runs_on = false;
    for (const SecretSpellings& secret : wanted) {
      const Spelt found = spelt_at(text, i, secret);
      if (found.fit == Fit::whole) {
        out += mask_secret(secret.secret);
        i = found.end;
        masked = true;
        break;
      }
      runs_on = runs_on || found.fit == Fit::cut;
    }
    if (masked) continue;
    if (runs_on && !read_all) break;
    out += text[i++];
  }
  return out;
}

}  // namespace

std::string masked_excerpt(std::string_view text, const std::vector<std::string>& secrets, std::size_t max_chars) {
  std::size_t longest = 0;
  for (const std::string& secret : secrets) longest = std::max(longest, secret.size());
  // Enough to show `max_chars` after masking has shortened what comes first.
  const std::size_t wanted = max_chars + longest * MAX_SPELLING_PER_BYTE + KEY_LIKE_CHARS;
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
  // A run cut where reading stopped is dropped, as it is too short to look
  // like a key: masking shortens what comes before it and would bring its
  // start into view. A longer run is masked as key-like below.
  if (more) {
    std::size_t start = clean.size();
    while (start > 0 && is_token_char(clean[start - 1])) --start;
    if (clean.size() - start < KEY_LIKE_CHARS) clean.resize(start);
  }
  std::string out = mask_key_like(mask_secrets(clean, secrets, !more));
  if (utf8::length(out) > max_chars) return std::string(utf8::cut(out, max_chars)) + "…";
  return more ? out + "…" : out;
}

}  // namespace lumaro::base::text
