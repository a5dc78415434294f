/*
 * Quotes text for a POSIX shell and splits command lines into words, by POSIX shell rules or by
 * the Windows C runtime's rules. quote wraps any text holding a character outside the listed set
 * in single quotes, and split turns that back into the same word. Both splitters are single passes
 * over the bytes that build the current word and track whether one has begun and whether a quote
 * is open. Only split throws, on an unclosed quote or a trailing backslash.
 */
#include "base/shell.h"

namespace lumaro::base::shell {

namespace {

// Any byte outside ASCII letters, digits and this punctuation, including every non-ASCII byte,
// makes quote wrap the text.
bool is_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

// Only these four bytes separate words in split; other control bytes stay inside words.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string quote(std::string_view text) {
  // An empty word needs explicit quotes, or the shell would see no argument at all.
  if (text.empty()) return "''";
  bool safe = true;
  for (char c : text) safe = safe && is_safe(c);
  if (safe) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot appear inside single quotes, so the run is closed, the quote is
      // written inside double quotes and a new run opens: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun (quotes alone make an empty word)
  char quote_char = 0;   // the open quote, or 0
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    // Inside single quotes every byte is literal up to the closing quote, backslashes included.
    if (quote_char == '\'') {
      if (c == '\'') {
        quote_char = 0;
      } else {
        word += c;
      }
    } else if (quote_char == '"') {
      if (c == '"') {
        quote_char = 0;
      } else if (c == '\\') {
        if (i == text.size()) throw SplitError("No escaped character");
        const char next = text[i++];
        // Inside double quotes only \" and \\ lose their backslash.
        if (next != '"' && next != '\\') word += '\\';
        word += next;
      } else {
        word += c;
      }
    } else if (is_blank(c)) {
      // A run of blanks ends at most one word; blanks before the first word or after the last add
      // nothing.
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
    } else if (c == '\\') {
      // Outside quotes the backslash is dropped and the next byte is kept literally, even a blank
      // or a quote.
      if (i == text.size()) throw SplitError("No escaped character");
      word += text[i++];
      in_word = true;
    } else if (c == '\'' || c == '"') {
      // The quote itself is dropped but the word counts as begun, so '' gives an empty word and
      // x""y joins to xy.
      quote_char = c;
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  // Ending inside quotes is an error even when the word so far would be complete.
  if (quote_char != 0) throw SplitError("No closing quotation");
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Unlike split it never throws: an unclosed quote simply runs to the end of the text.
std::vector<std::string> split_windows(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Only space and tab separate words here; a newline stays inside a word.
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      // The whole run of backslashes is counted first, because its meaning depends on whether a
      // quote follows: three backslashes then a quote give one backslash and a literal quote.
      std::size_t n = 0;
      while (i < text.size() && text[i] == '\\') ++n, ++i;
      if (i < text.size() && text[i] == '"') {
        // With an even count the quote is left at i, so the next pass opens or closes quoting.
        word.append(n / 2, '\\');
        if (n % 2 == 1) {
          word += '"';
          ++i;
        }
      } else {
        word.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside quotes a doubled quote is one literal quote and quoting stays on: "say ""hi"""
      // gives say "hi".
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        word += '"';
        i += 2;
        continue;
      }
      // The quote is dropped, and in_word is already set above, so "" alone still yields an empty
      // word.
      quoted = !quoted;
      ++i;
      continue;
    }
    word += c;
    ++i;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace lumaro::base::shell
