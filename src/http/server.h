// HTTP/1.1 server: requests, answers (whole or streamed), routing, middleware.
// A Server owns its acceptors and connections and lives on the one
// io_context thread it is given (destroy it before that io_context);
// handlers and middleware run on that thread.
#pragma once

#include "http/headers.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumaro::http {

struct Request {
  std::string method;  // as sent; a method with a lower-case letter is refused with 400
  std::string target;  // origin form: path and query, still encoded (absolute form reduced to it)
  std::string path;    // percent-decoded
  std::string query;   // raw query string, without '?'
  std::vector<std::pair<std::string, std::string>> query_params;  // decoded, in order
  Headers headers;
  std::string body;
  std::string peer_address;  // "127.0.0.1", "::1"; IPv4-mapped IPv6 shown as IPv4
  std::uint16_t peer_port = 0;
  std::string local_address;  // this server's end of the connection, shown as peer_address is
  std::uint16_t local_port = 0;
  std::string host;  // Host header (an absolute-form target's authority instead); empty when absent
  std::map<std::string, std::string, std::less<>> path_params;
  // While the handler runs: completes once the client has closed or reset
  // its connection; never while it stays. What the client sends meanwhile
  // (a pipelined request) is kept for its next request. A client that only
  // shut its sending side cannot be told from one that left until something
  // is sent: an HTTP/1.1 client then gets an interim "100 Continue" before its
  // answer, which a client that left answers with a reset; for an HTTP/1.0
  // client the half-close counts as gone. Cancelled, it completes too,
  // without throwing: the caller tells that apart by its own cancellation
  // state. Empty outside a server.
  std::function<boost::asio::awaitable<void>()> wait_client_gone;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
  // The first value of a query parameter.
  std::optional<std::string_view> query_param(std::string_view name) const;
  // A route parameter ({model_id}); empty when the route has none of that name.
  std::string_view path_param(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Invalid UTF-8 in the body's strings is replaced (U+FFFD).
  static Response json(int status, const boost::json::value& body);
  static Response text(int status, std::string body);
  static Response html(int status, std::string body);
  static Response redirect(std::string location, int status = 307);
  static Response empty(int status);
};

// Handed to a stream producer; valid only while the producer runs.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends `bytes` to the client at once. False once the client is gone.
  virtual boost::asio::awaitable<bool> write(std::string_view bytes) = 0;
  virtual bool client_gone() const = 0;
  // Completes once the client is gone (at once when it already is), so a
  // producer can race its upstream read against it without polling.
  virtual boost::asio::awaitable<void> wait_client_gone() = 0;
};

// An answer whose body is written piece by piece as the producer runs, in
// chunks (to an HTTP/1.0 client as it is, ended by the connection's close).
// Status and headers go out before the producer starts; the producer object
// lives until its coroutine ends. It is not cancelled when the client goes
// away (so that its final step runs normally): it sees client_gone(), and
// false from write(). An exception (or AbortConnection) from the producer
// cuts the connection, so the client sees an incomplete body, never a
// complete one.
struct StreamResponse {
  int status = 200;
  Headers headers;
  std::function<boost::asio::awaitable<void>(StreamWriter&)> producer;
  // Bytes the body may carry anywhere without changing what the client
  // reads (an SSE comment). A client that shut its sending side may have
  // left for good, which only a write reveals: the probe is sent then, so a
  // producer waiting on a slow source learns at once that nobody reads.
  // Empty: such a client is noticed at the producer's next write.
  std::string probe;
};

// One server-sent event: "event: x\ndata: y\n\n" ("data: y\n\n" without an
// event name). Multi-line data becomes one data line per line.
std::string sse_event(std::string_view event, std::string_view data);

// Thrown by a handler or stream producer to cut the connection without
// (finishing) an answer, so that the client sees the exchange as broken
// rather than complete. Not logged as an error.
struct AbortConnection : std::exception {
  const char* what() const noexcept override { return "connection aborted by handler"; }
};

using Reply = std::variant<Response, StreamResponse>;
using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;
// Runs before routing, as soon as the request header is in: Request.body is
// still empty then. A Response ends the request there; its body is never read
// (no 100 Continue is sent for it) and, when it has one, the connection is
// closed after the answer.
using Middleware = std::function<boost::asio::awaitable<std::optional<Response>>(Request&)>;

// Routes by method and path pattern ("/v1/models/{model_id}": a parameter
// matches one non-empty path segment). The first matching route wins; a HEAD
// request also matches GET routes (the body is not sent).
class Router {
 public:
  void add(std::string method, std::string_view pattern, Handler handler);
  // Appends the routes of `other`, in order, after those already here.
  void include(const Router& other);
  // Answers every request that no route matches, in place of 404/405
  // (fakes that script any path). The body is read before it runs.
  void set_fallback(Handler handler) { fallback_ = std::move(handler); }

  // The handler of the first route that matches (request.path_params then
  // filled), or the 404/405 JSON answer when none does.
  struct Match {
    const Handler* handler = nullptr;  // borrowed from this router
    std::optional<Response> refusal;
  };
  Match match(Request& request) const;

  // match(), then the route's handler.
  boost::asio::awaitable<Reply> dispatch(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler fallback_;
};

struct ServerOptions {
  std::size_t body_limit = 64 * 1024 * 1024;
  std::size_t header_limit = 64 * 1024;
  double idle_timeout = 120;   // seconds a keep-alive connection may wait for its next request
  double header_timeout = 30;  // seconds from the first byte of a request until its header is complete
  double read_timeout = 300;   // seconds to receive a request's body once its header is in
  double write_timeout = 60;   // seconds for each write to a client that stopped reading
  double shutdown_grace = 10;  // seconds in-flight requests get after stop()
  // The answer to a refusal of this layer (413 for a body too large, 500
  // for a handler's exception) on a path whose application has its own
  // error shape; nothing: the layer's {"detail": …} answer.
  std::function<std::optional<Response>(std::string_view path, int status, std::string_view message)> refusal;
};

class Server {
 public:
  Server(boost::asio::io_context& io, Router router, std::vector<Middleware> middleware = {},
         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `host` exactly as given ("0.0.0.0" all IPv4, "::" IPv6); port 0
  // picks a free port. Returns the bound port. May be called more than once.
  boost::system::result<std::uint16_t> listen_blocking(std::string host, std::uint16_t port);
  // Starts accepting on every bound address.
  void start();
  // Stops accepting, closes idle connections and lets requests in flight
  // finish within the grace period, then cancels them. Callable from any
  // thread; returns at once.
  void stop();
  // Closes the connections waiting for their next request, as a server's
  // keep-alive limit does. Callable from any thread; `done` (if any) runs on
  // the server's loop once their ends have been sent.
  void close_idle(std::function<void()> done = {});

  // Stops as stop() does, and cancels the requests in flight at once.
  // Callable from any thread; returns at once.
  void stop_now();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumaro::http
