// Append-only trail of security-relevant actions in `audit.db` (SQLite, WAL).
// AuditLog is a small value naming one database file; every operation opens
// its own short connection and closes it before returning, so one AuditLog
// may be used from any thread and by several processes at once. The blocking
// forms belong on worker threads or short tools; the awaitable forms run
// them on the shared worker pool.
#pragma once

#include "base/clock.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::core {

// The trail's file name in the data directory.
inline constexpr const char* AUDIT_DB_FILE = "audit.db";

// Action names the trail knows about. Appends are not checked against it.
inline constexpr std::string_view KNOWN_ACTIONS[] = {
    "auth.login",        "auth.logout",        "auth.login_failed", "auth.setup_completed", "session.create",
    "session.revoke",    "session.revoke_all", "session.cleanup",   "entry.create",         "entry.update",
    "entry.delete",      "entry.regenerate",   "category.add",      "category.update",      "category.remove",
    "provider.add",      "provider.update",    "provider.remove",   "config.reload",        "config.update",
    "server.start",      "server.stop",        "admin_key.create",  "admin_key.revoke",     "update.applied",
    "migrate.completed",
};

// One action to append. Empty actor or action is refused.
struct AuditEvent {
  std::string actor{};   // a user name, a client address, a creator, or "system"
  std::string action{};  // dotted name, e.g. "auth.login"
  std::optional<std::string> target{};
  std::optional<boost::json::object> details{};  // an empty object is stored as NULL
  std::optional<std::string> ip{};
  std::optional<std::string> user_agent{};
};

// One row as read back.
struct AuditRecord {
  std::int64_t id = 0;
  double timestamp = 0.0;
  std::string actor;
  std::string action;
  std::optional<std::string> target;
  std::optional<boost::json::object> details;
  std::optional<std::string> ip;
  std::optional<std::string> user_agent;
};

// Filters of a listing; bounds on the timestamp are inclusive.
struct AuditQuery {
  std::optional<std::string> actor{};
  std::optional<std::string> action{};
  std::optional<double> since{};
  std::optional<double> until{};
  int limit = 100;  // clamped into 1..1000
  int offset = 0;   // negative counts as 0
};

class AuditLog {
 public:
  explicit AuditLog(std::filesystem::path db_path, const base::Clock& clock = base::system_clock());

  const std::filesystem::path& db_path() const { return db_path_; }

  // Creates the folder, the file (owner-only: it names users, addresses and
  // sessions), the table and its indexes. Idempotent. Logs and throws
  // std::runtime_error on failure.
  void init_audit_db_blocking() const;

  // Appends one row; the new row id, or std::nullopt when nothing was
  // written (refused or failed, and logged). Never throws.
  std::optional<std::int64_t> log_audit_blocking(const AuditEvent& event) const;

  // Newest first. Without a database file: empty, and no file is created.
  // Errors are logged and give an empty list.
  std::vector<AuditRecord> list_audits_blocking(const AuditQuery& query = {}) const;

  // Rows of that action at or after `since`; 0 without a file or on error.
  std::int64_t get_audit_count_blocking(const std::optional<std::string>& action = std::nullopt,
                                        std::optional<double> since = std::nullopt) const;

  // Deletes rows older than the retention; how many. 0 without a file or on
  // error.
  std::int64_t cleanup_old_audits_blocking(int retention_days = 365) const;

 private:
  std::filesystem::path db_path_;
  const base::Clock& clock_;
};

// The process's trail: `audit.db` in the data directory, looked up at each
// call (the directory follows ONDOVA_SERVER_DATA_DIR).
AuditLog default_audit_log();

void init_audit_db_blocking();
std::optional<std::int64_t> log_audit_blocking(const AuditEvent& event);
std::vector<AuditRecord> list_audits_blocking(const AuditQuery& query = {});

// Event-loop forms: the same operations on the shared worker pool. Pass a
// named event or query (the coroutine rule in base/blocking.h).
boost::asio::awaitable<std::optional<std::int64_t>> log_audit(const AuditEvent& event);
boost::asio::awaitable<std::vector<AuditRecord>> list_audits(const AuditQuery& query = {});
boost::asio::awaitable<std::int64_t> get_audit_count(const std::optional<std::string>& action = std::nullopt,
                                                     std::optional<double> since = std::nullopt);
boost::asio::awaitable<std::int64_t> cleanup_old_audits(int retention_days = 365);

}  // namespace lumaro::core
