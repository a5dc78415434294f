// Upstream calls: URL, connection (plain or verified TLS), request, answer
// headers, redirects; the body is read through ResponseStream.
#include "http/client.h"

#include "base/log.h"
#include "http/connection_pool.h"
#include "http/resolve.h"
#include "http/response_stream_impl.h"
#include "http/tls_sessions.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>

namespace lumaro::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace urls = boost::urls;
using tcp = net::ip::tcp;

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connect_error: return "ConnectError";
    case ErrorKind::connect_timeout: return "ConnectTimeout";
    case ErrorKind::read_timeout: return "ReadTimeout";
    case ErrorKind::write_timeout: return "WriteTimeout";
    case ErrorKind::write_error: return "WriteError";
    case ErrorKind::read_error: return "ReadError";
    case ErrorKind::remote_protocol_error: return "RemoteProtocolError";
    case ErrorKind::tls_error: return "TlsError";
    case ErrorKind::invalid_url: return "InvalidUrl";
    case ErrorKind::too_many_redirects: return "TooManyRedirects";
    case ErrorKind::response_too_large: return "ResponseTooLarge";
  }
  return "Unknown";
}

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> deadline_in(double seconds) {
  if (seconds <= 0) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The earlier of a phase's deadline and the exchange's; none when neither is set.
std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

template <class Stream>
void expire_at(Stream& stream, std::optional<Clock::time_point> deadline) {
  auto& lowest = beast::get_lowest_layer(stream);
  if (deadline) {
    lowest.expires_at(*deadline);
  } else {
    lowest.expires_never();
  }
}

struct Target {
  bool tls = false;
  std::string host;  // without IPv6 brackets, for connecting and checking
  std::string port;
  std::string host_header;  // as in the URL
  std::string path;         // path and query
  urls::url url;
};

ClientResult<Target> parse_target(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return ClientError{ErrorKind::invalid_url, "Invalid URL: " + parsed.error().message()};
  const urls::url_view& u = *parsed;
  Target target;
  if (u.scheme_id() == urls::scheme::https) {
    target.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return ClientError{ErrorKind::invalid_url, "Unsupported URL scheme: " + std::string(u.scheme())};
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return ClientError{ErrorKind::invalid_url, "URL has no host"};
  }
  target.host = std::string(u.host_address());
  target.port = u.has_port() ? std::string(u.port()) : (target.tls ? "443" : "80");
  target.host_header = std::string(u.encoded_host_and_port());
  target.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) target.path += "?" + std::string(u.encoded_query());
  target.url = u;
  return target;
}

bool same_origin(const Target& a, const Target& b) {
  return a.tls == b.tls && iequals(a.host, b.host) && a.port == b.port;
}

// The TLS client set-up every call shares: the verifying SSL_CTX and the
// session cache it hands new sessions to. Process-wide by design, like
// OpenSSL's own state: every Client of every library uses it, it is
// configured once here and never replaced, OpenSSL allows concurrent use of
// one SSL_CTX, and the cache is a thread-safe store of resumable sessions
// that only shortens handshakes. It holds no thread and no connection, so
// its end with the statics is harmless.
struct ClientTls {
  TlsSessionCache sessions;  // first: it outlives the context that calls it
  net::ssl::context context{net::ssl::context::tls_client};

  ClientTls() {
    context.set_default_verify_paths();
    context.set_verify_mode(net::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    sessions.install(context.native_handle());
  }
};

ClientTls& client_tls() {
  static ClientTls tls;
  return tls;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// The endpoint of an address and numeric port; nullopt for a name.
std::optional<tcp::endpoint> literal_endpoint(const Target& target) {
  boost::system::error_code ec;
  auto address = net::ip::make_address(target.host, ec);
  unsigned port = 0;
  const char* end = target.port.data() + target.port.size();
  auto [at, parse_ec] = std::from_chars(target.port.data(), end, port);
  if (ec || parse_ec != std::errc{} || at != end || port > 65535) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

ErrorKind read_error_kind(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return ErrorKind::read_timeout;
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
      ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
    return ErrorKind::remote_protocol_error;
  }
  return ErrorKind::read_error;
}

std::string read_error_message(const boost::system::error_code& ec) {
  if (ec == bhttp::error::end_of_stream) return "Server disconnected without sending a response.";
  if (ec == bhttp::error::partial_message || ec == net::ssl::error::stream_truncated) {
    return "peer closed connection without sending complete message body";
  }
  return ec.message();
}

// The request body points into ClientRequest::body, which outlives sending.
using OutgoingRequest = bhttp::request<bhttp::span_body<const char>>;

// A connection, plain or TLS, as the pool keeps it between calls.
template <class Stream>
struct Connection final : PooledConnection {
  template <class... Args>
  explicit Connection(Args&&... args) : stream(std::forward<Args>(args)...) {}
  ~Connection() override { close(); }

  void close() override {
    if (closed) return;
    closed = true;
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) TlsSessionCache::keep_resumable(stream.native_handle());
    // Closing sends the FIN; a separate shutdown would only add a system call.
    beast::get_lowest_layer(stream).close();
  }

  // An idle connection has nothing to read: its end (0 bytes), an error, or
  // bytes (a TLS peer's close_notify among them) all mean it cannot carry
  // another request. The peek consumes nothing.
  bool peer_closed() override {
    if (closed) return true;
    // A peek that does not block by its flag, not by the socket's mode:
    // switching the mode costs a system call each way, and the next
    // asynchronous operation on the socket another one to switch it back.
    // Open and idle, the socket has nothing to read.
    const int fd = beast::get_lowest_layer(stream).socket().native_handle();
    char byte = 0;
    ssize_t n;
    do {
      n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  Stream stream;
  bool closed = false;
};

// The pool's name of a destination: a TLS one never shares with a plain one
// on the same host and port.
std::string destination_of(const Target& target) {
  std::string key = target.tls ? "https://" : "http://";
  key += target.host;
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  key += ":" + target.port;
  return key;
}

// One request on one connection: connect (or take a pooled connection),
// send, read the header; then hand out body pieces until the end, and give
// the connection back to the pool when the answer is complete.
template <class Stream>
class Exchange final : public ResponseStream::Impl {
 public:
  Exchange(const Timeouts& timeouts, std::optional<Clock::time_point> end, ConnectionPool* pool,
           std::string destination)
      : timeouts_(timeouts), end_(end), pool_(pool), destination_(std::move(destination)) {
    parser_.emplace();
  }

  // Takes a kept-alive connection to the destination; false when the pool has none.
  bool take_pooled() {
    if (!pool_) return false;
    auto pooled = pool_->take(destination_);
    if (!pooled) return false;
    connection_.reset(static_cast<Connection<Stream>*>(pooled.release()));
    return true;
  }

  // Drops the connection, for a new attempt at sending the request.
  void start_over() {
    connection_.reset();
    buffer_.clear();
    parser_.emplace();
  }

  template <class... Args>
  net::awaitable<std::optional<ClientError>> connect(const Target& target, Args&... args) {
    connection_ = std::make_unique<Connection<Stream>>(args...);
    auto& stream = connection_->stream;
    const auto deadline = earlier(deadline_in(timeouts_.connect), end_);
    auto past_deadline = [&] { return deadline && Clock::now() >= *deadline; };

    // The lookup counts against the connect deadline too.
    const std::optional<Clock::time_point> lookup_deadline = deadline;
    // An address needs no lookup, so it takes no trip to the resolver's thread.
    Resolved resolved;
    if (auto endpoint = literal_endpoint(target)) {
      resolved.endpoints = tcp::resolver::results_type::create(*endpoint, target.host, target.port);
    } else {
      auto lookup = system_lookup(stream.get_executor(), target.host, target.port, false);
      resolved = co_await await_lookup(std::move(lookup), lookup_deadline);
    }
    if (resolved.timed_out || past_deadline()) {
      co_return ClientError{ErrorKind::connect_timeout, "Timed out resolving " + target.host};
    }
    if (resolved.error) co_return ClientError{ErrorKind::connect_error, resolved.error.message()};
    const auto& endpoints = resolved.endpoints;

    auto& lowest = beast::get_lowest_layer(stream);
    expire_at(stream, deadline);
    auto [connect_ec, endpoint] = co_await lowest.async_connect(endpoints, use_tuple);
    if (connect_ec == beast::error::timeout) co_return ClientError{ErrorKind::connect_timeout, "Timed out connecting"};
    if (connect_ec) co_return ClientError{ErrorKind::connect_error, connect_ec.message()};
    boost::system::error_code ignored;
    lowest.socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      // SNI carries names only, never addresses.
      if (!is_ip_literal(target.host) && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
        co_return ClientError{ErrorKind::tls_error, "Could not set the TLS server name"};
      }
      client_tls().sessions.prepare(stream.native_handle(), target.host + ":" + target.port);
      stream.set_verify_mode(net::ssl::verify_peer);
      stream.set_verify_callback(net::ssl::host_name_verification(target.host));
      auto [tls_ec] = co_await stream.async_handshake(net::ssl::stream_base::client, use_tuple);
      if (tls_ec == beast::error::timeout) {
        co_return ClientError{ErrorKind::connect_timeout, "Timed out in the TLS handshake"};
      }
      if (tls_ec) {
        std::string message = tls_ec.message();
        long verify = SSL_get_verify_result(stream.native_handle());
        if (verify != X509_V_OK) message += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        co_return ClientError{ErrorKind::tls_error, std::move(message)};
      }
    }
    lowest.expires_never();
    co_return std::nullopt;
  }

  net::awaitable<std::optional<ClientError>> send(OutgoingRequest& request) {
    auto& stream = connection_->stream;
    expire_at(stream, earlier(deadline_in(timeouts_.write), end_));
    auto [ec, n] = co_await bhttp::async_write(stream, request, use_tuple);
    beast::get_lowest_layer(stream).expires_never();
    if (ec == beast::error::timeout) co_return ClientError{ErrorKind::write_timeout, "Timed out sending the request"};
    if (ec) co_return ClientError{ErrorKind::write_error, ec.message()};
    co_return std::nullopt;
  }

  net::awaitable<std::optional<ClientError>> read_header(bool head) {
    auto& stream = connection_->stream;
    auto& parser = *parser_;
    parser.body_limit(boost::none);
    parser.header_limit(1024 * 1024);
    if (head) parser.skip(true);
    expire_at(stream, earlier(deadline_in(timeouts_.read), end_));
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer_, parser, use_tuple);
    beast::get_lowest_layer(stream).expires_never();
    if (ec) co_return ClientError{read_error_kind(ec), read_error_message(ec)};
    status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (parser.is_done()) finish();  // HEAD, 204, 304: nothing more to read
    co_return std::nullopt;
  }

  net::awaitable<ClientResult<std::optional<std::string>>> next_piece() override {
    if (deferred_error_) co_return *std::exchange(deferred_error_, std::nullopt);
    while (connection_ && !connection_->closed && !parser_->is_done()) {
      auto& stream = connection_->stream;
      auto& parser = *parser_;
      auto& body = parser.get().body();
      body.data = scratch_.data();
      body.size = scratch_.size();
      expire_at(stream, earlier(deadline_in(timeouts_.read), end_));
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer_, parser, use_tuple);
      beast::get_lowest_layer(stream).expires_never();
      const std::size_t got = scratch_.size() - parser.get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      // TLS peers often close without close_notify; for a body that runs to
      // the end of the connection that is its normal end.
      if (ec == net::ssl::error::stream_truncated && parser.need_eof()) parser.put_eof(ec);
      if (ec) {
        ClientError error{read_error_kind(ec), read_error_message(ec)};
        close();
        if (got == 0) co_return error;
        deferred_error_ = std::move(error);
      } else if (parser.is_done()) {
        finish();
      }
      if (got > 0) co_return std::optional<std::string>(std::string(scratch_.data(), got));
    }
    co_return std::optional<std::string>();
  }

  ~Exchange() override { close(); }

  // Closes the connection: it never goes back to the pool.
  void close() override {
    if (connection_) connection_->close();
  }

 private:
  // The answer is complete: the connection goes back to the pool when it
  // can carry another request (keep-alive, nothing read beyond the answer).
  void finish() {
    if (pool_ && connection_ && !connection_->closed && parser_->keep_alive() && buffer_.size() == 0) {
      pool_->put(destination_, std::move(connection_));
    }
    connection_.reset();
  }

  std::unique_ptr<Connection<Stream>> connection_;
  Timeouts timeouts_;
  std::optional<Clock::time_point> end_;  // of the whole exchange
  ConnectionPool* pool_;
  std::string destination_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::array<char, 16 * 1024> scratch_;
  std::optional<ClientError> deferred_error_;
};

// Headers the client sets itself, and those that must not follow a redirect
// to another origin because they carry credentials.
bool client_owned(std::string_view name) {
  return iequals(name, "host") || iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
         iequals(name, "accept-encoding");
}
bool credential_header(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "proxy-authorization") || iequals(name, "cookie") ||
         iequals(name, "x-api-key");
}

bhttp::request<bhttp::span_body<const char>> build_request(const ClientRequest& request, const Target& target) {
  OutgoingRequest message;
  message.version(11);
  auto verb = bhttp::string_to_verb(request.method);
  if (verb != bhttp::verb::unknown) {
    message.method(verb);
  } else {
    message.method_string(request.method);
  }
  message.target(target.path);
  message.set(bhttp::field::host, target.host_header);
  for (const auto& [name, value] : request.headers) {
    if (client_owned(name)) continue;
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (name.empty() || std::any_of(name.begin(), name.end(), bad) || std::any_of(value.begin(), value.end(), bad)) {
      base::logger("lumaro.http")->warn("Dropped request header with a line break: {}", name);
      continue;
    }
    message.insert(name, value);
  }
  message.set(bhttp::field::accept_encoding, "identity");
  // Sent from where it is: the body is shared by every attempt, never copied.
  const auto body = request.body.view();
  message.body() = bhttp::span_body<const char>::value_type(body.data(), body.size());
  message.prepare_payload();
  return message;
}

template <class Stream, class... Args>
net::awaitable<ClientResult<std::unique_ptr<ResponseStream::Impl>>> exchange(const ClientRequest& request,
                                                                             const Target& target,
                                                                             std::optional<Clock::time_point> end,
                                                                             ConnectionPool* pool, Args&... args) {
  auto call = std::make_unique<Exchange<Stream>>(request.timeouts, end, pool, destination_of(target));
  auto message = build_request(request, target);
  const bool head = request.method == "HEAD";
  const bool pooled = !request.fresh_connection && call->take_pooled();
  if (!pooled) {
    if (auto error = co_await call->connect(target, args...)) co_return *error;
  }
  auto error = co_await call->send(message);
  if (error && pooled && error->kind == ErrorKind::write_error) {
    // The server had closed the idle connection before the request was
    // written whole, so it cannot have acted on it: it goes out once more
    // on a new connection. Once written, a request is never sent again
    // here, whatever follows: the server may have read it, and a retry is
    // the caller's attempt.
    base::logger("lumaro.http")
        ->debug("Pooled connection to {} was closed ({}); opening a new one", destination_of(target), error->message);
    call->start_over();
    error = co_await call->connect(target, args...);
    if (!error) error = co_await call->send(message);
  }
  if (!error) error = co_await call->read_header(head);
  if (error) co_return *error;
  co_return std::unique_ptr<ResponseStream::Impl>(std::move(call));
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

net::awaitable<ClientResult<ResponseStream>> Client::open_stream(ClientRequest request) {
  auto target = parse_target(request.url);
  if (!target.ok()) co_return target.error();
  const auto end = deadline_in(request.timeouts.total);
  for (int redirects = 0;; ++redirects) {
    // No co_await inside ?: here: GCC 12 mishandles the temporaries there.
    std::optional<ClientResult<std::unique_ptr<ResponseStream::Impl>>> opened;
    if (target.value().tls) {
      opened.emplace(co_await exchange<beast::ssl_stream<beast::tcp_stream>>(request, target.value(), end, pool_,
                                                                             executor_, client_tls().context));
    } else {
      opened.emplace(co_await exchange<beast::tcp_stream>(request, target.value(), end, pool_, executor_));
    }
    if (!opened->ok()) co_return opened->error();
    auto& impl = opened->value();
    auto location = find_header(impl->headers, "location");
    if (!request.follow_redirects || !is_redirect(impl->status) || !location) {
      co_return ResponseStream(std::move(impl));
    }
    impl->close();
    if (redirects >= request.max_redirects) {
      co_return ClientError{ErrorKind::too_many_redirects, "Exceeded maximum allowed redirects."};
    }

    auto reference = urls::parse_uri_reference(*location);
    if (!reference) co_return ClientError{ErrorKind::invalid_url, "Invalid redirect location"};
    urls::url next;
    if (auto resolved = urls::resolve(target.value().url, *reference, next); !resolved) {
      co_return ClientError{ErrorKind::invalid_url, "Invalid redirect location"};
    }
    next.remove_fragment();
    auto next_target = parse_target(next.buffer());
    if (!next_target.ok()) co_return next_target.error();

    // As browsers do: 303, and 301/302 after a POST, fetch the new place with GET.
    const int status = impl->status;
    if ((status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const auto& h) { return iequals(h.first, "content-type"); });
    }
    if (!same_origin(target.value(), next_target.value())) {
      std::erase_if(request.headers, [](const auto& h) { return credential_header(h.first); });
    }
    request.url = std::string(next.buffer());
    target = std::move(next_target);
  }
}

net::awaitable<ClientResult<ClientResponse>> Client::request(ClientRequest request) {
  const std::size_t max_body = request.max_body, max_error_body = request.max_error_body;
  auto opened = co_await open_stream(std::move(request));
  if (!opened.ok()) co_return opened.error();
  auto& stream = opened.value();
  std::optional<ClientResult<std::string>> body;
  if (stream.status() >= 400 && max_error_body > 0) {
    body.emplace(co_await stream.read_prefix(max_error_body));
  } else {
    body.emplace(co_await stream.read_all(max_body > 0 ? max_body : static_cast<std::size_t>(-1)));
  }
  if (!body->ok()) co_return body->error();
  co_return ClientResponse{stream.status(), stream.headers(), std::move(body->value())};
}

}  // namespace lumaro::http
