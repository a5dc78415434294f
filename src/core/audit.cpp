#include "core/audit.h"

#include "base/blocking.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "config/paths.h"
#include "core/private_db.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

namespace lumaro::core {
namespace {

namespace bj = boost::json;

base::Logger audit_log() {
  static const base::Logger l = base::logger("lumaro.core.audit");
  return l;
}

// Two writers (the dashboard and the command-line tool) may append at the
// same moment; waiting briefly beats dropping a row of the trail.
constexpr int BUSY_TIMEOUT_MS = 5000;

constexpr const char* SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS audit_log ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " timestamp REAL NOT NULL,"
    " actor TEXT NOT NULL,"
    " action TEXT NOT NULL,"
    " target TEXT,"
    " details TEXT,"
    " ip TEXT,"
    " user_agent TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_audit_timestamp ON audit_log(timestamp DESC)",
    "CREATE INDEX IF NOT EXISTS idx_audit_action ON audit_log(action)",
    "CREATE INDEX IF NOT EXISTS idx_audit_actor ON audit_log(actor)",
};

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Opens an existing database only: readers and the retention never create
// the file.
SQLite::Database open_existing(const std::filesystem::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE, BUSY_TIMEOUT_MS);
  db.exec("PRAGMA synchronous=NORMAL");
  return db;
}

void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
  if (value) st.bind(index, *value);
  else st.bind(index);
}

std::optional<std::string> optional_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// Python-style separators and non-ASCII kept as written, so tools that read
// the trail see the same text whichever process wrote it.
std::optional<std::string> encode_details(const std::optional<bj::object>& details) {
  if (!details || details->empty()) return std::nullopt;
  return base::json::dump_python(*details, /*ensure_ascii=*/false);
}

std::optional<bj::object> decode_details(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  std::string text = c.getString();
  if (text.empty()) return std::nullopt;
  return base::json::parse_object(text);
}

// Appends "AND <clause>" pieces for the filters that are set; the values go
// to `binds` in the same order as their placeholders.
struct Condition {
  std::string sql;
  std::vector<std::variant<std::string, double>> binds;

  void add(const char* clause, std::variant<std::string, double> v) {
    sql += sql.empty() ? " WHERE " : " AND ";
    sql += clause;
    binds.push_back(std::move(v));
  }
  void bind_all(SQLite::Statement& st) const {
    int i = 1;
    for (const auto& v : binds) std::visit([&](const auto& x) { st.bind(i++, x); }, v);
  }
};

std::vector<AuditRecord> list_rows(const std::filesystem::path& path, const AuditQuery& q,
                                   std::string_view failure_label) {
  std::vector<AuditRecord> out;
  if (!file_exists(path)) return out;
  try {
    Condition cond;
    if (q.actor) cond.add("actor = ?", *q.actor);
    if (q.action) cond.add("action = ?", *q.action);
    if (q.since) cond.add("timestamp >= ?", *q.since);
    if (q.until) cond.add("timestamp <= ?", *q.until);

    SQLite::Database db = open_existing(path);
    SQLite::Statement st(db, "SELECT id, timestamp, actor, action, target, details, ip, user_agent FROM audit_log" +
                                 cond.sql + " ORDER BY timestamp DESC LIMIT ? OFFSET ?");
    cond.bind_all(st);
    int next = static_cast<int>(cond.binds.size()) + 1;
    st.bind(next, std::clamp(q.limit, 1, 1000));
    st.bind(next + 1, std::max(q.offset, 0));
    while (st.executeStep()) {
      AuditRecord r;
      r.id = st.getColumn(0).getInt64();
      r.timestamp = st.getColumn(1).getDouble();
      r.actor = st.getColumn(2).getString();
      r.action = st.getColumn(3).getString();
      r.target = optional_text(st.getColumn(4));
      r.details = decode_details(st.getColumn(5));
      r.ip = optional_text(st.getColumn(6));
      r.user_agent = optional_text(st.getColumn(7));
      out.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    audit_log()->error("audit: {} failed: {}", failure_label, e.what());
    out.clear();
  }
  return out;
}

}  // namespace

AuditLog::AuditLog(std::filesystem::path db_path, const base::Clock& clock)
    : db_path_(std::move(db_path)), clock_(clock) {}

void AuditLog::init_audit_db_blocking() const {
  init_private_db_blocking(db_path_, SCHEMA, "audit DB", "lumaro.core.audit");
}

std::optional<std::int64_t> AuditLog::log_audit_blocking(const AuditEvent& event) const {
  if (event.actor.empty() || event.action.empty()) {
    audit_log()->warn("audit: missing actor/action (actor='{}', action='{}')", event.actor, event.action);
    return std::nullopt;
  }
  if (!file_exists(db_path_)) {
    try {
      init_audit_db_blocking();
    } catch (const std::exception& e) {
      audit_log()->error("audit: init failed before log: {}", e.what());
      return std::nullopt;
    }
  }
  try {
    SQLite::Database db = open_existing(db_path_);
    SQLite::Statement st(db,
                         "INSERT INTO audit_log (timestamp, actor, action, target, details, ip, user_agent) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, clock_.now());
    st.bind(2, event.actor);
    st.bind(3, event.action);
    bind_optional(st, 4, event.target);
    bind_optional(st, 5, encode_details(event.details));
    bind_optional(st, 6, event.ip);
    bind_optional(st, 7, event.user_agent);
    st.exec();
    return db.getLastInsertRowid();
  } catch (const std::exception& e) {
    audit_log()->error("audit: log failed: {}", e.what());
    return std::nullopt;
  }
}

std::vector<AuditRecord> AuditLog::list_audits_blocking(const AuditQuery& query) const {
  return list_rows(db_path_, query, "list_sync");
}

std::int64_t AuditLog::get_audit_count_blocking(const std::optional<std::string>& action,
                                                std::optional<double> since) const {
  if (!file_exists(db_path_)) return 0;
  try {
    Condition cond;
    if (action) cond.add("action = ?", *action);
    if (since) cond.add("timestamp >= ?", *since);
    SQLite::Database db = open_existing(db_path_);
    SQLite::Statement st(db, "SELECT COUNT(*) FROM audit_log" + cond.sql);
    cond.bind_all(st);
    return st.executeStep() ? st.getColumn(0).getInt64() : 0;
  } catch (const std::exception& e) {
    audit_log()->error("audit: count failed: {}", e.what());
    return 0;
  }
}

std::int64_t AuditLog::cleanup_old_audits_blocking(int retention_days) const {
  if (!file_exists(db_path_)) return 0;
  try {
    SQLite::Database db = open_existing(db_path_);
    SQLite::Statement st(db, "DELETE FROM audit_log WHERE timestamp < ?");
    st.bind(1, clock_.now() - static_cast<double>(retention_days) * 86400.0);
    std::int64_t count = st.exec();
    if (count > 0) audit_log()->info("audit: cleaned up {} records older than {} days", count, retention_days);
    return count;
  } catch (const std::exception& e) {
    audit_log()->error("audit: cleanup failed: {}", e.what());
    return 0;
  }
}

AuditLog default_audit_log() { return AuditLog(config::data_dir() / AUDIT_DB_FILE); }

void init_audit_db_blocking() { default_audit_log().init_audit_db_blocking(); }

std::optional<std::int64_t> log_audit_blocking(const AuditEvent& event) {
  return default_audit_log().log_audit_blocking(event);
}

std::vector<AuditRecord> list_audits_blocking(const AuditQuery& query) {
  return default_audit_log().list_audits_blocking(query);
}

// Plain functions handing back run_blocking's awaitable, not coroutines of
// their own, so that no class object is passed by value into a coroutine
// (the coroutine rule in base/blocking.h).
boost::asio::awaitable<std::optional<std::int64_t>> log_audit(const AuditEvent& event) {
  return base::run_blocking([event] { return log_audit_blocking(event); });
}

boost::asio::awaitable<std::vector<AuditRecord>> list_audits(const AuditQuery& query) {
  return base::run_blocking([query] { return list_rows(config::data_dir() / AUDIT_DB_FILE, query, "list"); });
}

boost::asio::awaitable<std::int64_t> get_audit_count(const std::optional<std::string>& action,
                                                     std::optional<double> since) {
  return base::run_blocking([action, since] { return default_audit_log().get_audit_count_blocking(action, since); });
}

boost::asio::awaitable<std::int64_t> cleanup_old_audits(int retention_days) {
  return base::run_blocking(
      [retention_days] { return default_audit_log().cleanup_old_audits_blocking(retention_days); });
}

}  // namespace lumaro::core
