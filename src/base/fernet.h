// Fernet tokens (version 0x80: AES-128-CBC with PKCS#7 padding, signed with
// HMAC-SHA256, URL-safe base64 with padding), readable by any conforming
// implementation. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::base::fernet {

// `key` is the 44-character URL-safe base64 text of 32 bytes (the first 16
// sign, the last 16 encrypt). Throws std::invalid_argument for a malformed key.
std::string encrypt(std::string_view key, std::string_view plaintext);
// With a given time stamp and IV (16 bytes): for tests against known tokens.
std::string encrypt_at(std::string_view key, std::string_view plaintext, std::uint64_t timestamp, std::string_view iv);

// The plaintext, or std::nullopt when the token is malformed, signed with
// another key or does not decrypt. No time-to-live is applied. Throws
// std::invalid_argument for a malformed key.
std::optional<std::string> decrypt(std::string_view key, std::string_view token);

}  // namespace lumaro::base::fernet
