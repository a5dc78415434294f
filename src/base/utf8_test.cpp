#include "base/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumaro::base::utf8 {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

TEST(Utf8, InvalidInputIsReplacedPerMaximalSubpart) {
  // Each case: input, sanitized output, code-point length (as Python's
  // bytes.decode("utf-8", "replace") sees it).
  struct Case {
    std::string in;
    std::string out;
    std::size_t length;
  };
  const Case cases[] = {
      {"plain", "plain", 5},
      {"岚舟😀", "岚舟😀", 3},
      {"a\xff"
       "b",
       "a" + FFFD + "b", 3},
      {"\xe5\xb2", FFFD, 1},  // truncated 3-byte sequence: one replacement
      {"\xe5\xb2"
       "x",
       FFFD + "x", 2},
      {"\xc0\xaf", FFFD + FFFD, 2},                        // overlong '/'
      {"\xed\xa0\x80", FFFD + FFFD + FFFD, 3},             // UTF-16 surrogate
      {"\xf4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD, 4},  // beyond U+10FFFF
      {"\xf0\x9f\x98", FFFD, 1},                           // truncated emoji
      {"\x80\x80", FFFD + FFFD, 2},                        // stray continuation bytes
      {FFFD, FFFD, 1},                                     // a real U+FFFD is valid text
      {std::string("a\0b", 3), std::string("a\0b", 3), 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(length(c.in), c.length) << testing::PrintToString(c.in);
    EXPECT_EQ(length(c.out), c.length) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, CutsCountCodePointsNotBytes) {
  const std::string s = "ab岚舟😀c";
  EXPECT_EQ(length(s), 6u);
  EXPECT_EQ(cut(s, 3), "ab岚");
  EXPECT_EQ(cut(s, 0), "");
  EXPECT_EQ(cut(s, 100), s);
  EXPECT_EQ(substr(s, 2, 3), "岚舟😀");
  EXPECT_EQ(substr(s, 4), "😀c");
  EXPECT_EQ(substr(s, 6), "");
  EXPECT_EQ(substr(s, 9, 2), "");
  EXPECT_EQ(byte_offset(s, 3), 5u);
  // A cut inside broken input never splits more than the broken bytes.
  EXPECT_EQ(cut("a\xe5\xb2z", 2), "a\xe5\xb2");
}

TEST(Utf8, EncodeAndIterateAgree) {
  const std::vector<char32_t> cps = {U'a', 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
  std::string s;
  for (char32_t cp : cps) append(s, cp);
  EXPECT_EQ(s, "a\u07ff\u0800\uffff\U00010000\U0010ffff");
  std::vector<char32_t> back;
  std::vector<std::size_t> offsets;
  for (auto it = code_points(s).begin(); it != code_points(s).end(); ++it) {
    back.push_back(*it);
    offsets.push_back(it.offset());
  }
  EXPECT_EQ(back, cps);
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 6, 9, 13}));
  // Values that have no UTF-8 form come out as U+FFFD.
  EXPECT_EQ(encode(0xD800), FFFD);
  EXPECT_EQ(encode(0x110000), FFFD);
}

}  // namespace
}  // namespace lumaro::base::utf8

namespace lumaro::base::utf8 {
namespace {

TEST(Utf8, IncompleteTailKeepsOnlyAStartedCharacter) {
  const struct {
    std::string text;
    std::size_t tail;
  } cases[] = {
      {"abc", 0},
      {"a\xe4", 1},          // first byte of a three-byte character
      {"a\xe4\xb8", 2},      // two of three
      {"a\xe4\xb8\x8b", 0},  // whole
      {"\xf0\x9f\x98", 3},   // three of four
      {"a\xff", 0},          // never valid: replaced, not held
      {"a\x80", 0},          // a stray continuation byte
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(incomplete_tail(c.text), c.tail) << c.text;
}

}  // namespace
}  // namespace lumaro::base::utf8
