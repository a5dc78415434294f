/*
 * Tests the release-check parsers and the signature check with fixed digests and freshly generated
 * signing keys, covering the skip rules for malformed lines and each case where verification must
 * fail.
 */
#include "local_llm/release_check.h"

#include "base/crypto.h"
#include "fakes/orvex_release.h"

#include <gtest/gtest.h>

namespace lumaro::local_llm {
namespace {

// A is lower-case hex and B upper-case, so the expected map shows B folded to lower case.
const std::string A(64, 'a'), B(64, 'B');

TEST(ReleaseCheck, ReadsSha256sumLines) {
  // Only the first two lines qualify: the third is short, the fourth has a non-hex 'g', and the
  // fifth has 'n' where the space or '*' mode marker must be; the CRLF ending of the second is
  // stripped.
  const std::string text = A + "  orvex-hwdetect-mac.zip\n" + B + " *orvex-win-nvidia.zip\r\n" + "short  x.zip\n" +
                           std::string(64, 'g') + "  bad-hex.zip\n" + A + " no-marker.zip\n";
  EXPECT_EQ(parse_sha256sums(text),
            (std::map<std::string, std::string>{{"orvex-hwdetect-mac.zip", A},
                                                {"orvex-win-nvidia.zip", std::string(64, 'b')}}));
}

TEST(ReleaseCheck, ReadsKeysSkippingCommentsAndMalformedLines) {
  const auto key = fakes::SigningKey::generate();
  // The key line padded with spaces is accepted after trimming, while base64 of a five-byte string
  // and text that is not base64 are dropped.
  const std::string text = "# release key\n\n  " + base::crypto::base64_encode(key.public_key) + "  \n" +
                           base::crypto::base64_encode("short") + "\nnot base64!\n";
  EXPECT_EQ(parse_release_keys(text), std::vector<std::string>{key.public_key});
}

TEST(ReleaseCheck, OnlyTheExactSignedListVerifies) {
  const auto key = fakes::SigningKey::generate(), other = fakes::SigningKey::generate();
  const std::string sums = A + "  orvex-mac-mps.zip\n";
  const std::string sig = key.sign_base64(sums);
  // One matching key among several is enough to verify.
  EXPECT_TRUE(verify_sha256sums(sums, sig, {other.public_key, key.public_key}));
  EXPECT_FALSE(verify_sha256sums(sums, sig, {other.public_key}));
  EXPECT_FALSE(verify_sha256sums(sums + B + "  extra.zip\n", sig, {key.public_key})) << "a line added";
  EXPECT_FALSE(verify_sha256sums(sums, "not base64", {key.public_key}));
  EXPECT_FALSE(verify_sha256sums(sums, sig, {})) << "no key installed";
}

}  // namespace
}  // namespace lumaro::local_llm
