// Persistent administrator sessions in `sessions.db` (SQLite, WAL, 0600) in
// the data directory; only the SHA-256 of each token is kept. ServerSessions
// is a small value naming that file; every operation opens its own short
// connection and blocks on disk, so on an event loop it runs through
// base::run_blocking. Any thread; several processes may share the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "http/server.h"

namespace lumaro::auth {

inline constexpr const char* SESSIONS_DB_FILE = "sessions.db";
// The cookie that carries an administrator's session token, for these
// persistent sessions and the dashboard's in-memory ones alike.
inline constexpr const char* SESSION_COOKIE = "lu_admin_session";
// The cookie's lifetime, also enforced here so that a copied cookie stops
// working when the browser's would have expired.
inline constexpr double SERVER_SESSION_MAX_AGE = 7 * 86400.0;
inline constexpr int SERVER_SESSION_IDLE_DAYS = 90;
// A session in use has its activity written at most this often.
inline constexpr double SERVER_SESSION_TOUCH_INTERVAL = 60;

struct SessionRecord {
  std::int64_t id = 0;
  std::string token_hash;
  std::string user_id;
  std::string device_name;
  std::string ip;
  std::string user_agent;
  double created_at = 0;
  double last_active_at = 0;
  bool revoked = false;
};

inline constexpr const char* get_cookie_name() { return SESSION_COOKIE; }

// A short device name ("iPhone", "Mac", "curl", ...) from a user agent.
std::string device_name_from_user_agent(std::string_view user_agent);

// The session token a request carries: the cookie, else a Bearer
// Authorization, else X-Session-Token.
std::optional<std::string> extract_token_from_request(const http::Request& request);

class ServerSessions {
 public:
  explicit ServerSessions(std::filesystem::path data_dir, const base::Clock& clock = base::system_clock());

  std::filesystem::path db_path() const { return data_dir_ / SESSIONS_DB_FILE; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Creates the file (0600), table and indexes when missing; throws
  // std::runtime_error on failure.
  void init_sessions_db_blocking() const;

  // A new unrevoked session: (plain token, id). Throws std::invalid_argument
  // for an empty user id and std::runtime_error on a database error.
  std::pair<std::string, std::int64_t> create_session_blocking(
      const std::string& user_id, const std::optional<std::string>& ip = std::nullopt,
      const std::optional<std::string>& user_agent = std::nullopt) const;

  // The unrevoked session of that token, whatever its age; absent on error.
  std::optional<SessionRecord> verify_session_token_blocking(std::string_view token) const;
  // What admits a request: an unrevoked session younger than
  // SERVER_SESSION_MAX_AGE and active within the idle limit. Records the
  // activity (at most once per SERVER_SESSION_TOUCH_INTERVAL).
  std::optional<SessionRecord> validate_session_blocking(std::string_view token) const;

  void touch_session_blocking(std::int64_t session_id) const;
  // Most recently active first; all users when `user_id` is absent.
  std::vector<SessionRecord> list_sessions_blocking(const std::optional<std::string>& user_id = std::nullopt) const;
  // True when an unrevoked session with that id was revoked now.
  bool revoke_session_blocking(std::int64_t session_id, const std::string& actor = "system") const;
  // The unrevoked sessions whose user id equals `user_id` exactly.
  std::int64_t revoke_all_sessions_blocking(const std::string& user_id, const std::string& actor = "system") const;
  // Deletes sessions, revoked or not, idle for more than `idle_days`.
  std::int64_t cleanup_idle_sessions_blocking(int idle_days = SERVER_SESSION_IDLE_DAYS) const;

 private:
  std::filesystem::path data_dir_;
  const base::Clock& clock_;
};

}  // namespace lumaro::auth
