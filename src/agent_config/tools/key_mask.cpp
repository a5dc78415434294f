/*
 * KeyMask replaces known keys in text with their placeholders. The first pass swaps each exact
 * key, longest first. For keys with at least eight letters and digits, a second pass searches the
 * text's lower-cased letters and digits. It looks for the key, its reverse, hex and base64
 * spellings, and those of its tail. This catches copies split by punctuation or changed in case.
 * Overlapping matches are merged and replaced from the end of the text.
 */
#include "agent_config/tools/key_mask.h"

#include <algorithm>

#include "base/crypto.h"

namespace lumaro::agent_config::tools {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The letters and digits of `text`, lower-cased.
std::string letters_of(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_alnum(c)) out += lower(c);
  return out;
}

// The part of base64 that `bytes` always encode to when they sit `offset`
// bytes (0-2) into a longer text: the groups that mix in neighbouring bytes
// are left out.
std::string stable_base64(std::string_view bytes, std::size_t offset) {
  // For example, "abcdef" at offset 1 is padded to seven bytes in groups [0ab][cde][f]. The first
  // group mixes in padding and the last holds the end, so only the group for "cde" is kept.
  const std::string padded = std::string(offset, '\0') + std::string(bytes);
  std::string encoded = base::crypto::base64_encode(padded);
  const std::size_t total = padded.size();
  std::size_t end = encoded.size();
  if (total % 3 != 0) end -= 4;  // the last group holds the next bytes (or padding)
  const std::size_t start = offset == 0 ? 0 : 4;
  return end > start ? encoded.substr(start, end - start) : std::string();
}

void replace_each(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the key is not
  // scanned again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

void KeyMask::add(const std::string& key, const std::string& replacement) {
  if (key.empty()) return;
  const std::size_t index = replacements_.size();
  replacements_.push_back(replacement);
  exact_.emplace_back(key, index);
  // Longer keys first, so that one key inside another is hidden whole.
  std::stable_sort(exact_.begin(), exact_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // Keys with fewer than eight letters and digits are only hidden by exact match; fuzzy matching
  // them would hide ordinary text.
  if (letters_of(key).size() < 8) return;
  add_spellings(key, index);
  if (key.size() > KEY_TAIL_CHARS + 4) add_spellings(std::string_view(key).substr(key.size() - KEY_TAIL_CHARS), index);
}

void KeyMask::add_spellings(std::string_view text, std::size_t replacement) {
  std::string reversed(text.rbegin(), text.rend());
  std::vector<std::string> spellings{std::string(text), reversed, base::crypto::hex_encode(text)};
  // Three offsets cover every alignment the key could have inside a longer base64-encoded text.
  for (std::size_t offset = 0; offset < 3; ++offset) spellings.push_back(stable_base64(text, offset));
  for (const std::string& s : spellings) {
    std::string letters = letters_of(s);
    if (letters.size() >= 8) needles_.push_back({std::move(letters), replacement});
  }
}

std::string KeyMask::mask(std::string text) const {
  for (const auto& [key, index] : exact_) replace_each(text, key, replacements_[index]);
  if (needles_.empty()) return text;
  // The text's letters and digits, lower-cased, with where each came from.
  std::string letters;
  std::vector<std::size_t> origin;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_alnum(text[i])) continue;
    letters += lower(text[i]);
    origin.push_back(i);
  }
  struct Span {
    std::size_t begin, end, replacement;
  };
  std::vector<Span> spans;
  for (const Needle& n : needles_) {
    // Each match maps back to the original text, from its first letter to just after its last.
    // This spans any punctuation inside the match.
    for (std::size_t at = letters.find(n.letters); at != std::string::npos; at = letters.find(n.letters, at + 1))
      spans.push_back({origin[at], origin[at + n.letters.size() - 1] + 1, n.replacement});
  }
  if (spans.empty()) return text;
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> merged;
  for (const Span& s : spans) {
    // When spans overlap, they merge into one, and the earlier span's replacement is used.
    if (!merged.empty() && s.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  // Replacing from the last span backwards keeps the earlier spans' offsets valid.
  for (auto it = merged.rbegin(); it != merged.rend(); ++it)
    text.replace(it->begin, it->end - it->begin, replacements_[it->replacement]);
  return text;
}

}  // namespace lumaro::agent_config::tools
