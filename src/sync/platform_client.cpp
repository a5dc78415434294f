/*
 * Implements the platform client. It describes answers for logs, joins URLs without doubled
 * slashes, and makes one POST per call, either as a coroutine or run to completion on an
 * io_context by post_json_blocking. A refused address or a transport failure gives an answer with
 * a failure kind and status 0. Any HTTP answer keeps its status and body, and json is filled only
 * when the body parses.
 */
#include "sync/platform_client.h"

#include "base/json.h"
#include "base/utf8.h"
#include "http/client.h"
#include "http/secure_url.h"

#include <boost/asio/co_spawn.hpp>

namespace lumaro::sync {

namespace bj = boost::json;
namespace asio = boost::asio;

// Checked in order: no answer gives the error text, a non-200 gives "HTTP 503" and the like, an
// unparsable 200 gives at most 200 characters of the body cut by base::utf8::cut, and a JSON 200
// gives the JSON text itself.
std::string PlatformAnswer::describe() const {
  if (!answered()) return error;
  if (status != 200) return "HTTP " + std::to_string(status);
  if (!json) return "invalid JSON answer: " + std::string(base::utf8::cut(body, 200));
  return base::json::dump(*json);
}

std::string join_platform_url(std::string_view web_url, std::string_view path) {
  while (!web_url.empty() && web_url.back() == '/') web_url.remove_suffix(1);
  return std::string(web_url) + std::string(path);
}

PlatformClient::PlatformClient(asio::any_io_executor executor, std::string web_url, std::string service_token)
    : executor_(std::move(executor)), web_url_(std::move(web_url)), service_token_(std::move(service_token)) {
  while (!web_url_.empty() && web_url_.back() == '/') web_url_.pop_back();
}

asio::awaitable<PlatformAnswer> PlatformClient::post_json(std::string path, bj::object body, double timeout) {
  PlatformAnswer answer;
  const std::string url = join_platform_url(web_url_, path);
  // Checked before any connection is made, so a refused address never sees the token.
  if (!http::https_or_loopback(url)) {
    answer.failure = PlatformFailure::unreachable;
    answer.error = http::NOT_HTTPS_MESSAGE;
    co_return answer;
  }
  http::Headers headers{{SERVICE_TOKEN_HEADER, service_token_}, {"Content-Type", "application/json"}};
  http::Client client(executor_);
  auto result = co_await client.request(http::ClientRequest("POST", url, std::move(headers), base::json::dump(body),
                                                            http::Timeouts{timeout, timeout, timeout, timeout}));
  if (!result) {
    const auto kind = result.error().kind;
    // Only the three timeout kinds count as timeout; every other transport error counts as
    // unreachable.
    const bool timed_out = kind == http::ErrorKind::connect_timeout || kind == http::ErrorKind::read_timeout ||
                           kind == http::ErrorKind::write_timeout;
    answer.failure = timed_out ? PlatformFailure::timeout : PlatformFailure::unreachable;
    answer.error = std::string(http::to_string(kind)) + ": " + result.error().message;
    co_return answer;
  }
  answer.status = result.value().status;
  answer.body = std::move(result.value().body);
  answer.json = base::json::parse(answer.body);
  co_return answer;
}

PlatformAnswer post_json_blocking(asio::io_context& io, const std::string& web_url, const std::string& service_token,
                                  std::string path, bj::object body, double timeout) {
  PlatformClient client(io.get_executor(), web_url, service_token);
  PlatformAnswer answer;
  // Preset so that an answer is still returned when the coroutine ends in an exception, which the
  // completion handler ignores.
  answer.failure = PlatformFailure::unreachable;
  answer.error = "request not completed";
  // restart() lets run() work again on an io_context that has already run out of work.
  io.restart();
  asio::co_spawn(io, client.post_json(std::move(path), std::move(body), timeout),
                 [&answer](std::exception_ptr e, PlatformAnswer a) {
                   if (!e) answer = std::move(a);
                 });
  io.run();
  return answer;
}

}  // namespace lumaro::sync
