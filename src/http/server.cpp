// Accepting, reading requests, answering and shutting down connections.
#include "http/server.h"

#include "base/log.h"
#include "base/text.h"
#include "http/growing_string_body.h"
#include "http/rate_limited_log.h"
#include "http/url_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <tuple>
#include <unordered_set>

namespace lumaro::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto TUPLE_AWAITABLE = net::as_tuple(net::use_awaitable);

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string address_text(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// A header whose name or value holds a line break would let one value forge
// further headers; such headers are dropped rather than sent.
bool header_is_safe(std::string_view name, std::string_view value) {
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !name.empty() && std::none_of(name.begin(), name.end(), bad) && std::none_of(value.begin(), value.end(), bad);
}

template <class Message>
void copy_headers(const Headers& headers, Message& message) {
  for (const auto& [name, value] : headers) {
    if (header_is_safe(name, value)) {
      message.insert(name, value);
    } else {
      base::logger("lumaro.http")->warn("Dropped response header with a line break: {}", name);
    }
  }
}

// A connection keeps its read buffer between requests unless one request
// made it larger than this.
constexpr std::size_t BUFFER_KEEP_MAX = 1024 * 1024;
// The first read of a request; the header usually arrives whole in it.
constexpr std::size_t FIRST_READ = 64 * 1024;

using RequestParser = bhttp::request_parser<GrowingStringBody>;
using RequestHeader = bhttp::request_header<>;

// The last transfer coding of every Transfer-Encoding field taken together.
std::string_view last_transfer_coding(const RequestHeader& header) {
  std::string_view last;
  for (const auto& field : header) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    std::string_view value = field.value();
    for (;;) {
      const auto comma = value.find(',');
      std::string_view coding = value.substr(0, comma);
      // A coding may carry parameters ("gzip;q=1"); only its name matters.
      coding = base::text::strip(coding.substr(0, coding.find(';')), " \t");
      if (!coding.empty()) last = coding;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return last;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Splits a request target into the origin form ("/path?query") that
// middleware and routes see, and the authority of an absolute-form target
// ("http://host/path"), which then stands for the Host. Every other form
// (authority "host:443", asterisk "*", a bare "path") is refused.
struct OriginTarget {
  std::string_view origin;
  std::optional<std::string_view> authority;
};
std::optional<OriginTarget> origin_target(std::string_view target) {
  if (target.starts_with('/')) return OriginTarget{target, std::nullopt};
  std::size_t scheme_length = 0;
  if (starts_with_nocase(target, "http://")) {
    scheme_length = 7;
  } else if (starts_with_nocase(target, "https://")) {
    scheme_length = 8;
  } else {
    return std::nullopt;
  }
  std::string_view rest = target.substr(scheme_length);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User information in the authority is not allowed in a request target.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view origin = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (origin.starts_with('#')) origin = {};
  if (!origin.empty() && !origin.starts_with('/') && !origin.starts_with('?')) return std::nullopt;
  return OriginTarget{origin, authority};
}

struct ServedConnection {
  explicit ServedConnection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = true;        // waiting for the first byte of a request
  bool served = false;     // its request is with the handler or its answer is being written
  bool receiving = false;  // its request (or the next one's first byte) is being read
  net::cancellation_signal cancel;
  std::string peer_address;
  std::uint16_t peer_port = 0;
  std::string local_address;
  std::uint16_t local_port = 0;
};

// Writes a streamed body in chunks, or, for a client that knows no chunks
// (HTTP/1.0), as it is: the connection's close then ends the body.
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(beast::tcp_stream& stream, double write_timeout, std::string_view probe, bool chunked)
      : stream_(stream),
        write_timeout_(write_timeout),
        probe_(probe),
        chunked_(chunked),
        gone_signal_(stream.get_executor()) {
    gone_signal_.expires_at(net::steady_timer::time_point::max());
  }

  net::awaitable<bool> write(std::string_view bytes) override {
    if (gone_) co_return false;
    // An empty chunk would end the body; there is nothing to send anyway.
    if (bytes.empty()) co_return true;
    writing_ = true;
    stream_.expires_after(seconds(write_timeout_));
    const net::const_buffer piece(bytes.data(), bytes.size());
    boost::system::error_code ec;
    if (chunked_) {
      std::tie(ec, std::ignore) = co_await net::async_write(stream_, bhttp::make_chunk(piece), TUPLE_AWAITABLE);
    } else {
      std::tie(ec, std::ignore) = co_await net::async_write(stream_, piece, TUPLE_AWAITABLE);
    }
    stream_.expires_never();
    writing_ = false;
    if (ec) mark_gone();
    co_return !gone_;
  }

  // Sends the answer's probe (StreamResponse::probe) as a chunk of its own,
  // at once and whole, or not at all: a client that closed for good answers
  // it with a reset. Nothing is sent while a write is under way (its bytes
  // draw the reset as well), or without a probe. False when the client is
  // gone or the chunk could not be sent whole.
  bool probe_client() {
    if (probe_.empty() || writing_ || gone_) return !gone_;
    const std::string chunk = chunked_ ? fmt::format("{:x}\r\n{}\r\n", probe_.size(), probe_) : std::string(probe_);
    const ssize_t n = ::send(stream_.socket().native_handle(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(chunk.size());
  }

  bool client_gone() const override { return gone_; }

  net::awaitable<void> wait_client_gone() override {
    while (!gone_) {
      auto [ec] = co_await gone_signal_.async_wait(TUPLE_AWAITABLE);
      // Cancelled from outside (the producer's own race or shutdown), not by
      // mark_gone: pass the cancellation on.
      if (ec && !gone_) throw boost::system::system_error(ec);
    }
  }

  void mark_gone() {
    gone_ = true;
    gone_signal_.cancel();
  }

 private:
  beast::tcp_stream& stream_;
  double write_timeout_;
  std::string_view probe_;
  bool chunked_;
  bool writing_ = false;
  bool gone_ = false;
  net::steady_timer gone_signal_;  // never expires; cancelled when the client goes
};

// `||` waits for the first branch that succeeds, so a producer's exception
// must become a value or the stream would wait for the client watcher.
net::awaitable<void> run_producer(const std::function<net::awaitable<void>(StreamWriter&)>& producer,
                                  StreamWriter& writer, std::exception_ptr& failure) {
  try {
    co_await producer(writer);
  } catch (...) {
    failure = std::current_exception();
  }
}

// At most this much of what a client sends while its request is served (a
// pipelined request, a stray line end) is taken off its socket and kept for
// its next request; more stays in the socket.
constexpr std::size_t KEPT_MAX = 64 * 1024;

// What a readable socket tells about its client: bytes it sent (taken into
// `kept`, so that the socket can be watched on), the end of its input, a
// failure, or `full`: more bytes than may be kept, which hide whatever
// follows them.
enum class Peer { stays, half_closed, gone, full };
Peer read_peer(tcp::socket& socket, beast::flat_buffer& kept) {
  const int fd = socket.native_handle();
  ssize_t n = 0;
  if (kept.size() >= KEPT_MAX) {
    char byte;
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      // Unread bytes hide a reset behind them; the socket's error does not.
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) return Peer::gone;
      return Peer::full;
    }
  } else {
    const auto room = kept.prepare(std::min<std::size_t>(16 * 1024, KEPT_MAX - kept.size()));
    n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      kept.commit(static_cast<std::size_t>(n));
      return Peer::stays;
    }
  }
  if (n == 0) return Peer::half_closed;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Peer::stays : Peer::gone;
}

net::awaitable<void> wait_forever(tcp::socket& socket) {
  net::steady_timer forever(socket.get_executor(), net::steady_timer::time_point::max());
  co_await forever.async_wait(TUPLE_AWAITABLE);
}

// Notices a client that hangs up while the producer waits between writes.
// It never finishes first: `||` would then cancel the producer, whose final
// step (release, record, quota) must run to its end even when the client is
// gone or its write timeout closed the socket. Only the cancellation of the
// whole exchange (`||` once the producer is done, or the server's terminal
// stop) ends it.
// A client may half-close once its request is sent and still read the
// answer; one that closed for good resets the connection when the answer's
// bytes reach it (the header went out before the producer started), and
// that error ends the stream. An answer with a probe sends it at the
// client's end of input, so that such a reset comes at once rather than
// with the producer's next bytes. What the client sends meanwhile is kept
// for its next request (up to KEPT_MAX; past that, its end of input is
// hidden and it is treated as if it had sent it).
net::awaitable<void> watch_client(tcp::socket& socket, beast::flat_buffer& kept, ChunkWriter& writer) {
  auto wait = tcp::socket::wait_read;
  for (;;) {
    auto [ec] = co_await socket.async_wait(wait, TUPLE_AWAITABLE);
    const net::cancellation_state cancellation = co_await net::this_coro::cancellation_state;
    if (cancellation.cancelled() != net::cancellation_type::none) co_return;
    if (ec) {
      // Aborted because a write timed out and closed the socket, or failed.
      writer.mark_gone();
      break;
    }
    const Peer peer = read_peer(socket, kept);
    if (peer == Peer::gone) {
      writer.mark_gone();
      break;
    }
    if (peer == Peer::half_closed || peer == Peer::full) {
      if (!writer.probe_client()) {
        writer.mark_gone();
        break;
      }
      wait = tcp::socket::wait_error;
    }
  }
  co_await wait_forever(socket);
}

// Sends the interim answer "100 Continue" at once, or not at all: the final
// answer follows it on the same connection, so a part of it must never go
// out. Sent once per request; false when it could not be sent whole.
bool send_interim_continue(tcp::socket& socket, bool& sent) {
  if (sent) return true;
  static constexpr std::string_view INTERIM = "HTTP/1.1 100 Continue\r\n\r\n";
  const ssize_t n = ::send(socket.native_handle(), INTERIM.data(), INTERIM.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  sent = n > 0;
  return n == static_cast<ssize_t>(INTERIM.size());
}

// Completes once the client of a request has closed or reset its
// connection; waits forever for one that stays. What the client sends
// meanwhile (a pipelined request, a stray line end) is kept for its next
// request, and the watch goes on behind it. An end of input alone does not
// tell: the client may have shut only its sending side and still read its
// answer. An HTTP/1.1 client (`interim_sent` given) is then sent an interim
// "100 Continue", which it must accept before its answer; one that closed
// for good answers it with a reset, and that error ends the wait. An
// HTTP/1.0 client knows no interim answers: its end of input counts as gone.
// Past KEPT_MAX kept bytes the end of input cannot be seen: an HTTP/1.1
// client is asked as after one, an HTTP/1.0 one is not watched further.
// Cancelled, it completes as well, without an exception: it is cancelled
// once for every answer that beats it, and a throw per request is a cost
// worth not paying.
net::awaitable<void> client_closed(tcp::socket& socket, beast::flat_buffer& kept, bool* interim_sent) {
  auto wait = tcp::socket::wait_read;
  for (;;) {
    auto [ec] = co_await socket.async_wait(wait, TUPLE_AWAITABLE);
    // After the interim answer only an error or a hang-up wakes this wait.
    if (ec || wait == tcp::socket::wait_error) co_return;
    const Peer peer = read_peer(socket, kept);
    if (peer == Peer::stays) continue;
    if (peer == Peer::full && !interim_sent) break;
    if (peer == Peer::gone || !interim_sent || !send_interim_continue(socket, *interim_sent)) co_return;
    wait = tcp::socket::wait_error;
  }
  co_await wait_forever(socket);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(net::io_context& io_context, Router routes, std::vector<Middleware> middlewares, ServerOptions opts)
      : io(io_context),
        router(std::move(routes)),
        middleware(std::move(middlewares)),
        options(opts),
        grace_timer(io_context) {}

  net::io_context& io;
  Router router;
  std::vector<Middleware> middleware;
  ServerOptions options;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  bool started = false;
  bool stopping = false;
  std::unordered_set<std::shared_ptr<ServedConnection>> connections;
  net::steady_timer grace_timer;
  RateLimitedLog accept_failures{std::chrono::seconds(1)};
  base::Logger log = base::logger("lumaro.http");

  void spawn_accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    net::co_spawn(io, accept_loop(shared_from_this(), std::move(acceptor)), net::detached);
  }

  static net::awaitable<void> accept_loop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(TUPLE_AWAITABLE);
      if (self->stopping || !acceptor->is_open()) co_return;
      if (ec) {
        // Usually out of file descriptors, which lasts: pause instead of
        // spinning, and keep the log to a line a second.
        if (auto held_back = self->accept_failures.allow(RateLimitedLog::Clock::now())) {
          if (*held_back > 0) {
            self->log->warn("Accept failed: {} ({} more failures since the last report)", ec.message(), *held_back);
          } else {
            self->log->warn("Accept failed: {}", ec.message());
          }
        }
        net::steady_timer pause(self->io, std::chrono::milliseconds(100));
        co_await pause.async_wait(TUPLE_AWAITABLE);
        continue;
      }
      self->open_session(std::move(socket));
    }
  }

  void open_session(tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    auto local = socket.local_endpoint(ec);
    if (ec) return;
    // Programs this process starts must not hold its connections open.
    close_on_exec(socket.native_handle());
    auto conn = std::make_shared<ServedConnection>(std::move(socket));
    conn->peer_address = address_text(endpoint.address());
    conn->peer_port = endpoint.port();
    conn->local_address = address_text(local.address());
    conn->local_port = local.port();
    connections.insert(conn);
    auto slot = conn->cancel.slot();
    net::co_spawn(io, session(conn),
                  net::bind_cancellation_slot(slot, [self = shared_from_this(), conn](std::exception_ptr error) {
                    if (error && !self->stopping) {
                      try {
                        std::rethrow_exception(error);
                      } catch (const std::exception& e) {
                        self->log->error("Connection from {} failed: {}", conn->peer_address, e.what());
                      }
                    }
                    self->connections.erase(conn);
                    if (self->stopping && self->connections.empty()) self->grace_timer.cancel();
                  }));
  }

  net::awaitable<void> session(std::shared_ptr<ServedConnection> conn) {
    auto& stream = conn->stream;
    beast::flat_buffer buffer;
    bool keep_alive = true;
    while (keep_alive && !(stopping && buffer.size() == 0)) {
      keep_alive = co_await serve_one(*conn, buffer);
      // One large request must not pin its buffer for the connection's life.
      if (buffer.capacity() > BUFFER_KEEP_MAX) buffer.shrink_to_fit();
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
  }

  // Reads, answers and writes one request. False when the connection is to
  // be closed afterwards.
  net::awaitable<bool> serve_one(ServedConnection& conn, beast::flat_buffer& buffer) {
    auto& stream = conn.stream;
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(options.body_limit);

    conn.receiving = true;
    if (buffer.size() == 0) {
      // Between requests only the idle timeout runs; the header deadline
      // starts with the request's first byte.
      conn.idle = true;
      stream.expires_after(seconds(options.idle_timeout));
      auto [first_ec, first_n] = co_await stream.async_read_some(buffer.prepare(FIRST_READ), TUPLE_AWAITABLE);
      conn.idle = false;
      if (first_ec) co_return false;
      buffer.commit(first_n);
    }
    stream.expires_after(seconds(options.header_timeout));
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, TUPLE_AWAITABLE);
    stream.expires_never();
    conn.receiving = false;
    if (ec) {
      // A declared length over the limit is refused with the header: its
      // target is known by then.
      co_await reject(conn, ec, std::string(parser.get().target()));
      co_return false;
    }

    auto request = make_request(parser.get(), conn);
    if (!request) {
      co_await refuse(conn, bad_request());
      co_return false;
    }
    const bool head = request->method == "HEAD";
    bool keep_alive = parser.get().keep_alive() && !stopping;

    // Everything that can refuse the request is decided on its header, so
    // that a refused body is never asked for (no 100 Continue) nor read.
    auto decision = co_await decide(*request);
    if (decision.cut) co_return false;
    if (decision.refusal) {
      if (parser.is_done()) {
        // Nothing of the request is left unread: the connection stays usable.
        co_return co_await write_response(conn, *decision.refusal, head, keep_alive) && keep_alive;
      }
      co_await refuse(conn, std::move(*decision.refusal), head);
      co_return false;
    }

    if (!parser.is_done()) {
      // Shutting down: a request whose body is still to come is not taken.
      if (stopping) co_return false;
      conn.receiving = true;
      stream.expires_after(seconds(options.read_timeout));
      if (iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
        auto [write_ec, written] = co_await bhttp::async_write(stream, go_on, TUPLE_AWAITABLE);
        if (write_ec) co_return false;
      }
      // Room for the body (up to a limit) at once: a 100 KB body otherwise
      // arrives in hundreds of small reads.
      if (auto length = parser.content_length()) {
        buffer.reserve(buffer.size() + static_cast<std::size_t>(std::min<std::uint64_t>(*length, BODY_RESERVE_MAX)));
      }
      auto [body_ec, body_n] = co_await bhttp::async_read(stream, buffer, parser, TUPLE_AWAITABLE);
      stream.expires_never();
      conn.receiving = false;
      if (body_ec) {
        co_await reject(conn, body_ec, std::string(parser.get().target()));
        co_return false;
      }
    }
    request->body = std::move(parser.get().body());
    // At most one interim answer per request, and none to an HTTP/1.0 client.
    bool interim_sent = false;
    bool* const interim = parser.get().version() >= 11 ? &interim_sent : nullptr;
    request->wait_client_gone = [&socket = stream.socket(), &buffer, interim] {
      return client_closed(socket, buffer, interim);
    };

    conn.served = true;
    struct Unserved {
      ServedConnection& conn;
      ~Unserved() { conn.served = false; }
    } unserved{conn};
    auto reply = co_await run_handler(*decision.handler, *request);
    if (!reply) co_return false;  // the handler cut the connection
    // A handler that answers "Connection: close" has the connection closed after it.
    const auto& reply_headers = std::holds_alternative<Response>(*reply) ? std::get<Response>(*reply).headers
                                                                         : std::get<StreamResponse>(*reply).headers;
    if (auto connection = find_header(reply_headers, "connection"); connection && iequals(*connection, "close")) {
      keep_alive = false;
    }
    bool ok = false;
    if (auto* response = std::get_if<Response>(&*reply)) {
      ok = co_await write_response(conn, *response, head, keep_alive);
    } else {
      // A stream can hold its connection for minutes: the room the request
      // was read into goes now (kept bytes of a next request stay).
      buffer.shrink_to_fit();
      const bool chunked = parser.get().version() >= 11;
      ok = co_await write_stream(conn, buffer, std::get<StreamResponse>(*reply), head, keep_alive, chunked);
    }
    co_return ok&& keep_alive;
  }

  // The request as middleware and routes see it, or std::nullopt when its
  // header is not one this server accepts: a target not in origin or
  // absolute form, a Transfer-Encoding that does not end in chunked (its
  // length would be unknown: the body could pass for the next request), or
  // an HTTP/1.1 request without exactly one Host.
  static std::optional<Request> make_request(const RequestHeader& header, const ServedConnection& conn) {
    const auto target = origin_target(header.target());
    if (!target) return std::nullopt;
    if (header.count(bhttp::field::transfer_encoding) > 0 && !iequals(last_transfer_coding(header), "chunked")) {
      return std::nullopt;
    }
    const auto hosts = header.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && header.version() >= 11)) return std::nullopt;

    // Methods are case-sensitive: "get" is no method this server knows.
    const std::string_view method = header.method_string();
    if (std::any_of(method.begin(), method.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
    Request request;
    request.method = std::string(method);
    request.target = std::string(target->origin);
    if (!request.target.starts_with('/')) request.target.insert(0, "/");
    std::string_view origin = request.target;
    auto question = origin.find('?');
    request.path = percent_decode(origin.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(origin.substr(question + 1));
    request.query_params = parse_query(request.query);
    for (const auto& field : header) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.host =
        target->authority ? std::string(*target->authority) : std::string(request.header("host").value_or(""));
    request.peer_address = conn.peer_address;
    request.peer_port = conn.peer_port;
    request.local_address = conn.local_address;
    request.local_port = conn.local_port;
    return request;
  }

  struct Decision {
    const Handler* handler = nullptr;  // the route's, when nothing refused the request
    std::optional<Response> refusal;
    bool cut = false;  // close the connection without an answer
  };

  // Middleware, then route matching. An exception here is answered as a
  // handler's would be.
  net::awaitable<Decision> decide(Request& request) {
    try {
      for (const auto& step : middleware) {
        if (auto early = co_await step(request)) co_return Decision{nullptr, std::move(early), false};
      }
      auto found = router.match(request);
      co_return Decision{found.handler, std::move(found.refusal), false};
    } catch (const AbortConnection&) {
      co_return Decision{nullptr, std::nullopt, true};
    } catch (const std::exception& e) {
      if (stopping) co_return Decision{nullptr, std::nullopt, true};
      log->error("Exception in middleware of {} {}: {}", request.method, request.path, e.what());
    }
    co_return Decision{nullptr, internal_error(), false};
  }

  static Response bad_request() { return Response::json(400, boost::json::object{{"detail", "Bad Request"}}); }
  static Response internal_error() {
    return Response::json(500, boost::json::object{{"detail", "Internal Server Error"}});
  }

  // The one place where a handler's exception is caught. std::nullopt means
  // the connection is to be cut.
  net::awaitable<std::optional<Reply>> run_handler(const Handler& handler, Request& request) {
    try {
      co_return co_await handler(request);
    } catch (const AbortConnection&) {
      co_return std::nullopt;
    } catch (const std::exception& e) {
      if (stopping) co_return std::nullopt;  // cancelled at the end of the grace period
      log->error("Exception in handler of {} {}: {}", request.method, request.path, e.what());
    }
    co_return Reply(shaped(request.path, 500, "Internal Server Error").value_or(internal_error()));
  }

  // Answers a request that could not be read, when there is anything to say.
  // The application's own shape of a refusal on `target`, if it has one.
  std::optional<Response> shaped(std::string_view target, int status, std::string_view message) const {
    if (!options.refusal) return std::nullopt;
    return options.refusal(target.substr(0, target.find('?')), status, message);
  }

  net::awaitable<void> reject(ServedConnection& conn, boost::system::error_code ec, std::string_view target = {}) {
    std::optional<Response> response;
    if (ec == bhttp::error::body_limit) {
      response = shaped(target, 413, "Request Entity Too Large")
                     .value_or(Response::json(413, boost::json::object{{"detail", "Request Entity Too Large"}}));
    } else if (ec == bhttp::error::header_limit) {
      response = Response::json(431, boost::json::object{{"detail", "Request Header Fields Too Large"}});
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      response = bad_request();
    }
    if (response) co_await refuse(conn, std::move(*response));
  }

  // Answers and closes a connection whose request is not (fully) read.
  net::awaitable<void> refuse(ServedConnection& conn, Response response, bool head = false) {
    const bool written = co_await write_response(conn, response, head, false);
    if (!written) co_return;
    // Closing with unread request bytes makes the kernel send a reset, which
    // can destroy the answer before the client reads it: read and drop what
    // the client still sends, for a short while.
    boost::system::error_code ignored;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn.stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16 * 1024> sink;
    for (;;) {
      auto [read_ec, n] = co_await conn.stream.async_read_some(net::buffer(sink), TUPLE_AWAITABLE);
      if (read_ec) break;
    }
  }

  net::awaitable<bool> write_response(ServedConnection& conn, Response& response, bool head, bool keep_alive) {
    bhttp::response<bhttp::string_body> message;
    message.version(11);
    message.result(static_cast<unsigned>(response.status));
    copy_headers(response.headers, message);
    message.keep_alive(keep_alive);
    const bool bodiless = response.status / 100 == 1 || response.status == 204 || response.status == 304;
    if (!bodiless) message.body() = std::move(response.body);
    message.prepare_payload();
    if (head) message.body().clear();  // Content-Length still tells the GET size

    conn.stream.expires_after(seconds(options.write_timeout));
    auto [ec, n] = co_await bhttp::async_write(conn.stream, message, TUPLE_AWAITABLE);
    conn.stream.expires_never();
    co_return !ec;
  }

  // Streams the answer; `kept` takes what the client sends meanwhile. A
  // client that knows no chunks (HTTP/1.0) gets the body as it is, ended by
  // the connection's close.
  net::awaitable<bool> write_stream(ServedConnection& conn, beast::flat_buffer& kept, StreamResponse& reply, bool head,
                                    bool keep_alive, bool chunked) {
    bhttp::response<bhttp::empty_body> message;
    message.version(11);
    message.result(static_cast<unsigned>(reply.status));
    copy_headers(reply.headers, message);
    keep_alive = keep_alive && chunked;
    message.keep_alive(keep_alive);
    message.chunked(chunked);
    bhttp::response_serializer<bhttp::empty_body> serializer{message};
    conn.stream.expires_after(seconds(options.write_timeout));
    auto [ec, n] = co_await bhttp::async_write_header(conn.stream, serializer, TUPLE_AWAITABLE);
    conn.stream.expires_never();
    if (ec) co_return false;
    if (head) co_return true;

    ChunkWriter writer(conn.stream, options.write_timeout, reply.probe, chunked);
    std::exception_ptr failure;
    if (reply.producer) {
      co_await (run_producer(reply.producer, writer, failure) || watch_client(conn.stream.socket(), kept, writer));
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const AbortConnection&) {
      } catch (const std::exception& e) {
        // The status is already sent: cutting the connection is the only way
        // left to tell the client that the body is incomplete.
        if (!stopping) log->error("Exception in stream producer: {}", e.what());
      }
      co_return false;
    }
    if (writer.client_gone() || !chunked) co_return false;
    conn.stream.expires_after(seconds(options.write_timeout));
    auto [last_ec, last_n] = co_await net::async_write(conn.stream, bhttp::make_chunk_last(), TUPLE_AWAITABLE);
    conn.stream.expires_never();
    co_return !last_ec;
  }

  void begin_stop() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    for (auto& acceptor : acceptors) acceptor->close(ignored);
    // A connection between requests, or one whose request is still
    // arriving, has nothing admitted: it goes at once. Only requests with
    // their handler get the grace period.
    for (const auto& conn : connections) {
      if (conn->served) continue;
      conn->stream.socket().cancel(ignored);
      // cancel() reaches only a read that waits for bytes: one whose last
      // step has completed but not yet resumed reads on. With the receiving
      // side shut, every further read of the request ends at once.
      if (conn->receiving) conn->stream.socket().shutdown(tcp::socket::shutdown_receive, ignored);
    }
    if (connections.empty()) return;
    grace_timer.expires_after(seconds(options.shutdown_grace));
    grace_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;  // every connection finished in time
      if (!self->connections.empty()) {
        self->log->warn("Cancelling {} connection(s) still busy after the shutdown grace period",
                        self->connections.size());
      }
      self->cancel_busy();
    });
  }

  void cancel_busy() {
    auto remaining = connections;
    for (const auto& conn : remaining) {
      conn->cancel.emit(net::cancellation_type::terminal);
      boost::system::error_code ignored_ec;
      conn->stream.socket().close(ignored_ec);
    }
  }
};

Server::Server(net::io_context& io, Router router, std::vector<Middleware> middleware, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(router), std::move(middleware), options)) {}

Server::~Server() { stop(); }

boost::system::result<std::uint16_t> Server::listen_blocking(std::string host, std::uint16_t port) {
  boost::system::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) {
    // A name such as "localhost": bind its first address.
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return ec;
    if (results.empty()) return boost::system::error_code(net::error::host_not_found);
    address = results.begin()->endpoint().address();
  }
  auto acceptor = std::make_shared<tcp::acceptor>(impl_->io);
  tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  // A program this process starts must not inherit the port (and keep it
  // after this process ends).
  if (!ec) close_on_exec(acceptor->native_handle());
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(tcp::socket::max_listen_connections, ec);
  auto bound = ec ? tcp::endpoint() : acceptor->local_endpoint(ec);
  if (ec) return ec;
  impl_->acceptors.push_back(acceptor);
  if (impl_->started) impl_->spawn_accept_loop(acceptor);
  return bound.port();
}

void Server::start() {
  if (impl_->started) return;
  impl_->started = true;
  for (const auto& acceptor : impl_->acceptors) impl_->spawn_accept_loop(acceptor);
}

void Server::stop() {
  net::dispatch(impl_->io, [impl = impl_] { impl->begin_stop(); });
}

void Server::close_idle(std::function<void()> done) {
  net::dispatch(impl_->io, [impl = impl_, done = std::move(done)] {
    boost::system::error_code ignored;
    for (const auto& conn : impl->connections) {
      if (!conn->idle) continue;
      // The end goes out now, not when the cancelled read resumes: a
      // client that reuses the connection right after `done` finds it
      // closed instead of sending a request into it.
      conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      conn->stream.socket().cancel(ignored);
    }
    if (done) done();
  });
}

void Server::stop_now() {
  net::dispatch(impl_->io, [impl = impl_] {
    impl->begin_stop();
    impl->cancel_busy();
  });
}

}  // namespace lumaro::http
