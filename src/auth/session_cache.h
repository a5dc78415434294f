// The signed-in platform account as it survives restarts: one SessionData
// record, Fernet-encrypted under a key derived from the device id and a
// random salt, in <data dir>/.session_cache.enc. The tray, the gateway and
// the command-line tool read and write the same files; writers replace whole
// files, so a reader sees the old or the new record. Stateless functions that
// block (PBKDF2, files): call them off the event loop. None throws.
#pragma once

#include "base/clock.h"

#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace lumaro::auth {

inline constexpr double SESSION_EXPIRY_SECONDS = 7 * 24 * 3600.0;
inline constexpr int PBKDF2_ITERATIONS = 100000;
inline constexpr std::size_t SALT_LENGTH = 16;

// The account in the form the cache keeps (the platform's user object cut
// to these four members; absent ones are empty).
struct CachedUser {
  std::string id;
  std::string phone;
  std::string nickname;
  std::string avatar_url;

  static CachedUser from_json(const boost::json::object& user);
  boost::json::object to_json() const;
};

struct SessionData {
  std::string session_token;
  CachedUser user;
  std::string device_hash;
  std::optional<int> bound_port;
  std::optional<std::string> bound_host;
  std::string service_instance_id;
  double created_at = 0;
  double last_refreshed_at = 0;
  double expires_at = 0;  // 0: never expires

  boost::json::object to_json() const;
  static SessionData from_json(const boost::json::object& o);
};

// A fresh record: new instance id, stamped now, valid for 7 days.
SessionData make_session_data(std::string session_token, const boost::json::object& user, std::string device_hash,
                              std::optional<int> bound_port = std::nullopt,
                              std::optional<std::string> bound_host = std::nullopt,
                              const base::Clock& clock = base::system_clock());

bool is_session_expired(const SessionData& record, const base::Clock& clock = base::system_clock());
// Extends the record to 7 days from now; the caller saves it.
SessionData& refresh_session_expiry(SessionData& record, const base::Clock& clock = base::system_clock());
// False when a recorded port or host differs from the current one.
bool verify_service_binding(const SessionData& record, int current_port, const std::string& current_host);

// The Fernet key of this device's cache in `dir` (salt created on first use).
std::string derive_session_key_blocking(const std::filesystem::path& dir, const std::string& device_id);

// In `dir` (the data directory in production).
bool save_encrypted_session_blocking(const std::filesystem::path& dir, const SessionData& record,
                                     const std::string& device_id);
std::optional<SessionData> load_encrypted_session_blocking(const std::filesystem::path& dir,
                                                           const std::string& device_id);
// False when the cache file exists and could not be removed.
[[nodiscard]] bool clear_encrypted_session_blocking(const std::filesystem::path& dir);

}  // namespace lumaro::auth
