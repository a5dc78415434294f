#include "auth/admin_keys.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "core/audit.h"
#include "core/private_db.h"

namespace lumaro::auth {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr const char* LOGGER = "lumaro.auth.admin_keys";
base::Logger admin_keys_log() { return base::logger(LOGGER); }

constexpr std::size_t KEY_RANDOM_BYTES = 48;
constexpr std::size_t PREFIX_LENGTH = 8;

constexpr const char* SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS admin_keys ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name TEXT NOT NULL,"
    " key_hash TEXT UNIQUE NOT NULL,"
    " key_prefix TEXT NOT NULL,"
    " scopes TEXT NOT NULL,"
    " created_at REAL NOT NULL,"
    " expires_at REAL,"
    " last_used_at REAL,"
    " revoked INTEGER NOT NULL DEFAULT 0,"
    " created_by TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_adminkeys_hash ON admin_keys(key_hash)",
    "CREATE INDEX IF NOT EXISTS idx_adminkeys_name ON admin_keys(name)",
};

constexpr const char* COLUMNS =
    "id, name, key_hash, key_prefix, scopes, created_at, expires_at, "
    "last_used_at, revoked, created_by";

SQLite::Database open(const fs::path& path) {
  return core::open_private_db_blocking(path, SCHEMA, "Admin keys DB", LOGGER);
}

std::optional<double> optional_real(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}

std::vector<std::string> decode_scopes(const std::string& text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_array()) return {};
  return base::json::strings_of(parsed->as_array());
}

std::string encode_scopes(const std::vector<std::string>& scopes) {
  bj::array a;
  for (const auto& s : scopes) a.emplace_back(s);
  return base::json::dump_python(a, /*ensure_ascii=*/false);
}

AdminKey read_row(SQLite::Statement& st) {
  AdminKey k;
  k.id = st.getColumn(0).getInt64();
  k.name = st.getColumn(1).getString();
  k.key_hash = st.getColumn(2).getString();
  k.key_prefix = st.getColumn(3).getString();
  k.scopes = decode_scopes(st.getColumn(4).getString());
  k.created_at = st.getColumn(5).getDouble();
  k.expires_at = optional_real(st.getColumn(6));
  k.last_used_at = optional_real(st.getColumn(7));
  k.revoked = st.getColumn(8).getInt() != 0;
  if (!st.getColumn(9).isNull()) k.created_by = st.getColumn(9).getString();
  return k;
}

std::string unknown_scope_message(const std::string& scope) {
  std::vector<std::string_view> sorted(STANDARD_SCOPES.begin(), STANDARD_SCOPES.end());
  std::sort(sorted.begin(), sorted.end());
  std::string valid;
  for (auto s : sorted) valid += (valid.empty() ? "'" : ", '") + std::string(s) + "'";
  return "Unknown scope: '" + scope + "'. Valid: [" + valid + "]";
}

std::vector<std::string> validate_scopes(const std::optional<std::vector<std::string>>& scopes) {
  const std::vector<std::string> all{std::string(WILDCARD_SCOPE)};
  if (!scopes || scopes->empty()) return all;
  std::vector<std::string> kept;
  for (const auto& raw : *scopes) {
    std::string scope(base::text::strip(raw));
    if (scope.empty()) continue;
    if (scope == WILDCARD_SCOPE) return all;
    if (std::find(STANDARD_SCOPES.begin(), STANDARD_SCOPES.end(), scope) == STANDARD_SCOPES.end())
      throw AdminKeyArgumentError(unknown_scope_message(scope));
    if (std::find(kept.begin(), kept.end(), scope) == kept.end()) kept.push_back(std::move(scope));
  }
  return kept.empty() ? all : kept;
}

}  // namespace

bool has_scope(const std::vector<std::string>& scopes, std::string_view required) {
  if (scopes.empty()) return false;
  if (std::find(scopes.begin(), scopes.end(), WILDCARD_SCOPE) != scopes.end()) return true;
  return std::find(scopes.begin(), scopes.end(), required) != scopes.end();
}

AdminKeys::AdminKeys(fs::path data_dir, const base::Clock& clock) : data_dir_(std::move(data_dir)), clock_(clock) {}

void AdminKeys::init_admin_keys_db_blocking() const {
  core::init_private_db_blocking(db_path(), SCHEMA, "Admin keys DB", LOGGER);
}

std::pair<std::string, AdminKey> AdminKeys::create_admin_key_blocking(
    const std::string& name, const std::optional<std::vector<std::string>>& scopes,
    std::optional<double> expires_in_seconds, const std::optional<std::string>& created_by) const {
  {
    std::error_code ec;
    if (!fs::exists(db_path(), ec)) init_admin_keys_db_blocking();
  }
  std::string trimmed(base::text::strip(name));
  if (trimmed.empty()) throw AdminKeyArgumentError("name is required");
  AdminKey k;
  k.name = std::move(trimmed);
  k.scopes = validate_scopes(scopes);
  const std::string full_key = std::string(ADMIN_KEY_MARKER) + base::crypto::token_urlsafe(KEY_RANDOM_BYTES);
  k.key_hash = base::crypto::sha256_hex(full_key);
  k.key_prefix = full_key.substr(0, PREFIX_LENGTH) + "...";
  k.created_at = clock_.now();
  if (expires_in_seconds && *expires_in_seconds != 0) k.expires_at = k.created_at + *expires_in_seconds;
  k.created_by = created_by;
  try {
    auto db = open(db_path());
    SQLite::Statement st(db,
                         "INSERT INTO admin_keys (name, key_hash, "
                         "key_prefix, scopes, created_at, expires_at, "
                         "last_used_at, revoked, created_by) VALUES (?, ?, "
                         "?, ?, ?, ?, NULL, 0, ?)");
    st.bind(1, k.name);
    st.bind(2, k.key_hash);
    st.bind(3, k.key_prefix);
    st.bind(4, encode_scopes(k.scopes));
    st.bind(5, k.created_at);
    if (k.expires_at) st.bind(6, *k.expires_at);
    else st.bind(6);
    if (created_by) st.bind(7, *created_by);
    else st.bind(7);
    st.exec();
    k.id = db.getLastInsertRowid();
  } catch (const std::exception& e) {
    admin_keys_log()->error("Failed to create admin key: {}", e.what());
    throw std::runtime_error(std::string("Failed to create admin key: ") + e.what());
  }
  bj::array scope_list(k.scopes.begin(), k.scopes.end());
  core::AuditLog(data_dir_ / core::AUDIT_DB_FILE, clock_)
      .log_audit_blocking(
          {.actor = created_by.value_or("system"),
           .action = "admin_key.create",
           .target = k.name,
           .details = bj::object{{"scopes", scope_list},
                                 {"expires", k.expires_at ? bj::value(*k.expires_at) : bj::value(nullptr)}}});
  admin_keys_log()->info("Admin key created: {} (id={}, scopes={})", k.name, k.id, encode_scopes(k.scopes));
  return {full_key, std::move(k)};
}

std::vector<AdminKey> AdminKeys::list_admin_keys_blocking(bool include_revoked) const {
  std::vector<AdminKey> out;
  try {
    auto db = open(db_path());
    std::string sql = std::string("SELECT ") + COLUMNS + " FROM admin_keys";
    if (!include_revoked) sql += " WHERE revoked = 0";
    sql += " ORDER BY created_at DESC, id DESC";
    SQLite::Statement st(db, sql);
    while (st.executeStep()) out.push_back(read_row(st));
  } catch (const std::exception& e) {
    admin_keys_log()->error("Admin keys list failed: {}", e.what());
    out.clear();
  }
  return out;
}

std::optional<std::string> AdminKeys::revoke_by_id(std::int64_t key_id, const std::string& actor) const {
  auto db = open(db_path());
  SQLite::Transaction tx(db);
  SQLite::Statement find(db, "SELECT name FROM admin_keys WHERE id = ? AND revoked = 0");
  find.bind(1, key_id);
  if (!find.executeStep()) return std::nullopt;
  std::string name = find.getColumn(0).getString();
  SQLite::Statement st(db, "UPDATE admin_keys SET revoked = 1 WHERE id = ? AND revoked = 0");
  st.bind(1, key_id);
  if (st.exec() == 0) return std::nullopt;
  tx.commit();
  core::AuditLog(data_dir_ / core::AUDIT_DB_FILE, clock_)
      .log_audit_blocking({.actor = actor, .action = "admin_key.revoke", .target = name});
  return name;
}

bool AdminKeys::revoke_admin_key_blocking(std::int64_t key_id, const std::string& actor) const {
  try {
    auto name = revoke_by_id(key_id, actor);
    if (!name) return false;
    admin_keys_log()->info("Admin key {} ({}) revoked by {}", key_id, *name, actor);
    return true;
  } catch (const std::exception& e) {
    admin_keys_log()->error("Admin key revoke failed: {}", e.what());
    return false;
  }
}

bool AdminKeys::revoke_admin_key_by_name_blocking(const std::string& name, const std::string& actor) const {
  try {
    std::int64_t id = 0;
    {
      auto db = open(db_path());
      SQLite::Statement st(db,
                           "SELECT id FROM admin_keys WHERE name = ? AND "
                           "revoked = 0 ORDER BY id LIMIT 1");
      st.bind(1, name);
      if (!st.executeStep()) return false;
      id = st.getColumn(0).getInt64();
    }
    if (!revoke_by_id(id, actor)) return false;
    admin_keys_log()->info("Admin key '{}' revoked by {}", name, actor);
    return true;
  } catch (const std::exception& e) {
    admin_keys_log()->error("Admin key revoke by name failed: {}", e.what());
    return false;
  }
}

std::optional<AdminKey> AdminKeys::verify_admin_key_blocking(std::string_view full_key,
                                                             const std::optional<std::string>& required_scope) const {
  if (full_key.empty()) return std::nullopt;
  try {
    auto db = open(db_path());
    SQLite::Statement st(db, std::string("SELECT ") + COLUMNS + " FROM admin_keys WHERE key_hash = ? AND revoked = 0");
    st.bind(1, base::crypto::sha256_hex(full_key));
    if (!st.executeStep()) return std::nullopt;
    AdminKey k = read_row(st);
    st.reset();
    const double now = clock_.now();
    if (k.expires_at && now > *k.expires_at) return std::nullopt;
    if (required_scope && !has_scope(k.scopes, *required_scope)) return std::nullopt;
    if (!k.last_used_at || now - *k.last_used_at > ADMIN_KEY_USE_GRANULARITY) {
      SQLite::Statement touch(db, "UPDATE admin_keys SET last_used_at = ? WHERE id = ?");
      touch.bind(1, now);
      touch.bind(2, k.id);
      touch.exec();
    }
    return k;
  } catch (const std::exception& e) {
    admin_keys_log()->error("Admin key verify failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace lumaro::auth
