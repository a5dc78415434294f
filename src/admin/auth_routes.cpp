#include "admin/auth_routes.h"

#include "admin/error_answers.h"
#include "admin/route_table.h"
#include "admin/sign_in_pages.h"
#include "auth/local_admin.h"
#include "auth/permission.h"
#include "auth/server_session.h"
#include "base/blocking.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/text.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/settings.h"
#include "core/network.h"
#include "core/notify.h"
#include "http/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using auth::AuthError;
using auth::PermissionClient;

base::Logger auth_routes_log() { return base::logger("lumaro.auth"); }

constexpr int DEFAULT_DASHBOARD_PORT = 8799;

// A phone sign-in the platform refused.
struct PermissionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Python's strip, as the platform's own forms stripped.
std::string stripped(std::string_view s) { return std::string(base::text::strip(s)); }

std::string session_cookie(const std::string& token) {
  return std::string(SESSION_COOKIE) + "=" + token + "; HttpOnly; Max-Age=86400; Path=/; SameSite=lax";
}

void delete_session_cookie(http::Response& response) {
  response.headers.emplace_back(
      "Set-Cookie", std::string(SESSION_COOKIE) + "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/");
}

// The dashboard's own port, from the Host the browser used (8799 without one).
int request_port(const http::Request& request) {
  std::string_view host = request.host;
  auto close = host.rfind(']');
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close))
    return DEFAULT_DASHBOARD_PORT;
  int port = std::atoi(std::string(host.substr(colon + 1)).c_str());
  return port > 0 && port < 65536 ? port : DEFAULT_DASHBOARD_PORT;
}

std::string callback_url(int port, const std::string& state) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/admin/auth/web-login";
  if (!state.empty()) url += "?state=" + quote(state);
  return url;
}

// The cookies the Set-Cookie fields set, a later one replacing an earlier one of its name.
std::map<std::string, std::string> cookies_of(const http::Headers& headers) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : http::set_cookies(headers)) out[name] = std::move(value);
  return out;
}

struct Context {
  AuthState& state;
  SignInOptions options;

  std::filesystem::path dir() const { return options.data_dir.empty() ? config::data_dir() : options.data_dir; }
  const base::Clock& clock() const { return state.clock; }
};

using Ctx = std::shared_ptr<Context>;

asio::awaitable<std::unique_ptr<PermissionClient>> make_client(const Ctx& ctx) {
  auto cfg = config::get_config();
  co_return std::make_unique<PermissionClient>(co_await asio::this_coro::executor, cfg->web_url, ctx->options.client);
}

std::optional<bj::object> body_object(const http::Request& request) {
  auto parsed = base::json::parse(request.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

std::string user_id_of(const bj::object& user) {
  auto it = user.find("id");
  if (it == user.end()) return {};
  if (it->value().is_string()) return std::string(it->value().get_string());
  if (it->value().is_int64()) return std::to_string(it->value().get_int64());
  return {};
}

// A signed-in account: dashboard session, account store, session cache.
// Returns the dashboard token for the cookie.
asio::awaitable<std::string> complete_sign_in(const Ctx& ctx, const bj::object& user, const std::string& token,
                                              std::optional<int> bound_port) {
  std::string dashboard_token = ctx->state.sessions.create_session("user:" + user_id_of(user));
  auto& store = auth::get_permission_store();
  store.update(user);
  store.set_session_token(token);
  if (!token.empty()) {
    auto cfg = config::get_config();
    std::optional<int> port = bound_port ? bound_port : std::optional<int>(cfg->server.port);
    std::string host = cfg->server.host;
    auto dir = ctx->dir();
    auto cached_user = store.cached_user();
    const base::Clock& clock = ctx->clock();
    // Named, not a temporary in the co_await: GCC 12 frees such temporaries wrongly.
    auto save = [=, &clock] { auth::save_cached_session_blocking(dir, token, cached_user, port, host, clock); };
    co_await base::run_blocking(std::move(save));
  }
  co_return dashboard_token;
}

// The gateway's bind host follows the user's LAN preference from its next start.
asio::awaitable<void> apply_bind_host() {
  auto align = [] {
    std::string wanted =
        config::get_lan_user_enabled_blocking() ? core::network::WILDCARD_BIND : core::network::DEFAULT_BIND_HOST;
    std::string old = config::get_config()->server.host;
    if (old != wanted) config::set_host_blocking(wanted);
    return std::make_pair(wanted, old);
  };
  auto wanted_and_old = co_await base::run_blocking(std::move(align));
  auto& [wanted, old] = wanted_and_old;
  if (wanted == old) co_return;
  auth_routes_log()->info("Login: LAN setting changed {} -> {} (config updated, manual restart required to apply)", old,
                          wanted);
  try {
    core::notify_show("岚舟", wanted == core::network::WILDCARD_BIND ? "🌐 局域网分发已启用，请重启应用以使新绑定生效"
                                                                     : "🔒 局域网分发已停用，请重启应用以使新绑定生效");
  } catch (const std::exception& e) {
    auth_routes_log()->warn("Failed to send notification: {}", e.what());
  }
}

// The account is signed in by then; a failure here must not undo that.
asio::awaitable<void> apply_bind_host_after_sign_in() {
  std::string failure;
  try {
    co_await apply_bind_host();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) auth_routes_log()->warn("LAN config update skipped (non-fatal): {}", failure);
}

// Tells the platform where the sign-in came from; the sign-in never waits.
void report_login_info(const Ctx& ctx, asio::any_io_executor ex, const http::Request& request, std::string token) {
  std::string web = config::get_config()->web_url;
  while (!web.empty() && web.back() == '/') web.pop_back();
  if (web.empty() || token.empty()) return;
  std::string client_ip = get_client_ip(request);
  double timeout = std::min(5.0, ctx->options.client.timeout);
  asio::co_spawn(
      ex,
      [ex, web, token, client_ip, timeout, pool = ctx->options.client.pool]() -> asio::awaitable<void> {
        http::Headers headers{{"Content-Type", "application/json"}};
        if (is_public_ip(client_ip)) headers.emplace_back("X-Forwarded-For", client_ip);
        std::string body = base::json::dump(bj::object{{"session_token", token}});
        http::Client client(ex, pool);
        auto r = co_await client.request(http::ClientRequest("POST", web + "/api/auth/update-login-info",
                                                             std::move(headers), std::move(body),
                                                             http::Timeouts{timeout, timeout, timeout, timeout}));
        if (!r) auth_routes_log()->debug("Failed to report login info: {}", r.error().message);
      },
      asio::detached);
}

http::Response signed_in(const std::string& dashboard_token) {
  auto response =
      http::Response::json(200, bj::object{{"status", "ok"}, {"user", auth::get_permission_store().to_dict()}});
  response.headers.emplace_back("Set-Cookie", session_cookie(dashboard_token));
  return response;
}

// --- GET /check ---------------------------------------------------------

asio::awaitable<http::Reply> check(Ctx ctx, http::Request& request) {
  auto cfg = config::get_config();
  auto lookup = [ctx] { return ctx->state.lan_address.get_blocking(); };
  std::string local_ip = co_await base::run_blocking(std::move(lookup));
  bj::object out;
  std::optional<SignedIn> who = co_await signed_in_as(ctx->state, request);
  out["authenticated"] = who.has_value();
  out["auth_enabled"] = true;
  // The account of the store; a local sign-in adds the local
  // administrator's name as it was created.
  if (who) {
    bj::object user = auth::get_permission_store().to_dict();
    if (!who->local_admin.empty()) {
      user["username"] = who->local_admin;
      user["local_admin"] = true;
    }
    out["user"] = std::move(user);
  }
  out["local_ip"] = local_ip;
  out["server_port"] = cfg->server.port;
  out["server_host"] = cfg->server.host;
  out["lan_enabled"] = core::network::is_lan_enabled(cfg->server.host);
  out["web_url"] = cfg->web_url;
  co_return http::Response::json(200, out);
}

// --- GET /login ---------------------------------------------------------

asio::awaitable<http::Reply> login_page(Ctx ctx, http::Request& request) {
  const bool signed_in = co_await is_signed_in(ctx->state, request);
  if (signed_in) co_return http::Response::redirect("/admin/dashboard", 302);
  if (request.query_param("local") == "1") {
    std::string message(request.query_param("error").value_or(""));
    if (message.empty()) message = "认证回调处理失败，可能是 session 已过期";
    co_return dashboard_page(200, login_failed_page(message));
  }
  // With a local administrator the local sign-in comes first; the
  // platform's is one link away (web=1). Before there is one, while the
  // setup window is open, this machine's user chooses between creating it
  // and the platform's sign-in (which needs the platform to be reachable).
  if (request.query_param("web") != "1") {
    struct Local {
      std::optional<std::string> sign_in_page;
      std::optional<std::string> setup_until;
    };
    auto local = [dir = ctx->dir(), &clock = ctx->state.clock, setup = ctx->options.setup,
                  here = is_loopback_peer(request)]() -> Local {
      if (auth::LocalAdminStore(dir, clock).has_local_admin_blocking()) {
        auto page =
            base::files::read_text_blocking(base::resource_root() / "src" / "admin" / "templates" / "login.html");
        if (!page) auth_routes_log()->error("The sign-in page is missing");
        return {std::move(page), std::nullopt};
      }
      if (setup && here && setup->is_setup_available_blocking()) return {std::nullopt, setup->window_end_text()};
      return {};
    };
    Local found = co_await base::run_blocking(std::move(local));
    std::optional<std::string> page = std::move(found.sign_in_page);
    if (!page && found.setup_until) page = first_run_choice_page(*found.setup_until);
    if (page) {
      auto response = dashboard_page(200, std::move(*page));
      response.headers.emplace_back("Cache-Control", "no-store");
      co_return response;
    }
  }
  std::string web = get_web_url();
  if (web.empty()) co_return dashboard_page(200, missing_web_url_page());
  std::string callback = callback_url(request_port(request), ctx->state.login_states.mint());
  co_return http::Response::redirect(web + "/auth/login?redirect=" + quote(callback), 302);
}

// --- POST /send-sms -----------------------------------------------------

asio::awaitable<http::Reply> send_sms(Ctx ctx, http::Request& request) {
  auto body = body_object(request);
  if (!body) co_return error_answer(400, "Invalid request body");
  std::string phone = stripped(base::json::get_string(*body, "phone"));
  if (phone.empty()) co_return error_answer(400, "手机号不能为空");
  if (!is_valid_phone(phone)) co_return error_answer(400, "手机号格式不正确");
  AuthState& state = ctx->state;
  const double now = state.clock.now();
  if (auto last = state.sms_send_times.find(phone); last != state.sms_send_times.end()) {
    double remaining = SMS_COOLDOWN_SECONDS - (now - last->second);
    if (remaining > 0) {
      co_return error_answer(429,
                             "验证码发送过于频繁，请 " + std::to_string(static_cast<long>(remaining)) + " 秒后重试");
    }
  }
  if (!state.last_prune || now - *state.last_prune > SMS_CLEANUP_INTERVAL) state.prune_sessions();
  std::string web = get_web_url();
  if (web.empty()) co_return error_answer(500, "未配置 KATO-web 地址");

  std::string failure;
  try {
    double t = ctx->options.client.timeout;
    http::Client client(co_await asio::this_coro::executor, ctx->options.client.pool);
    std::string payload = base::json::dump(bj::object{{"phone", phone}});
    http::Headers headers{{"Content-Type", "application/json"}};
    auto r = co_await client.request(http::ClientRequest("POST", web + "/api/auth/sms", std::move(headers),
                                                         std::move(payload), http::Timeouts{t, t, t, t}));
    if (!r) throw std::runtime_error(std::string(http::to_string(r.error().kind)) + ": " + r.error().message);
    if (r.value().status >= 400) throw std::runtime_error("HTTP " + std::to_string(r.value().status));
    auto answer = base::json::parse(r.value().body);
    if (!answer || !answer->is_object()) throw std::runtime_error("answer is not a JSON object");
    auto cookies = cookies_of(r.value().headers);
    if (!cookies.empty()) state.sms_cookies[phone] = {std::move(cookies), state.clock.now() + SMS_COOKIE_TTL};
    state.sms_send_times[phone] = state.clock.now();
    bj::object out = std::move(answer->as_object());
    out.erase("debug_code");
    co_return http::Response::json(200, out);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  auth_routes_log()->error("Send SMS error: {}", failure);
  co_return error_answer(500, "发送验证码失败: " + failure);
}

// --- POST /login (phone relay) ------------------------------------------

struct Verified {
  bj::object user;
  std::string session_token;
};

asio::awaitable<Verified> verify_phone(const Ctx& ctx, const std::string& phone, const std::string& code,
                                       const std::string& client_ip) {
  std::string web = get_web_url();
  if (web.empty()) throw std::runtime_error("未配置 KATO-web 地址 (web_url)");
  http::Headers headers{{"Content-Type", "application/json"}};
  std::string cookie_header;
  for (const auto& [name, value] : ctx->state.sms_session(phone))
    cookie_header += (cookie_header.empty() ? "" : "; ") + name + "=" + value;
  if (!cookie_header.empty()) headers.emplace_back("Cookie", cookie_header);
  if (is_public_ip(client_ip)) headers.emplace_back("X-Forwarded-For", client_ip);
  std::string payload = base::json::dump(bj::object{{"phone", phone}, {"code", code}});
  double t = ctx->options.client.timeout;
  http::Client client(co_await asio::this_coro::executor, ctx->options.client.pool);
  auto r = co_await client.request(http::ClientRequest("POST", web + "/api/auth/verify", std::move(headers),
                                                       std::move(payload), http::Timeouts{t, t, t, t}));
  if (!r) throw std::runtime_error(std::string(http::to_string(r.error().kind)) + ": " + r.error().message);
  if (r.value().status >= 400) throw auth::HttpStatusError(r.value().status, web + "/api/auth/verify");
  auto answer = base::json::parse_object(r.value().body);
  if (!answer) throw std::runtime_error("answer of /api/auth/verify is not a JSON object");
  if (base::json::get_string(*answer, "status") != "ok")
    throw PermissionError(base::json::get_string(*answer, "error", "验证失败"));
  Verified v;
  v.session_token = http::find_set_cookie(r.value().headers, auth::PLATFORM_SESSION_COOKIE).value_or("");
  ctx->state.sms_cookies.erase(phone);
  if (const auto* user = base::json::get_object(*answer, "user")) v.user = *user;
  co_return v;
}

asio::awaitable<http::Reply> phone_login(Ctx ctx, http::Request& request) {
  auto body = body_object(request);
  if (!body) co_return error_answer(400, "Invalid request body");
  std::string phone = stripped(base::json::get_string(*body, "phone"));
  std::string code = stripped(base::json::get_string(*body, "code"));
  if (phone.empty()) co_return error_answer(400, "手机号不能为空");
  if (code.empty()) co_return error_answer(400, "验证码不能为空");
  if (!is_valid_phone(phone)) co_return error_answer(400, "手机号格式不正确");
  std::optional<http::Response> answer;
  std::string dashboard_token;
  try {
    Verified v = co_await verify_phone(ctx, phone, code, get_client_ip(request));
    if (v.user.empty()) co_return error_answer(401, "获取用户信息失败");
    dashboard_token = co_await complete_sign_in(ctx, v.user, v.session_token, std::nullopt);
    auth_routes_log()->info("Dashboard login: user {}", user_id_of(v.user));
  } catch (const PermissionError& e) {
    auth_routes_log()->warn("Login failed for {}: {}", phone, e.what());
    answer = error_answer(401, e.what());
  } catch (const std::exception& e) {
    auth_routes_log()->error("Login error for {}: {}", phone, e.what());
    answer = error_answer(500, std::string("登录失败: ") + e.what());
  }
  if (answer) co_return std::move(*answer);
  co_await apply_bind_host_after_sign_in();
  co_return signed_in(dashboard_token);
}

// --- POST /web-login ----------------------------------------------------

asio::awaitable<http::Reply> web_login(Ctx ctx, http::Request& request) {
  auto body = body_object(request);
  if (!body) co_return error_answer(400, "Invalid request body");
  std::string type = base::json::get_string(*body, "login_type", "session");
  std::optional<http::Response> answer;
  std::string dashboard_token;
  try {
    auto client = co_await make_client(ctx);
    bj::object user;
    std::string platform_token;
    if (type == "session") {
      std::string token = base::json::get_string(*body, "session_token");
      if (token.empty()) co_return error_answer(400, "session_token 不能为空");
      auto result = co_await client->get_permissions(token);
      if (const auto* u = base::json::get_object(result, "user")) user = *u;
      platform_token = token;
    } else if (type == "phone") {
      std::string phone = stripped(base::json::get_string(*body, "phone"));
      std::string code = stripped(base::json::get_string(*body, "code"));
      if (phone.empty() || code.empty()) co_return error_answer(400, "手机号和验证码不能为空");
      if (!is_valid_phone(phone)) co_return error_answer(400, "手机号格式不正确");
      auto result = co_await client->login(phone, code);
      if (const auto* u = base::json::get_object(result.body, "user")) user = *u;
      platform_token =
          !result.session_token.empty() ? result.session_token : base::json::get_string(result.body, "web_session");
    } else if (type == "oauth") {
      std::string provider = stripped(base::json::get_string(*body, "provider"));
      std::string code = stripped(base::json::get_string(*body, "code"));
      if (provider.empty() || code.empty()) co_return error_answer(400, "provider 和 code 不能为空");
      auto result = co_await client->oauth_login(provider, code);
      if (const auto* u = base::json::get_object(result, "user")) user = *u;
      platform_token = base::json::get_string(result, "web_session");
    } else {
      co_return error_answer(400, "不支持的登录类型: " + type);
    }
    if (user.empty()) co_return error_answer(401, "获取用户信息失败");
    std::string stored = !platform_token.empty() ? platform_token : base::json::get_string(*body, "session_token");
    dashboard_token = co_await complete_sign_in(ctx, user, stored, std::nullopt);
    if (!platform_token.empty()) report_login_info(ctx, co_await asio::this_coro::executor, request, platform_token);
    auth_routes_log()->info("WEB login: user {}", user_id_of(user));
  } catch (const AuthError& e) {
    auth_routes_log()->warn("WEB login failed: {}", e.what());
    answer = error_answer(401, e.what());
  } catch (const std::exception& e) {
    auth_routes_log()->error("WEB login error: {}", e.what());
    answer = error_answer(500, std::string("登录失败: ") + e.what());
  }
  if (answer) co_return std::move(*answer);
  co_return signed_in(dashboard_token);
}

// --- GET /web-login (the callback) --------------------------------------

asio::awaitable<http::Reply> web_login_callback(Ctx ctx, http::Request& request) {
  std::string web = get_web_url();
  std::string token(request.query_param("session_token").value_or(""));
  if (token.empty()) co_return http::Response::json(200, bj::object{{"web_url", web}});
  // Only a sign-in this dashboard started completes without asking; any
  // other link (forged, replayed, or from an old platform) must be confirmed.
  const bool started_here = ctx->state.login_states.consume(request.query_param("state").value_or(""));
  const int port = request_port(request);

  std::string failure;
  std::string dashboard_token;
  try {
    auto client = co_await make_client(ctx);
    auto result = co_await client->get_permissions(token);
    bj::object user;
    if (const auto* u = base::json::get_object(result, "user")) user = *u;
    if (user.empty()) {
      std::string e = quote("获取用户信息失败");
      if (web.empty()) co_return http::Response::redirect("/admin/auth/login?error=" + e, 303);
      co_return http::Response::redirect(web + "/auth/logout?redirect=" + quote(web + "/auth/login?error=" + e), 303);
    }
    if (!started_here) {
      auto page = dashboard_page(200, confirm_sign_in_page(user, token));
      page.headers.emplace_back("Cache-Control", "no-store");
      co_return page;
    }
    dashboard_token = co_await complete_sign_in(ctx, user, token, port);
    report_login_info(ctx, co_await asio::this_coro::executor, request, token);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    auth_routes_log()->error("Web login callback error: {}", failure);
    if (web.empty()) co_return http::Response::redirect("/admin/auth/login?local=1&error=" + quote(failure), 303);
    std::string again = web + "/auth/login?redirect=" + quote(callback_url(port, ctx->state.login_states.mint()));
    co_return http::Response::redirect(web + "/auth/logout?redirect=" + quote(again), 303);
  }
  co_await apply_bind_host_after_sign_in();
  auto response = http::Response::redirect("/admin/dashboard", 303);
  response.headers.emplace_back("Set-Cookie", session_cookie(dashboard_token));
  response.headers.emplace_back("Cache-Control", "no-store");
  co_return response;
}

// --- POST /logout, POST /web-logout -------------------------------------

// Ends the platform session where reachable, the dashboard session, the
// token and the cache. False when clearing the cache failed.
asio::awaitable<bool> end_session(const Ctx& ctx, const http::Request& request, const char* platform_warning) {
  auto& store = auth::get_permission_store();
  if (std::string token = store.session_token(); !token.empty()) {
    try {
      auto client = co_await make_client(ctx);
      co_await client->logout(token);
    } catch (const std::exception& e) {
      auth_routes_log()->warn("{}: {}", platform_warning, e.what());
    }
  }
  if (auto cookie = request_cookie(request, SESSION_COOKIE)) {
    ctx->state.sessions.destroy_session(*cookie);
    // A server session of the local administrator ends too: deleting the
    // browser's cookie alone would leave a copy of it working.
    if (!ctx->state.data_dir.empty() && !cookie->empty()) {
      auto revoke = [dir = ctx->state.data_dir, &clock = ctx->clock(), token = *cookie,
                     actor = get_client_ip(request)] {
        std::error_code ec;
        if (!std::filesystem::exists(dir / auth::SESSIONS_DB_FILE, ec)) return;
        auth::ServerSessions sessions(dir, clock);
        if (auto record = sessions.verify_session_token_blocking(token))
          sessions.revoke_session_blocking(record->id, actor);
      };
      co_await base::run_blocking(std::move(revoke));
    }
  }
  store.set_session_token("");
  auto dir = ctx->dir();
  bool cleared = false;
  try {
    auto clear = [dir] { return auth::clear_cached_session_blocking(dir); };
    cleared = co_await base::run_blocking(std::move(clear));
  } catch (const std::exception& e) {
    auth_routes_log()->error("Failed to clear cached session during logout: {}", e.what());
    cleared = false;
  }
  co_return cleared;
}

asio::awaitable<http::Reply> logout(Ctx ctx, http::Request& request) {
  co_await end_session(ctx, request, "Failed to call WEB logout");
  if (auto tray = ctx->options.tray_clear_session) {
    // The tray redraws on its own threads; the answer does not wait for it.
    asio::post(base::worker_pool(), [tray] {
      try {
        tray();
      } catch (const std::exception& e) {
        auth_routes_log()->error("Dashboard logout: tray sync failed: {}", e.what());
      }
    });
  }
  auto response = http::Response::json(200, bj::object{{"status", "ok"}});
  delete_session_cookie(response);
  co_return response;
}

asio::awaitable<http::Reply> web_logout(Ctx ctx, http::Request& request) {
  bool cleared = co_await end_session(ctx, request, "Failed to call WEB logout from web-logout");
  auto response = http::Response::json(200, bj::object{{"status", "ok"}, {"session_cleared", cleared}});
  delete_session_cookie(response);
  co_return response;
}

constexpr SharedRoute<Context> AUTH_ROUTES[] = {
    {"GET", "/admin/auth/login", login_page},
    {"POST", "/admin/auth/login", phone_login},
    {"POST", "/admin/auth/logout", logout},
    {"GET", "/admin/auth/check", check},
    {"POST", "/admin/auth/send-sms", send_sms},
    {"POST", "/admin/auth/web-login", web_login},
    {"GET", "/admin/auth/web-login", web_login_callback},
    {"POST", "/admin/auth/web-logout", web_logout},
};

}  // namespace

std::string get_web_url() {
  std::string url = config::get_config()->web_url;
  if (url.empty())
    if (const char* env = std::getenv("LU_WEB_URL")) url = env;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool is_public_ip(std::string_view ip) {
  if (ip.empty() || ip == "::1" || ip.starts_with("127.") || ip.starts_with("10.") || ip.starts_with("192.168."))
    return false;
  if (ip.starts_with("172.")) {
    std::string_view rest = ip.substr(4);
    std::string_view second = rest.substr(0, rest.find('.'));
    int n = 0;
    if (!second.empty() && second.find_first_not_of("0123456789") == std::string_view::npos)
      n = std::atoi(std::string(second).c_str());
    if (n >= 16 && n <= 31) return false;
  }
  return !(ip.starts_with("fc") || ip.starts_with("fd") || ip.starts_with("fe80"));
}

bool is_valid_phone(std::string_view phone) {
  if (phone.size() != 11 || phone[0] != '1' || phone[1] < '3' || phone[1] > '9') return false;
  return phone.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string quote(std::string_view text) {
  static constexpr auto SAFE = boost::urls::unreserved_chars + boost::urls::grammar::lut_chars('/');
  return boost::urls::encode(text, SAFE);
}

http::Router build_auth_router(AuthState& state, SignInOptions options) {
  return router_of(std::make_shared<Context>(Context{state, std::move(options)}), AUTH_ROUTES);
}

}  // namespace lumaro::admin
