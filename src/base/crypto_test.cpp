#include "base/crypto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace lumaro::base::crypto {
namespace {

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_bytes("abc").size(), 32u);
  EXPECT_EQ(hex_encode(sha256_bytes("abc")), sha256_hex("abc"));
}

TEST(Crypto, Sha256OfAFileMatchesTheDigestOfItsContent) {
  const auto path = std::filesystem::temp_directory_path() / ("lumaro-sha-" + token_hex(6));
  std::string content(200000, 'x');  // more than one read chunk
  content[123456] = 'y';
  std::ofstream(path, std::ios::binary) << content;
  EXPECT_EQ(sha256_file_hex_blocking(path), sha256_hex(content));
  std::filesystem::remove(path);
  EXPECT_EQ(sha256_file_hex_blocking(path), std::nullopt);
}

TEST(Crypto, Ed25519VerifiesRfc8032VectorsAndRejectsChanges) {
  struct Case {
    std::string key, message, signature;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
       "5bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
       "2aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const std::string key = *hex_decode(c.key), msg = *hex_decode(c.message), sig = *hex_decode(c.signature);
    EXPECT_TRUE(ed25519_verify(key, msg, sig)) << c.key;
    EXPECT_FALSE(ed25519_verify(key, msg + "x", sig)) << "changed message";
    std::string bad_sig = sig;
    bad_sig[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(key, msg, bad_sig)) << "changed signature";
    std::string other_key = key;
    other_key[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(other_key, msg, sig)) << "other key";
    EXPECT_FALSE(ed25519_verify(key.substr(1), msg, sig)) << "short key";
    EXPECT_FALSE(ed25519_verify(key, msg, sig.substr(1))) << "short signature";
  }
}

TEST(Crypto, HmacSha256Rfc4231) {
  struct Case {
    std::string key;
    std::string data;
    const char* hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.hex);
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.hex);
  }
}

TEST(Crypto, Pbkdf2Sha256KnownVectors) {
  EXPECT_EQ(hex_encode(pbkdf2_sha256("password", "salt", 1, 32)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(hex_encode(pbkdf2_sha256("password", "salt", 4096, 32)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  EXPECT_EQ(hex_encode(pbkdf2_sha256("passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40)),
            "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9");
  EXPECT_THROW(pbkdf2_sha256("p", "s", 0), std::invalid_argument);
}

TEST(Crypto, TokensHaveTheRightShapeAndDiffer) {
  const std::string hex = token_hex(16);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string url = token_urlsafe(32);
  EXPECT_EQ(url.size(), 43u);  // like Python: no padding
  EXPECT_EQ(url.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(token_hex(16));
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(7).size(), 7u);
}

TEST(Crypto, ConstantTimeEquals) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("secret", "secret"));
  EXPECT_FALSE(constant_time_equals("secret", "secreT"));
  EXPECT_FALSE(constant_time_equals("secret", "secret2"));
  EXPECT_FALSE(constant_time_equals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Crypto, Base64BothAlphabetsRoundTrip) {
  struct Case {
    std::string bytes;
    const char* std;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.std);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.std), c.bytes);
    EXPECT_EQ(base64url_decode(c.url), c.bytes);
  }
}

TEST(Crypto, Base64RejectsMalformedInput) {
  EXPECT_EQ(base64_decode("Zg"), std::nullopt);  // padding required when strict
  EXPECT_EQ(base64_decode("Zg", false), "f");
  EXPECT_EQ(base64url_decode("Zm8"), "fo");  // URL-safe tokens often drop it
  EXPECT_EQ(base64_decode("Zg=="), "f");
  EXPECT_EQ(base64_decode("Z==="), std::nullopt);
  EXPECT_EQ(base64_decode("Zm9v!A=="), std::nullopt);
  EXPECT_EQ(base64_decode("-__-"), std::nullopt);  // wrong alphabet
  EXPECT_EQ(base64url_decode("+//+"), std::nullopt);
  EXPECT_EQ(base64_decode("Zm9vY"), std::nullopt);
  EXPECT_EQ(base64_decode("Zg=a"), std::nullopt);
}

TEST(Crypto, HexDecode) {
  EXPECT_EQ(hex_decode("00ffAb"), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
}

}  // namespace
}  // namespace lumaro::base::crypto
