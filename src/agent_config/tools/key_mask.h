// Hides keys in text headed to the model. A key is found in the spellings a
// program or a file could hold it in: as written, reversed, as hexadecimal
// (either case) and as base64 (standard or URL-safe, at any byte offset
// inside a longer encoded text), each also broken up by anything that is
// not a letter or a digit (blanks, line breaks, quotes, "+", "-", ...).
// The same holds for a key's last KEY_TAIL_CHARS characters, which hold its
// randomness when the rest (product prefix, entry id) is public.
//
// Masking only catches spellings it knows; the guarantee that a key does
// not leave comes from the tools: a key reaches only the files the write
// tools write and the argv of the app's own programs, and everything those
// give back passes through here. Value type; any thread once built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumaro::agent_config::tools {

inline constexpr std::size_t KEY_TAIL_CHARS = 12;

class KeyMask {
 public:
  // Hides `key` behind `replacement`. Keys whose letters and digits are
  // fewer than 8 are hidden only as written.
  void add(const std::string& key, const std::string& replacement);
  bool empty() const { return exact_.empty(); }

  std::string mask(std::string text) const;

 private:
  struct Needle {
    std::string letters;  // lower-case letters and digits to look for
    std::size_t replacement;
  };
  void add_spellings(std::string_view text, std::size_t replacement);
  std::vector<std::pair<std::string, std::size_t>> exact_;
  std::vector<Needle> needles_;
  std::vector<std::string> replacements_;
};

}  // namespace lumaro::agent_config::tools
