// Accepting, reading requests, answering and shutting down connections.
#include "http/server.h"

#include "base/log.h"
#include "http/url_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <unordered_set>

namespace lumaro::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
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
  return !name.empty() && std::none_of(name.begin(), name.end(), bad) &&
         std::none_of(value.begin(), value.end(), bad);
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

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = true;  // waiting for the first byte of a request
  net::cancellation_signal cancel;
  std::string peer_address;
  std::uint16_t peer_port = 0;
};

class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(beast::tcp_stream& stream, double write_timeout) : stream_(stream), write_timeout_(write_timeout) {}

  net::awaitable<bool> write(std::string_view bytes) override {
    if (gone_) co_return false;
    // An empty chunk would end the body; there is nothing to send anyway.
    if (bytes.empty()) co_return true;
    stream_.expires_after(seconds(write_timeout_));
    auto [ec, n] = co_await net::async_write(stream_, bhttp::make_chunk(net::const_buffer(bytes.data(), bytes.size())),
                                              use_tuple);
    stream_.expires_never();
    if (ec) gone_ = true;
    co_return !gone_;
  }

  bool client_gone() const override { return gone_; }
  void mark_gone() { gone_ = true; }

 private:
  beast::tcp_stream& stream_;
  double write_timeout_;
  bool gone_ = false;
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

// Notices a client that hangs up while the producer waits between writes.
// It must stay pending until the producer ends: finishing first would cancel
// the producer, which then could not run its final step normally.
net::awaitable<void> watch_client(tcp::socket& socket, ChunkWriter& writer) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      writer.mark_gone();
      break;
    }
    // Readable: end-of-file (gone), an error (gone), or data, which is a
    // pipelined request that stays in the socket for later.
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) break;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      writer.mark_gone();
      break;
    }
  }
  net::steady_timer forever(socket.get_executor(), net::steady_timer::time_point::max());
  co_await forever.async_wait(net::use_awaitable);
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
  std::unordered_set<std::shared_ptr<Connection>> connections;
  net::steady_timer grace_timer;
  base::Logger log = base::logger("lumaro.http");

  void spawn_accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    net::co_spawn(io, accept_loop(shared_from_this(), std::move(acceptor)), net::detached);
  }

  static net::awaitable<void> accept_loop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (self->stopping || !acceptor->is_open()) co_return;
      if (ec) {
        // Usually out of file descriptors: pause instead of spinning.
        self->log->warn("Accept failed: {}", ec.message());
        net::steady_timer pause(self->io, std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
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
    auto conn = std::make_shared<Connection>(std::move(socket));
    conn->peer_address = address_text(endpoint.address());
    conn->peer_port = endpoint.port();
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

  net::awaitable<void> session(std::shared_ptr<Connection> conn) {
    auto& stream = conn->stream;
    beast::flat_buffer buffer;
    bool keep_alive = true;
    while (keep_alive && !(stopping && buffer.size() == 0)) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser.body_limit(options.body_limit);

      conn->idle = buffer.size() == 0;
      stream.expires_after(seconds(options.idle_timeout));
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
      conn->idle = false;
      if (ec) {
        co_await reject(*conn, ec);
        break;
      }

      stream.expires_after(seconds(options.read_timeout));
      if (iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
        auto [write_ec, written] = co_await bhttp::async_write(stream, go_on, use_tuple);
        if (write_ec) break;
      }
      // Room for the whole body at once: a 100 KB body otherwise arrives in
      // hundreds of small reads.
      if (auto length = parser.content_length()) buffer.reserve(buffer.size() + static_cast<std::size_t>(*length));
      if (!parser.is_done()) {
        auto [body_ec, body_n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
        if (body_ec) {
          co_await reject(*conn, body_ec);
          break;
        }
      }
      stream.expires_never();

      auto message = parser.release();
      keep_alive = message.keep_alive() && !stopping;
      Request request = make_request(std::move(message), *conn);
      const bool head = request.method == "HEAD";

      auto reply = co_await answer(request);
      if (!reply) break;  // the handler cut the connection
      bool ok = false;
      if (auto* response = std::get_if<Response>(&*reply)) {
        ok = co_await write_response(*conn, *response, head, keep_alive);
      } else {
        ok = co_await write_stream(*conn, std::get<StreamResponse>(*reply), head, keep_alive);
      }
      if (!ok) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
  }

  static Request make_request(bhttp::request<bhttp::string_body> message, const Connection& conn) {
    Request request;
    request.method = std::string(message.method_string());
    std::transform(request.method.begin(), request.method.end(), request.method.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    request.target = std::string(message.target());
    std::string_view target = request.target;
    // Absolute form ("http://host/path"), as sent to proxies.
    if (auto scheme_end = target.find("://"); !target.starts_with('/') && scheme_end != std::string_view::npos) {
      auto path_start = target.find('/', scheme_end + 3);
      target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
    }
    auto question = target.find('?');
    request.path = percent_decode(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    request.query_params = parse_query(request.query);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.host = std::string(request.header("host").value_or(""));
    request.body = std::move(message.body());
    request.peer_address = conn.peer_address;
    request.peer_port = conn.peer_port;
    return request;
  }

  // Middleware, then routing: the one place where a handler's exception is
  // caught. std::nullopt means the connection is to be cut.
  net::awaitable<std::optional<Reply>> answer(Request& request) {
    try {
      for (const auto& step : middleware) {
        if (auto early = co_await step(request)) co_return Reply(std::move(*early));
      }
      co_return co_await router.dispatch(request);
    } catch (const AbortConnection&) {
      co_return std::nullopt;
    } catch (const std::exception& e) {
      if (stopping) co_return std::nullopt;  // cancelled at the end of the grace period
      log->error("Exception in handler of {} {}: {}", request.method, request.path, e.what());
    }
    co_return Reply(Response::json(500, boost::json::object{{"detail", "Internal Server Error"}}));
  }

  // Answers a request that could not be read, when there is anything to say.
  net::awaitable<void> reject(Connection& conn, boost::system::error_code ec) {
    std::optional<Response> response;
    if (ec == bhttp::error::body_limit) {
      response = Response::json(413, boost::json::object{{"detail", "Request Entity Too Large"}});
    } else if (ec == bhttp::error::header_limit) {
      response = Response::json(431, boost::json::object{{"detail", "Request Header Fields Too Large"}});
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
               ec != bhttp::error::partial_message) {
      response = Response::json(400, boost::json::object{{"detail", "Bad Request"}});
    }
    if (!response) co_return;
    if (!co_await write_response(conn, *response, false, false)) co_return;
    // Closing with unread request bytes makes the kernel send a reset, which
    // can destroy the answer before the client reads it: read and drop what
    // the client still sends, for a short while.
    boost::system::error_code ignored;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn.stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16 * 1024> sink;
    for (;;) {
      auto [read_ec, n] = co_await conn.stream.async_read_some(net::buffer(sink), use_tuple);
      if (read_ec) break;
    }
  }

  net::awaitable<bool> write_response(Connection& conn, Response& response, bool head, bool keep_alive) {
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
    auto [ec, n] = co_await bhttp::async_write(conn.stream, message, use_tuple);
    conn.stream.expires_never();
    co_return !ec;
  }

  net::awaitable<bool> write_stream(Connection& conn, StreamResponse& reply, bool head, bool keep_alive) {
    bhttp::response<bhttp::empty_body> message;
    message.version(11);
    message.result(static_cast<unsigned>(reply.status));
    copy_headers(reply.headers, message);
    message.keep_alive(keep_alive);
    message.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer{message};
    conn.stream.expires_after(seconds(options.write_timeout));
    auto [ec, n] = co_await bhttp::async_write_header(conn.stream, serializer, use_tuple);
    conn.stream.expires_never();
    if (ec) co_return false;
    if (head) co_return true;

    ChunkWriter writer(conn.stream, options.write_timeout);
    std::exception_ptr failure;
    if (reply.producer) {
      co_await (run_producer(reply.producer, writer, failure) || watch_client(conn.stream.socket(), writer));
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
    if (writer.client_gone()) co_return false;
    conn.stream.expires_after(seconds(options.write_timeout));
    auto [last_ec, last_n] = co_await net::async_write(conn.stream, bhttp::make_chunk_last(), use_tuple);
    conn.stream.expires_never();
    co_return !last_ec;
  }

  void begin_stop() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    for (auto& acceptor : acceptors) acceptor->close(ignored);
    for (const auto& conn : connections) {
      if (conn->idle) conn->stream.socket().cancel(ignored);
    }
    if (connections.empty()) return;
    grace_timer.expires_after(seconds(options.shutdown_grace));
    grace_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;  // every connection finished in time
      auto remaining = self->connections;
      if (!remaining.empty()) {
        self->log->warn("Cancelling {} connection(s) still busy after the shutdown grace period", remaining.size());
      }
      for (const auto& conn : remaining) {
        conn->cancel.emit(net::cancellation_type::terminal);
        boost::system::error_code ignored_ec;
        conn->stream.socket().close(ignored_ec);
      }
    });
  }
};

Server::Server(net::io_context& io, Router router, std::vector<Middleware> middleware, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(router), std::move(middleware), options)) {}

Server::~Server() { stop(); }

boost::system::result<std::uint16_t> Server::listen(std::string host, std::uint16_t port) {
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

}  // namespace lumaro::http
