// Forwarding a request to a provider: the request as it will be sent, a
// Messages body fit for providers that reject extended thinking, posting
// with retries of transient transport failures, and the headers an answer
// passes on. Free functions; they run on the caller's event loop, and each
// upstream attempt opens (and closes) its own HTTP client.
#pragma once

#include "base/blocking.h"
#include "http/client.h"
#include "proxy/services.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::proxy {

// Extra attempts after a transient failure (3 attempts in all), and the
// cooldown given to a provider that failed that way.
inline constexpr int TRANSIENT_RETRIES = 2;
inline constexpr int CONNECT_COOLDOWN = 60;
// Seconds for each phase of an upstream exchange.
inline constexpr double UPSTREAM_TIMEOUT = 300;
inline constexpr std::string_view DEFAULT_ANTHROPIC_VERSION = "2023-06-01";
// What an upstream may make the gateway hold: an answer in one piece, the
// part of an error body that is kept, one line of a stream.
inline constexpr std::size_t MAX_ANSWER_BYTES = 64 * 1024 * 1024;
inline constexpr std::size_t MAX_ERROR_BODY_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_STREAM_LINE_BYTES = 1024 * 1024;
// A text longer than this is counted on the worker pool, not on the loop.
inline constexpr std::size_t COUNT_ON_LOOP_MAX = 16 * 1024;
// Work on a body longer than this (parse, reading its messages, building
// and writing the forwarded body, estimates) runs on the worker pool: the
// loop only moves bytes, routes and accounts, so one large request never
// stalls the others.
inline constexpr std::size_t BODY_ON_LOOP_MAX = 64 * 1024;

// Runs `work` here for a body of at most BODY_ON_LOOP_MAX bytes, else on
// the worker pool, resuming here with its result. A request awaits each
// such step before the next, so it never has more than one task on the
// pool. `work` takes what it changes by move and gives it back; what it
// borrows is the request's own, which nothing else touches meanwhile. Name
// the lambda before the co_await (see base::run_blocking).
template <class F>
auto body_work(std::size_t body_bytes, F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  if (body_bytes > BODY_ON_LOOP_MAX) co_return co_await base::run_blocking(std::move(work));
  co_return work();
}

// Connection failure, connect or read timeout, a broken exchange, a failed
// write: worth another attempt on a fresh connection.
bool is_transient(http::ErrorKind kind);
// The wait before extra attempt n (1-based): 0.5 s × n.
inline double retry_delay(int attempt) { return 0.5 * attempt; }

// Providers (compared lower-cased) whose requests lose extended thinking.
bool rejects_thinking(std::string_view provider);
// Whether sanitize_thinking changes `body` for `provider`.
bool removes_thinking(const boost::json::object& body, std::string_view provider);
// The body without the thinking blocks the gateway signed (a Chat
// provider's reasoning, see protocol::GATEWAY_THINKING_SIGNATURE; a turn
// that held only those is left out), so that no provider is sent them as if
// it had signed them; for providers that reject thinking, also without
// `thinking`, and with the other thinking blocks turned into text blocks
// (empty ones dropped). With thinking asked for, a tool loop whose last
// assistant turn is then left without thinking goes out without `thinking`
// (logged). Otherwise an unchanged copy. The given body is never changed.
// The result lives in `storage`.
boost::json::object sanitize_thinking(const boost::json::object& body, std::string_view provider,
                                      boost::json::storage_ptr storage = {});

// One upstream request as it will be sent.
// The body lives in the forward's own arena: building it from the client's
// body is a run of pointer bumps, and dropping it frees a few blocks instead
// of every node. Whatever is taken out of `body` to outlive the forward must
// be copied into other storage (JSON copy constructors keep the source's).
// Moves keep the arena; a forward is never copied.
struct Forward {
  Forward() = default;
  Forward(Forward&& other) noexcept = default;
  Forward& operator=(Forward&& other) noexcept {
    if (this != &other) {
      this->~Forward();
      new (this) Forward(std::move(other));
    }
    return *this;
  }
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;

 private:
  std::unique_ptr<boost::json::monotonic_resource> arena_ = std::make_unique<boost::json::monotonic_resource>();

 public:
  std::string url;
  http::Headers headers;
  boost::json::object body{boost::json::storage_ptr(arena_.get())};
  // The body as sent, written once and shared by every attempt; empty: the
  // text of `body`.
  http::RequestBody payload;
  // The provider gets the client's own body unchanged (its model already
  // this forward's): `body` stays empty, the client's body is never copied,
  // and what was sent is read from the request.
  bool client_body = false;
  bool convert = false;  // sent in the protocol other than the client's; the answer comes back the same way
  std::string model;
  std::string provider;  // who serves it (configured name; may be "")
};

http::ClientRequest upstream_request(const Forward& forward, double timeout = UPSTREAM_TIMEOUT);

// What the provider of `sent` said about it (an error body or message),
// made fit to keep, show and log: cut to a few hundred characters, control
// characters dropped, and the key `sent` carried masked, as is any key-like
// token (base::text::masked_excerpt). Provider text goes nowhere else.
std::string provider_words(const Forward& sent, std::string_view said);

// Posts, retrying transient failures on fresh connections up to `retries`
// times (waits of 0.5 s, then 1 s, …). Any other failure, or the last
// transient one, is returned. An upstream status of 400 or more is an
// answer, not a failure. Each retry is warned of under `logger`, its text
// starting with `wording` ("Transient upstream error"). The first attempt
// takes a pooled connection unless `fresh_first` (a backup after a failure).
struct RetryLog {
  std::string_view logger = "lumaro.anthropic";
  std::string_view wording = "Transient upstream error";
};
boost::asio::awaitable<http::ClientResult<http::ClientResponse>> post_with_transient_retry(
    const ProxyServices& services, const Forward& forward, int retries = TRANSIENT_RETRIES, RetryLog log = {},
    bool fresh_first = false);

// The answer headers an upstream's answer passes on: all but the framing
// ones, with a JSON content type when the upstream gave none.
http::Headers relay_headers(const http::Headers& upstream);

}  // namespace lumaro::proxy
