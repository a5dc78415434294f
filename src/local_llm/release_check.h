// Authenticity of the runner tools' release: the list SHA256SUMS
// (`sha256sum` lines) must carry a valid Ed25519 signature by one of the
// release keys that ship with the program; a zip counts only when its
// SHA-256 is the one listed. Pure functions except where marked; any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::local_llm {

// Raw 32-byte keys from the keys file's text: one base64 key a line, blank
// lines and "#" comments ignored, malformed lines skipped.
std::vector<std::string> parse_release_keys(std::string_view text);
// The keys shipped beside this code (release_keys.txt); none when missing.
std::vector<std::string> load_release_keys_blocking();

// File name -> lower-case SHA-256 from `sha256sum` output ("<hex>  <name>"
// or "<hex> *<name>"); malformed lines are skipped.
std::map<std::string, std::string> parse_sha256sums(std::string_view text);

// The list, when `signature` (base64 of 64 bytes, surrounding white space
// ignored) is a valid signature of exactly `sums` by one of `keys`.
std::optional<std::map<std::string, std::string>> verify_sha256sums(std::string_view sums, std::string_view signature,
                                                                    const std::vector<std::string>& keys);

}  // namespace lumaro::local_llm
