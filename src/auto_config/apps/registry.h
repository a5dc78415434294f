// RegistryClient fetches the application catalogue and the declarative
// scripts from the web platform's script registry on behalf of the signed-in
// account, keeps them in a cache folder, merges the cached catalogue with the
// built-in one and hands out one application's script: a fresh sync first,
// then the cache, then the built-in tables. Only an answer whose X-Signature
// verifies under a key that ships with the program reaches the cache, and
// the session goes only to an https registry (plain http only to loopback).
//
// Made per use (a request, a command, a start-up task) and used by one
// caller at a time. The blocking operations read and write files and run
// the registry request on a private event loop of the calling thread; the
// awaitable ones run them on the worker pool, so an event loop never waits.
// Clients in any process share the cache folder without locking; each file
// is replaced whole, the last writer wins.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auto_config/apps/models.h"
#include "auto_config/apps/platform.h"
#include "base/clock.h"

namespace lumaro::auto_config {

inline constexpr const char* REGISTRY_SCRIPTS_PATH = "/api/admin/config-scripts/all";

struct RegistryOptions {
  std::string registry_url{};                        // empty: registry_url of the configuration
  std::optional<std::filesystem::path> cache_dir{};  // default <home>/.kato/config-apps-cache
  Platform platform{};                               // its home holds the default cache folder
  // Where the account's session cache lives (default: the data directory).
  std::optional<std::filesystem::path> session_dir{};
  // Raw 32-byte Ed25519 keys the registry's answers must be signed with
  // (default: the keys file that ships with the program).
  std::optional<std::vector<std::string>> public_keys{};
  const base::Clock* clock = nullptr;  // default base::system_clock()
  double timeout = 15;                 // seconds for the registry's whole answer
};

class RegistryClient {
 public:
  explicit RegistryClient(RegistryOptions options = {});

  // True when the cache was rewritten from a good, verified answer; false
  // otherwise (never raises). Every failure leaves the cache as it was.
  bool sync_all_blocking();
  // After a sync: the cached catalogue (else the built-in one) with the
  // built-in rows' protocols and hints filled in and the missing built-in
  // rows appended.
  std::vector<AppInfo> list_apps_blocking();
  // The cached script (verified against the manifest's hash), after one
  // more sync when missing, else the built-in one, else std::nullopt.
  // `platform` is accepted and not used.
  std::optional<ConfigScript> get_script_blocking(
      std::string_view app_id, const std::optional<std::string>& platform = std::nullopt,
      const std::optional<std::string>& config_method_fallback = std::nullopt);
  // {status: "never" | "stale" | "up_to_date", last_sync, app_count}.
  bj::object get_sync_status_blocking() const;
  // Later syncs send nothing.
  void close_blocking() { closed_ = true; }

  // The same on the worker pool, for a coroutine on an event loop.
  boost::asio::awaitable<bool> sync_all();
  boost::asio::awaitable<std::vector<AppInfo>> list_apps();
  boost::asio::awaitable<std::optional<ConfigScript>> get_script(
      std::string app_id, std::optional<std::string> platform = std::nullopt,
      std::optional<std::string> config_method_fallback = std::nullopt);
  boost::asio::awaitable<bj::object> get_sync_status();

  const std::string& registry_url() const { return base_url_; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }

 private:
  const std::string& session_blocking();

  RegistryOptions options_;
  std::string base_url_;
  std::filesystem::path cache_dir_;
  const base::Clock& clock_;
  std::optional<std::string> session_;  // loaded on first need, once
  std::optional<std::vector<std::string>> keys_;
  bool closed_ = false;
};

// The keys file that ships with the program (none when missing). Blocking.
std::vector<std::string> load_registry_keys_blocking();

// The session token may be sent to `url`: https, or plain http to a loopback host.
bool registry_may_receive_session(std::string_view url);

// True when `id` may name a file of the cache: [A-Za-z0-9._-]+, not "." or "..".
bool is_safe_app_id(std::string_view id);

// Python's datetime.isoformat of a UTC time: "2026-01-02T03:04:05.000006+00:00",
// the fraction left out when it is zero.
std::string utc_isoformat(double epoch_seconds);
// Epoch seconds of an ISO 8601 time with an offset ("Z", "+08:00", ...);
// std::nullopt for anything else (a time without an offset included).
std::optional<double> parse_iso_with_offset(std::string_view text);

}  // namespace lumaro::auto_config
