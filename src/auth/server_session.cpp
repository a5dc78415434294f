#include "auth/server_session.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <stdexcept>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/audit.h"
#include "core/private_db.h"

namespace lumaro::auth {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr const char* SESSION_LOGGER = "lumaro.auth.server_session";
base::Logger server_session_log() { return base::logger(SESSION_LOGGER); }

constexpr const char* SESSION_SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS sessions ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " token_hash TEXT UNIQUE NOT NULL,"
    " user_id TEXT NOT NULL,"
    " device_name TEXT,"
    " ip TEXT,"
    " user_agent TEXT,"
    " created_at REAL NOT NULL,"
    " last_active_at REAL NOT NULL,"
    " revoked INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_hash ON sessions(token_hash)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions(user_id)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_active ON "
    "sessions(last_active_at)",
};

constexpr const char* SESSION_COLUMNS =
    "id, token_hash, user_id, device_name, ip, user_agent, created_at, "
    "last_active_at, revoked";

SQLite::Database open_sessions(const fs::path& path) {
  return core::open_private_db_blocking(path, SESSION_SCHEMA, "Sessions DB", SESSION_LOGGER);
}

std::string text_or_empty(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

// The rows one statement changed; 0, logged as "Session <what> failed",
// when it fails.
template <class Bind>
std::int64_t changed_rows(const fs::path& path, const char* sql, const char* what, Bind bind) {
  try {
    auto db = open_sessions(path);
    SQLite::Statement st(db, sql);
    bind(st);
    return st.exec();
  } catch (const std::exception& e) {
    server_session_log()->error("Session {} failed: {}", what, e.what());
    return 0;
  }
}

SessionRecord read_session(SQLite::Statement& st) {
  SessionRecord r;
  r.id = st.getColumn(0).getInt64();
  r.token_hash = st.getColumn(1).getString();
  r.user_id = st.getColumn(2).getString();
  r.device_name = text_or_empty(st.getColumn(3));
  r.ip = text_or_empty(st.getColumn(4));
  r.user_agent = text_or_empty(st.getColumn(5));
  r.created_at = st.getColumn(6).getDouble();
  r.last_active_at = st.getColumn(7).getDouble();
  r.revoked = st.getColumn(8).getInt() != 0;
  return r;
}

}  // namespace

std::string device_name_from_user_agent(std::string_view user_agent) {
  if (user_agent.empty()) return "Unknown";
  const std::string ua = base::text::lower(user_agent);
  auto has = [&](std::string_view word) { return ua.find(word) != std::string::npos; };
  // Phones and tablets also name Mac OS, Android agents also name Linux:
  // the order of these tests matters.
  if (has("iphone")) return "iPhone";
  if (has("ipad")) return "iPad";
  if (has("android")) return "Android";
  if (has("macintosh") || has("mac os")) return "Mac";
  if (has("windows")) return "Windows";
  if (has("linux")) return "Linux";
  if (has("curl")) return "curl";
  if (has("python") || has("httpx")) return "Python";
  if (has("claude")) return "Claude";
  return std::string(base::utf8::cut(user_agent, 30));
}

std::optional<std::string> extract_token_from_request(const http::Request& request) {
  if (auto cookie = http::find_cookie(request.headers, get_cookie_name()); cookie && !cookie->empty()) return cookie;
  if (auto authorization = request.header("authorization");
      authorization && authorization->size() >= 7 && http::iequals(authorization->substr(0, 7), "bearer ")) {
    return std::string(base::text::strip(authorization->substr(7)));
  }
  if (auto header = request.header("x-session-token"); header && !header->empty()) return std::string(*header);
  return std::nullopt;
}

ServerSessions::ServerSessions(fs::path data_dir, const base::Clock& clock)
    : data_dir_(std::move(data_dir)), clock_(clock) {}

void ServerSessions::init_sessions_db_blocking() const {
  core::init_private_db_blocking(db_path(), SESSION_SCHEMA, "Sessions DB", SESSION_LOGGER);
}

std::pair<std::string, std::int64_t> ServerSessions::create_session_blocking(
    const std::string& user_id, const std::optional<std::string>& ip,
    const std::optional<std::string>& user_agent) const {
  if (user_id.empty()) throw std::invalid_argument("user_id is required");
  const std::string token = base::crypto::token_urlsafe(32);
  const std::string device = device_name_from_user_agent(user_agent.value_or(""));
  const double now = clock_.now();
  std::int64_t id = 0;
  try {
    auto db = open_sessions(db_path());
    SQLite::Statement st(db,
                         "INSERT INTO sessions (token_hash, user_id, device_name, ip, "
                         "user_agent, created_at, "
                         "last_active_at, revoked) VALUES (?, ?, ?, ?, ?, ?, ?, 0)");
    st.bind(1, base::crypto::sha256_hex(token));
    st.bind(2, user_id);
    st.bind(3, device);
    if (ip) st.bind(4, *ip);
    else st.bind(4);
    if (user_agent) st.bind(5, *user_agent);
    else st.bind(5);
    st.bind(6, now);
    st.bind(7, now);
    st.exec();
    id = db.getLastInsertRowid();
  } catch (const std::exception& e) {
    server_session_log()->error("Failed to create session: {}", e.what());
    throw std::runtime_error(std::string("Failed to create session: ") + e.what());
  }
  core::AuditLog(data_dir_ / core::AUDIT_DB_FILE, clock_)
      .log_audit_blocking({.actor = user_id,
                           .action = "session.create",
                           .target = std::to_string(id),
                           .details = bj::object{{"device", device}, {"ip", ip ? bj::value(*ip) : bj::value(nullptr)}},
                           .ip = ip,
                           .user_agent = user_agent});
  server_session_log()->info("Session created for {} (id={}, device={})", user_id, id, device);
  return {token, id};
}

std::optional<SessionRecord> ServerSessions::verify_session_token_blocking(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  try {
    auto db = open_sessions(db_path());
    SQLite::Statement st(
        db, std::string("SELECT ") + SESSION_COLUMNS + " FROM sessions WHERE token_hash = ? AND revoked = 0");
    st.bind(1, base::crypto::sha256_hex(token));
    if (st.executeStep()) return read_session(st);
  } catch (const std::exception& e) {
    server_session_log()->error("Session verify failed: {}", e.what());
  }
  return std::nullopt;
}

std::optional<SessionRecord> ServerSessions::validate_session_blocking(std::string_view token) const {
  auto record = verify_session_token_blocking(token);
  if (!record) return std::nullopt;
  const double now = clock_.now();
  if (now - record->created_at > SERVER_SESSION_MAX_AGE) return std::nullopt;
  if (now - record->last_active_at > SERVER_SESSION_IDLE_DAYS * 86400.0) return std::nullopt;
  if (now - record->last_active_at >= SERVER_SESSION_TOUCH_INTERVAL) touch_session_blocking(record->id);
  return record;
}

void ServerSessions::touch_session_blocking(std::int64_t session_id) const {
  try {
    auto db = open_sessions(db_path());
    SQLite::Statement st(db, "UPDATE sessions SET last_active_at = ? WHERE id = ?");
    st.bind(1, clock_.now());
    st.bind(2, session_id);
    st.exec();
  } catch (const std::exception& e) {
    server_session_log()->debug("Session touch failed: {}", e.what());
  }
}

std::vector<SessionRecord> ServerSessions::list_sessions_blocking(const std::optional<std::string>& user_id) const {
  std::vector<SessionRecord> out;
  try {
    auto db = open_sessions(db_path());
    std::string sql = std::string("SELECT ") + SESSION_COLUMNS + " FROM sessions";
    if (user_id) sql += " WHERE user_id = ?";
    // The id breaks ties between sessions active in the same instant.
    sql += " ORDER BY last_active_at DESC, id DESC";
    SQLite::Statement st(db, sql);
    if (user_id) st.bind(1, *user_id);
    while (st.executeStep()) out.push_back(read_session(st));
  } catch (const std::exception& e) {
    server_session_log()->error("Session list failed: {}", e.what());
    out.clear();
  }
  return out;
}

bool ServerSessions::revoke_session_blocking(std::int64_t session_id, const std::string& actor) const {
  std::string user, device;
  try {
    auto db = open_sessions(db_path());
    SQLite::Transaction tx(db);
    SQLite::Statement find(db,
                           "SELECT user_id, device_name FROM sessions "
                           "WHERE id = ? AND revoked = 0");
    find.bind(1, session_id);
    if (!find.executeStep()) return false;
    user = find.getColumn(0).getString();
    device = text_or_empty(find.getColumn(1));
    SQLite::Statement st(db, "UPDATE sessions SET revoked = 1 WHERE id = ? AND revoked = 0");
    st.bind(1, session_id);
    if (st.exec() == 0) return false;
    tx.commit();
  } catch (const std::exception& e) {
    server_session_log()->error("Session revoke failed: {}", e.what());
    return false;
  }
  core::AuditLog(data_dir_ / core::AUDIT_DB_FILE, clock_)
      .log_audit_blocking({.actor = actor,
                           .action = "session.revoke",
                           .target = std::to_string(session_id),
                           .details = bj::object{{"revoked_user", user}, {"device", device}}});
  server_session_log()->info("Session {} revoked by {}", session_id, actor);
  return true;
}

std::int64_t ServerSessions::revoke_all_sessions_blocking(const std::string& user_id, const std::string& actor) const {
  const std::int64_t count =
      changed_rows(db_path(), "UPDATE sessions SET revoked = 1 WHERE user_id = ? AND revoked = 0", "revoke_all",
                   [&](SQLite::Statement& st) { st.bind(1, user_id); });
  if (count > 0) {
    core::AuditLog(data_dir_ / core::AUDIT_DB_FILE, clock_)
        .log_audit_blocking({.actor = actor,
                             .action = "session.revoke_all",
                             .target = user_id,
                             .details = bj::object{{"count", count}}});
    server_session_log()->info("All {} sessions revoked for {} by {}", count, user_id, actor);
  }
  return count;
}

std::int64_t ServerSessions::cleanup_idle_sessions_blocking(int idle_days) const {
  const std::int64_t count =
      changed_rows(db_path(), "DELETE FROM sessions WHERE last_active_at < ?", "cleanup",
                   [&](SQLite::Statement& st) { st.bind(1, clock_.now() - idle_days * 86400.0); });
  if (count > 0) {
    core::AuditLog(data_dir_ / core::AUDIT_DB_FILE, clock_)
        .log_audit_blocking({.actor = "system",
                             .action = "session.cleanup",
                             .details = bj::object{{"idle_days", idle_days}, {"count", count}}});
    server_session_log()->info("Cleaned up {} idle sessions (>{} days)", count, idle_days);
  }
  return count;
}

}  // namespace lumaro::auth
