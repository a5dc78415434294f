#include "auth/permission_client.h"

#include "base/json.h"
#include "base/log.h"
#include "http/client.h"
#include "http/secure_url.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <cstdlib>

namespace lumaro::auth {
namespace {

namespace bj = boost::json;
namespace asio = boost::asio;

base::Logger permission_client_log() { return base::logger("lumaro.permission"); }

std::string resolve_base(std::string url) {
  if (url.empty())
    if (const char* v = std::getenv("LU_WEB_URL"); v && *v) url = v;
  if (url.empty())
    if (const char* v = std::getenv("KATO_WEB_URL"); v && *v) url = v;
  if (url.empty()) url = DEFAULT_WEB_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string status_text(const bj::object& o) { return base::json::get_string(o, "status"); }

}  // namespace

std::string encode_query_value(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

PermissionClient::PermissionClient(asio::any_io_executor executor, std::string base_url)
    : PermissionClient(std::move(executor), std::move(base_url), Options{}) {}

PermissionClient::PermissionClient(asio::any_io_executor executor, std::string base_url, Options options)
    : executor_(std::move(executor)), base_url_(resolve_base(std::move(base_url))), options_(options) {}

asio::awaitable<PermissionClient::Answer> PermissionClient::send(std::string method, std::string path,
                                                                 std::string token, std::optional<bj::object> body,
                                                                 double timeout) {
  http::Headers headers{{"Accept", "application/json"}};
  std::string payload;
  if (body) {
    headers.emplace_back("Content-Type", "application/json");
    payload = base::json::dump(*body);
  }
  if (!token.empty()) headers.emplace_back("Cookie", std::string(PLATFORM_SESSION_COOKIE) + "=" + token);
  std::string url = base_url_ + path;
  // Credentials go over HTTPS only: a refused address is never contacted.
  if (!http::https_or_loopback(url))
    throw PlatformError(std::string(http::to_string(http::ErrorKind::connect_error)) + ": " + http::NOT_HTTPS_MESSAGE);
  http::Client client(executor_, options_.pool);
  auto result = co_await client.request(http::ClientRequest(method, url, std::move(headers), std::move(payload),
                                                            http::Timeouts{timeout, timeout, timeout, timeout}));
  if (!result) {
    throw PlatformError(std::string(http::to_string(result.error().kind)) + ": " + result.error().message);
  }
  auto& r = result.value();
  co_return Answer{r.status, std::move(r.headers), std::move(r.body)};
}

bj::object PermissionClient::json_body(const Answer& answer, const std::string& what) {
  auto parsed = base::json::parse(answer.body);
  if (!parsed) throw PlatformError("invalid JSON in answer of " + what);
  if (!parsed->is_object()) throw PlatformError("answer of " + what + " is not a JSON object");
  return std::move(parsed->as_object());
}

asio::awaitable<bj::object> PermissionClient::call(std::string method, std::string path, std::string token,
                                                   std::optional<bj::object> body) {
  std::string what = method + " " + path;
  Answer a = co_await send(method, path, std::move(token), std::move(body), options_.timeout);
  if (a.status == 401) throw AuthError("登录已过期，请重新登录");
  if (a.status == 429) throw AuthError("操作过于频繁，请稍后重试");
  if (a.status >= 400) throw HttpStatusError(a.status, base_url_ + path);
  co_return json_body(a, what);
}

asio::awaitable<bj::object> PermissionClient::get_platform_info() { return call("GET", "/api/platform", ""); }

asio::awaitable<bj::object> PermissionClient::send_sms_code(std::string phone) {
  return call("POST", "/api/auth/sms", "", bj::object{{"phone", std::move(phone)}});
}

asio::awaitable<bj::object> PermissionClient::list_api_keys(std::string token) {
  return call("GET", "/api/api-keys", std::move(token));
}

asio::awaitable<bj::object> PermissionClient::create_api_key(std::string token, std::string protocol,
                                                             std::string routing_policy, std::string name) {
  return call("POST", "/api/api-keys", std::move(token),
              bj::object{{"protocol", protocol}, {"routing_policy", routing_policy}, {"name", name}});
}

asio::awaitable<bj::object> PermissionClient::delete_api_key(std::string token, std::string key_id) {
  return call("DELETE", "/api/api-keys?id=" + encode_query_value(key_id), std::move(token));
}

asio::awaitable<bj::object> PermissionClient::regenerate_api_key(std::string token, std::string key_id) {
  return call("POST", "/api/api-keys/regenerate", std::move(token), bj::object{{"keyId", std::move(key_id)}});
}

asio::awaitable<bj::object> PermissionClient::list_categories(std::string token) {
  return call("GET", "/api/categories", std::move(token));
}

asio::awaitable<bj::object> PermissionClient::create_category(std::string token, bj::object fields) {
  return call("POST", "/api/categories", std::move(token), std::move(fields));
}

asio::awaitable<bj::object> PermissionClient::update_category(std::string token, bj::object fields) {
  return call("PUT", "/api/categories", std::move(token), std::move(fields));
}

asio::awaitable<bj::object> PermissionClient::delete_category(std::string token, std::string category_id) {
  return call("DELETE", "/api/categories?id=" + encode_query_value(category_id), std::move(token));
}

asio::awaitable<bj::object> PermissionClient::get_compress_config(std::string token) {
  return call("GET", "/api/compress", std::move(token));
}

asio::awaitable<bj::object> PermissionClient::update_compress_config(std::string token, bj::object fields) {
  return call("PUT", "/api/compress", std::move(token), std::move(fields));
}

asio::awaitable<std::pair<bj::object, http::Headers>> PermissionClient::sign_in(std::string path, bj::object request,
                                                                                std::string refused) {
  Answer a = co_await send("POST", path, "", std::move(request), options_.timeout);
  if (a.status >= 400) throw HttpStatusError(a.status, base_url_ + path);
  bj::object body = json_body(a, "POST " + path);
  if (status_text(body) != "ok") throw AuthError(base::json::get_string(body, "error", refused));
  co_return std::pair(std::move(body), std::move(a.headers));
}

asio::awaitable<PermissionClient::LoginResult> PermissionClient::login(std::string phone, std::string code) {
  // Built before the co_await: GCC 12 cannot copy braced literals into a coroutine frame.
  bj::object request{{"phone", phone}, {"code", code}};
  auto [body, headers] = co_await sign_in("/api/auth/verify", std::move(request), "登录失败");
  co_return LoginResult{std::move(body), http::find_set_cookie(headers, PLATFORM_SESSION_COOKIE).value_or("")};
}

asio::awaitable<bj::object> PermissionClient::get_permissions(std::string token) {
  Answer a = co_await send("GET", "/api/user", token, std::nullopt, options_.timeout);
  if (a.status == 401) throw AuthError("Session 已过期");
  if (a.status == 403) throw AuthError("账户已被禁用");
  if (a.status >= 400) throw HttpStatusError(a.status, base_url_ + "/api/user");
  bj::object body = json_body(a, "GET /api/user");
  if (!body.contains("user")) throw AuthError("无效的权限响应");
  co_return body;
}

asio::awaitable<bj::object> PermissionClient::oauth_login(std::string provider, std::string code) {
  bj::object request{{"provider", provider}, {"code", code}};
  auto signed_in = co_await sign_in("/api/auth/oauth", std::move(request), "OAuth 登录失败");
  co_return std::move(signed_in.first);
}

asio::awaitable<bj::object> PermissionClient::refresh_session(std::string token) {
  Answer a = co_await send("POST", "/api/auth/refresh", token, std::nullopt, options_.timeout);
  if (a.status >= 400) throw HttpStatusError(a.status, base_url_ + "/api/auth/refresh");
  bj::object body = json_body(a, "POST /api/auth/refresh");
  if (status_text(body) != "ok") throw AuthError("Session 刷新失败");
  co_return body;
}

asio::awaitable<bool> PermissionClient::logout(std::string token) {
  if (token.empty() || base_url_.empty()) co_return false;
  try {
    Answer a = co_await send("POST", "/api/auth/logout", token, std::nullopt, options_.logout_timeout);
    co_return a.status == 401 || a.status < 400;
  } catch (const std::exception& e) {
    permission_client_log()->warn("Failed to notify WEB logout: {}", e.what());
    co_return false;
  }
}

}  // namespace lumaro::auth
