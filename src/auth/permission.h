// The platform account as this process knows it (PermissionStore, one per
// process, owned by the composition root), and the account-facing
// session-cache functions. The store is shared by the dashboard's loop and
// the tray's threads, so every read and write takes its small lock; nothing
// blocks under it.
#pragma once

#include "auth/session_cache.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lumaro::auth {

// The platform's isNewUser flag read leniently: booleans, integers and the
// usual words; anything else is `fallback`.
bool parse_new_user_flag(const boost::json::value* value, bool fallback = false);

class PermissionStore {
 public:
  struct Fields {
    std::string user_id;
    std::string phone;
    std::string nickname;
    std::string avatar_url;
    std::string message;
    std::string session_token;
    bool is_new_user = false;
  };

  // Takes the user fields from the platform's user object (absent, null or
  // empty members become empty); the session token stays.
  void update(const boost::json::object& user);
  void set_session_token(std::string token);
  std::string session_token() const;
  bool is_logged_in() const;
  Fields fields() const;
  // {user_id, phone, nickname, avatar_url, message, is_new_user}
  boost::json::object to_dict() const;
  // The account in the session cache's user form ({id, phone, nickname, avatar_url}).
  boost::json::object cached_user() const;

 private:
  mutable std::mutex mu_;
  Fields f_;
};

// The dashboard's store, owned by its composition root and lent here to the
// sign-in routes until the root uninstalls it (nullptr) before destroying it.
void install_permission_store(PermissionStore* store);
// Throws std::runtime_error("PermissionStore not initialized") before install.
PermissionStore& get_permission_store();
// Gives `store` the token of the cached session in `dir`, when there is one.
// Blocks (the cache read derives a key).
void init_permissions_blocking(const std::filesystem::path& dir, PermissionStore& store,
                               const base::Clock& clock = base::system_clock());

// Session cache of this device in `dir` (the data directory in production).
void save_cached_session_blocking(const std::filesystem::path& dir, const std::string& session_token,
                                  const boost::json::object& user = {}, std::optional<int> bound_port = std::nullopt,
                                  std::optional<std::string> bound_host = std::nullopt,
                                  const base::Clock& clock = base::system_clock());
// The cached token; std::nullopt without a usable record (an expired one is
// deleted).
std::optional<std::string> load_cached_session_blocking(const std::filesystem::path& dir,
                                                        const base::Clock& clock = base::system_clock());
std::optional<boost::json::object> load_cached_user_info_blocking(const std::filesystem::path& dir,
                                                                  const base::Clock& clock = base::system_clock());
[[nodiscard]] bool clear_cached_session_blocking(const std::filesystem::path& dir);

}  // namespace lumaro::auth
