#include "base/text.h"

#include "base/excerpt.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

#include "fakes/key_spellings.h"

namespace lumaro::base::text {
namespace {

TEST(Text, CaseMappingMatchesPython) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"Hello World 123", "hello world 123", "HELLO WORLD 123"},
      {"ÀÉÎõü", "àéîõü", "ÀÉÎÕÜ"},
      {"Straße", "straße", "STRASSE"},
      {"ﬁne", "ﬁne", "FINE"},
      {"İstanbul", "i̇stanbul", "İSTANBUL"},
      {"ΟΔΟΣ ΣΑΣ", "οδος σας", "ΟΔΟΣ ΣΑΣ"},  // final sigma at word ends
      {"Σ", "σ", "Σ"},                       // a lone sigma is not final
      {"岚舟 Gateway", "岚舟 gateway", "岚舟 GATEWAY"},
      {"ǅ", "ǆ", "Ǆ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.in), c.lower) << c.in;
    EXPECT_EQ(upper(c.in), c.upper) << c.in;
  }
}

// rstrip reads only the tail of the text; it must agree with a plain forward
// walk whatever mixes of ASCII, wide spaces and broken bytes end the text.
TEST(Text, RstripFromTheTailMatchesAForwardWalk) {
  auto forward = [](std::string_view s) {
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
      if (!is_space(lumaro::base::utf8::decode(s, pos))) end = pos;
    }
    return s.substr(0, end);
  };
  const std::string cases[] = {
      "",
      "x",
      "x ",
      "岚舟\u3000\u3000",
      "\u3000 \u3000",
      "a\u3000b \u3000",
      "a\xe2 ",
      "a\xe3\x80 ",
      "a\xe3\x80\x80",
      "\xe3\x80\x80x\xe3\x80\x80 \t",
      "\x80\x80",
      "a \xc2\x85",
      "a\xc2",
      "\xff \u2003",
  };
  for (const auto& c : cases) EXPECT_EQ(rstrip(c), forward(c)) << testing::PrintToString(c);
}

TEST(Text, StripAndSplitUsePythonWhitespace) {
  const std::string ws = " \t\n\r\v\f\x1c\u0085\u00a0\u1680\u2003\u2028\u202f\u205f\u3000";
  EXPECT_EQ(strip(ws + "x y" + ws), "x y");
  EXPECT_EQ(lstrip(ws + "x "), "x ");
  EXPECT_EQ(rstrip(" x" + ws), " x");
  EXPECT_EQ(strip(ws), "");
  // U+200B (zero width space) and U+FEFF are not whitespace to Python.
  EXPECT_EQ(strip("\u200bx\ufeff"), "\u200bx\ufeff");
  EXPECT_EQ(split("  a\u3000b\t\tc\u00a0 "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split(ws).empty());
  EXPECT_EQ(split("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(is_space(0x3000));
  EXPECT_FALSE(is_space(0x200B));
}

TEST(Text, StripOfGivenCharactersAndAsciiLower) {
  struct Case {
    std::string_view in, chars, strip, lstrip, rstrip;
  } cases[] = {
      {" \tgzip\t ", " \t", "gzip", "gzip\t ", " \tgzip"},
      {"\r\n x \n", " \r\n", "x", "x \n", "\r\n x"},
      {" \t ", " \t", "", "", ""},
      {"", " ", "", "", ""},
      {"\u3000x\u3000", " \t", "\u3000x\u3000", "\u3000x\u3000", "\u3000x\u3000"},  // only the given ones
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(strip(c.in, c.chars), c.strip);
    EXPECT_EQ(lstrip(c.in, c.chars), c.lstrip);
    EXPECT_EQ(rstrip(c.in, c.chars), c.rstrip);
  }
  // ASCII letters only: a Kelvin sign or an Ä keeps its bytes, unlike lower().
  EXPECT_EQ(ascii_lower("Content-TYPE: Äpfel \u212a"), "content-type: Äpfel \u212a");
  EXPECT_EQ(lower("\u212a"), "k");
}

TEST(Text, JoinReplaceAndPrefix) {
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(replace_all("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
  EXPECT_TRUE(starts_with_ci("Bearer abc", "bearer "));
  EXPECT_TRUE(starts_with_ci("ÉCOLE", "éc"));
  EXPECT_FALSE(starts_with_ci("Bear", "bearer"));
  EXPECT_TRUE(starts_with_ci("anything", ""));
}

// A short key shows nothing of itself: its two ends would be most of it.
TEST(Text, MaskSecretShowsBothEndsOnlyOfLongSecrets) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "****"},
      {"olla-k3y9", "****"},
      {"ollama-local-k3y9", "****"},
      {"sk-acme-secret-9876", "****"},
      {"sk-acme-secret-98765", "sk-a****8765"},
      {"sk-ant-api03-abcdefghijkl", "sk-a****ijkl"},
      {"岚舟密钥一二三四五六七八九十一二三四五六", "岚舟密钥****三四五六"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.in), c.out) << c.in;
}

TEST(Text, MaskedExcerptHidesKeysAndKeepsAFewHundredCharacters) {
  const std::string key = "sk-live-0123456789abcdefXYZW";  // shorter than a key-like token
  const std::string token = "sk-proj-" + std::string(40, 'a') + "0123456789";
  const std::string long_token = "sk-proj-" + std::string(82, 'a') + "0123456789";
  std::string tokens, masked_tokens;
  for (int i = 0; i < 4; ++i) {
    tokens += long_token + " ";
    masked_tokens += "sk-p****6789 ";
  }
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"the key sent, echoed", "Incorrect API key provided: " + key + ".", "Incorrect API key provided: sk-l****XYZW."},
      {"a key-like token", "bad key " + token + " here", "bad key sk-p****6789 here"},
      {"words, model names and ids stay", "model claude-3-5-sonnet-20241022 not found (req_011CUabc)",
       "model claude-3-5-sonnet-20241022 not found (req_011CUabc)"},
      {"control characters dropped", "line one\nline\ttwo\x07\x1b[31m\u0085 red", "line one line two[31m red"},
      {"invalid UTF-8", "a\xff b", "a\xef\xbf\xbd b"},
      {"cut to the limit", std::string(1000, 'x') + key, std::string(300, 'x') + "…"},
      {"a key across the cut is masked first", std::string(290, ' ') + key, std::string(290, ' ') + "sk-l****XY…"},
      // Masking the tokens ahead brings into view what reading stopped in.
      {"a key where reading stops is left out", tokens + std::string(86, '.') + key,
       masked_tokens + std::string(86, '.') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(masked_excerpt(c.in, {key}), c.out) << c.name;

  // A message of any size is read only as far as the cut.
  std::string huge(900 * 1024, 'y');
  huge.replace(100, key.size(), key);
  const std::string out = masked_excerpt(huge, {key});
  EXPECT_EQ(base::utf8::length(out), 301u);
  EXPECT_EQ(out.find(key), std::string::npos);
  EXPECT_EQ(out.find("sk-l****XYZW"), 100u);
}

// Keys of 9, 16, 24 and 48 characters holding "." and "/", echoed in each
// spelling at every place from the start of the text to far past where
// reading stops, behind key-like tokens that masking shortens: nothing of
// eight characters or more of a key is shown, in any spelling.
TEST(Text, MaskedExcerptShowsNoSpellingOfAGivenKeyWhereverTheCutFalls) {
  using fakes::json_escaped, fakes::percent_encoded;
  const std::string keys[] = {"ol.a/k3y9", "olla.k3y/9Qz.7Wp", "sk-ab.cd/ef01.23/4567.89",
                              "sk-proj/A1b2.C3d4/E5f6.G7h8/I9j0.K1l2/M3n4.O5p6Q"};
  const std::string token = "tok-" + std::string(86, 'b') + "0123456789 ";  // masked to 13 characters
  for (const std::string& key : keys) {
    const std::pair<const char*, std::string> spellings[] = {
        {"as sent", key},
        {"percent-encoded", percent_encoded(key, false, false)},
        {"percent-encoded, lower-case, every byte", percent_encoded(key, true, true)},
        {"JSON-escaped", json_escaped(key, false)},
        {"JSON-escaped, every character", json_escaped(key, true)},
    };
    for (const auto& [how, spelt] : spellings) {
      for (std::size_t tokens = 0; tokens <= 6; ++tokens) {
        for (std::size_t blanks = 0; blanks < token.size(); ++blanks) {
          std::string said;
          for (std::size_t t = 0; t < tokens; ++t) said += token;
          said += std::string(blanks, ' ') + spelt + " and more";
          const std::string out = masked_excerpt(said, {key});
          const std::string part = fakes::part_of_key_in(out, key);
          ASSERT_EQ(part, "") << key << " " << how << " at " << said.size() - spelt.size() - 9 << ": " << out;
        }
      }
    }
  }
}

TEST(Text, MaskedExcerptMasksEachSpellingOfAGivenKeyInPlace) {
  const std::string key = "sk-ab.cd/ef01.23/4567.89";
  const std::string short_key = "ol.a/k3y9";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"key " + key + " refused", "key sk-a****7.89 refused"},
      {"key=sk-ab.cd%2Fef01.23%2F4567.89&x=1", "key=sk-a****7.89&x=1"},
      {"key=sk-ab.cd%2fef01.23%2f4567.89&x=1", "key=sk-a****7.89&x=1"},
      {R"({"error":"bad key sk-ab.cd\/ef01.23\/4567.89"})", R"({"error":"bad key sk-a****7.89"})"},
      {R"({"key":"ol.a\/k3y9"})", R"({"key":"****"})"},
      {"k=ol%2Ea%2Fk3y9.", "k=****."},
      // Near-misses stay as they are.
      {"ol.a/k3y8 ol.a%2Gk3y9", "ol.a/k3y8 ol.a%2Gk3y9"},
  };
  for (const Case& c : cases) EXPECT_EQ(masked_excerpt(c.in, {key, short_key}), c.out) << c.in;
}

TEST(Text, HtmlEscapeLikePython) {
  EXPECT_EQ(html_escape("<b>\"x\" & 'y'</b>"), "&lt;b&gt;&quot;x&quot; &amp; &#x27;y&#x27;&lt;/b&gt;");
  EXPECT_EQ(html_escape("中文"), "中文");
}

}  // namespace
}  // namespace lumaro::base::text
