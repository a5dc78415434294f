// The guard in front of the dashboard application, and the in-memory state
// the dashboard's sign-in keeps: dashboard sessions, the SMS relay's
// cookies and send times, and the one-time states of browser sign-ins.
// AuthState is owned by the dashboard's composition root and used only on
// the dashboard's one loop thread (LoginStates alone is also called from the
// tray's threads and takes its own lock).
#pragma once

#include "auth/server_session.h"
#include "base/clock.h"
#include "config/config.h"
#include "http/server.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::admin {

using auth::SESSION_COOKIE;
inline constexpr double SESSION_TTL = 86400;
inline constexpr double SMS_COOKIE_TTL = 300;
inline constexpr double SMS_COOLDOWN_SECONDS = 60;
inline constexpr double SMS_CLEANUP_INTERVAL = 3600;
inline constexpr double LOGIN_STATE_TTL = 600;

// Reachable without a session; exact paths only (no trailing slash).
inline constexpr std::array<std::string_view, 6> PUBLIC_PATHS = {"/admin/auth/check",    "/admin/auth/setup",
                                                                 "/admin/auth/send-sms", "/admin/auth/local-login",
                                                                 "/admin/auth/login",    "/admin/auth/web-login"};

class DashboardSessions {
 public:
  explicit DashboardSessions(const base::Clock& clock) : clock_(clock) {}
  // A new 64-hex-character token, valid SESSION_TTL from now.
  std::string create_session(std::string username);
  // False for an unknown or expired token (an expired one is removed).
  bool validate_session(std::string_view token);
  void destroy_session(std::string_view token);
  void prune();
  std::size_t size() const { return sessions_.size(); }

 private:
  struct Session {
    std::string username;
    double expires = 0;
  };
  const base::Clock& clock_;
  std::map<std::string, Session, std::less<>> sessions_;
};

// One-time values this dashboard puts into the callback address it gives the
// platform, so that only a sign-in it started completes without asking.
class LoginStates {
 public:
  explicit LoginStates(const base::Clock& clock) : clock_(clock) {}
  std::string mint();
  // True once for a state minted here within LOGIN_STATE_TTL.
  bool consume(std::string_view state);

 private:
  const base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, double, std::less<>> expires_;
};

// Failed local sign-ins per peer address, limited by the configuration's
// auth.auto_block_* values: too many failures within the window from a peer
// outside the allow list block that peer's sign-ins for the block time.
// Loop thread only.
class LoginThrottle {
 public:
  explicit LoginThrottle(const base::Clock& clock) : clock_(clock) {}
  // Seconds until the peer may try again; 0 when it may now.
  double blocked_for(const std::string& peer, const config::AuthConfig& cfg);
  void record_failure(const std::string& peer, const config::AuthConfig& cfg);
  void record_success(const std::string& peer) { peers_.erase(peer); }

 private:
  struct Peer {
    std::deque<double> failures;  // monotonic times within the window
    double blocked_until = 0;
  };
  static bool exempt(const std::string& peer, const config::AuthConfig& cfg);
  void prune(double now, double window);

  const base::Clock& clock_;
  std::map<std::string, Peer> peers_;
};

struct SmsCookies {
  std::map<std::string, std::string> cookies;
  double expires = 0;
};

struct AuthState {
  explicit AuthState(const base::Clock& clock_ = base::system_clock(), std::string service_token_ = {},
                     std::filesystem::path data_dir_ = {})
      : clock(clock_),
        sessions(clock_),
        login_states(clock_),
        login_throttle(clock_),
        service_token(std::move(service_token_)),
        data_dir(std::move(data_dir_)) {}

  const base::Clock& clock;
  DashboardSessions sessions;
  LoginStates login_states;
  LoginThrottle login_throttle;
  std::string service_token;  // LU_SERVICE_TOKEN; empty: no token admits
  // Where sessions.db and local_admin.json live; empty: the local
  // administrator's server sessions are not consulted.
  std::filesystem::path data_dir;
  std::map<std::string, SmsCookies> sms_cookies;  // by phone
  std::map<std::string, double> sms_send_times;   // by phone
  std::optional<double> last_prune;

  // Removes expired sessions and SMS cookies and send times older than twice
  // the resend interval.
  void prune_sessions();
  // The phone's kept cookies while valid (an expired set is removed).
  std::map<std::string, std::string> sms_session(const std::string& phone);
};

// The value of a cookie of the request, if sent.
std::optional<std::string> request_cookie(const http::Request& request, std::string_view name);
// The first X-Forwarded-For item, else the peer address, else 127.0.0.1. For
// records only; access decisions use the peer address.
std::string get_client_ip(const http::Request& request);
// True when the request's session cookie names a valid dashboard session.
bool has_valid_session(AuthState& state, const http::Request& request);
// A valid dashboard session, or a server session of the local administrator
// that is unrevoked, within its lifetime and not idle too long (checked on
// the worker pool).
boost::asio::awaitable<bool> is_signed_in(AuthState& state, const http::Request& request);

// The refusal for a request that changes state from a foreign page: a Host
// that is not loopback, an Origin other than this dashboard, or (when a body
// is sent, or always with `require_json`) a body that is not JSON.
std::optional<http::Response> refuse_cross_site(const http::Request& request, bool require_json);

// The dashboard's middleware: a loopback Host, a same-origin Origin on
// requests that change state, JSON bodies as application/json, then a
// session or the service token for everything under /admin/ except the
// public paths (302 to the sign-in page for browsers, 401 for programs).
// It decides on request.path, the very path the router dispatches.
http::Middleware auth_middleware(AuthState& state);

}  // namespace lumaro::admin
