#include "base/fernet.h"

#include "base/crypto.h"

#include <openssl/evp.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace lumaro::base::fernet {
namespace {

constexpr unsigned char VERSION = 0x80;
constexpr std::size_t HEADER = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t MAC = 32;

struct Keys {
  std::string signing;
  std::string encryption;
};

Keys split_key(std::string_view key) {
  auto raw = crypto::base64url_decode(key, /*strict=*/true);
  if (!raw || raw->size() != 32) throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes");
  return {raw->substr(0, 16), raw->substr(16)};
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<std::string> aes_cbc(bool encrypting, const std::string& key, std::string_view iv,
                                   std::string_view input) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypting ? 1 : 0) != 1)
    throw std::runtime_error("EVP_CipherInit_ex failed");
  std::string out(input.size() + 16, '\0');
  int len1 = 0, len2 = 0;
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &len1, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), o + len1, &len2) != 1) return std::nullopt;  // bad padding
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

}  // namespace

std::string encrypt_at(std::string_view key, std::string_view plaintext, std::uint64_t timestamp, std::string_view iv) {
  if (iv.size() != 16) throw std::invalid_argument("Fernet IV must be 16 bytes");
  Keys keys = split_key(key);
  std::string token;
  token.push_back(static_cast<char>(VERSION));
  for (int shift = 56; shift >= 0; shift -= 8) token.push_back(static_cast<char>((timestamp >> shift) & 0xff));
  token.append(iv);
  token.append(*aes_cbc(true, keys.encryption, iv, plaintext));
  token.append(crypto::hmac_sha256(keys.signing, token));
  return crypto::base64url_encode(token);
}

std::string encrypt(std::string_view key, std::string_view plaintext) {
  return encrypt_at(key, plaintext, static_cast<std::uint64_t>(std::time(nullptr)), crypto::random_bytes(16));
}

std::optional<std::string> decrypt(std::string_view key, std::string_view token) {
  Keys keys = split_key(key);
  auto raw = crypto::base64url_decode(token, /*strict=*/false);
  if (!raw || raw->size() < HEADER + 16 + MAC || static_cast<unsigned char>((*raw)[0]) != VERSION) return std::nullopt;
  std::string_view data(*raw);
  std::string_view signed_part = data.substr(0, data.size() - MAC);
  std::string_view mac = data.substr(data.size() - MAC);
  if (!crypto::constant_time_equals(crypto::hmac_sha256(keys.signing, signed_part), mac)) return std::nullopt;
  std::string_view ciphertext = signed_part.substr(HEADER);
  if (ciphertext.size() % 16 != 0) return std::nullopt;
  return aes_cbc(false, keys.encryption, signed_part.substr(9, 16), ciphertext);
}

}  // namespace lumaro::base::fernet
