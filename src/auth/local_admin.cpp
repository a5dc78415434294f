#include "auth/local_admin.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/audit.h"

namespace lumaro::auth {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

base::Logger local_admin_log() { return base::logger("lumaro.auth.local_admin"); }

constexpr std::string_view SCHEME = "pbkdf2_sha256";
constexpr std::size_t SALT_BYTES = 16;
// A stored count above this is no hash of ours, and deriving it would tie a
// worker up for minutes.
constexpr long MAX_ITERATIONS = 10'000'000;

// Only entries of at least twelve characters can ever match: shorter ones are
// refused by length first.
constexpr std::array<std::string_view, 7> COMMON_PASSWORDS = {
    "password1234", "123456789012", "qwerty123456", "administrator", "letmein12345", "changeme1234", "iloveyou1234",
};

std::string to_json(const LocalAdmin& a) {
  bj::object o;
  o["username"] = a.username;
  o["password_hash"] = a.password_hash;
  o["created_at"] = a.created_at;
  o["updated_at"] = a.updated_at;
  o["must_change_password"] = a.must_change_password;
  return base::json::dump_indented(o, 2, /*ensure_ascii=*/false);
}

// Compares lower-cased names over their bytes in constant time.
bool same_name(std::string_view stored, std::string_view given) {
  return base::crypto::constant_time_equals(base::text::lower(stored), base::text::lower(given));
}

// The work a real verification does, thrown away, so that a refusal for a
// wrong name takes as long as one for a wrong password.
void burn_one_derivation(std::string_view password) { (void)hash_password(password); }

}  // namespace

void validate_password_strength(std::string_view password) {
  if (password.empty()) throw PasswordValidationError("Password cannot be empty", "empty");
  if (base::utf8::length(password) < MIN_PASSWORD_LENGTH)
    throw PasswordValidationError("Password must be at least 12 characters", "too_short");
  const std::string lowered = base::text::lower(password);
  if (std::find(COMMON_PASSWORDS.begin(), COMMON_PASSWORDS.end(), lowered) != COMMON_PASSWORDS.end())
    throw PasswordValidationError("Password is too common, please choose a stronger one", "too_weak");
}

std::string hash_password(std::string_view password, int iterations) {
  const std::string salt = base::crypto::random_bytes(SALT_BYTES);
  const std::string key = base::crypto::pbkdf2_sha256(password, salt, iterations, 32);
  return std::string(SCHEME) + "$" + std::to_string(iterations) + "$" + base::crypto::hex_encode(salt) + "$" +
         base::crypto::hex_encode(key);
}

bool verify_password_hash(std::string_view password, std::string_view stored) {
  try {
    auto fields = base::text::split(stored, "$");
    if (fields.size() != 4 || fields[0] != SCHEME) return false;
    long iterations = 0;
    const auto& count = fields[1];
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
    if (ec != std::errc() || end != count.data() + count.size() || iterations < 1 || iterations > MAX_ITERATIONS)
      throw std::invalid_argument("bad iteration count");
    auto salt = base::crypto::hex_decode(fields[2]);
    auto key = base::crypto::hex_decode(fields[3]);
    if (!salt || !key || key->empty()) throw std::invalid_argument("bad hexadecimal");
    const std::string derived = base::crypto::pbkdf2_sha256(password, *salt, static_cast<int>(iterations), key->size());
    return base::crypto::constant_time_equals(derived, *key);
  } catch (const std::exception& e) {
    local_admin_log()->debug("Password verification failed: {}", e.what());
    return false;
  }
}

LocalAdminStore::LocalAdminStore(fs::path data_dir, const base::Clock& clock)
    : data_dir_(std::move(data_dir)), clock_(clock) {}

bool LocalAdminStore::has_local_admin_blocking() const {
  std::error_code ec;
  return fs::exists(path(), ec);
}

std::optional<LocalAdmin> LocalAdminStore::get_local_admin_blocking() const {
  if (!has_local_admin_blocking()) return std::nullopt;
  try {
    auto text = base::files::read_text_blocking(path());
    if (!text) throw std::runtime_error("cannot read " + path().string());
    auto o = base::json::parse_object(*text);
    if (!o) throw std::runtime_error("not a JSON object");
    const auto* name = o->if_contains("username");
    const auto* hash = o->if_contains("password_hash");
    if (!name || !name->is_string() || !hash || !hash->is_string())
      throw std::runtime_error("username and password_hash are required");
    LocalAdmin a;
    a.username = std::string(name->get_string());
    a.password_hash = std::string(hash->get_string());
    a.created_at = base::json::get_number(*o, "created_at", 0);
    a.updated_at = base::json::get_number(*o, "updated_at", 0);
    a.must_change_password = base::json::get_bool(*o, "must_change_password", false);
    return a;
  } catch (const std::exception& e) {
    local_admin_log()->error("Failed to read local admin: {}", e.what());
    return std::nullopt;
  }
}

LocalAdmin LocalAdminStore::create_local_admin_blocking(const std::string& username, const std::string& password,
                                                        bool must_change_password) const {
  if (has_local_admin_blocking()) throw LocalAdminExists();
  validate_password_strength(password);
  LocalAdmin a;
  a.username = username;
  a.password_hash = hash_password(password);
  a.created_at = a.updated_at = clock_.now();
  a.must_change_password = must_change_password;
  base::files::ensure_dir_blocking(data_dir_);
  // Linked into place only if no file is there, so a concurrent setup that
  // got past the check above loses here instead of overwriting.
  if (!base::files::create_exclusive_blocking(path(), to_json(a), 0600)) throw LocalAdminExists();
  core::AuditLog(data_dir_ / core::AUDIT_DB_FILE, clock_)
      .log_audit_blocking({.actor = username,
                           .action = "auth.setup_completed",
                           .details = bj::object{{"must_change_password", must_change_password}}});
  local_admin_log()->info("Local admin created: {}", username);
  return a;
}

bool LocalAdminStore::verify_local_admin_password_blocking(std::string_view username, std::string_view password) const {
  auto a = get_local_admin_blocking();
  if (!a || !same_name(a->username, username)) {
    burn_one_derivation(password);
    return false;
  }
  return verify_password_hash(password, a->password_hash);
}

bool LocalAdminStore::replace_password(std::string_view username, std::string_view new_password, bool clear_must_change,
                                       const char* action, const char* log_label) const {
  base::files::FileLock lock(path());
  auto a = get_local_admin_blocking();
  if (!a) return false;
  validate_password_strength(new_password);
  a->password_hash = hash_password(new_password);
  a->updated_at = clock_.now();
  if (clear_must_change) a->must_change_password = false;
  base::files::atomic_write_blocking(path(), to_json(*a), 0600);
  core::AuditLog(data_dir_ / core::AUDIT_DB_FILE, clock_)
      .log_audit_blocking({.actor = std::string(username), .action = action});
  local_admin_log()->info("{}{}", log_label, username);
  return true;
}

bool LocalAdminStore::change_local_admin_password_blocking(std::string_view username, std::string_view old_password,
                                                           std::string_view new_password) const {
  auto a = get_local_admin_blocking();
  if (!a || !same_name(a->username, username) || !verify_password_hash(old_password, a->password_hash)) return false;
  return replace_password(username, new_password, true, "auth.password_changed", "Local admin password changed: ");
}

bool LocalAdminStore::force_reset_password_blocking(std::string_view username, std::string_view new_password) const {
  auto a = get_local_admin_blocking();
  if (!a || !same_name(a->username, username)) return false;
  return replace_password(username, new_password, false, "auth.password_force_reset",
                          "Local admin password force-reset: ");
}

}  // namespace lumaro::auth
