#include "auth/permission.h"

#include "auth/device.h"
#include "base/installed.h"
#include "base/log.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>

namespace lumaro::auth {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

base::Logger permission_log() { return base::logger("lumaro.permission"); }

std::string text_member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (it->value().is_string()) return std::string(it->value().get_string());
  if (it->value().is_int64()) return std::to_string(it->value().get_int64());
  if (it->value().is_uint64()) return std::to_string(it->value().get_uint64());
  return {};
}

base::Installed<PermissionStore> g_store("PermissionStore");

// The record of this device, or none; an expired one is deleted.
std::optional<SessionData> live_record(const fs::path& dir, const base::Clock& clock, bool warn_expired) {
  auto record = load_encrypted_session_blocking(dir, get_device_id_blocking(dir));
  if (!record) return std::nullopt;
  if (is_session_expired(*record, clock)) {
    if (warn_expired) permission_log()->warn("Cached session expired (7 days without refresh)");
    (void)clear_encrypted_session_blocking(dir);  // its failure is logged; the record is not used either way
    return std::nullopt;
  }
  return record;
}

}  // namespace

bool parse_new_user_flag(const bj::value* v, bool fallback) {
  if (!v || v->is_null()) return fallback;
  if (v->is_bool()) return v->get_bool();
  if (v->is_int64()) return v->get_int64() != 0;
  if (v->is_uint64()) return v->get_uint64() != 0;
  if (v->is_string()) {
    const std::string s = base::text::lower(base::text::strip(v->get_string()));
    if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
    if (s.empty() || s == "0" || s == "false" || s == "no" || s == "off") return false;
  }
  return fallback;
}

void PermissionStore::update(const bj::object& user) {
  std::string nickname;
  {
    std::lock_guard lock(mu_);
    f_.user_id = text_member(user, "id");
    f_.phone = text_member(user, "phone");
    f_.nickname = text_member(user, "nickname");
    f_.avatar_url = text_member(user, "avatar_url");
    f_.message = text_member(user, "message");
    f_.is_new_user = parse_new_user_flag(user.if_contains("isNewUser"));
    nickname = f_.nickname;
  }
  permission_log()->info("Permission store updated: user={}", nickname);
}

void PermissionStore::set_session_token(std::string token) {
  std::lock_guard lock(mu_);
  f_.session_token = std::move(token);
}

std::string PermissionStore::session_token() const {
  std::lock_guard lock(mu_);
  return f_.session_token;
}

bool PermissionStore::is_logged_in() const {
  std::lock_guard lock(mu_);
  return !f_.user_id.empty() && !f_.session_token.empty();
}

PermissionStore::Fields PermissionStore::fields() const {
  std::lock_guard lock(mu_);
  return f_;
}

bj::object PermissionStore::to_dict() const {
  Fields f = fields();
  return {{"user_id", f.user_id},       {"phone", f.phone},     {"nickname", f.nickname},
          {"avatar_url", f.avatar_url}, {"message", f.message}, {"is_new_user", f.is_new_user}};
}

bj::object PermissionStore::cached_user() const {
  Fields f = fields();
  return {{"id", f.user_id}, {"phone", f.phone}, {"nickname", f.nickname}, {"avatar_url", f.avatar_url}};
}

void install_permission_store(PermissionStore* store) { g_store.install(store); }

PermissionStore& get_permission_store() { return g_store.get(); }

void init_permissions_blocking(const fs::path& dir, PermissionStore& store, const base::Clock& clock) {
  auto token = load_cached_session_blocking(dir, clock);
  if (token && !token->empty()) {
    store.set_session_token(*token);
    permission_log()->info("Loaded cached session from local file");
  }
}

void save_cached_session_blocking(const fs::path& dir, const std::string& session_token, const bj::object& user,
                                  std::optional<int> bound_port, std::optional<std::string> bound_host,
                                  const base::Clock& clock) {
  std::string device = get_device_id_blocking(dir);
  save_encrypted_session_blocking(
      dir, make_session_data(session_token, user, device, bound_port, std::move(bound_host), clock), device);
  permission_log()->info("Session cached locally (encrypted)");
}

std::optional<std::string> load_cached_session_blocking(const fs::path& dir, const base::Clock& clock) {
  auto record = live_record(dir, clock, /*warn_expired=*/true);
  if (!record) return std::nullopt;
  return record->session_token;
}

std::optional<bj::object> load_cached_user_info_blocking(const fs::path& dir, const base::Clock& clock) {
  auto record = live_record(dir, clock, /*warn_expired=*/false);
  if (!record) return std::nullopt;
  return record->user.to_json();
}

bool clear_cached_session_blocking(const fs::path& dir) {
  if (!clear_encrypted_session_blocking(dir)) return false;
  permission_log()->info("Session cache cleared");
  return true;
}

}  // namespace lumaro::auth
