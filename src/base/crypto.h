// Hashes, MACs, key derivation, randomness and base64 on OpenSSL 3 (EVP).
// Byte strings travel as std::string. Stateless; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::base::crypto {

// SHA-256 digest: 32 raw bytes, or 64 lower-case hex characters.
std::string sha256_bytes(std::string_view data);
std::string sha256_hex(std::string_view data);

// SHA-256 of a file's content, read in chunks, as lower-case hex;
// std::nullopt when the file cannot be opened or read.
std::optional<std::string> sha256_file_hex_blocking(const std::filesystem::path& path);

// Ed25519 (RFC 8032): true when `signature` (64 raw bytes) is a valid
// signature of `message` under `public_key` (32 raw bytes). Keys or
// signatures of the wrong length are simply not valid.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);
// True when `signature_base64` (base64 of the 64 bytes, surrounding white
// space ignored) is a valid signature of `message` by one of `public_keys`.
bool ed25519_verify_any(const std::vector<std::string>& public_keys, std::string_view message,
                        std::string_view signature_base64);
// Raw 32-byte public keys from the text of a keys file that ships with the
// program: one base64 key a line, blank lines and "#" comments ignored,
// malformed lines skipped.
std::vector<std::string> parse_ed25519_keys(std::string_view text);

// HMAC-SHA256 of `data` under `key`: 32 raw bytes, or lower-case hex.
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// PBKDF2-HMAC-SHA256 (like Python's hashlib.pbkdf2_hmac("sha256", ...)):
// `dklen` raw bytes. Throws std::invalid_argument for iterations < 1.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t dklen = 32);

// Cryptographically strong random bytes; throws std::runtime_error when the
// generator fails (never falls back to a weak source).
std::string random_bytes(std::size_t n);
// Like Python's secrets.token_hex / token_urlsafe: `nbytes` random bytes as
// lower-case hex, or URL-safe base64 without padding.
std::string token_hex(std::size_t nbytes);
std::string token_urlsafe(std::size_t nbytes);

// Compares in time that depends only on the lengths, not on the content.
bool constant_time_equals(std::string_view a, std::string_view b);

std::string hex_encode(std::string_view bytes);
// std::nullopt for odd length or a non-hex character (either case accepted).
std::optional<std::string> hex_decode(std::string_view hex);

// Base64 with padding: standard (+/) and URL-safe (-_) alphabets.
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);
// std::nullopt for malformed input. Padding is required when `strict`,
// otherwise missing padding is tolerated (URL-safe tokens often drop it).
std::optional<std::string> base64_decode(std::string_view text, bool strict = true);
std::optional<std::string> base64url_decode(std::string_view text, bool strict = false);

}  // namespace lumaro::base::crypto
