#include "auth/session_cache.h"

#include "base/crypto.h"
#include "base/fernet.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"

#include <cstdio>

namespace lumaro::auth {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr const char* SALT_FILE = ".session_salt";
constexpr const char* CACHE_FILE = ".session_cache.enc";

base::Logger session_cache_log() { return base::logger("lumaro.session"); }

std::string string_member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

std::string uuid4() {
  std::string b = base::crypto::random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex = base::crypto::hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The salt of this data directory. Concurrent first runs agree on one salt:
// the file appears complete or not at all, and a loser reads the winner's.
std::string load_or_create_salt(const fs::path& dir) {
  const fs::path file = dir / SALT_FILE;
  if (auto existing = base::files::read_text_blocking(file)) return *existing;
  std::string salt = base::crypto::random_bytes(SALT_LENGTH);
  try {
    base::files::ensure_dir_blocking(dir);
    if (!base::files::create_exclusive_blocking(file, salt, 0600)) {
      if (auto theirs = base::files::read_text_blocking(file)) return *theirs;
    }
  } catch (const std::exception& e) {
    session_cache_log()->warn("Failed to save salt: {}", e.what());
  }
  return salt;
}

}  // namespace

CachedUser CachedUser::from_json(const bj::object& user) {
  return {string_member(user, "id"), string_member(user, "phone"), string_member(user, "nickname"),
          string_member(user, "avatar_url")};
}

bj::object CachedUser::to_json() const {
  return {{"id", id}, {"phone", phone}, {"nickname", nickname}, {"avatar_url", avatar_url}};
}

bj::object SessionData::to_json() const {
  bj::object o;
  o["session_token"] = session_token;
  o["user"] = user.to_json();
  o["device_hash"] = device_hash;
  o["bound_port"] = bound_port ? bj::value(*bound_port) : bj::value(nullptr);
  o["bound_host"] = bound_host ? bj::value(*bound_host) : bj::value(nullptr);
  o["service_instance_id"] = service_instance_id;
  o["created_at"] = created_at;
  o["last_refreshed_at"] = last_refreshed_at;
  o["expires_at"] = expires_at;
  return o;
}

SessionData SessionData::from_json(const bj::object& o) {
  SessionData d;
  d.session_token = string_member(o, "session_token");
  if (const auto* user = base::json::get_object(o, "user")) d.user = CachedUser::from_json(*user);
  d.device_hash = string_member(o, "device_hash");
  if (auto it = o.find("bound_port"); it != o.end() && it->value().is_number())
    d.bound_port = static_cast<int>(it->value().to_number<double>());
  if (auto it = o.find("bound_host"); it != o.end() && it->value().is_string())
    d.bound_host = std::string(it->value().get_string());
  d.service_instance_id = string_member(o, "service_instance_id");
  d.created_at = base::json::get_number(o, "created_at");
  d.last_refreshed_at = base::json::get_number(o, "last_refreshed_at");
  d.expires_at = base::json::get_number(o, "expires_at");
  return d;
}

SessionData make_session_data(std::string session_token, const bj::object& user, std::string device_hash,
                              std::optional<int> bound_port, std::optional<std::string> bound_host,
                              const base::Clock& clock) {
  SessionData d;
  d.session_token = std::move(session_token);
  d.user = CachedUser::from_json(user);
  d.device_hash = std::move(device_hash);
  d.bound_port = bound_port;
  d.bound_host = std::move(bound_host);
  d.service_instance_id = uuid4();
  d.created_at = d.last_refreshed_at = clock.now();
  d.expires_at = d.created_at + SESSION_EXPIRY_SECONDS;
  return d;
}

bool is_session_expired(const SessionData& record, const base::Clock& clock) {
  return record.expires_at != 0 && record.expires_at < clock.now();
}

SessionData& refresh_session_expiry(SessionData& record, const base::Clock& clock) {
  record.last_refreshed_at = clock.now();
  record.expires_at = record.last_refreshed_at + SESSION_EXPIRY_SECONDS;
  return record;
}

bool verify_service_binding(const SessionData& record, int current_port, const std::string& current_host) {
  if (record.bound_port && *record.bound_port != current_port) return false;
  if (record.bound_host && *record.bound_host != current_host) return false;
  return true;
}

std::string derive_session_key_blocking(const fs::path& dir, const std::string& device_id) {
  std::string raw = base::crypto::pbkdf2_sha256(device_id, load_or_create_salt(dir), PBKDF2_ITERATIONS, 32);
  return base::crypto::base64url_encode(raw);
}

bool save_encrypted_session_blocking(const fs::path& dir, const SessionData& record, const std::string& device_id) {
  try {
    base::files::ensure_dir_blocking(dir);
    std::string key = derive_session_key_blocking(dir, device_id);
    std::string token = base::fernet::encrypt(key, base::json::dump_python(record.to_json(), /*ensure_ascii=*/false));
    base::files::atomic_write_blocking(dir / CACHE_FILE, token, 0600);
    session_cache_log()->info("Session encrypted and saved locally");
    return true;
  } catch (const std::exception& e) {
    session_cache_log()->warn("Failed to save encrypted session: {}", e.what());
    return false;
  }
}

std::optional<SessionData> load_encrypted_session_blocking(const fs::path& dir, const std::string& device_id) {
  const fs::path file = dir / CACHE_FILE;
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  try {
    std::string key = derive_session_key_blocking(dir, device_id);
    auto token = base::files::read_text_blocking(file);
    if (!token) throw std::runtime_error("cannot read " + file.string());
    auto plain = base::fernet::decrypt(key, *token);
    if (!plain) {
      session_cache_log()->warn("Failed to decrypt session — device key mismatch (cloned or HW changed)");
      return std::nullopt;
    }
    auto object = base::json::parse_object(*plain);
    if (!object) throw std::runtime_error("session record is not a JSON object");
    SessionData record = SessionData::from_json(*object);
    if (!record.device_hash.empty() && record.device_hash != device_id) {
      session_cache_log()->warn("Device hash mismatch — session belongs to different device");
      return std::nullopt;
    }
    return record;
  } catch (const std::exception& e) {
    session_cache_log()->warn("Failed to load encrypted session: {}", e.what());
    return std::nullopt;
  }
}

bool clear_encrypted_session_blocking(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / CACHE_FILE, ec);
  if (ec) {
    session_cache_log()->warn("Failed to clear session cache: {}", ec.message());
    return false;
  }
  session_cache_log()->info("Encrypted session cache cleared");
  return true;
}

}  // namespace lumaro::auth
