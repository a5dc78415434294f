/*
 * Checks quote and split against the outputs of Python's shlex, checks split_windows against C
 * runtime argument parsing, and checks that split rejects unfinished text with exact messages. A
 * last test round-trips values through quote and then split.
 */
#include "base/shell.h"

#include <gtest/gtest.h>

namespace lumaro::base::shell {
namespace {

// Expected values are what Python's shlex.quote / shlex.split print.
TEST(ShellTest, QuoteMatchesShlex) {
  // Covers the empty word, an embedded single quote, shell syntax, a newline, the whole listed
  // punctuation set, non-ASCII bytes and glob or tilde characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"abc", "abc"},
      {"a b", "'a b'"},
      {"it's", R"('it'"'"'s')"},
      {"$(touch x)", "'$(touch x)'"},
      {"line1\nline2", "'line1\nline2'"},
      {"sk-ab_c.d/e:f,g@h%i+j=k", "sk-ab_c.d/e:f,g@h%i+j=k"},
      {"\xC3\xA9", "'\xC3\xA9'"},
      {"*", "'*'"},
      {"~", "'~'"},
  };
  // Streaming `in` into the failure message names the case that failed.
  for (const auto& [in, out] : cases) EXPECT_EQ(quote(in), out) << in;
}

TEST(ShellTest, SplitMatchesShlex) {
  // The '#' cases show no comment handling; the quote cases show that empty quotes make a word
  // while empty text makes none.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"('a \" b')", {R"(a \" b)"}},
      {R"(a\ b)", {"a b"}},
      {R"("a\"b\\c\nd")", {R"(a"b\c\nd)"}},
      {"''", {""}},
      {R"("")", {""}},
      {R"(x""y)", {"xy"}},
      {"a#b # c", {"a#b", "#", "c"}},
      {" \t lead trail \n", {"lead", "trail"}},
      {"", {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(split(in), out) << in;
}

TEST(ShellTest, SplitRefusesUnfinishedText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(a\)", "No escaped character"},
      {R"("a\)", "No escaped character"},
      {R"("open)", "No closing quotation"},
      {"'open", "No closing quotation"},
  };
  for (const auto& [in, message] : cases) {
    // A split that returns instead of throwing fails the case; the message must match exactly.
    try {
      split(in);
      ADD_FAILURE() << in;
    } catch (const SplitError& e) {
      EXPECT_EQ(e.what(), message) << in;
    }
  }
}

TEST(ShellTest, SplitWindowsLikeTheCRuntime) {
  // Only backslash runs before a quote are halved, and single quotes are ordinary characters here.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"(tool "C:\Program Files\x" a)", {"tool", R"(C:\Program Files\x)", "a"}},
      {R"(a\\"b c" d)", {R"(a\b c)", "d"}},
      {R"(a\\\"b c)", {R"(a\"b)", "c"}},
      {R"("say ""hi""" x)", {R"(say "hi")", "x"}},
      {R"(C:\dir\ 'q')", {R"(C:\dir\)", "'q'"}},
      {R"("")", {""}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(split_windows(in), out) << in;
}

TEST(ShellTest, QuotedWordsSplitBack) {
  // Each value follows a command word, so the split must give exactly two words, even for the
  // empty string.
  for (std::string value : {"it's", "$(touch x)", "a b\nc", "\"\\", ""}) {
    EXPECT_EQ(split("cmd " + quote(value)), (std::vector<std::string>{"cmd", value}));
  }
}

}  // namespace
}  // namespace lumaro::base::shell
