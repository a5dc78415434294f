/*
 * Serves the administrator sign-in routes: first-run setup of a local administrator from a
 * loopback client, password sign-in, and listing and revoking server sessions. One shared
 * LocalAuth, made when the router is built, carries references to the auth state and the
 * bootstrap. On each use it opens fresh admin and session stores over the data directory and
 * clock, and every store call runs off the loop through run_blocking. Setup creates the
 * administrator before marking setup complete. Sign-in consults the process-wide budget, then the
 * per-peer throttle, then verifies and reports the outcome to both.
 */
#include "admin/local_routes.h"

#include <charconv>
#include <cmath>
#include <memory>

#include "admin/route_table.h"
#include "admin/sign_in_pages.h"
#include "auth/local_admin.h"
#include "auth/server_session.h"
#include "base/blocking.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/text.h"
#include "core/audit.h"

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

base::Logger local_routes_log() { return base::logger("lumaro.auth"); }

// The error envelope puts success false and the code and message under error; the HTTP status is
// passed separately.
http::Response failure(int status, std::string_view code, std::string_view message) {
  return http::Response::json(
      status, bj::object{{"success", false}, {"error", bj::object{{"code", code}, {"message", message}}}});
}

// A null data, the default, leaves the data key out, as in revoke_session's answer.
http::Response success(bj::value data = nullptr) {
  bj::object o{{"success", true}};
  if (!data.is_null()) o["data"] = std::move(data);
  return http::Response::json(200, o);
}

// Holds references, so the state and bootstrap given to build_local_auth_router must outlive the
// router. The stores are built per call and keep nothing between calls.
struct LocalAuth {
  AuthState& state;
  const server::Bootstrap& bootstrap;

  fs::path dir() const { return state.data_dir; }
  auth::LocalAdminStore admins() const { return auth::LocalAdminStore(state.data_dir, state.clock); }
  auth::ServerSessions sessions() const { return auth::ServerSessions(state.data_dir, state.clock); }
};
using LocalAuthPtr = std::shared_ptr<LocalAuth>;

struct SetupState {
  bool done = false;       // an administrator or the marker exists
  bool available = false;  // the window is open
};

asio::awaitable<SetupState> setup_state(const LocalAuthPtr& ctx) {
  // Both checks run together in one blocking call. done is true when an administrator exists or
  // the bootstrap says setup completed.
  auto probe = [ctx] {
    return SetupState{ctx->admins().has_local_admin_blocking() || ctx->bootstrap.is_setup_complete_blocking(),
                      ctx->bootstrap.is_setup_available_blocking()};
  };
  co_return co_await base::run_blocking(std::move(probe));
}

// --- GET /setup, POST /setup ------------------------------------------------

asio::awaitable<http::Reply> setup_page(LocalAuthPtr ctx, http::Request& request) {
  // The order decides what a caller sees. Once setup is done, any caller is redirected to the
  // login, even off loopback. A closed window gets the unavailable page. Only after that is a
  // non-loopback peer refused.
  SetupState s = co_await setup_state(ctx);
  if (s.done) co_return http::Response::redirect("/admin/auth/login", 302);
  if (!s.available) co_return dashboard_page(403, setup_unavailable_page());
  if (!is_loopback_peer(request))
    co_return failure(403, "SETUP_LOCALHOST_ONLY", "Setup is only accessible from localhost");
  // The page is read from disk on each request, so a missing file answers 500 instead of failing
  // at start-up. no-store keeps browsers from caching it.
  auto read = [] { return base::files::read_text_blocking(setup_page_path()); };
  auto page = co_await base::run_blocking(std::move(read));
  if (!page) {
    local_routes_log()->error("Setup page missing: {}", setup_page_path().string());
    co_return failure(500, "SETUP_PAGE_MISSING", "The setup page is not installed");
  }
  auto response = dashboard_page(200, std::move(*page));
  response.headers.emplace_back("Cache-Control", "no-store");
  co_return response;
}

asio::awaitable<http::Reply> setup_submit(LocalAuthPtr ctx, http::Request& request) {
  // Cross-site and non-JSON requests are refused before any store is read.
  if (auto refusal = refuse_cross_site(request, /*require_json=*/true)) co_return std::move(*refusal);
  SetupState s = co_await setup_state(ctx);
  if (s.done) co_return failure(403, "SETUP_ALREADY_DONE", "Setup has already been completed");
  if (!s.available) co_return failure(403, "SETUP_UNAVAILABLE", "Setup window has closed");
  if (!is_loopback_peer(request))
    co_return failure(403, "SETUP_LOCALHOST_ONLY", "Setup is only accessible from localhost");
  auto body = base::json::parse_object(request.body);
  if (!body) co_return failure(400, "INVALID_JSON", "Invalid JSON body");
  // An absent username defaults to admin. One present as a non-string becomes empty and is
  // refused; for example, {"username": 5} gives MISSING_FIELDS. The password is taken as sent,
  // without stripping.
  std::string username = "admin";
  if (const auto* u = body->if_contains("username"))
    username = u->is_string() ? std::string(base::text::strip(u->get_string())) : std::string();
  std::string password = base::json::get_string(*body, "password");
  if (username.empty() || password.empty())
    co_return failure(400, "MISSING_FIELDS", "Username and password are required");

  std::optional<http::Response> refused;
  auth::LocalAdmin admin;
  try {
    // Creation runs before the marker, so if creation throws, setup is not marked complete.
    auto create = [ctx, username, password] {
      auto created = ctx->admins().create_local_admin_blocking(username, password);
      ctx->bootstrap.mark_setup_complete_blocking();
      return created;
    };
    admin = co_await base::run_blocking(std::move(create));
  } catch (const auth::PasswordValidationError& e) {
    refused = failure(400, e.code, e.what());
  } catch (const auth::LocalAdminExists& e) {
    refused = failure(409, "ALREADY_EXISTS", e.what());
  }
  if (refused) co_return std::move(*refused);
  co_return success(bj::object{
      {"username", admin.username}, {"created_at", admin.created_at}, {"message", "Admin created. Setup complete."}});
}

// --- POST /local-login ------------------------------------------------------

// An admitted attempt that ends without verifying gives its place back.
struct BudgetPlace {
  // Holds the budget only while an admitted attempt is unresolved. The destructor gives the place
  // back on any early return or exception, and copying is disabled so the place is abandoned once.
  explicit BudgetPlace(SignInBudget* b) : budget(b) {}
  SignInBudget* budget;  // null when not admitted or once verified
  ~BudgetPlace() {
    if (budget) budget->abandon();
  }
  BudgetPlace(const BudgetPlace&) = delete;
  BudgetPlace& operator=(const BudgetPlace&) = delete;
};

struct LoginOutcome {
  bool has_admin = false;
  std::optional<std::string> canonical_name;  // set when the password verified
};

asio::awaitable<http::Reply> local_login(LocalAuthPtr ctx, http::Request& request) {
  if (auto refusal = refuse_cross_site(request, /*require_json=*/true)) co_return std::move(*refusal);
  const std::string peer = request.peer_address;
  const auto cfg = config::get_config();
  // The process's budget first: the per-peer count exempts the allow list,
  // which holds the loopback addresses every local client has.
  double wait = ctx->state.sign_in_budget.admit();
  // Only an admitted attempt (a wait of 0) holds a place and reaches the per-peer throttle. A
  // refused one skips the throttle entirely.
  BudgetPlace place(wait == 0 ? &ctx->state.sign_in_budget : nullptr);
  if (wait == 0) wait = ctx->state.login_throttle.blocked_for(peer, cfg->auth);
  if (wait > 0) {
    auto r = failure(429, "TOO_MANY_ATTEMPTS", "Too many failed sign-in attempts; try again later");
    // The wait is rounded up to whole seconds; for example, 2.3 gives Retry-After: 3.
    r.headers.emplace_back("Retry-After", std::to_string(static_cast<long>(std::ceil(wait))));
    co_return r;
  }
  auto has = [ctx] { return ctx->admins().has_local_admin_blocking(); };
  const bool has_admin = co_await base::run_blocking(std::move(has));
  // These early answers (no administrator, bad JSON, missing fields) end the attempt unverified,
  // so BudgetPlace gives the place back.
  if (!has_admin) co_return failure(403, "NO_LOCAL_ADMIN", "No local admin configured. Run setup first.");
  auto body = base::json::parse_object(request.body);
  if (!body) co_return failure(400, "INVALID_JSON", "Invalid JSON body");
  const std::string username(base::text::strip(base::json::get_string(*body, "username")));
  const std::string password = base::json::get_string(*body, "password");
  const std::string client_ip = get_client_ip(request);
  const std::string user_agent(request.header("user-agent").value_or(""));
  if (username.empty() || password.empty())
    co_return failure(400, "MISSING_FIELDS", "Username and password are required");

  // A correct password still fails when no administrator can then be read. On success the stored
  // username is returned, not the typed one.
  auto verify = [ctx, username, password]() -> std::optional<std::string> {
    auto store = ctx->admins();
    if (!store.verify_local_admin_password_blocking(username, password)) return std::nullopt;
    auto admin = store.get_local_admin_blocking();
    if (!admin) return std::nullopt;
    return admin->username;
  };
  std::optional<std::string> canonical = co_await base::run_blocking(std::move(verify));
  // From here the outcome reaches the budget through record_failure or record_success, so the
  // destructor must not also abandon. An exception from verify happens before this line, so the
  // place is still abandoned in that case.
  place.budget = nullptr;  // verified: the budget hears the outcome below
  bj::object details{{"method", "local"}, {"ip", client_ip}};
  // Attempts refused while waiting get no row each: the next row counts them.
  if (long refused = ctx->state.sign_in_budget.take_refused(); refused > 0) details["refused_attempts"] = refused;
  if (!canonical) {
    ctx->state.login_throttle.record_failure(peer, cfg->auth);
    ctx->state.sign_in_budget.record_failure();
    // The failed attempt is audited with the typed username as actor, after both the throttle and
    // the budget have recorded it.
    auto record = [ctx, username, details, client_ip, user_agent] {
      core::AuditLog(ctx->dir() / core::AUDIT_DB_FILE, ctx->state.clock)
          .log_audit_blocking({.actor = username,
                               .action = "auth.login_failed",
                               .details = details,
                               .ip = client_ip,
                               .user_agent = user_agent});
    };
    co_await base::run_blocking(std::move(record));
    co_return failure(401, "INVALID_CREDENTIALS", "Invalid username or password");
  }
  // The success is recorded against the peer address in the throttle and reported to the budget.
  ctx->state.login_throttle.record_success(peer);
  ctx->state.sign_in_budget.record_success();

  // Stored under the administrator's own spelling, so that revoking all of
  // its sessions reaches those opened under any case typed.
  auto open = [ctx, name = *canonical, username, details, client_ip, user_agent] {
    // The session and its audit row are written in one blocking call. The audit actor is the typed
    // name while the session is stored under the canonical one, and the row's target is the new
    // session id.
    auto [token, id] = ctx->sessions().create_session_blocking(name, client_ip, user_agent);
    core::AuditLog(ctx->dir() / core::AUDIT_DB_FILE, ctx->state.clock)
        .log_audit_blocking({.actor = username,
                             .action = "auth.login",
                             .target = std::to_string(id),
                             .details = details,
                             .ip = client_ip,
                             .user_agent = user_agent});
    return std::make_pair(token, id);
  };
  auto [token, id] = co_await base::run_blocking(std::move(open));
  auto response = success(bj::object{{"username", username}, {"session_id", id}});
  // The cookie is HttpOnly with Path=/ and SameSite=Lax, and its Max-Age is
  // SERVER_SESSION_COOKIE_MAX_AGE. The username in the body is the one typed.
  response.headers.emplace_back("Set-Cookie",
                                std::string(auth::get_cookie_name()) + "=" + token + "; HttpOnly; Max-Age=" +
                                    std::to_string(SERVER_SESSION_COOKIE_MAX_AGE) + "; Path=/; SameSite=Lax");
  co_return response;
}

// --- /sessions
// ----------------------------------------------------------------

asio::awaitable<http::Reply> list_sessions(LocalAuthPtr ctx, http::Request&) {
  auto list = [ctx] { return ctx->sessions().list_sessions_blocking(); };
  auto records = co_await base::run_blocking(std::move(list));
  bj::array items;
  // Every stored record is listed, revoked ones included, with the revoked flag carried through.
  for (const auto& r : records) {
    items.push_back(bj::object{{"id", r.id},
                               {"user_id", r.user_id},
                               {"device_name", r.device_name},
                               {"ip", r.ip},
                               {"created_at", r.created_at},
                               {"last_active_at", r.last_active_at},
                               {"revoked", r.revoked}});
  }
  co_return success(std::move(items));
}

asio::awaitable<http::Reply> revoke_session(LocalAuthPtr ctx, http::Request& request) {
  std::string_view text = request.path_param("session_id");
  std::int64_t id = 0;
  // The whole path segment must parse as an integer; empty text or 12abc answers 422.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size())
    co_return failure(422, "INVALID_PARAMETER", "session_id must be an integer");
  // The actor recorded for the revocation is the client IP.
  auto revoke = [ctx, id, actor = get_client_ip(request)] {
    return ctx->sessions().revoke_session_blocking(id, actor);
  };
  const bool revoked = co_await base::run_blocking(std::move(revoke));
  if (!revoked) co_return failure(404, "NOT_FOUND", "Session not found or already revoked");
  co_return success();
}

asio::awaitable<http::Reply> revoke_all(LocalAuthPtr ctx, http::Request& request) {
  // Revokes the sessions of the stored administrator's name. With no administrator, nothing is
  // revoked and the count is 0.
  auto revoke = [ctx, actor = get_client_ip(request)]() -> std::int64_t {
    auto admin = ctx->admins().get_local_admin_blocking();
    return admin ? ctx->sessions().revoke_all_sessions_blocking(admin->username, actor) : 0;
  };
  std::int64_t count = co_await base::run_blocking(std::move(revoke));
  co_return success(bj::object{{"revoked_count", count}});
}

// The DELETE route takes the session id from its path segment.
constexpr SharedRoute<LocalAuth> LOCAL_AUTH_ROUTES[] = {
    {"GET", "/admin/auth/setup", setup_page},
    {"POST", "/admin/auth/setup", setup_submit},
    {"POST", "/admin/auth/local-login", local_login},
    {"GET", "/admin/auth/sessions", list_sessions},
    {"POST", "/admin/auth/sessions/revoke-all", revoke_all},
    {"DELETE", "/admin/auth/sessions/{session_id}", revoke_session},
};

}  // namespace

// setup_page reads the page from this path under the resource root on every request.
fs::path setup_page_path() { return base::resource_root() / "src" / "admin" / "templates" / "setup.html"; }

http::Router build_local_auth_router(AuthState& state, const server::Bootstrap& bootstrap) {
  // The one LocalAuth made here is shared by every route in the table.
  return router_of(std::make_shared<LocalAuth>(LocalAuth{state, bootstrap}), LOCAL_AUTH_ROUTES);
}

}  // namespace lumaro::admin
