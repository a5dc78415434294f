/*
 * Runs the HTTP Client end to end over real loopback sockets. Each test drives requests through
 * run_coro and checks either the answer or the error kind a failure maps to. RawServer runs a
 * per-connection coroutine script on its own thread to act as a misbehaving peer: silent,
 * trickling, truncated, reset or holding an untrusted certificate. TestServer with a Router covers
 * well-formed exchanges such as headers, HEAD, ranges and redirects. TlsSessionCache and
 * await_lookup are driven directly. The pool tests put a Client over a ConnectionPool in front of
 * a fake upstream, then count accepted connections and upstream requests to show when a kept-alive
 * connection is reused, discarded or kept apart.
 */
#include "http/client.h"

#include "base/clock.h"
#include "fakes/fake_upstream.h"
#include "fakes/run_coro.h"
#include "fakes/test_server.h"
#include "fakes/upstream_front.h"
#include "http/connection_pool.h"
#include "http/resolve.h"
#include "http/tls_sessions.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <thread>

namespace lumaro::http {
namespace {

namespace net = boost::asio;
using fakes::run_coro;
using fakes::TestServer;
using tcp = net::ip::tcp;
// With as_tuple, an awaited operation yields (error_code, result) instead of throwing, so loops
// such as accept_loop and wait_until_client_closes can end on an error without exceptions.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// A new Client is built on the coroutine's executor for every call, so no state carries from one
// call to the next. Capturing request by reference holds because run_coro hands back the
// coroutine's result, so the coroutine has finished before call returns.
ClientResult<ClientResponse> call(ClientRequest request) {
  return run_coro([&]() -> net::awaitable<ClientResult<ClientResponse>> {
    Client client(co_await net::this_coro::executor);
    co_return co_await client.request(request);
  }());
}

// The three timeouts are connect, read and write seconds, as the tests below use them; one test
// adds a fourth value, an overall deadline.
ClientResult<ClientResponse> get(std::string url, Timeouts timeouts = {5, 5, 5}) {
  return call(ClientRequest{"GET", std::move(url), {}, {}, timeouts});
}

// A server that plays a script on each raw connection, for answers our own
// server would never give. Runs on its own thread.
class RawServer {
 public:
  using Script = std::function<net::awaitable<void>(tcp::socket&)>;

  // The socket listens as soon as it is constructed but accepts nothing until serve(). With a
  // backlog of 0, a single unaccepted connection fills the queue, which the connect-timeout test
  // relies on.
  explicit RawServer(Script script, int backlog = tcp::socket::max_listen_connections)
      : acceptor_(io_), script_(std::move(script)) {
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen(backlog);
    // Binding to port 0 lets the system pick a free port, so the real port is read back only after
    // bind.
    port_ = acceptor_.local_endpoint().port();
  }
  ~RawServer() {
    // Stopping the context first is required: io_.run() would otherwise keep serving the endless
    // accept_loop, and join would never return.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Call this at most once. Assigning to thread_ while it still holds a joinable thread would
  // terminate the program.
  RawServer& serve() {
    net::co_spawn(io_, accept_loop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
    return *this;
  }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::uint16_t port() const { return port_; }

 private:
  net::awaitable<void> accept_loop() {
    for (;;) {
      // Each accepted socket gets its own detached coroutine, so scripts for several connections
      // run at once. The loop ends on the first accept error, such as when io_ is stopped.
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      net::co_spawn(io_, play(std::move(socket)), net::detached);
    }
  }
  // The socket lives in this coroutine's frame and the script only borrows it. It closes when play
  // returns, which is how a script that just returns ends the connection.
  net::awaitable<void> play(tcp::socket socket) {
    try {
      co_await script_(socket);
    } catch (const std::exception&) {
      // the client went away first: nothing to check here
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  Script script_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Reads up to the blank line that ends the request head and throws the bytes away. Bytes past the
// delimiter that arrive in the same read are discarded too, so any request body is not consumed in
// order.
net::awaitable<void> read_request_head(tcp::socket& socket) {
  std::string head;
  co_await net::async_read_until(socket, net::dynamic_buffer(head), "\r\n\r\n", net::use_awaitable);
}

// Reads and discards until any error, end of stream included. This keeps the server side open
// until the client gives up, for example at one of its timeouts.
net::awaitable<void> wait_until_client_closes(tcp::socket& socket) {
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(sink), use_tuple);
    if (ec) co_return;
  }
}

// text is taken by value so the buffer outlives the suspended write.
net::awaitable<void> write_text(tcp::socket& socket, std::string text) {
  co_await net::async_write(socket, net::buffer(text), net::use_awaitable);
}

TEST(Client, InvalidUrlsAreRefusedBeforeAnyConnection) {
  // Each string lacks a supported scheme, a host or both. The empty string is included as the
  // degenerate case.
  for (const char* url : {"not a url", "ftp://example.com/file", "http://", "http:///no-host", "://x", ""}) {
    SCOPED_TRACE(url);
    auto result = get(url);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::invalid_url);
  }
}

TEST(Client, ConnectionRefusedIsAConnectError) {
  std::uint16_t closed_port;
  {
    net::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  auto result = get("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::connect_error);
  EXPECT_EQ(to_string(result.error().kind), "ConnectError");
}

TEST(Client, ConnectTimeoutWhenTheListenQueueIsFull) {
  // A listener with a full accept queue drops new connection attempts.
  RawServer server([](tcp::socket&) -> net::awaitable<void> { co_return; }, 0);
  net::io_context io;
  tcp::socket filler(io);
  // The filler's connection is never accepted because serve() is not called, so it occupies the
  // listen queue. The client's attempt then waits out its connect timeout.
  filler.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  // All three timeouts are short so the test ends quickly whichever phase stalls.
  auto result = get(server.url(), {0.2, 0.2, 0.2});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::connect_timeout) << result.error().message;
}

TEST(Client, SilentServerGivesReadTimeout) {
  RawServer server([](tcp::socket& socket) -> net::awaitable<void> {
    co_await read_request_head(socket);
    co_await wait_until_client_closes(socket);
  });
  server.serve();
  // Only the read timeout is short: the script reads the request and then sends nothing.
  auto result = get(server.url(), {5, 0.2, 5});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::read_timeout);
}

// A body that trickles in never trips the per-read deadline; the whole
// exchange's deadline ends it all the same.
TEST(Client, TheOverallDeadlineEndsATricklingAnswer) {
  RawServer server([](tcp::socket& socket) -> net::awaitable<void> {
    co_await read_request_head(socket);
    // The server promises 1000 bytes and sends one every 100 ms, well inside the 1 s read timeout,
    // but the whole body would take about 100 s.
    co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    for (;;) {
      net::steady_timer pause(socket.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(net::use_awaitable);
      co_await write_text(socket, "x");
    }
  });
  server.serve();
  const auto started = std::chrono::steady_clock::now();
  // The fourth value, 0.6 s, is the overall deadline; it ends the exchange after roughly six body
  // bytes. The kind is still read_timeout, and the elapsed-time bound shows the deadline, not the
  // per-read timeout, ended it.
  auto result = get(server.url(), {5, 1, 5, 0.6});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::read_timeout);
  EXPECT_LT(took, 2.0);
}

TEST(Client, ServerThatStopsReadingGivesWriteTimeout) {
  RawServer server([](tcp::socket& socket) -> net::awaitable<void> {
    // The script never reads, so bytes the client writes pile up in the socket buffers of both
    // ends.
    net::steady_timer never(socket.get_executor(), net::steady_timer::time_point::max());
    co_await never.async_wait(net::use_awaitable);
  });
  server.serve();
  // A 32 MiB body is large enough to fill those buffers, so a write stalls and the 0.2 s write
  // timeout fires.
  auto result = call(ClientRequest{"POST", server.url(), {}, std::string(32 * 1024 * 1024, 'x'), {5, 5, 0.2}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::write_timeout);
}

TEST(Client, BrokenAnswersMapToTheirErrorKinds) {
  struct Case {
    const char* name;
    std::string answer;
    bool reset;
    // Every clean close before the answer is complete is a remote_protocol_error; only the reset
    // case is expected as a read_error.
    ErrorKind kind;
  } cases[] = {
      {"closed before answering", "", false, ErrorKind::remote_protocol_error},
      {"closed inside the header", "HTTP/1.1 200 OK\r\nContent-Le", false, ErrorKind::remote_protocol_error},
      {"short Content-Length body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false,
       ErrorKind::remote_protocol_error},
      {"chunked body cut mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello", false,
       ErrorKind::remote_protocol_error},
      {"garbage status line", "SMTP ready\r\n\r\n", false, ErrorKind::remote_protocol_error},
      {"reset mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true, ErrorKind::read_error},
  };
  // Each case gets its own server. Its lambda captures c by reference, which holds because the
  // server is destroyed at the end of the iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](tcp::socket& socket) -> net::awaitable<void> {
      co_await read_request_head(socket);
      if (!c.answer.empty()) co_await write_text(socket, c.answer);
      // SO_LINGER on with a zero timeout makes close() send a TCP reset instead of an orderly FIN.
      // The client then sees a failed read rather than end of stream.
      if (c.reset) socket.set_option(tcp::socket::linger(true, 0));
      socket.close();
    });
    server.serve();
    auto result = get(server.url());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
  }
}

TEST(Client, ReadLineFollowsChunkedEventsSplitAcrossWrites) {
  RawServer server([](tcp::socket& socket) -> net::awaitable<void> {
    co_await read_request_head(socket);
    // Disabling Nagle's algorithm sends each small write without waiting to merge it with the next
    // one, so the pieces tend to arrive separately.
    socket.set_option(tcp::no_delay(true));
    co_await write_text(socket,
                        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Lines cut across chunks, chunks cut across writes (inside sizes,
    // data and line ends).
    std::string body;
    // Chunk boundaries split a JSON value, a line and a CRLF pair. The first chunk is 19 bytes
    // ("event: a\n" is 9, plus 10), so its size line is "13\r\n".
    for (std::string chunk : {"event: a\ndata: {\"x\"", ":1}\r\n\r\nda", "ta: [DONE]\r", "\n\r\n"}) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      body += size + chunk + "\r\n";
    }
    body += "0\r\n\r\n";
    // Writing seven bytes at a time cuts the stream inside chunk-size lines, inside data and
    // between CR and LF.
    for (std::size_t at = 0; at < body.size(); at += 7) co_await write_text(socket, body.substr(at, 7));
    co_await wait_until_client_closes(socket);
  });
  server.serve();
  run_coro([&]() -> net::awaitable<void> {
    Client client(co_await net::this_coro::executor);
    auto opened = co_await client.open_stream(ClientRequest{"GET", server.url(), {}, {}, {5, 5, 5}});
    CO_ASSERT(opened.ok(), opened.error().message);
    std::vector<std::string> lines;
    for (;;) {
      auto line = co_await opened.value().read_line();
      CO_ASSERT(line.ok(), line.error().message);
      // read_line yields an empty optional at the end of the stream, after the final zero-size
      // chunk.
      if (!line.value()) break;
      lines.push_back(*line.value());
    }
    // Lines end in either "\n" or "\r\n", and the terminators are stripped. The empty strings are
    // the blank lines that close each event.
    EXPECT_EQ(lines, (std::vector<std::string>{"event: a", "data: {\"x\":1}", "", "data: [DONE]", ""}));
  }());
}

TEST(Client, SendsHostIdentityEncodingAndContentLength) {
  Router router;
  // The handler echoes every header it received as a JSON object, so the test can check what went
  // on the wire.
  router.add("POST", "/echo", [](Request& request) -> net::awaitable<Reply> {
    boost::json::object seen;
    for (const auto& [name, value] : request.headers) seen[name] = value;
    co_return Response::json(200, seen);
  });
  TestServer server(std::move(router));
  auto result = call(ClientRequest{"POST",
                                   server.url() + "/echo",
                                   {{"Accept-Encoding", "gzip"}, {"X-Test", "kept"}, {"Bad", "a\r\nInjected: 1"}},
                                   "{\"a\":1}",
                                   {5, 5, 5}});
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto seen = boost::json::parse(result.value().body).as_object();
  // A missing header reads as an empty string, so the comparisons below fail without throwing.
  auto text = [&](const char* name) { return seen.contains(name) ? std::string(seen.at(name).as_string()) : ""; };
  EXPECT_EQ(text("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // Although the caller asked for gzip, the client sends identity in its place.
  EXPECT_EQ(text("Accept-Encoding"), "identity");
  // The body {"a":1} is 7 bytes long.
  EXPECT_EQ(text("Content-Length"), "7");
  EXPECT_EQ(text("X-Test"), "kept");
  EXPECT_FALSE(seen.contains("Injected"));
  EXPECT_FALSE(seen.contains("Bad"));
}

// An address is connected to without a lookup, a name through the
// resolver: both must reach the server.
TEST(Client, AddressesAndNamesBothReachTheServer) {
  Router router;
  router.add("GET", "/ping", [](Request&) -> net::awaitable<Reply> { co_return Response::json(200, {}); });
  TestServer server(std::move(router));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    net::io_context io;
    boost::system::error_code unresolved;
    // The resolver is tried first, and a name this machine cannot resolve is skipped rather than
    // failed.
    tcp::resolver(io).resolve(host, "80", unresolved);
    if (unresolved) continue;  // a machine without a hosts entry for the name
    auto result = get("http://" + host + ":" + std::to_string(server.port()) + "/ping");
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.value().status, 200);
  }
}

TEST(Client, HeadAndRangeRequests) {
  Router router;
  router.add("GET", "/file", [](Request& request) -> net::awaitable<Reply> {
    const std::string content = "0123456789";
    // Only this exact header value gets the partial answer; anything else gets the full ten bytes.
    if (request.header("range") == "bytes=2-5") {
      co_return Response{206, {{"content-range", "bytes 2-5/10"}}, content.substr(2, 4)};
    }
    co_return Response::text(200, content);
  });
  TestServer server(std::move(router));

  auto head = call(ClientRequest{"HEAD", server.url() + "/file", {}, {}, {5, 5, 5}});
  ASSERT_TRUE(head.ok()) << head.error().message;
  EXPECT_EQ(head.value().status, 200);
  // The answer to HEAD carries the length of the full body but no body bytes.
  EXPECT_EQ(head.value().header("content-length"), "10");
  EXPECT_EQ(head.value().body, "");

  auto range = call(ClientRequest{"GET", server.url() + "/file", {{"Range", "bytes=2-5"}}, {}, {5, 5, 5}});
  ASSERT_TRUE(range.ok()) << range.error().message;
  EXPECT_EQ(range.value().status, 206);
  EXPECT_EQ(range.value().header("Content-Range"), "bytes 2-5/10");
  // Bytes 2 through 5 of "0123456789" are "2345".
  EXPECT_EQ(range.value().body, "2345");
}

TEST(Client, RedirectsAreFollowedOnlyWhenAsked) {
  Router elsewhere_routes;
  elsewhere_routes.add("GET", "/echo", [](Request& request) -> net::awaitable<Reply> {
    co_return Response::text(200, "authorization=" + std::string(request.header("authorization").value_or("none")));
  });
  TestServer elsewhere(std::move(elsewhere_routes));

  Router router;
  // Returns a handler that always redirects to location with the given status.
  auto to = [](std::string location, int status) {
    return [location, status](Request&) -> net::awaitable<Reply> { co_return Response::redirect(location, status); };
  };
  router.add("POST", "/see-other", to("/target?x=1", 302));
  // The relative location "target" resolves against /keep to /target on the same server.
  router.add("POST", "/keep", to("target", 307));
  router.add("GET", "/loop", to("/loop", 307));
  // This location is an absolute URL on the second server, so it is another origin.
  router.add("GET", "/away", to(elsewhere.url() + "/echo", 307));
  auto target = [](Request& request) -> net::awaitable<Reply> {
    // The target echoes method, query, body and Authorization, so one string shows what the
    // redirected request carried.
    co_return Response::text(200, request.method + " " + request.query + " " + request.body + " authorization=" +
                                      std::string(request.header("authorization").value_or("none")));
  };
  router.add("GET", "/target", target);
  router.add("POST", "/target", target);
  TestServer server(std::move(router));

  auto follow = [&](std::string method, std::string path, int max_redirects = 5) {
    ClientRequest request(method, server.url() + path, {{"Authorization", "Bearer sk-secret"}}, "body", {5, 5, 5});
    request.follow_redirects = true;
    request.max_redirects = max_redirects;
    return call(request);
  };
  auto not_followed = call(ClientRequest{"POST", server.url() + "/see-other", {}, "body", {5, 5, 5}});
  // Without follow_redirects, the 302 comes back as the answer itself, Location included.
  EXPECT_EQ(not_followed.value().status, 302);
  EXPECT_EQ(not_followed.value().header("location"), "/target?x=1");

  // After a 302 the POST turns into a GET without a body, which leaves two spaces between the
  // query and "authorization". The query from the location is kept, and so is the header on the
  // same origin.
  EXPECT_EQ(follow("POST", "/see-other").value().body, "GET x=1  authorization=Bearer sk-secret");
  // A 307 keeps both the method and the body.
  EXPECT_EQ(follow("POST", "/keep").value().body, "POST  body authorization=Bearer sk-secret");
  EXPECT_EQ(follow("GET", "/away").value().body, "authorization=none");  // credentials stay with their origin
  // /loop redirects to itself, so the limit of 3 is exceeded.
  auto loop = follow("GET", "/loop", 3);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().kind, ErrorKind::too_many_redirects);
}

// A throwaway certificate for 127.0.0.1 that no trust store knows.
struct SelfSigned {
  SelfSigned() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key;
  X509* cert;
};

TEST(Client, UntrustedCertificateIsATlsError) {
  SelfSigned identity;
  net::ssl::context context(net::ssl::context::tls_server);
  ASSERT_EQ(SSL_CTX_use_certificate(context.native_handle(), identity.cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(context.native_handle(), identity.key), 1);
  RawServer server([&](tcp::socket& socket) -> net::awaitable<void> {
    net::ssl::stream<tcp::socket> tls(std::move(socket), context);
    // The handshake result is ignored because the client is expected to abort it once verification
    // fails.
    co_await tls.async_handshake(net::ssl::stream_base::server, use_tuple);
  });
  server.serve();

  auto result = get("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::tls_error);
  // The message must mention the certificate, so the cause is visible and not only the kind.
  EXPECT_NE(result.error().message.find("certificate"), std::string::npos) << result.error().message;
}

// Serves TLS handshakes with the given identity, sends one byte (which
// carries any TLS 1.3 session ticket along) and closes.
RawServer::Script tls_hello(net::ssl::context& context) {
  // Captures context by reference, so the caller keeps the context alive for as long as the server
  // runs. In the test it is declared before the server and therefore outlives it.
  return [&context](tcp::socket& socket) -> net::awaitable<void> {
    net::ssl::stream<tcp::socket> tls(std::move(socket), context);
    co_await tls.async_handshake(net::ssl::stream_base::server, net::use_awaitable);
    co_await net::async_write(tls, net::buffer("!", 1), net::use_awaitable);
    // Shutdown errors are ignored: the client may already have gone.
    co_await tls.async_shutdown(use_tuple);
  };
}

TEST(TlsSessionCache, ResumesTheSessionOfTheSameHostAndPortOnly) {
  SelfSigned identity;
  net::ssl::context server_context(net::ssl::context::tls_server);
  ASSERT_EQ(SSL_CTX_use_certificate(server_context.native_handle(), identity.cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(server_context.native_handle(), identity.key), 1);
  RawServer server(tls_hello(server_context));
  server.serve();

  TlsSessionCache cache;
  // Both protocol versions are run because TLS 1.3 delivers session tickets after the handshake,
  // while TLS 1.2 settles resumption inside it.
  for (long version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    net::ssl::context client_context(net::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(client_context.native_handle(), version);
    SSL_CTX_set_max_proto_version(client_context.native_handle(), version);
    // Installing the cache on the client context lets sessions from these handshakes be stored and
    // offered again.
    cache.install(client_context.native_handle());
    // Returns whether the handshake resumed a session.
    auto connect = [&](const std::string& key, bool keep = true) {
      net::io_context io;
      net::ssl::stream<tcp::socket> tls(io, client_context);
      tls.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
      // The key must be set before the handshake so a stored session for it can be offered.
      cache.prepare(tls.native_handle(), key);
      tls.handshake(net::ssl::stream_base::client);
      char byte;
      // Reading the byte processes any TLS 1.3 ticket that arrived after the handshake, before the
      // session is kept or checked.
      net::read(tls, net::buffer(&byte, 1));
      if (keep) TlsSessionCache::keep_resumable(tls.native_handle());
      return SSL_session_reused(tls.native_handle()) == 1;
    };
    // Including the version in the key keeps the TLS 1.2 and TLS 1.3 sessions apart.
    const std::string key = "127.0.0.1:" + std::to_string(server.port()) + "/" + std::to_string(version);
    EXPECT_FALSE(connect(key));
    EXPECT_TRUE(connect(key));
    EXPECT_FALSE(connect("other.example:443/" + std::to_string(version)));
    // Dropped without care, a connection voids its session.
    EXPECT_TRUE(connect(key, false));
    EXPECT_FALSE(connect(key));
  }
  // Two keys (the server's and other.example) for each of two versions give four entries.
  EXPECT_EQ(cache.size(), 4u);
}

TEST(Resolve, LookupIsAbandonedAtTheDeadline) {
  struct Case {
    bool answers;  // the lookup answers before the deadline
    bool timed_out;
  };
  // One lookup answers at once; the other never does.
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    LookupDone pending;
    auto resolved = run_coro([&]() -> net::awaitable<Resolved> {
      StartLookup start = [&](LookupDone done) {
        if (c.answers) {
          // done is called inside start, before await_lookup has waited at all, so the answer
          // beats even a deadline that is already due.
          done({},
               tcp::resolver::results_type::create(tcp::endpoint(net::ip::make_address("127.0.0.1"), 80), "h", "80"));
        } else {
          pending = std::move(done);  // a DNS server that never answers
        }
      };
      // Already due: a lookup that has not answered by now has missed it.
      co_return co_await await_lookup(std::move(start), std::chrono::steady_clock::now());
    }());
    EXPECT_EQ(resolved.timed_out, c.timed_out);
    EXPECT_EQ(resolved.endpoints.size(), c.answers ? 1u : 0u);
    // The stored callback is invoked after await_lookup has returned. The late answer must be
    // ignored without touching the finished wait.
    if (pending) pending(net::error::host_not_found, {});  // a late answer is dropped
  }
}

TEST(Client, CopiesOfARequestShareItsBody) {
  ClientRequest first("POST", "http://127.0.0.1:1/", {}, std::string(100 * 1024, 'b'));
  ClientRequest retry = first;
  // The copy points at the same bytes as the original. Yet clear() on the copy leaves the
  // original's 100 KiB body intact.
  EXPECT_EQ(retry.body.view().data(), first.body.view().data());
  retry.body.clear();
  EXPECT_EQ(first.body.size(), 100u * 1024);
}

// --- Kept-alive connections ---------------------------------------------------

struct PoolFixture {
  fakes::FakeUpstream upstream;
  // The client talks to the front, which forwards to the fake upstream. The front counts accepted
  // connections and can close or half-close them.
  fakes::UpstreamFront front{upstream.port()};

  ClientRequest chat(Timeouts timeouts = {5, 5, 5}) const {
    return ClientRequest("POST", front.url() + "/chat/completions", {{"Content-Type", "application/json"}},
                         R"({"model":"fake-model","messages":[]})", timeouts);
  }
  ClientRequest streamed_chat() const {
    return ClientRequest("POST", front.url() + "/chat/completions", {{"Content-Type", "application/json"}},
                         R"({"model":"fake-model","stream":true,"messages":[]})", Timeouts{5, 5, 5});
  }
};

// Runs `body` with a pool on the test's loop; the pool is closed before the loop ends.
template <class F>
void with_pool(F body, PoolOptions options = {}) {
  run_coro([&]() -> net::awaitable<void> {
    // The pool is declared before the client, so the client is destroyed first. The pool then
    // closes its idle connections while the loop still runs.
    ConnectionPool pool(options);
    Client client(co_await net::this_coro::executor, &pool);
    co_await body(client, pool);
  }());
}

TEST(ConnectionPool, SequentialRequestsShareOneConnection) {
  PoolFixture f;
  with_pool([&](Client& client, ConnectionPool& pool) -> net::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      auto r = co_await client.request(f.chat());
      CO_ASSERT(r.ok() && r.value().status == 200, i);
    }
    EXPECT_EQ(pool.idle_count(), 1u);
  });
  // One hundred sequential requests were carried on one accepted connection.
  EXPECT_EQ(f.front.accepted(), 1u);
  EXPECT_EQ(f.upstream.request_count(), 100u);
}

// A kept-alive connection the server closed while it was idle is never
// used for a request: the server may still read what is written to it
// (half-closed), and the request would then arrive twice.
TEST(ConnectionPool, AConnectionTheServerClosedWhileIdleIsNeverUsed) {
  for (bool half : {false, true}) {
    SCOPED_TRACE(half ? "half-closed, the server still reads" : "closed");
    PoolFixture f;
    with_pool([&](Client& client, ConnectionPool& pool) -> net::awaitable<void> {
      CO_ASSERT((co_await client.request(f.chat())).ok());
      // In the half-closed case the front stops sending but still reads, so a request written
      // there could still reach the upstream.
      if (half) f.front.half_close_connections();
      else f.front.close_connections();
      auto second = co_await client.request(f.chat());
      CO_ASSERT(second.ok(), second.error().message);
      EXPECT_EQ(second.value().status, 200);
      EXPECT_EQ(pool.idle_count(), 1u);  // only the new one
    });
    // Two accepted connections and two upstream requests show that the stale connection got no
    // bytes.
    EXPECT_EQ(f.front.accepted(), 2u);
    EXPECT_EQ(f.upstream.request_count(), 2u);
  }
}

// Once written, a request is not sent again by the client, even on a
// connection taken from the pool: the server may have read it.
TEST(ConnectionPool, ARequestTheServerReadBeforeDroppingIsNotSentAgain) {
  PoolFixture f;
  with_pool([&](Client& client, ConnectionPool&) -> net::awaitable<void> {
    CO_ASSERT((co_await client.request(f.chat())).ok());
    // The upstream reads the next request and drops the connection without answering.
    f.upstream.push(fakes::ScriptedReply::dropped());
    auto second = co_await client.request(f.chat());
    CO_ASSERT(!second.ok());
    EXPECT_EQ(second.error().kind, ErrorKind::remote_protocol_error);
  });
  // The upstream saw exactly two requests, so the client did not send the dropped one again.
  EXPECT_EQ(f.upstream.request_count(), 2u);
}

TEST(ConnectionPool, AFreshRequestNeverTakesAPooledConnection) {
  PoolFixture f;
  with_pool([&](Client& client, ConnectionPool& pool) -> net::awaitable<void> {
    CO_ASSERT((co_await client.request(f.chat())).ok());
    auto retry = f.chat();
    // fresh_connection skips the pool when connecting, yet the connection is still put back
    // afterwards, which leaves two idle.
    retry.fresh_connection = true;
    CO_ASSERT((co_await client.request(retry)).ok());
    EXPECT_EQ(pool.idle_count(), 2u);  // both came back
  });
  EXPECT_EQ(f.front.accepted(), 2u);
}

// A connection goes back only after the answer's last byte, never after a
// stream its reader abandoned or one the server asked to close.
TEST(ConnectionPool, OnlyCompleteKeptAliveAnswersReturnTheirConnection) {
  struct Case {
    const char* name;
    bool close_header;
    bool abandon_stream;
    std::size_t idle_after;
  } cases[] = {
      {"complete stream", false, false, 1},
      {"stream abandoned after its first line", false, true, 0},
      {"Connection: close", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFixture f;
    if (c.close_header) {
      // The first streamed answer carries Connection: close, so its connection must not be pooled.
      auto reply = fakes::ScriptedReply::with_events(fakes::FakeUpstream::chat_events("fake-model", true));
      reply.headers = {{"Connection", "close"}};
      f.upstream.push(reply);
    }
    with_pool([&](Client& client, ConnectionPool& pool) -> net::awaitable<void> {
      auto opened = co_await client.open_stream(f.streamed_chat());
      CO_ASSERT(opened.ok(), opened.error().message);
      if (c.abandon_stream) {
        auto line = co_await opened.value().read_line();
        CO_ASSERT(line.ok() && line.value());
        // Closing a stream before its end discards the connection, since the unread rest of the
        // answer would corrupt the next exchange.
        opened.value().close();
      } else {
        auto all = co_await opened.value().read_all();
        CO_ASSERT(all.ok());
        EXPECT_NE(all.value().find("[DONE]"), std::string::npos);
      }
      EXPECT_EQ(pool.idle_count(), c.idle_after);
      CO_ASSERT((co_await client.request(f.chat())).ok());
    });
    // Only when a connection went back to the pool does the follow-up request reuse it; otherwise
    // the front accepts a second one.
    EXPECT_EQ(f.front.accepted(), c.idle_after == 1 ? 1u : 2u);
  }
}

TEST(ConnectionPool, IdleConnectionsExpire) {
  PoolFixture f;
  base::FakeClock clock;
  with_pool(
      [&](Client& client, ConnectionPool&) -> net::awaitable<void> {
        CO_ASSERT((co_await client.request(f.chat())).ok());
        // Worked example with idle_seconds 60: the connection went idle at time 0, and at 59 it is
        // 59 s old, so it is reused. It goes back idle at 59; advancing 60 to 119 makes it exactly
        // 60 s old, which counts as expired.
        clock.advance(59);
        CO_ASSERT((co_await client.request(f.chat())).ok());  // still young: reused
        clock.advance(60);
        CO_ASSERT((co_await client.request(f.chat())).ok());  // expired: a new one
      },
      PoolOptions{.idle_seconds = 60, .max_idle_per_destination = 32, .clock = &clock});
  EXPECT_EQ(f.front.accepted(), 2u);
}

TEST(ConnectionPool, KeepsAtMostItsLimitPerDestination) {
  PoolFixture f;
  with_pool(
      [&](Client& client, ConnectionPool& pool) -> net::awaitable<void> {
        // Three answers in flight at once need three connections; two stay.
        auto ex = co_await net::this_coro::executor;
        // The spawned coroutines are detached, so the test polls their shared counter every 5 ms
        // instead of awaiting them.
        int done = 0;
        for (int i = 0; i < 3; ++i) {
          net::co_spawn(
              ex,
              [&]() -> net::awaitable<void> {
                auto r = co_await client.request(f.chat());
                EXPECT_TRUE(r.ok());
                ++done;
              },
              net::detached);
        }
        net::steady_timer wait(ex);
        while (done < 3) {
          wait.expires_after(std::chrono::milliseconds(5));
          co_await wait.async_wait(use_tuple);
        }
        // Three connections come back, but the limit of two closes the oldest when the third is
        // put.
        EXPECT_EQ(pool.idle_count(), 2u);
      },
      PoolOptions{.idle_seconds = 60, .max_idle_per_destination = 2});
  EXPECT_EQ(f.front.accepted(), 3u);
}

// The same host and port as TLS and as plain HTTP are two destinations: the
// https call must not be sent in clear on the pooled plain connection.
TEST(ConnectionPool, TlsAndPlainDestinationsNeverShare) {
  PoolFixture f;
  with_pool([&](Client& client, ConnectionPool& pool) -> net::awaitable<void> {
    CO_ASSERT((co_await client.request(f.chat())).ok());
    CO_ASSERT(pool.idle_count() == 1u);
    auto tls = f.chat();
    // The same host and port with https forms another destination key, so the pooled plain
    // connection is not taken. A new connection is opened and its TLS handshake fails against the
    // plain server.
    tls.url = "https://127.0.0.1:" + std::to_string(f.front.port()) + "/chat/completions";
    auto r = co_await client.request(tls);
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::tls_error);
    EXPECT_EQ(pool.idle_count(), 1u);
  });
  EXPECT_EQ(f.front.accepted(), 2u);
  // Only the plain request reached the upstream; no request bytes were sent in clear.
  EXPECT_EQ(f.upstream.request_count(), 1u);
}

}  // namespace
}  // namespace lumaro::http
