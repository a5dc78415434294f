#include "base/fernet.h"

#include "base/crypto.h"

#include <gtest/gtest.h>

namespace lumaro::base {
namespace {

// The generation test vector published with the Fernet token format.
constexpr const char* SPEC_KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* SPEC_TOKEN =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

std::string iv_0_to_15() {
  std::string iv;
  for (int i = 0; i < 16; ++i) iv.push_back(static_cast<char>(i));
  return iv;
}

TEST(Fernet, MatchesThePublishedVectorBothWays) {
  EXPECT_EQ(fernet::encrypt_at(SPEC_KEY, "hello", 499162800, iv_0_to_15()), SPEC_TOKEN);
  EXPECT_EQ(fernet::decrypt(SPEC_KEY, SPEC_TOKEN), "hello");
}

TEST(Fernet, RoundTripsTextOfEveryPaddingLength) {
  std::string key = crypto::base64url_encode(crypto::random_bytes(32));
  std::string text;
  for (int n = 0; n < 40; ++n, text.push_back(static_cast<char>('a' + n % 26)))
    EXPECT_EQ(fernet::decrypt(key, fernet::encrypt(key, text)), text) << n;
}

TEST(Fernet, RefusesTokensItCannotTrust) {
  std::string other = crypto::base64url_encode(std::string(32, 'x'));
  std::string flipped = SPEC_TOKEN;
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
  for (const std::string& bad :
       {std::string("not base64!"), std::string(""), flipped, std::string(SPEC_TOKEN).substr(0, 60)})
    EXPECT_FALSE(fernet::decrypt(SPEC_KEY, bad)) << bad;
  EXPECT_FALSE(fernet::decrypt(other, SPEC_TOKEN));
  EXPECT_THROW(fernet::decrypt("short", SPEC_TOKEN), std::invalid_argument);
}

}  // namespace
}  // namespace lumaro::base
