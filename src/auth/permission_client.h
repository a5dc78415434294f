// The client of the web platform's account and data interface. Holds only
// its base URL; every call takes its own connection (from the options' pool,
// if any) on the given executor, so any number may run at once. Calls raise AuthError (a refusal the user
// should read), HttpStatusError (any other status of 400 or more) or
// PlatformError (network failure, an answer that is not JSON); logout never
// raises.
#pragma once

#include "http/connection_pool.h"
#include "http/headers.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace lumaro::auth {

inline constexpr const char* DEFAULT_WEB_URL = "https://cloud.lumaro.app";
// The platform's session cookie: set by its sign-in answers, sent back on every call.
inline constexpr const char* PLATFORM_SESSION_COOKIE = "lu_session";

struct AuthError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HttpStatusError : std::runtime_error {
  HttpStatusError(int status_, const std::string& url)
      : std::runtime_error("HTTP " + std::to_string(status_) + " from " + url), status(status_) {}
  int status;
};

struct PlatformError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Query values are percent-encoded (the platform decodes them).
std::string encode_query_value(std::string_view value);

class PermissionClient {
 public:
  struct Options {
    double timeout = 15;        // seconds, each phase of a call and the whole call
    double logout_timeout = 5;  // seconds: signing out never hangs on the platform
    // Kept-alive connections on the executor's loop; none: a connection per call.
    http::ConnectionPool* pool = nullptr;
  };

  // An empty base URL falls back to LU_WEB_URL, KATO_WEB_URL, then the
  // built-in address; trailing slashes are dropped.
  PermissionClient(boost::asio::any_io_executor executor, std::string base_url);
  PermissionClient(boost::asio::any_io_executor executor, std::string base_url, Options options);

  const std::string& web_url() const { return base_url_; }

  boost::asio::awaitable<boost::json::object> get_platform_info();
  boost::asio::awaitable<boost::json::object> send_sms_code(std::string phone);
  boost::asio::awaitable<boost::json::object> list_api_keys(std::string token);
  boost::asio::awaitable<boost::json::object> create_api_key(std::string token, std::string protocol,
                                                             std::string routing_policy, std::string name);
  boost::asio::awaitable<boost::json::object> delete_api_key(std::string token, std::string key_id);
  boost::asio::awaitable<boost::json::object> regenerate_api_key(std::string token, std::string key_id);
  boost::asio::awaitable<boost::json::object> list_categories(std::string token);
  boost::asio::awaitable<boost::json::object> create_category(std::string token, boost::json::object fields);
  boost::asio::awaitable<boost::json::object> update_category(std::string token, boost::json::object fields);
  boost::asio::awaitable<boost::json::object> delete_category(std::string token, std::string category_id);
  boost::asio::awaitable<boost::json::object> get_compress_config(std::string token);
  boost::asio::awaitable<boost::json::object> update_compress_config(std::string token, boost::json::object fields);

  struct LoginResult {
    boost::json::object body;
    std::string session_token;
  };
  // POST /api/auth/verify (phone and SMS code).
  boost::asio::awaitable<LoginResult> login(std::string phone, std::string code);
  // GET /api/user: {user: …}.
  boost::asio::awaitable<boost::json::object> get_permissions(std::string token);
  boost::asio::awaitable<boost::json::object> oauth_login(std::string provider, std::string code);
  boost::asio::awaitable<boost::json::object> refresh_session(std::string token);
  // True when the platform ended (or had already ended) the session.
  boost::asio::awaitable<bool> logout(std::string token);

 private:
  struct Answer {
    int status = 0;
    http::Headers headers;
    std::string body;
  };
  boost::asio::awaitable<Answer> send(std::string method, std::string path, std::string token,
                                      std::optional<boost::json::object> body, double timeout);
  // The common path: 401 and 429 become AuthError, other failures
  // HttpStatusError; the body must be JSON.
  boost::asio::awaitable<boost::json::object> call(std::string method, std::string path, std::string token,
                                                   std::optional<boost::json::object> body = std::nullopt);
  static boost::json::object json_body(const Answer& answer, const std::string& what);
  // A sign-in POST: any status of 400 or more is HttpStatusError, and a body
  // whose status is not "ok" is AuthError with its error, else `refused`.
  // The answer's headers come back with the body.
  boost::asio::awaitable<std::pair<boost::json::object, http::Headers>> sign_in(std::string path,
                                                                                boost::json::object request,
                                                                                std::string refused);

  boost::asio::any_io_executor executor_;
  std::string base_url_;
  Options options_;
};

}  // namespace lumaro::auth
