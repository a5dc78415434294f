/*
 * Builds an Ed25519 key pair from 32 random bytes and signs messages with it through OpenSSL's
 * raw-key interface. generate() draws the seed and derives the public key from it; sign_base64()
 * rebuilds the key object from the seed on each call, so a SigningKey stays a plain pair of
 * strings.
 */
#include "fakes/signing_key.h"

#include "base/crypto.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace lumaro::fakes {

SigningKey SigningKey::generate() {
  SigningKey k;
  k.private_key = base::crypto::random_bytes(32);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(k.private_key.data()), 32),
      EVP_PKEY_free);
  if (!pkey) throw std::runtime_error("Ed25519 key generation failed");
  std::size_t len = 32;
  k.public_key.resize(32);
  EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(k.public_key.data()), &len);
  return k;
}

std::string SigningKey::sign_base64(const std::string& message) const {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(private_key.data()), 32),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 signs the whole message in one pass, so no digest is named here and the one-shot
  // EVP_DigestSign is used rather than update calls.
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return base::crypto::base64_encode(sig) + "\n";
}

}  // namespace lumaro::fakes
