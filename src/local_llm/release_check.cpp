/*
 * Checks a release's authenticity in two steps: an Ed25519 signature over the exact SHA256SUMS
 * bytes, checked against keys read from a text file, then the parse of that same text into a
 * name-to-digest map. Only verify_sha256sums joins the two, so a map it returns always comes from
 * signed text.
 */
#include "local_llm/release_check.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/resources.h"
#include "base/text.h"

namespace lumaro::local_llm {
namespace {

// Accepts exactly 64 hex digits of either case; the length test comes first, so a 63- or
// 65-character field fails before any character is looked at.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

std::vector<std::string> parse_release_keys(std::string_view text) { return base::crypto::parse_ed25519_keys(text); }

std::vector<std::string> load_release_keys_blocking() {
  const auto text = base::files::read_text_blocking(base::resource_root() / "src" / "local_llm" / "release_keys.txt");
  // An absent or unreadable keys file gives an empty list, and verify_sha256sums then rejects
  // every signature.
  return text ? parse_release_keys(*text) : std::vector<std::string>{};
}

std::map<std::string, std::string> parse_sha256sums(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string& text_line : base::text::split(text, "\n")) {
    std::string_view line = text_line;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line needs 64 hex digits, a space, a mode character and at least one name character (67 in
    // all); shorter or malformed lines are dropped, not reported.
    if (line.size() < 67 || !is_hex64(line.substr(0, 64)) || line[64] != ' ') continue;
    if (line[65] != ' ' && line[65] != '*') continue;
    std::string hex(line.substr(0, 64));
    // Digests are stored lower case, so 64 'B's become 64 'b's.
    for (char& c : hex) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    // A name listed twice keeps the digest of its last line.
    out[std::string(line.substr(66))] = hex;
  }
  return out;
}

std::optional<std::map<std::string, std::string>> verify_sha256sums(std::string_view sums, std::string_view signature,
                                                                    const std::vector<std::string>& keys) {
  // The signature is checked on the raw text before any parsing, so one changed byte anywhere,
  // even in a skipped line, rejects the whole list.
  if (!base::crypto::ed25519_verify_any(keys, sums, signature)) return std::nullopt;
  return parse_sha256sums(sums);
}

}  // namespace lumaro::local_llm
