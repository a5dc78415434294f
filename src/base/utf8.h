// UTF-8 text measured and cut by code points. Invalid input never throws:
// each maximal invalid subsequence counts as one code point, U+FFFD (as
// Python's errors="replace" decodes it). Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumaro::base::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the code point at `pos` and advances `pos` past it. An invalid or
// truncated sequence yields REPLACEMENT and advances past its maximal
// invalid subpart (at least one byte).
// Precondition: pos < s.size().
char32_t decode(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `cp` (REPLACEMENT for surrogates and values
// beyond U+10FFFF).
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

bool is_valid(std::string_view s);
// The text with every invalid byte sequence replaced by U+FFFD.
std::string sanitize(std::string_view s);
// How many bytes at the end of `s` begin a character that the next bytes
// may complete (0 to 3): what a reader of a stream keeps for its next read.
std::size_t incomplete_tail(std::string_view s);

// Number of code points.
std::size_t length(std::string_view s);
// Byte offset of code point `index` (s.size() when past the end).
std::size_t byte_offset(std::string_view s, std::size_t index);
// Code points [start, start + count), like Python's s[start:start+count].
std::string_view substr(std::string_view s, std::size_t start, std::size_t count = std::string_view::npos);
// The first `max_chars` code points.
std::string_view cut(std::string_view s, std::size_t max_chars);

// Iterates code points: for (char32_t cp : utf8::code_points(s)).
class CodePoints {
 public:
  class iterator {
   public:
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view s, std::size_t pos) : s_(s), pos_(pos), next_(pos) { load(); }
    char32_t operator*() const { return cp_; }
    iterator& operator++() {
      pos_ = next_;
      load();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    // Byte offset of the current code point.
    std::size_t offset() const { return pos_; }
    bool operator==(const iterator& o) const { return pos_ == o.pos_; }

   private:
    void load() {
      if (pos_ < s_.size()) {
        next_ = pos_;
        cp_ = decode(s_, next_);
      }
    }
    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t next_ = 0;
    char32_t cp_ = 0;
  };

  explicit CodePoints(std::string_view s) : s_(s) {}
  iterator begin() const { return iterator(s_, 0); }
  iterator end() const { return iterator(s_, s_.size()); }

 private:
  std::string_view s_;
};

inline CodePoints code_points(std::string_view s) { return CodePoints(s); }

}  // namespace lumaro::base::utf8
