// Named administrative API keys, limited to scopes and optionally to an
// expiry, in `admin_keys.db` (SQLite, WAL, 0600) in the data directory; only
// each key's SHA-256 and a display prefix are kept. AdminKeys is a small value
// naming that file; every operation opens its own short connection and
// blocks on disk (run it through base::run_blocking on a loop). Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace lumaro::auth {

inline constexpr const char* ADMIN_KEYS_DB_FILE = "admin_keys.db";
// Marks these keys among other tokens.
inline constexpr std::string_view ADMIN_KEY_MARKER = "luak_";
// last_used_at is written at most this often for a key in steady use.
inline constexpr double ADMIN_KEY_USE_GRANULARITY = 300;

inline constexpr std::array<std::string_view, 8> STANDARD_SCOPES = {"entry.read",     "entry.write", "stats.read",
                                                                    "stats.write",    "config.read", "config.write",
                                                                    "session.manage", "admin.manage"};
inline constexpr std::string_view WILDCARD_SCOPE = "*";

struct AdminKey {
  std::int64_t id = 0;
  std::string name;
  std::string key_hash;
  std::string key_prefix;
  std::vector<std::string> scopes;
  double created_at = 0;
  std::optional<double> expires_at;
  std::optional<double> last_used_at;
  bool revoked = false;
  std::optional<std::string> created_by;
};

// Blank name or unknown scope at creation (a 400 for the routes).
struct AdminKeyArgumentError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

bool has_scope(const std::vector<std::string>& scopes, std::string_view required);

class AdminKeys {
 public:
  explicit AdminKeys(std::filesystem::path data_dir, const base::Clock& clock = base::system_clock());

  std::filesystem::path db_path() const { return data_dir_ / ADMIN_KEYS_DB_FILE; }

  // Creates the file (0600), table and indexes when missing; throws
  // std::runtime_error on failure.
  void init_admin_keys_db_blocking() const;

  // (full key, record); the full key exists only in this answer. No scopes
  // (or only blank ones) means every scope. A zero or absent expiry never
  // expires. Throws AdminKeyArgumentError, or std::runtime_error on a
  // database error.
  std::pair<std::string, AdminKey> create_admin_key_blocking(
      const std::string& name, const std::optional<std::vector<std::string>>& scopes = std::nullopt,
      std::optional<double> expires_in_seconds = std::nullopt,
      const std::optional<std::string>& created_by = std::nullopt) const;
  // Newest first; expired keys are listed like the others.
  std::vector<AdminKey> list_admin_keys_blocking(bool include_revoked = false) const;
  bool revoke_admin_key_blocking(std::int64_t key_id, const std::string& actor = "system") const;
  // The unrevoked key of that name with the lowest id.
  bool revoke_admin_key_by_name_blocking(const std::string& name, const std::string& actor = "system") const;
  // The unrevoked, unexpired key with the scope (when one is required), as
  // it was before this use was recorded; absent otherwise or on error.
  std::optional<AdminKey> verify_admin_key_blocking(
      std::string_view full_key, const std::optional<std::string>& required_scope = std::nullopt) const;

 private:
  // Revokes the unrevoked key with that id; its name when it did.
  std::optional<std::string> revoke_by_id(std::int64_t key_id, const std::string& actor) const;

  std::filesystem::path data_dir_;
  const base::Clock& clock_;
};

}  // namespace lumaro::auth
