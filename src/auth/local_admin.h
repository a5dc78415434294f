// The dashboard's one local administrator: a user name and a PBKDF2 password
// hash in `local_admin.json` (0600) in the data directory. LocalAdminStore is
// a small value naming that file; every operation reads the file afresh and
// blocks on disk and on key derivation, so it belongs on worker threads.
// Any thread; several processes may use the same file.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace lumaro::auth {

inline constexpr const char* LOCAL_ADMIN_FILE = "local_admin.json";
inline constexpr int PASSWORD_HASH_ITERATIONS = 100000;
inline constexpr std::size_t MIN_PASSWORD_LENGTH = 12;

struct LocalAdmin {
  std::string username;
  std::string password_hash;
  double created_at = 0;
  double updated_at = 0;
  bool must_change_password = false;
};

// A password the rules refuse; `code` names the rule ("empty", "too_short",
// "too_weak").
struct PasswordValidationError : std::invalid_argument {
  PasswordValidationError(std::string message, std::string code_ = "invalid")
      : std::invalid_argument(std::move(message)), code(std::move(code_)) {}
  std::string code;
};

// Creation found an administrator in place (one exists, or won a race).
struct LocalAdminExists : std::runtime_error {
  LocalAdminExists() : std::runtime_error("Local admin already exists; use change_password()") {}
};

// Throws PasswordValidationError; counts code points, not bytes.
void validate_password_strength(std::string_view password);

// "pbkdf2_sha256$<iterations>$<salt hex>$<key hex>" with a fresh 16-byte salt.
std::string hash_password(std::string_view password, int iterations = PASSWORD_HASH_ITERATIONS);
// Checks a password against such a string. A malformed string (wrong field
// count or scheme, bad number or hex, an iteration count no hash of ours
// would carry) never verifies and never throws.
bool verify_password_hash(std::string_view password, std::string_view stored);

class LocalAdminStore {
 public:
  explicit LocalAdminStore(std::filesystem::path data_dir, const base::Clock& clock = base::system_clock());

  std::filesystem::path path() const { return data_dir_ / LOCAL_ADMIN_FILE; }

  // The file exists (even when damaged, so none can be created over it).
  bool has_local_admin_blocking() const;
  // Absent when the file is missing or unreadable (logged).
  std::optional<LocalAdmin> get_local_admin_blocking() const;

  // Exclusive: of concurrent creations exactly one puts its file in place;
  // the others throw LocalAdminExists. PasswordValidationError for a
  // refused password; std::system_error when the file cannot be written.
  LocalAdmin create_local_admin_blocking(const std::string& username, const std::string& password,
                                         bool must_change_password = false) const;

  // Names compare Unicode lower-cased in constant time; a wrong name costs
  // one key derivation like a wrong password does.
  bool verify_local_admin_password_blocking(std::string_view username, std::string_view password) const;

  // False for no administrator, a wrong name or a wrong old password;
  // PasswordValidationError for a refused new password. The file is
  // replaced as a whole.
  bool change_local_admin_password_blocking(std::string_view username, std::string_view old_password,
                                            std::string_view new_password) const;
  bool force_reset_password_blocking(std::string_view username, std::string_view new_password) const;

 private:
  bool replace_password(std::string_view username, std::string_view new_password, bool clear_must_change,
                        const char* action, const char* log_label) const;

  std::filesystem::path data_dir_;
  const base::Clock& clock_;
};

}  // namespace lumaro::auth
