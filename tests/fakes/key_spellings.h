// For tests of what may show a secret: the spellings a provider may echo a
// key in (as sent, percent-encoded, JSON-escaped), and a search of any text
// for a part of a key in any of them. Header only; any thread.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace lumaro::fakes {

// `s` percent-encoded: the bytes a URL must encode, or `every_byte`.
inline std::string percent_encoded(std::string_view s, bool lower_hex, bool every_byte) {
  const char* digits = lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved && !every_byte) out += static_cast<char>(c);
    else out += {'%', digits[c >> 4], digits[c & 0xF]};
  }
  return out;
}

// `s` (ASCII) as inside a JSON string: "/" as "\/", or `every_char` as
// "\u" and four hex digits.
inline std::string json_escaped(std::string_view s, bool every_char) {
  std::string out;
  for (char c : s) {
    if (every_char) out += "\\u00" + percent_encoded(std::string(1, c), true, true).substr(1);
    else if (c == '/') out += "\\/";
    else out += c;
  }
  return out;
}

// What a reader recovers from `text` by undoing both encodings.
inline std::string decoded(std::string_view text) {
  auto hex = [](std::string_view digits) { return static_cast<char>(std::stoi(std::string(digits), nullptr, 16)); };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    if (rest.size() >= 3 && rest[0] == '%' && std::isxdigit(rest[1]) && std::isxdigit(rest[2])) {
      out += hex(rest.substr(1, 2));
      i += 2;
    } else if (rest.size() >= 6 && rest.starts_with("\\u") && std::isxdigit(rest[2]) && std::isxdigit(rest[5])) {
      out += hex(rest.substr(2, 4));
      i += 5;
    } else if (rest.starts_with("\\/")) {
      out += '/';
      i += 1;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A provider's refusal that echoes `spelled_key` starting `offset`
// characters in (ASCII words before it, a sentence after it), as a 401
// "Incorrect API key provided: ..." does.
inline std::string refusal_echoing(const std::string& spelled_key, std::size_t offset) {
  std::string before;
  while (before.size() < offset) before += "Incorrect API key provided ";
  before.resize(offset);
  if (offset > 0) before.back() = ' ';
  return before + spelled_key + ". You can find your API key at https://example.invalid/account/keys.";
}

// The first run of 8 characters of `key` that `text` holds as it is or
// decoded; "" when none.
inline std::string part_of_key_in(const std::string& text, const std::string& key) {
  const std::string plain = decoded(text);
  for (std::size_t i = 0; i + 8 <= key.size(); ++i) {
    const std::string part = key.substr(i, 8);
    if (text.find(part) != std::string::npos || plain.find(part) != std::string::npos) return part;
  }
  return "";
}

}  // namespace lumaro::fakes
