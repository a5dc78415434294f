// Requests to the web platform made with the service token: the URL joined
// to `web_url` (its final "/" cut), a time limit per call, the answer read as
// JSON when it is JSON, and a failure kind. Addresses that are neither https
// nor loopback http are refused before anything is sent (http/secure_url.h).
// Request headers carry the token and are never logged. Holds only its
// settings; every call takes its own connection on the given executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace lumaro::sync {

inline constexpr const char* SERVICE_TOKEN_HEADER = "X-Service-Token";

enum class PlatformFailure {
  none,         // an answer arrived (any status)
  unreachable,  // refused address, connection failure, broken exchange
  timeout,
};

struct PlatformAnswer {
  PlatformFailure failure = PlatformFailure::none;
  std::string error;  // why no answer arrived
  int status = 0;
  std::string body;
  std::optional<boost::json::value> json;  // the body, when it parses as JSON

  bool answered() const { return failure == PlatformFailure::none; }
  // Status 200 with a JSON body.
  bool ok_json() const { return answered() && status == 200 && json.has_value(); }
  // The reason of a failed call as the logs show it: the error, "HTTP
  // <status>", or the body's first characters when it is not JSON.
  std::string describe() const;
};

// `web_url` without its trailing slashes, then `path`.
std::string join_platform_url(std::string_view web_url, std::string_view path);

class PlatformClient {
 public:
  PlatformClient(boost::asio::any_io_executor executor, std::string web_url, std::string service_token);

  // Both the address and the token are set.
  bool configured() const { return !web_url_.empty() && !service_token_.empty(); }
  const std::string& web_url() const { return web_url_; }

  // POST `path` with a JSON body, X-Service-Token and Content-Type
  // application/json; the whole exchange bounded by `timeout` seconds.
  boost::asio::awaitable<PlatformAnswer> post_json(std::string path, boost::json::object body, double timeout);

 private:
  boost::asio::any_io_executor executor_;
  std::string web_url_;
  std::string service_token_;
};

}  // namespace lumaro::sync
