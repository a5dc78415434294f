// HTTP/1.1 client for upstream calls: http and https (the peer and its host
// name always verified), a deadline per phase. A Client borrows an executor
// and, when given one, a ConnectionPool on that executor's loop: a call then
// takes a kept-alive connection to its destination that the server has not
// closed. A request is sent once: should its connection fail after it was
// written, the failure is returned (the server may have read the request),
// and a retry is the caller's decision. Without a pool every call opens its
// own connection. A
// ResponseStream owns its connection and lives on that executor; it hands the
// connection back to the pool after the answer's last byte.
#pragma once

#include "http/headers.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lumaro::http {

class ConnectionPool;

// Seconds per phase: connect (with the TLS handshake), each write, each read.
// A long stream never times out as long as every read brings something,
// unless `total` bounds the whole exchange (connect to the body's last byte,
// redirects included). Zero or less: no deadline.
struct Timeouts {
  double connect = 10;
  double read = 300;
  double write = 60;
  double total = 0;
};

// A request body shared by every attempt that sends it: copying a
// ClientRequest (a retry, a fail-over to another provider) copies no bytes.
// Immutable once made.
class RequestBody {
 public:
  RequestBody() = default;
  RequestBody(std::string text)
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  RequestBody(const char* text) : RequestBody(std::string(text)) {}
  RequestBody(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  void clear() { text_.reset(); }

 private:
  std::shared_ptr<const std::string> text_;
};

// Not an aggregate on purpose: GCC 12 miscompiles aggregate temporaries
// inside a co_await expression (co_await client.request(ClientRequest{...})
// frees memory it does not own); a constructor call is compiled correctly.
struct ClientRequest {
  ClientRequest() = default;
  ClientRequest(std::string method_, std::string url_, Headers headers_ = {}, RequestBody body_ = {},
                Timeouts timeouts_ = {})
      : method(std::move(method_)),
        url(std::move(url_)),
        headers(std::move(headers_)),
        body(std::move(body_)),
        timeouts(timeouts_) {}

  std::string method = "GET";
  std::string url;
  Headers headers;
  RequestBody body;
  Timeouts timeouts;
  bool follow_redirects = false;
  int max_redirects = 5;
  // A new connection even with a pool: the retry after a failure.
  bool fresh_connection = false;
  // Bounds on what request() reads into memory (0: none). An answer with a
  // status below 400 longer than max_body fails with ResponseTooLarge; the
  // body of an error status is cut at max_error_body and the connection
  // dropped.
  std::size_t max_body = 0;
  std::size_t max_error_body = 0;
};

enum class ErrorKind {
  connect_error,
  connect_timeout,
  read_timeout,
  write_timeout,
  write_error,
  read_error,
  remote_protocol_error,
  tls_error,
  invalid_url,
  too_many_redirects,
  response_too_large,  // a body or a line past the reader's bound
};

std::string_view to_string(ErrorKind kind);

struct ClientError {
  ErrorKind kind;
  std::string message;
};

// A value or the ClientError that prevented it.
template <class T>
class ClientResult {
 public:
  ClientResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ClientResult(ClientError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<ClientResult*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  const ClientError& error() const {
    if (ok()) throw std::logic_error("ClientResult holds a value, not an error");
    return std::get<1>(v_);
  }

 private:
  T& checked() {
    if (!ok()) {
      const auto& e = std::get<1>(v_);
      throw std::logic_error("ClientResult holds an error: " + std::string(to_string(e.kind)) + ": " + e.message);
    }
    return std::get<0>(v_);
  }
  std::variant<T, ClientError> v_;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// An answer whose headers have arrived and whose body is read on demand
// (chunked encoding handled). Move-only; closing or destroying it before the
// body's end drops the connection. Status and headers are readable whatever
// the status.
class ResponseStream {
 public:
  struct Impl;
  explicit ResponseStream(std::unique_ptr<Impl> impl);
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  int status() const;
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }

  // The next line without its line end ("\n", "\r\n" or "\r"); std::nullopt
  // at the end of the body. A last line without a line end is returned too.
  // A line longer than `max_length` bytes fails with ResponseTooLarge and
  // drops the connection.
  boost::asio::awaitable<ClientResult<std::optional<std::string>>> read_line(
      std::size_t max_length = static_cast<std::size_t>(-1));
  // As read_line, but the line keeps its line end as it arrived, so that the
  // lines joined are the body byte for byte.
  boost::asio::awaitable<ClientResult<std::optional<std::string>>> read_raw_line(
      std::size_t max_length = static_cast<std::size_t>(-1));
  // The next bytes of the body as they arrive; std::nullopt at the end.
  boost::asio::awaitable<ClientResult<std::optional<std::string>>> read_some();
  // The rest of the body; past `limit` bytes, ResponseTooLarge (the
  // connection dropped).
  boost::asio::awaitable<ClientResult<std::string>> read_all(std::size_t limit = static_cast<std::size_t>(-1));
  // The rest of the body up to `limit` bytes; what follows is not read and
  // the connection is dropped.
  boost::asio::awaitable<ClientResult<std::string>> read_prefix(std::size_t limit);
  // Drops the connection; later reads report the end of the body.
  void close();

 private:
  boost::asio::awaitable<ClientResult<std::optional<std::string>>> next_line(std::size_t max_length, bool keep_end);

  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  explicit Client(boost::asio::any_io_executor executor, ConnectionPool* pool = nullptr)
      : executor_(std::move(executor)), pool_(pool) {}

  // Sends the request and reads the whole answer.
  boost::asio::awaitable<ClientResult<ClientResponse>> request(ClientRequest request);
  // Sends the request and returns once the answer's headers have arrived.
  boost::asio::awaitable<ClientResult<ResponseStream>> open_stream(ClientRequest request);

 private:
  boost::asio::any_io_executor executor_;
  ConnectionPool* pool_;
};

}  // namespace lumaro::http
