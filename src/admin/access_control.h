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
#include "core/network.h"
#include "http/server.h"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <array>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumaro::admin {

using auth::SESSION_COOKIE;
inline constexpr double SESSION_TTL = 86400;
inline constexpr double SMS_COOKIE_TTL = 300;
inline constexpr double SMS_COOLDOWN_SECONDS = 60;
inline constexpr double SMS_CLEANUP_INTERVAL = 3600;
inline constexpr double LOGIN_STATE_TTL = 600;
inline constexpr std::size_t MAX_LOGIN_STATES = 256;

// Reachable without a session; exact paths only (no trailing slash).
// The sign-in pages' own style, script and icon are public too: they hold
// nothing but the forms' look and behaviour.
inline constexpr std::array<std::string_view, 9> PUBLIC_PATHS = {
    "/admin/auth/check",       "/admin/auth/setup",   "/admin/auth/send-sms",
    "/admin/auth/local-login", "/admin/auth/login",   "/admin/auth/web-login",
    "/admin/auth/auth.css",    "/admin/auth/auth.js", "/admin/auth/icon.svg"};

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
// At most MAX_LOGIN_STATES are kept: minting beyond drops the oldest.
class LoginStates {
 public:
  explicit LoginStates(const base::Clock& clock) : clock_(clock) {}
  std::string mint();
  // True once for a state minted here within LOGIN_STATE_TTL.
  bool consume(std::string_view state);
  std::size_t size();

 private:
  struct Entry {
    double expires = 0;
    std::list<std::string>::iterator in_order;
  };
  const base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> states_;
  std::list<std::string> order_;  // oldest first
};

// The local sign-in's budget for the whole process, whatever the peer (a
// guesser can rotate through 127.0.0.0/8): after SIGN_IN_FREE_FAILURES
// failures within SIGN_IN_FAILURE_WINDOW seconds, the next attempt waits
// until 2^(n - SIGN_IN_FREE_FAILURES) seconds (at most SIGN_IN_MAX_WAIT)
// after the last failure, n being the failures in the window. A success
// resets it. Loop thread only.
inline constexpr int SIGN_IN_FREE_FAILURES = 5;
inline constexpr double SIGN_IN_FAILURE_WINDOW = 300;
inline constexpr double SIGN_IN_MAX_WAIT = 60;

class SignInBudget {
 public:
  explicit SignInBudget(const base::Clock& clock) : clock_(clock) {}
  // Seconds until an attempt may be verified, counting it as refused; 0
  // admits it. An admitted attempt ends with exactly one of record_failure,
  // record_success or abandon: attempts still being verified count as
  // failures here, so concurrent guesses cannot share one opening.
  double admit();
  void record_failure();
  void record_success();
  void abandon();  // admitted, then ended without verifying
  // The attempts refused since the last call, for the next audit row.
  long take_refused() { return std::exchange(refused_, 0); }

 private:
  void prune(double now);
  void end_attempt() {
    if (pending_ > 0) --pending_;
  }
  const base::Clock& clock_;
  std::deque<double> failures_;  // monotonic times within the window
  int pending_ = 0;              // admitted, not yet ended
  long refused_ = 0;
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
        sign_in_budget(clock_),
        service_token(std::move(service_token_)),
        data_dir(std::move(data_dir_)) {}

  const base::Clock& clock;
  DashboardSessions sessions;
  LoginStates login_states;
  LoginThrottle login_throttle;
  SignInBudget sign_in_budget;
  std::string service_token;  // LU_SERVICE_TOKEN; empty: no token admits
  // Where sessions.db and local_admin.json live; empty: the local
  // administrator's server sessions are not consulted.
  std::filesystem::path data_dir;
  std::map<std::string, SmsCookies> sms_cookies;  // by phone
  std::map<std::string, double> sms_send_times;   // by phone
  std::optional<double> last_prune;
  core::network::LanAddress lan_address;  // GET /check's local_ip

  // Removes expired sessions and SMS cookies and send times older than twice
  // the resend interval.
  void prune_sessions();
  // The phone's kept cookies while valid (an expired set is removed).
  std::map<std::string, std::string> sms_session(const std::string& phone);
};

// The value of a cookie of the request, if sent.
std::optional<std::string> request_cookie(const http::Request& request, std::string_view name);
// True when the socket's peer is this machine ("127.0.0.1" or "::1"); a
// forwarded header never counts.
bool is_loopback_peer(const http::Request& request);
// The address recorded for a request (sessions, audit rows): the socket's
// peer, else 127.0.0.1. A forwarded header is never taken.
std::string get_client_ip(const http::Request& request);
// True when the request's session cookie names a valid dashboard session.
bool has_valid_session(AuthState& state, const http::Request& request);
// Who a signed-in request belongs to: a platform account's dashboard session
// (local_admin empty), or the local administrator's server session (its
// stored user name).
struct SignedIn {
  std::string local_admin;
};
boost::asio::awaitable<std::optional<SignedIn>> signed_in_as(AuthState& state, const http::Request& request);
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

// The user a loopback peer runs as (the owner of its end of the connection);
// nothing when that cannot be found. Blocking: reads the kernel's tables.
using PeerUidLookup = std::function<std::optional<uid_t>(const http::Request&)>;
std::optional<uid_t> loopback_peer_uid_blocking(const http::Request& request);

// Refuses (403) a loopback peer that runs as another user than `owner`, or
// whose user cannot be found: other users of this machine must not create,
// sign in as, or switch this user's accounts. Peers from the network are
// left to the other checks. Where the kernel's tables do not exist (not
// Linux), nothing is refused.
http::Middleware same_user_guard(uid_t owner, PeerUidLookup lookup = loopback_peer_uid_blocking);

}  // namespace lumaro::admin
