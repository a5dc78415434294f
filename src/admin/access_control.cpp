/*
 * Access control for the admin dashboard. In-memory sessions with a fixed lifetime, one-use login
 * states with a cap, a sign-in budget that lets one attempt through at a time and spaces attempts
 * out after the free failures, and a per-peer block after repeated failures each keep expiring
 * records, swept on lookup or by prune calls. auth_middleware checks every request's target and
 * Host and applies refuse_cross_site to state-changing methods. It lets /admin/ paths through only
 * if public, carrying the service token, or signed in. same_user_guard separately refuses loopback
 * clients run by another local user, and only LoginStates takes a lock here.
 */
#include "admin/access_control.h"

#include "auth/server_session.h"
#include "base/blocking.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/tcp_sockets.h"
#include "base/text.h"
#include "core/network.h"
#include "http/host.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cmath>

namespace lumaro::admin {
namespace {

namespace bj = boost::json;

base::Logger access_control_log() { return base::logger("lumaro.auth"); }

std::string_view trim(std::string_view s) { return base::text::strip(s, " \t"); }

bool changes_state(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

bool carries_body(const http::Request& request) {
  if (request.header("transfer-encoding")) return true;
  auto length = request.header("content-length");
  // Example: "Content-Length: 0" with an empty body counts as no body; any Transfer-Encoding
  // header, another length or received bytes count as one.
  return (length && trim(*length) != "0") || !request.body.empty();
}

bool is_json_media_type(std::string_view content_type) {
  // Parameters after ';' are dropped and case is ignored, so "Application/JSON; charset=utf-8"
  // matches and an empty type does not.
  return http::iequals(trim(content_type.substr(0, content_type.find(';'))), "application/json");
}

http::Response refuse(int status, std::string_view error) {
  return http::Response::json(status, bj::object{{"error", error}});
}

}  // namespace

std::string DashboardSessions::create_session(std::string username) {
  std::string token = base::crypto::token_hex(32);
  // The token is the key; the entry expires SESSION_TTL after creation and is not extended on use.
  sessions_[token] = {std::move(username), clock_.now() + SESSION_TTL};
  return token;
}

bool DashboardSessions::validate_session(std::string_view token) {
  if (token.empty()) return false;
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return false;
  // Expired entries are removed when looked up; a session is still valid at its exact expiry
  // instant, as prune removes only entries strictly past it.
  if (clock_.now() > it->second.expires) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

void DashboardSessions::destroy_session(std::string_view token) {
  if (auto it = sessions_.find(token); it != sessions_.end()) sessions_.erase(it);
}

void DashboardSessions::prune() {
  const double now = clock_.now();
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires < now; });
}

std::string LoginStates::mint() {
  std::string state = base::crypto::token_urlsafe(24);
  std::lock_guard lock(mu_);
  const double now = clock_.now();
  // Minted in order with one lifetime: the oldest expire first.
  while (!order_.empty() &&
         (states_.size() >= MAX_LOGIN_STATES || states_.find(order_.front())->second.expires < now)) {
    // Relies on every name in order_ being a key of states_; consume removes from both together to
    // keep that.
    states_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(state);
  // The entry keeps its place in order_ so consume can remove it there without a search.
  states_[state] = Entry{now + LOGIN_STATE_TTL, std::prev(order_.end())};
  return state;
}

bool LoginStates::consume(std::string_view state) {
  if (state.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = states_.find(state);
  if (it == states_.end()) return false;
  // The state is removed whether fresh or not, so each one succeeds at most once and an expired
  // one is spent too.
  const bool fresh = it->second.expires >= clock_.now();
  order_.erase(it->second.in_order);
  states_.erase(it);
  return fresh;
}

std::size_t LoginStates::size() {
  std::lock_guard lock(mu_);
  return states_.size();
}

// failures_ is in time order, so dropping from the front while the oldest is outside the window
// leaves only recent ones.
void SignInBudget::prune(double now) {
  while (!failures_.empty() && now - failures_.front() > SIGN_IN_FAILURE_WINDOW) failures_.pop_front();
}

// Returns 0 and counts a pending attempt when one may go ahead, else the seconds to wait; each 0
// is to be ended by record_failure, record_success or abandon.
double SignInBudget::admit() {
  const double now = clock_.now();
  prune(now);
  const auto n = static_cast<int>(failures_.size());
  double wait = 0;
  if (n + pending_ >= SIGN_IN_FREE_FAILURES) {
    // Past the free failures one attempt at a time, and the pause grows
    // with each failure.
    if (pending_ > 0) {
      // Another attempt is in flight past the free limit, so this one is told to retry in a
      // second.
      wait = 1;
    } else {
      // Reached only with no attempt pending, so n is at least SIGN_IN_FREE_FAILURES and the pause
      // doubles from 1 s (8 s at the free count plus 3), capped at SIGN_IN_MAX_WAIT and counted
      // from the last failure.
      const double pause = std::min(std::ldexp(1.0, n - SIGN_IN_FREE_FAILURES), SIGN_IN_MAX_WAIT);
      wait = std::max(0.0, failures_.back() + pause - now);
    }
  }
  if (wait > 0) {
    ++refused_;
    return wait;
  }
  ++pending_;
  return 0;
}

void SignInBudget::record_failure() {
  end_attempt();
  const double now = clock_.now();
  prune(now);
  failures_.push_back(now);
}

void SignInBudget::record_success() {
  end_attempt();
  // A success forgets all failures, so the pause starts over.
  failures_.clear();
}

void SignInBudget::abandon() { end_attempt(); }

bool LoginThrottle::exempt(const std::string& peer, const config::AuthConfig& cfg) {
  // With auto-block off everyone is exempt; otherwise only peers whose address string is exactly
  // in the allow list.
  if (!cfg.auto_block_enabled) return true;
  return std::find(cfg.auto_block_allow_list.begin(), cfg.auto_block_allow_list.end(), peer) !=
         cfg.auto_block_allow_list.end();
}

void LoginThrottle::prune(double now, double window) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto& f = it->second.failures;
    while (!f.empty() && now - f.front() > window) f.pop_front();
    // A peer is forgotten once it has no failures in the window and no block still running; this
    // walks every peer on each recorded failure.
    it = f.empty() && it->second.blocked_until <= now ? peers_.erase(it) : std::next(it);
  }
}

double LoginThrottle::blocked_for(const std::string& peer, const config::AuthConfig& cfg) {
  if (exempt(peer, cfg)) return 0;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return 0;
  // Seconds of block left on the monotonic clock, or 0.
  return std::max(0.0, it->second.blocked_until - clock_.monotonic());
}

void LoginThrottle::record_failure(const std::string& peer, const config::AuthConfig& cfg) {
  if (exempt(peer, cfg)) return;
  const double now = clock_.monotonic();
  const double window = cfg.auto_block_window_minutes * 60.0;
  prune(now, window);
  Peer& p = peers_[peer];
  p.failures.push_back(now);
  // Example: with 5 attempts and a 15-minute window, the fifth failure within 15 minutes blocks
  // the peer for block_hours, and clearing the failures starts the count over; a setting below 1
  // blocks on the first failure.
  if (static_cast<int>(p.failures.size()) >= std::max(1, cfg.auto_block_failed_attempts)) {
    p.blocked_until = now + cfg.auto_block_block_hours * 3600.0;
    p.failures.clear();
  }
}

void AuthState::prune_sessions() {
  const double now = clock.now();
  sessions.prune();
  std::erase_if(sms_cookies, [&](const auto& kv) { return kv.second.expires < now; });
  // Send times are kept for twice the cooldown, then dropped.
  std::erase_if(sms_send_times, [&](const auto& kv) { return now - kv.second > 2 * SMS_COOLDOWN_SECONDS; });
  last_prune = now;
}

std::map<std::string, std::string> AuthState::sms_session(const std::string& phone) {
  auto it = sms_cookies.find(phone);
  if (it == sms_cookies.end()) return {};
  // An expired entry is erased when asked for and gives an empty map, as an unknown phone does.
  if (it->second.expires < clock.now()) {
    sms_cookies.erase(it);
    return {};
  }
  return it->second.cookies;
}

std::optional<std::string> request_cookie(const http::Request& request, std::string_view name) {
  return http::find_cookie(request.headers, name);
}

bool is_loopback_peer(const http::Request& request) {
  return request.peer_address == "127.0.0.1" || request.peer_address == "::1";
}

std::string get_client_ip(const http::Request& request) {
  // No proxy stands in front of the dashboard: a forwarded header is
  // whatever the client chose to write, so records keep the socket's peer.
  if (!request.peer_address.empty()) return request.peer_address;
  // Used only when the socket gave no address.
  return "127.0.0.1";
}

bool has_valid_session(AuthState& state, const http::Request& request) {
  auto token = request_cookie(request, SESSION_COOKIE);
  return token && state.sessions.validate_session(*token);
}

boost::asio::awaitable<std::optional<SignedIn>> signed_in_as(AuthState& state, const http::Request& request) {
  // A dashboard cookie session gives a SignedIn with no user id; only the server-session token
  // path below fills one in.
  if (has_valid_session(state, request)) co_return SignedIn{};
  if (state.data_dir.empty()) co_return std::nullopt;
  auto token = auth::extract_token_from_request(request);
  if (!token || token->empty()) co_return std::nullopt;
  // Copies the directory and token but holds the clock by reference, so state must outlive the
  // blocking call; without the sessions database file nobody is signed in this way.
  auto check = [dir = state.data_dir, &clock = state.clock, token = *token]() -> std::optional<SignedIn> {
    std::error_code ec;
    if (!std::filesystem::exists(dir / auth::SESSIONS_DB_FILE, ec)) return std::nullopt;
    auto record = auth::ServerSessions(dir, clock).validate_session_blocking(token);
    if (!record) return std::nullopt;
    return SignedIn{record->user_id};
  };
  co_return co_await base::run_blocking(std::move(check));
}

boost::asio::awaitable<bool> is_signed_in(AuthState& state, const http::Request& request) {
  co_return (co_await signed_in_as(state, request)).has_value();
}

std::optional<http::Response> refuse_cross_site(const http::Request& request, bool require_json) {
  // A page on another site that resolves its own name to 127.0.0.1 (DNS
  // rebinding) reaches this server with its own name as Host.
  if (!http::host_is_loopback(request.host)) return refuse(403, "forbidden host");
  if (auto origin = request.header("origin"); origin && *origin != "http://" + request.host) {
    return refuse(403, "cross-origin request refused");
  }
  // HTML forms cannot send JSON, so a cross-site form post stops here.
  if ((require_json || carries_body(request)) && !is_json_media_type(request.header("content-type").value_or(""))) {
    return refuse(415, "Content-Type must be application/json");
  }
  return std::nullopt;
}

http::Middleware auth_middleware(AuthState& state) {
  // Captures state by reference, so it must outlive the middleware; returning nullopt lets the
  // request on to the router.
  return [&state](http::Request& request) -> boost::asio::awaitable<std::optional<http::Response>> {
    // Only origin-form targets: the guard and the router must see one path.
    if (!request.target.starts_with('/')) co_return refuse(400, "bad request target");
    // A page on another site that resolves its own name to 127.0.0.1 (DNS
    // rebinding) reaches this server with its own name as Host.
    if (!http::host_is_loopback(request.host)) co_return refuse(403, "forbidden host");
    // The cross-site checks apply to state-changing requests on every path, not only /admin/.
    if (changes_state(request.method)) {
      if (auto refusal = refuse_cross_site(request, /*require_json=*/false)) co_return std::move(*refusal);
    }

    const std::string& path = request.path;
    if (!path.starts_with("/admin/")) co_return std::nullopt;
    // Public paths match exactly, not as prefixes.
    if (std::find(PUBLIC_PATHS.begin(), PUBLIC_PATHS.end(), path) != PUBLIC_PATHS.end()) co_return std::nullopt;
    // An empty configured token turns this way in off.
    if (!state.service_token.empty()) {
      std::string_view given = request.header("x-service-token").value_or("");
      if (base::crypto::constant_time_equals(given, state.service_token)) co_return std::nullopt;
    }
    const bool signed_in = co_await is_signed_in(state, request);
    if (signed_in) co_return std::nullopt;
    // Browsers asking for HTML are sent to the login page; other clients get 401.
    if (request.header("accept").value_or("").find("text/html") != std::string_view::npos) {
      co_return http::Response::redirect("/admin/auth/login", 302);
    }
    co_return refuse(401, "unauthorized");
  };
}

std::optional<uid_t> loopback_peer_uid_blocking(const http::Request& request) {
  namespace tcp = base::tcp_sockets;
  // Looks up, in freshly read TCP tables, which user owns the connection with these two endpoints;
  // the read blocks, so callers run it off the loop.
  return tcp::owner_of(tcp::read_tables_blocking(), {request.peer_address, request.peer_port},
                       {request.local_address, request.local_port});
}

http::Middleware same_user_guard(uid_t owner, PeerUidLookup lookup) {
#ifndef __linux__
  (void)owner;
  (void)lookup;
  // Off Linux the guard lets every request through.
  return [](http::Request&) -> boost::asio::awaitable<std::optional<http::Response>> { co_return std::nullopt; };
#else
  return [owner,
          lookup = std::move(lookup)](http::Request& request) -> boost::asio::awaitable<std::optional<http::Response>> {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(request.peer_address, ec);
    // Only loopback peers are checked; an address that does not parse or is remote passes on to
    // the other guards.
    if (ec || !address.is_loopback()) co_return std::nullopt;
    auto find = [&lookup, &request] { return lookup(request); };
    // The lookup blocks, so it runs off the event loop.
    std::optional<uid_t> uid = co_await base::run_blocking(std::move(find));
    // A uid that cannot be found is nullopt, which never equals owner, so such requests are
    // refused too.
    if (uid == owner) co_return std::nullopt;
    if (uid) {
      access_control_log()->warn("Refused a dashboard request from another user of this machine (uid {})", *uid);
    } else {
      access_control_log()->warn("Refused a dashboard request from {}:{}: its user cannot be found",
                                 request.peer_address, request.peer_port);
    }
    co_return refuse(403, "forbidden: another user of this machine");
  };
#endif
}

}  // namespace lumaro::admin
