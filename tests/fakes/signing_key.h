// An Ed25519 key pair that signs what a test's fake server publishes (a
// runner release list, the script registry's answers). A value; any thread.
#pragma once

#include <string>

namespace lumaro::fakes {

struct SigningKey {
  std::string public_key;   // 32 raw bytes
  std::string private_key;  // 32 raw bytes (seed)
  static SigningKey generate();
  // The base64 signature of `message`, followed by a line end.
  std::string sign_base64(const std::string& message) const;
};

}  // namespace lumaro::fakes
