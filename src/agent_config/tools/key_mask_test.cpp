/*
 * Checks KeyMask with one sample key. Every listed spelling of the key or of its last twelve
 * characters, set between fixed words, must turn into the replacement while those words survive.
 * Text that is not a key, an empty mask, and a key too short for spellings are each left as
 * expected.
 */
#include "agent_config/tools/key_mask.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace lumaro::agent_config::tools {
namespace {

// Thirty characters long. TAIL is its last twelve, the KEY_TAIL_CHARS count, so the tail cases
// cover the part that holds the randomness, while the leading part alone may appear unmasked.
constexpr const char* AGENT_KEY = "lu-agent-1a2b3c4d-5e6f7a8b9c0d";
constexpr const char* TAIL = "5e6f7a8b9c0d";

std::string reversed(std::string s) { return {s.rbegin(), s.rend()}; }
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Every `n` characters a line break.
std::string wrapped(const std::string& s, std::size_t n) {
  std::string out;
  // Every chunk ends in a line break, the last short one too: wrapped("abcde", 2) gives
  // "ab\ncd\ne\n".
  for (std::size_t i = 0; i < s.size(); i += n) out += s.substr(i, n) + "\n";
  return out;
}

TEST(KeyMaskTest, HidesEverySpellingOfAKeyAndOfItsRandomTail) {
  KeyMask mask;
  mask.add(AGENT_KEY, "<<K>>");
  const std::string key = AGENT_KEY;
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", key},
      {"reversed", reversed(key)},
      {"hex", base::crypto::hex_encode(key)},
      {"HEX", upper(base::crypto::hex_encode(key))},
      {"hex with blanks", "73 6b 2d"},  // replaced below
      {"base64", base::crypto::base64_encode(key)},
      {"base64 one byte in", base::crypto::base64_encode("x" + key + "y")},
      {"base64 two bytes in", base::crypto::base64_encode("xy" + key)},
      {"base64url", base::crypto::base64url_encode("\xff\xfe" + key)},
      {"base64 wrapped", wrapped(base::crypto::base64_encode("{\"k\":\"" + key + "\"}"), 8)},
      {"split in lines",
       "lu-agent-1a2b\n3c4d-5e6f7\n"
       "a8b9c0d"},
      {"split in quotes", "'lu-agent-1a2b3c4d-' + '5e6f7a8b9c0d'"},
      {"one per line", wrapped(key, 1)},
      {"tail only", std::string("id=") + TAIL},
      {"tail reversed", reversed(TAIL)},
      {"tail hex", base::crypto::hex_encode(TAIL)},
      {"tail base64", base::crypto::base64_encode(std::string("..") + TAIL)},
  };
  // Builds the key one byte at a time as two hex digits and a blank, so a separator follows every
  // byte of the hex spelling.
  cases[4].text = [&] {
    std::string out;
    for (unsigned char c : key) out += base::crypto::hex_encode(std::string(1, static_cast<char>(c))) + " ";
    return out;
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key sits between fixed words so the checks below show that only the key's own span is
    // replaced.
    const std::string text = "before " + c.text + " after";
    const std::string masked = mask.mask(text);
    EXPECT_NE(masked.find("<<K>>"), std::string::npos) << masked;
    EXPECT_TRUE(masked.starts_with("before ")) << masked;
    EXPECT_TRUE(masked.ends_with(" after")) << masked;
    // The tail must be gone in every case, including those that spell the whole key.
    EXPECT_EQ(masked.find(TAIL), std::string::npos) << masked;
    EXPECT_EQ(masked.find(c.text), std::string::npos) << masked;
  }
}

TEST(KeyMaskTest, LeavesOtherTextAndThePublicPrefixAlone) {
  KeyMask mask;
  mask.add(AGENT_KEY, "<<K>>");
  // The public prefix alone, a partly starred prefix, eight tail characters (fewer than twelve)
  // and unrelated text must all come back unchanged.
  for (const std::string text : {"", "lu-agent-1a2b3c4d", "lu-agent-1a2b****", "hello world 5e6f7a8b",
                                 "{\"path\": \"/home/u/.claude/settings.json\", \"size\": 120}"}) {
    EXPECT_EQ(mask.mask(text), text);
  }
  KeyMask empty;
  EXPECT_EQ(empty.mask("lu-agent-1a2b3c4d-5e6f7a8b9c0d"), "lu-agent-1a2b3c4d-5e6f7a8b9c0d");
  // A short key is hidden as written only.
  KeyMask short_key;
  short_key.add("abc-12", "<<S>>");
  // "abc-12" has five letters and digits, under eight, so only the written form is replaced and
  // the reversed one stays.
  EXPECT_EQ(short_key.mask("x abc-12 y 21-cba"), "x <<S>> y 21-cba");
}

}  // namespace
}  // namespace lumaro::agent_config::tools
