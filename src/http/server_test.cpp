/*
 * Tests of the HTTP server over real loopback connections. Most tests build a Router, start a
 * TestServer, and talk to it in one of two ways: through the project's Client, or through raw
 * sockets that write exact bytes and read until the server closes. A RunningServer runs on a
 * thread the test owns, so the tests can watch stop() without joining. Raw exchanges pin down the
 * wire format: interim 100 Continue answers, chunk ends, Connection: close, and what may follow a
 * bad request. The test thread and the server's loop coordinate through promises, futures, atomics
 * and Gate. GrowingStringBody is driven directly through a Beast parser to check how it reserves
 * memory.
 */
#include "http/server.h"

#include "base/tcp_sockets.h"
#include "fakes/run_coro.h"
#include "fakes/test_server.h"
#include "http/client.h"
#include "http/growing_string_body.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace lumaro::http {
namespace {

namespace net = boost::asio;
using fakes::run_coro;
using fakes::TestServer;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

// Runs one request on the caller's thread through run_coro and returns its result. Each call uses
// a fresh Client, so no connection is shared between calls. The default timeouts of 5 each turn a
// server that never answers into a failed result instead of a hung test.
ClientResult<ClientResponse> call(std::string method, std::string url, std::string body = "", Headers headers = {},
                                  Timeouts timeouts = {5, 5, 5}) {
  return run_coro([&]() -> net::awaitable<ClientResult<ClientResponse>> {
    Client client(co_await net::this_coro::executor);
    co_return co_await client.request(ClientRequest{method, url, headers, body, timeouts});
  }());
}

// `make` is copied into the returned handler, so any references it captured must outlive the
// server that calls it. The answer is always status 200.
Handler reply_text(std::function<std::string(Request&)> make) {
  return [make](Request& request) -> net::awaitable<Reply> { co_return Response::text(200, make(request)); };
}

// Holds a coroutine on the server's loop until the test thread opens it.
class Gate {
 public:
  // The timer expires at time_point::max, so wait() can only end through cancel() from open().
  explicit Gate(net::io_context& io) : io_(io), timer_(io, net::steady_timer::time_point::max()) {}
  net::awaitable<void> wait() {
    // The flag is checked first so that a wait() begun after open() returns at once. as_tuple
    // turns the cancelled wait's error into a value instead of an exception. Both this and
    // open()'s posted lambda run on the loop thread, so the flag needs no lock.
    if (!opened_) co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
  }
  void open() {
    // Posting keeps the flag and the timer on the loop's thread. `this` must still be alive when
    // the post runs, which is why the tests destroy the Gate only after the server's loop has
    // stopped.
    net::post(io_, [this] {
      opened_ = true;
      timer_.cancel();
    });
  }

 private:
  net::io_context& io_;
  net::steady_timer timer_;
  bool opened_ = false;
};

// With use_awaitable, a cancelled pause throws operation_aborted into the coroutine that awaits
// it. That is how a race such as `pause_ms(...) || other` drops the losing side.
net::awaitable<void> pause_ms(int ms) {
  net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(net::use_awaitable);
}

// Whether the socket of `inode` is open here with close-on-exec set; "absent"
// when this process has no such descriptor.
std::string close_on_exec_of(std::uint64_t inode) {
  // On Linux, each socket descriptor under /proc/self/fd links to "socket:[inode]". The inode is
  // the same one that the TCP tables read by tcp_sockets report.
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code overload keeps an entry that vanished or is not a link from throwing: it
    // yields an empty path, and the entry is skipped.
    if (std::filesystem::read_symlink(entry.path(), ec).string() != wanted) continue;
    const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    // Only the first descriptor carrying that inode is examined. When fcntl fails, it returns -1,
    // which is reported as "unset".
    return flags >= 0 && (flags & FD_CLOEXEC) ? "set" : "unset";
  }
  return "absent";
}

// Programs the server's process starts inherit neither its port nor its
// connections. Also: the request names both ends of its connection.
// Strings from outside may hold bytes that are not UTF-8; a JSON answer
// never does: each bad sequence becomes U+FFFD, valid text is untouched.
TEST(Response, JsonAnswersAreValidUtf8) {
  // Each case pairs a JSON value with its exact serialized text, which has no spaces and keeps
  // keys in insertion order.
  const struct {
    std::string_view name;
    boost::json::value body;
    std::string_view text;
  } cases[] = {
      {"valid text", boost::json::object{{"名", "ok"}}, R"({"名":"ok"})"},
      {"bad bytes in a value",
       boost::json::object{{"id",
                            "a\xFF\xFE"
                            "b"}},
       "{\"id\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\"}"},
      {"a cut sequence in a key", boost::json::object{{"\xE5\x90", 1}}, "{\"\xEF\xBF\xBD\":1}"},
  };
  for (const auto& c : cases) {
    // Tags any failure inside the loop with the case name, since the three cases share one
    // expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Response::json(200, c.body).body, c.text);
  }
}

TEST(Server, ListeningAndAcceptedSocketsAreCloseOnExec) {
  namespace ts = base::tcp_sockets;
  // With no TCP table rows to search, both sockets could only be reported absent, so the test
  // skips instead of failing.
  if (ts::read_tables_blocking().empty()) GTEST_SKIP() << "no /proc/net/tcp here";
  Router router;
  // The handler runs in the server's own process, so the descriptors it finds in /proc/self/fd are
  // the server's listening socket and accepted socket.
  router.add("GET", "/fds", reply_text([](Request& request) {
               auto tables = ts::read_tables_blocking();
               std::string listening = "absent", accepted = "absent";
               for (const auto& row : tables) {
                 // The listening socket is matched by state and port alone, because its local
                 // address may be a wildcard. The accepted socket is matched by the exact pair of
                 // endpoints the request names.
                 if (row.state == ts::TCP_LISTEN && row.local.port == request.local_port)
                   listening = close_on_exec_of(row.inode);
                 if (row.local == ts::Endpoint{request.local_address, request.local_port} &&
                     row.remote == ts::Endpoint{request.peer_address, request.peer_port})
                   accepted = close_on_exec_of(row.inode);
               }
               return "listening " + listening + ", accepted " + accepted;
             }));
  TestServer server(std::move(router));
  auto r = call("GET", server.url() + "/fds");
  ASSERT_TRUE(r.ok());
  // "set" for both means that a program the server's process execs inherits neither the port nor
  // the connection.
  EXPECT_EQ(r.value().body, "listening set, accepted set");
}

TEST(Server, MiddlewareSeesPeerAndHostAndCanAnswerFirst) {
  std::mutex mutex;
  std::vector<std::string> seen;
  std::atomic<int> handler_calls = 0;
  Router router;
  router.add("GET", "/_service/status", reply_text([&](Request&) {
               ++handler_calls;
               return "status";
             }));
  router.add("GET", "/health", reply_text([&](Request&) {
               ++handler_calls;
               return "ok";
             }));
  // Middleware runs in list order. The first entry records every request, including ones refused
  // later. The second answers 403 for /_service/ paths, so their handler never runs.
  std::vector<Middleware> middleware{
      [&](Request& request) -> net::awaitable<std::optional<Response>> {
        // The lock guards `seen`, which middleware fills on the server's loop while the test
        // thread reads it at the end.
        std::lock_guard lock(mutex);
        seen.push_back(request.peer_address + " " + request.host);
        co_return std::nullopt;
      },
      [](Request& request) -> net::awaitable<std::optional<Response>> {
        if (request.path.starts_with("/_service/")) co_return Response::json(403, boost::json::object{{"error", "no"}});
        co_return std::nullopt;
      },
  };
  TestServer server(std::move(router), std::move(middleware));

  auto blocked = call("GET", server.url() + "/_service/status");
  ASSERT_TRUE(blocked.ok());
  EXPECT_EQ(blocked.value().status, 403);
  // The middleware's own JSON body reaches the client byte for byte.
  EXPECT_EQ(blocked.value().body, R"({"error":"no"})");
  EXPECT_EQ(handler_calls, 0);

  auto passed = call("GET", server.url() + "/health");
  EXPECT_EQ(passed.value().body, "ok");
  EXPECT_EQ(handler_calls, 1);
  std::lock_guard lock(mutex);
  // Both entries are equal, and the refused request was recorded too. The Host value is the host
  // and port that the Client took from the URL.
  const std::string expected = "127.0.0.1 127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(seen, (std::vector<std::string>{expected, expected}));
}

TEST(Server, PeerAddressOfIPv6AndMappedIPv4Clients) {
  Router router;
  router.add("GET", "/peer", reply_text([](Request& request) { return request.peer_address; }));
  std::unique_ptr<TestServer> server;
  // TestServer throws when the address cannot be bound, which for "::" means the machine has no
  // IPv6.
  try {
    server = std::make_unique<TestServer>(std::move(router), std::vector<Middleware>{}, ServerOptions{}, "::");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 here: " << e.what();
  }
  const std::string port = std::to_string(server->port());
  auto v4 = call("GET", "http://127.0.0.1:" + port + "/peer");
  // On a dual-stack socket, an IPv4 client arrives as an IPv4-mapped IPv6 address. The server
  // reports it in plain IPv4 form.
  if (v4.ok()) {  // fails where "::" is IPv6-only
    EXPECT_EQ(v4.value().body, "127.0.0.1");
  }
  auto v6 = call("GET", "http://[::1]:" + port + "/peer");
  ASSERT_TRUE(v6.ok()) << v6.error().message;
  EXPECT_EQ(v6.value().body, "::1");
}

tcp::socket connect_raw(net::io_context& io, std::uint16_t port) {
  // A blocking connect on an io_context owned by the test. Synchronous operations need no run() of
  // it.
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return socket;
}

// Reads from a raw connection until the server closes it.
std::string read_to_end(tcp::socket& socket) {
  std::string data;
  boost::system::error_code ec;
  // The error is ignored, so both an orderly close and a reset end the read. Whatever arrived
  // before either is returned.
  net::read(socket, net::dynamic_buffer(data), ec);
  return data;
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  Router router;
  router.add("GET", "/port", reply_text([](Request& request) { return std::to_string(request.peer_port); }));
  TestServer server(std::move(router));

  net::io_context io;
  auto socket = connect_raw(io, server.port());
  const std::string client_port = std::to_string(socket.local_endpoint().port());
  // Two pipelined requests go out in one write. The second one's Connection: close makes the
  // server end the connection after answering it, which lets read_to_end return.
  net::write(socket, net::buffer(std::string("GET /port HTTP/1.1\r\nHost: x\r\n\r\n"
                                             "GET /port HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  const std::string answers = read_to_end(socket);

  std::size_t count = 0;
  // Each search starts one past the last hit. The bodies are port digits and cannot contain the
  // pattern, so every hit is a status line.
  for (auto at = answers.find("HTTP/1.1 200"); at != std::string::npos; at = answers.find("HTTP/1.1 200", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << answers;
  // The last body is the peer port the server saw, which must equal the client socket's local
  // port.
  EXPECT_TRUE(answers.ends_with("\r\n\r\n" + client_port)) << answers;
}

// Sends the head of a POST /echo with `length` bytes of body to come and
// "Expect: 100-continue"; the interim answer the server gives.
std::string post_head_expecting_continue(tcp::socket& socket, std::size_t length) {
  // Nothing is sent after the head, so the server must answer before any body byte arrives for
  // read_until to return.
  net::write(socket, net::buffer("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
                                 "\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim;
  net::read_until(socket, net::dynamic_buffer(interim), "\r\n\r\n");
  return interim;
}

TEST(Server, AnswersExpectContinueBeforeTheBodyIsSent) {
  Router router;
  router.add("POST", "/echo",
             [](Request& request) -> net::awaitable<Reply> { co_return Response::text(200, request.body); });
  TestServer server(std::move(router));

  net::io_context io;
  auto socket = connect_raw(io, server.port());
  // A length of 5 matches the "hello" written once the interim answer is in.
  const std::string interim = post_head_expecting_continue(socket, 5);
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
  net::write(socket, net::buffer(std::string("hello")));
  // With the whole request sent, the server answers. It then finds end of input where a next
  // request would start and closes, which ends read_to_end.
  socket.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(read_to_end(socket).ends_with("\r\n\r\nhello"));
}

TEST(Server, LargeBodyArrivesWholeAndTooLargeIsRefused) {
  Router router;
  router.add("POST", "/echo",
             [](Request& request) -> net::awaitable<Reply> { co_return Response::text(200, request.body); });
  ServerOptions options;
  options.body_limit = 1024 * 1024;
  TestServer server(std::move(router), {}, options);

  std::string body(600 * 1024, '\0');
  // The fill depends on both i and i / 1000, so a shifted or repeated block would not compare
  // equal, as it could with a constant fill. 600 KB lies below the 1 MB limit.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  auto echoed = call("POST", server.url() + "/echo", body);
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  // A plain boolean check keeps a mismatch from printing two 600 KB strings.
  EXPECT_TRUE(echoed.value().body == body);

  // One byte over the limit still gets a readable 413 answer, not a broken exchange.
  auto refused = call("POST", server.url() + "/echo", std::string(options.body_limit + 1, 'x'));
  ASSERT_TRUE(refused.ok()) << refused.error().message;
  EXPECT_EQ(refused.value().status, 413);
}

TEST(Server, HandlerFailuresBecome500OrACutConnection) {
  Router router;
  router.add("GET", "/boom", [](Request&) -> net::awaitable<Reply> {
    // The unreachable co_return only makes the lambda a coroutine, so the exception leaves through
    // the awaitable as a handler failure.
    throw std::runtime_error("broken invariant");
    co_return Response::empty(200);
  });
  router.add("GET", "/cut", [](Request&) -> net::awaitable<Reply> {
    throw AbortConnection();
    co_return Response::empty(200);
  });
  TestServer server(std::move(router));

  auto boom = call("GET", server.url() + "/boom");
  EXPECT_EQ(boom.value().status, 500);
  // No ServerOptions::refusal is set, so the layer's own {"detail": …} shape is used.
  EXPECT_EQ(boom.value().body, R"({"detail":"Internal Server Error"})");
  auto cut = call("GET", server.url() + "/cut");
  ASSERT_FALSE(cut.ok());
  // AbortConnection closes without any status line, which the client reports as a protocol error
  // rather than an answer.
  EXPECT_EQ(cut.error().kind, ErrorKind::remote_protocol_error);
  // A third call shows that a handler's exception leaves the server serving.
  EXPECT_EQ(call("GET", server.url() + "/boom").value().status, 500);  // still serving
}

TEST(Server, StreamedEventsReachTheClientOneByOne) {
  Router router;
  // The Gate needs the server's io_context, which exists only after the router is handed over. The
  // handler therefore captures the pointer by reference and reads it only when the producer runs.
  std::unique_ptr<Gate> gate;
  router.add("GET", "/events", [&](Request&) -> net::awaitable<Reply> {
    co_return StreamResponse{200,
                             {{"content-type", "text/event-stream"}},
                             [&](StreamWriter& writer) -> net::awaitable<void> {
                               co_await writer.write(sse_event("one", "1"));
                               co_await gate->wait();  // the client must see "one" before this opens
                               co_await writer.write(sse_event("two", "2"));
                             },
                             {}};
  });
  TestServer server(std::move(router));
  // Set before any request is sent, so the producer never reads a null Gate.
  gate = std::make_unique<Gate>(server.io());

  run_coro([&]() -> net::awaitable<void> {
    Client client(co_await net::this_coro::executor);
    auto opened = co_await client.open_stream(ClientRequest{"GET", server.url() + "/events", {}, {}, {5, 5, 5}});
    CO_ASSERT(opened.ok(), opened.error().message);
    auto& stream = opened.value();
    EXPECT_EQ(stream.header("Content-Type"), "text/event-stream");
    std::vector<std::string> lines;
    // Three lines are exactly the first event: "event: one", "data: 1", then the blank line. These
    // could not arrive if the server held back the stream until the producer finished.
    for (int i = 0; i < 3; ++i) lines.push_back(*(co_await stream.read_line()).value());
    // Opened only after the first event was read, proving it arrived while the producer was still
    // held.
    gate->open();
    for (;;) {
      auto line = co_await stream.read_line();
      CO_ASSERT(line.ok(), line.error().message);
      // A line result with no value marks the end of the body, after the producer returned and the
      // stream ended.
      if (!line.value()) break;
      lines.push_back(*line.value());
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"event: one", "data: 1", "", "event: two", "data: 2", ""}));
  }());
  // Stopped first so that no coroutine on the loop can still touch the Gate when it is destroyed.
  server.stop();
  gate.reset();  // its timer belongs to the server's loop
}

// The client leaves while the producer waits between writes: the producer
// learns it without writing. A client that resets (as one that closes with
// answer bytes unread does) is noticed by itself; one that just closes is
// found by the answer's probe.
TEST(Server, ProducerLearnsThatTheClientLeftWithoutWriting) {
  struct Case {
    const char* name;
    const char* probe;
    bool reset;
    const char* sent_before_leaving;
  };
  // A reset needs no probe. A plain close is only revealed by the probe ":\n\n", an SSE comment
  // line. The third case sends "\r\n" first, so the server must look past bytes that are not a
  // request to see the end of input.
  for (const Case& c : {Case{"reset", "", true, ""}, Case{"closed, with a probe", ":\n\n", false, ""},
                        Case{"closed after a stray line end, with a probe", ":\n\n", false, "\r\n"}}) {
    SCOPED_TRACE(c.name);
    std::promise<bool> noticed;
    Router router;
    router.add("GET", "/events", [&](Request&) -> net::awaitable<Reply> {
      StreamResponse reply{200,
                           {},
                           [&](StreamWriter& writer) -> net::awaitable<void> {
                             co_await writer.write("data: first\n\n");
                             // Polls client_gone() every 10 ms for up to 500 rounds, about 5
                             // seconds, without ever writing. A producer that never learns of the
                             // close reports false.
                             for (int i = 0; i < 500 && !writer.client_gone(); ++i) co_await pause_ms(10);
                             noticed.set_value(writer.client_gone());
                           },
                           {}};
      // The probe is set after construction because the aggregate initializer above leaves it
      // empty.
      reply.probe = c.probe;
      co_return reply;
    });
    TestServer server(std::move(router));

    net::io_context io;
    auto socket = connect_raw(io, server.port());
    net::write(socket, net::buffer(std::string("GET /events HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string head;
    // Reads through the first event and the CRLF that ends its chunk. That guarantees the producer
    // passed its first write before the client leaves.
    net::read_until(socket, net::dynamic_buffer(head), "data: first\n\n\r\n");
    net::write(socket, net::buffer(std::string(c.sent_before_leaving)));
    // Linger on with a timeout of 0 makes close() send a reset instead of an orderly end.
    if (c.reset) socket.set_option(net::socket_base::linger(true, 0));
    socket.close();
    // Blocks until the producer reports. The TestServer of this round is destroyed only after
    // that.
    EXPECT_TRUE(noticed.get_future().get());
  }
}

// Declared ahead so that earlier tests can call it. The default argument appears only on the
// definition below, so the tests above pass half_close explicitly.
std::string exchange_raw(std::uint16_t port, const std::string& bytes, bool half_close);

// A client may shut down its sending side once the request is out and
// still read the whole answer, streamed or in one piece.
TEST(Server, AClientThatHalfClosesAfterItsRequestGetsTheWholeAnswer) {
  Router router;
  router.add("GET", "/events", [](Request&) -> net::awaitable<Reply> {
    co_return StreamResponse{200,
                             {},
                             [](StreamWriter& writer) -> net::awaitable<void> {
                               // The 200 ms and 100 ms pauses place both writes after the client's
                               // half-close has reached the server.
                               co_await pause_ms(200);
                               co_await writer.write("data: one\n\n");
                               co_await pause_ms(100);
                               co_await writer.write("data: two\n\n");
                             },
                             {}};
  });
  TestServer server(std::move(router));
  const std::string answer = exchange_raw(server.port(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_NE(answer.find("data: one\n\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("data: two\n\n"), std::string::npos) << answer;
  // "0\r\n\r\n" is the last chunk, so the stream ended normally even though the client stopped
  // sending early.
  EXPECT_TRUE(answer.ends_with("0\r\n\r\n")) << answer;
}

// A handler in one piece can race its slow work against the client leaving,
// whatever the client sent before it left.
TEST(Server, HandlerLearnsThatTheClientOfAnAnswerInOnePieceLeft) {
  struct Case {
    const char* name;
    std::string sent_before_leaving;
  };
  // The last case sends 100 KB of spaces, more than the server keeps for a following request. The
  // close must still be noticed.
  const Case cases[] = {
      {"nothing", ""},
      {"a stray line end", "\r\n"},
      {"the start of a pipelined request", "GET /slow HTTP/1.1\r\nHo"},
      {"more than is kept for its next request", std::string(100 * 1024, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> entered;
    std::promise<std::string> outcome;
    Router router;
    router.add("GET", "/slow", [&](Request& request) -> net::awaitable<Reply> {
      entered.set_value();
      // Operator || runs both and cancels the one that loses. Index 1 means wait_client_gone won.
      // The 10 s pause exceeds the 5 s wait below, so "finished" cannot arrive in time.
      auto raced = co_await (pause_ms(10'000) || request.wait_client_gone());
      outcome.set_value(raced.index() == 1 ? "client gone" : "finished");
      co_return Response::text(200, "late");
    });
    TestServer server(std::move(router));

    net::io_context io;
    auto socket = connect_raw(io, server.port());
    net::write(socket, net::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Waiting until the handler runs ensures the extra bytes and the close arrive while it is in
    // progress.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    if (!c.sent_before_leaving.empty()) net::write(socket, net::buffer(c.sent_before_leaving));
    socket.close();
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get(), "client gone");
  }
}

// What a client sends while its request is served is kept for its next
// request: a request pipelined behind a slow one is answered after it, and
// the client is still watched meanwhile.
TEST(Server, ARequestPipelinedWhileTheFirstIsServedIsAnsweredAfterIt) {
  std::promise<void> entered;
  std::promise<std::string> outcome;
  Router router;
  router.add("GET", "/slow", [&](Request& request) -> net::awaitable<Reply> {
    entered.set_value();
    // The 300 ms pause gives the client time to send the next request while this one is still
    // running.
    auto raced = co_await (pause_ms(300) || request.wait_client_gone());
    outcome.set_value(raced.index() == 1 ? "client gone" : "finished");
    co_return Response::text(200, "slow");
  });
  router.add("GET", "/next", reply_text([](Request&) { return "next"; }));
  TestServer server(std::move(router));

  net::io_context io;
  auto socket = connect_raw(io, server.port());
  net::write(socket, net::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Written while /slow is in its handler. Its Connection: close ends the connection after its
  // answer, which lets read_to_end return.
  net::write(socket, net::buffer(std::string("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  const std::string answers = read_to_end(socket);
  // The pipelined bytes must not count as the client leaving.
  EXPECT_EQ(outcome.get_future().get(), "finished");
  const auto slow = answers.find("\r\n\r\nslow");
  const auto next = answers.find("\r\n\r\nnext");
  EXPECT_NE(slow, std::string::npos) << answers;
  EXPECT_NE(next, std::string::npos) << answers;
  EXPECT_LT(slow, next) << answers;
  // No interim answer, because the client never half-closed and so never had to be asked.
  EXPECT_EQ(answers.find("100 Continue"), std::string::npos) << answers;
}

// A client of HTTP/1.0 knows no chunks: its stream comes as it is, ended by
// the connection's close.
TEST(Server, AStreamToAnHttp10ClientEndsWithTheConnection) {
  Router router;
  router.add("GET", "/events", [](Request&) -> net::awaitable<Reply> {
    // The handler asks for keep-alive, and so does the HTTP/1.0 client. The server must still drop
    // it, because only the close can mark the end of this body.
    co_return StreamResponse{200,
                             {{"Connection", "keep-alive"}},
                             [](StreamWriter& writer) -> net::awaitable<void> {
                               co_await writer.write("data: one\n\n");
                               co_await pause_ms(50);
                               co_await writer.write("data: two\n\n");
                             },
                             {}};
  });
  TestServer server(std::move(router));
  const std::string answer =
      exchange_raw(server.port(), "GET /events HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false);
  const auto end_of_head = answer.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos) << answer;
  const std::string head = answer.substr(0, end_of_head);
  // The status line reads HTTP/1.1 even for an HTTP/1.0 client.
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
  // The body is the two writes back to back, with no chunk sizes around them.
  EXPECT_EQ(answer.substr(end_of_head + 4), "data: one\n\ndata: two\n\n");
}

// A client that shut only its sending side cannot be told from one that left
// by its end of input: an HTTP/1.1 client is asked with an interim answer
// and, still there, gets its answer after it; an HTTP/1.0 one cannot be
// asked and counts as gone.
TEST(Server, AHalfClosedClientIsAskedBeforeItCountsAsGone) {
  struct Case {
    const char* version;
    const char* outcome;
    bool interim;
  };
  // Both versions half-close right after the request. The 1.1 client is sent 100 Continue and
  // stays counted as present, so the handler's pause finishes. The 1.0 client cannot be asked and
  // counts as gone, yet both still receive "late".
  for (const Case& c : {Case{"HTTP/1.1", "finished", true}, Case{"HTTP/1.0", "client gone", false}}) {
    SCOPED_TRACE(c.version);
    std::promise<std::string> outcome;
    Router router;
    router.add("GET", "/slow", [&](Request& request) -> net::awaitable<Reply> {
      auto raced = co_await (pause_ms(300) || request.wait_client_gone());
      outcome.set_value(raced.index() == 1 ? "client gone" : "finished");
      co_return Response::text(200, "late");
    });
    TestServer server(std::move(router));
    const std::string answer =
        exchange_raw(server.port(), std::string("GET /slow ") + c.version + "\r\nHost: x\r\n\r\n", true);
    EXPECT_EQ(outcome.get_future().get(), c.outcome);
    // The interim head is followed directly by the final status line, with nothing in between.
    EXPECT_EQ(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), c.interim) << answer;
    EXPECT_TRUE(answer.ends_with("late")) << answer;
  }
}

TEST(Server, ProducerFailureCutsTheStreamAfterWhatWasSent) {
  Router router;
  router.add("GET", "/events", [](Request&) -> net::awaitable<Reply> {
    co_return StreamResponse{200,
                             {},
                             [](StreamWriter& writer) -> net::awaitable<void> {
                               co_await writer.write("data: first\n\n");
                               // Thrown after the first event went out. The connection is cut
                               // without a last chunk, so the client sees a broken body rather
                               // than a complete short one.
                               throw std::runtime_error("upstream vanished");
                             },
                             {}};
  });
  TestServer server(std::move(router));
  auto result = call("GET", server.url() + "/events");
  ASSERT_FALSE(result.ok());
  // The client already had a status line and part of the body, and still reports the exchange as
  // broken.
  EXPECT_EQ(result.error().kind, ErrorKind::remote_protocol_error);
}

TEST(Server, ProducerOfAClientThatStopsReadingStillRunsItsFinalStep) {
  std::promise<std::string> outcome;
  Router router;
  router.add("GET", "/big", [&](Request&) -> net::awaitable<Reply> {
    co_return StreamResponse{200,
                             {},
                             [&](StreamWriter& writer) -> net::awaitable<void> {
                               // Set on every exit, so that the test never waits forever.
                               struct Report {
                                 std::promise<std::string>& to;
                                 std::string what = "interrupted";
                                 ~Report() { to.set_value(what); }
                               } report{outcome};
                               // 256 KB pieces fill the socket buffers of a client that never
                               // reads within a few writes. After that, a write can only end by
                               // the 0.2 s write timeout.
                               const std::string piece(256 * 1024, 'x');
                               for (;;) {
                                 const bool written = co_await writer.write(piece);
                                 // The loop ends only when write() returns false, which happens
                                 // once the write timeout has passed.
                                 if (!written) break;
                               }
                               // The write timeout must also make client_gone() true.
                               report.what = writer.client_gone() ? "gone" : "not gone";
                               // The final step: records, releases, may await.
                               co_await pause_ms(20);
                               report.what += ", finished";
                             },
                             {}};
  });
  ServerOptions options;
  options.write_timeout = 0.2;
  TestServer server(std::move(router), {}, options);

  net::io_context io;
  auto socket = connect_raw(io, server.port());
  net::write(socket, net::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Never reads: the server's write times out once the socket buffers are full.
  EXPECT_EQ(outcome.get_future().get(), "gone, finished");
}

// Sends raw bytes and reads the answer until the server closes the
// connection (or, with `until`, until that text has arrived).
std::string exchange_raw(std::uint16_t port, const std::string& bytes, bool half_close = true) {
  net::io_context io;
  // The io_context is local and only drives blocking calls, so it is never run.
  auto socket = connect_raw(io, port);
  net::write(socket, net::buffer(bytes));
  // The half-close tells the server no more requests follow, so it closes after the answer and
  // read_to_end returns.
  if (half_close) socket.shutdown(tcp::socket::shutdown_send);
  return read_to_end(socket);
}

TEST(Server, OnlyOriginAndAbsoluteFormTargetsAreServed) {
  std::vector<std::string> middleware_saw;
  Router router;
  router.add("GET", "/_service/stats",
             reply_text([](Request& request) { return request.path + " " + request.target + " " + request.host; }));
  std::vector<Middleware> middleware{[&](Request& request) -> net::awaitable<std::optional<Response>> {
    middleware_saw.push_back(request.path);
    co_return std::nullopt;
  }};
  TestServer server(std::move(router), std::move(middleware));
  struct Case {
    std::string request_line;
    std::string answer;  // status line and, for 200, the body
  };
  const Case cases[] = {
      {"GET /_service/stats HTTP/1.1", "200 /_service/stats /_service/stats h"},
      {"GET /_service%2Fstats?x=1 HTTP/1.1", "200 /_service/stats /_service%2Fstats?x=1 h"},
      {"GET http://127.0.0.1:8788/_service/stats HTTP/1.1", "200 /_service/stats /_service/stats 127.0.0.1:8788"},
      {"GET HTTP://rebound.example/_service/stats?a HTTP/1.1", "200 /_service/stats /_service/stats?a rebound.example"},
      {"GET _service/stats HTTP/1.1", "400"},
      {"GET _service/stats/ HTTP/1.1", "400"},
      {"OPTIONS * HTTP/1.1", "400"},
      {"CONNECT 127.0.0.1:443 HTTP/1.1", "400"},
      {"GET ftp://host/_service/stats HTTP/1.1", "400"},
      {"GET http:///_service/stats HTTP/1.1", "400"},
      {"GET http://user@host/_service/stats HTTP/1.1", "400"},
      {"GET http://hostonly HTTP/1.1", "404"},
      {"get /_service/stats HTTP/1.1", "400"},
      {"Get /_service/stats HTTP/1.1", "400"},
  };
  for (const auto& c : cases) {
    // Each case gets its own connection, which Connection: close ends after one answer.
    const std::string answer = exchange_raw(server.port(), c.request_line + "\r\nHost: h\r\nConnection: close\r\n\r\n");
    // The code begins at offset 9, right after "HTTP/1.1 ".
    const auto status = answer.substr(9, 3);
    const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(status == "200" ? status + " " + body : status, c.answer) << c.request_line;
  }
  // Stopped before middleware_saw is read, because middleware on the loop appends to it without a
  // lock.
  server.stop();
  // Refused targets never reach middleware; served ones reach it decoded.
  EXPECT_EQ(middleware_saw, (std::vector<std::string>{"/_service/stats", "/_service/stats", "/_service/stats",
                                                      "/_service/stats", "/"}));
}

// POST /echo answers with the request body and counts its calls.
Router counting_echo(std::atomic<int>& served) {
  Router router;
  // `served` is captured by reference and must outlive the server holding this router.
  router.add("POST", "/echo", [&served](Request& request) -> net::awaitable<Reply> {
    ++served;
    co_return Response::text(200, request.body);
  });
  return router;
}

TEST(Server, AmbiguousLengthOrHostIsABadRequestThatClosesTheConnection) {
  std::atomic<int> served = 0;
  Router router = counting_echo(served);
  TestServer server(std::move(router));
  struct Case {
    std::string head;  // after the request line
    std::string status;
  };
  // Chunked alone, or as the last coding, is accepted. Chunked followed by another coding, or a
  // coding without chunked, is refused, because the body's length would be unknown. An HTTP/1.1
  // request without Host, or with two Host headers, is refused too.
  const Case cases[] = {
      {"Host: x\r\nTransfer-Encoding: chunked\r\n", "200"},
      {"Host: x\r\nTransfer-Encoding: gzip\r\n", "400"},
      {"Host: x\r\nTransfer-Encoding: chunked, identity\r\n", "400"},
      {"Host: x\r\nTransfer-Encoding: gzip, chunked\r\n", "200"},
      {"Transfer-Encoding: chunked\r\n", "400"},
      {"Host: x\r\nHost: y\r\nTransfer-Encoding: chunked\r\n", "400"},
  };
  // A second request follows the body: a server that misreads the length
  // would take the body's bytes for it.
  const std::string body_and_more = "5\r\nhello\r\n0\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& c : cases) {
    served = 0;
    // The request head, a blank line, then the chunked body and a second request all go out in one
    // write.
    const std::string answer = exchange_raw(server.port(), "POST /echo HTTP/1.1\r\n" + c.head + "\r\n" + body_and_more);
    EXPECT_EQ(answer.substr(9, 3), c.status) << c.head << answer;
    if (c.status == "400") {
      // A refused request never reaches the handler, not even for the pipelined request behind it.
      EXPECT_EQ(served, 0) << c.head;
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
      // The search starts at offset 1 to skip the first status line, so any later hit would be a
      // second answer.
      EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "answered more after a bad request: " << answer;
    } else {
      // Accepted cases echo the chunked body as "hello", showing the chunks were read as the body.
      EXPECT_TRUE(answer.find("\r\n\r\nhello") != std::string::npos) << answer;
    }
  }
  // HTTP/1.0 needs no Host.
  EXPECT_EQ(exchange_raw(server.port(), "POST /echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nok").substr(9, 3), "200");
}

TEST(Server, RefusedRequestsGetNoContinueAndTheirBodyIsNotRead) {
  std::atomic<int> served = 0;
  Router router = counting_echo(served);
  std::vector<Middleware> middleware{[](Request& request) -> net::awaitable<std::optional<Response>> {
    // Holds for every request, because middleware runs before any body is read.
    EXPECT_EQ(request.body, "");  // middleware runs on the header alone
    if (request.header("authorization") != "Bearer ok") co_return Response::json(401, boost::json::object{{"e", 1}});
    co_return std::nullopt;
  }};
  ServerOptions options;
  options.read_timeout = 2;  // bounds the wait of a server that asks for the body anyway
  TestServer server(std::move(router), std::move(middleware), options);
  struct Case {
    std::string request_line;
    std::string authorization;
    std::string status;
  };
  // One refusal comes from middleware (401), and two from the router: no path (404) and no method
  // on the path (405). Each announces a 5-byte body that is never sent.
  const Case cases[] = {
      {"POST /echo HTTP/1.1", "Bearer no", "401"},
      {"POST /nowhere HTTP/1.1", "Bearer ok", "404"},
      {"PUT /echo HTTP/1.1", "Bearer ok", "405"},
  };
  for (const auto& c : cases) {
    net::io_context io;
    auto socket = connect_raw(io, server.port());
    // A client that waits for 100 Continue before it sends the body.
    net::write(socket, net::buffer(c.request_line + "\r\nHost: x\r\nAuthorization: " + c.authorization +
                                   "\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    const std::string answer = read_to_end(socket);  // the server closes without waiting for the body
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << c.request_line << "\n" << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    // The announced body stays unread, so the connection cannot carry another request and must
    // close.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  EXPECT_EQ(served, 0);
}

TEST(Server, RefusalWithoutABodyKeepsTheConnection) {
  Router router;
  router.add("GET", "/here", reply_text([](Request&) { return "here"; }));
  TestServer server(std::move(router));
  const std::string answers = exchange_raw(server.port(),
                                           "GET /gone HTTP/1.1\r\nHost: x\r\n\r\n"
                                           "GET /here HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // A refused GET has no body to skip, so the connection stays open and the pipelined request
  // behind it is answered.
  EXPECT_TRUE(answers.starts_with("HTTP/1.1 404")) << answers;
  EXPECT_TRUE(answers.ends_with("\r\n\r\nhere")) << answers;
}

TEST(Server, HeaderDeadlineRunsFromTheFirstByteNotFromTheIdleWait) {
  Router router;
  router.add("GET", "/x", reply_text([](Request&) { return "x"; }));
  ServerOptions options;
  // The idle timeout of 30 s is far above the header timeout of 0.1 s, so an early close can only
  // come from the header deadline.
  options.idle_timeout = 30;
  options.header_timeout = 0.1;
  TestServer server(std::move(router), {}, options);

  net::io_context io;
  auto socket = connect_raw(io, server.port());
  // A header that never completes is cut after the header deadline, well
  // before the idle timeout would end the connection.
  net::write(socket, net::buffer(std::string("GET /x HTTP/1.1\r\nHost: x\r\n")));
  // A safety bound, far above the header deadline and below the idle timeout.
  const timeval bound{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char byte;
  // recv returns 0 on an orderly close. It returns -1 if the 10 s bound expires first, or a
  // positive count if the server answered.
  const auto got = ::recv(socket.native_handle(), &byte, 1, 0);
  EXPECT_EQ(got, 0) << "the connection was not closed by the header deadline";
}

TEST(GrowingStringBody, DeclaredLengthIsReservedOnlyOnceTheFirstReserveIsFull) {
  namespace bhttp = boost::beast::http;
  struct Case {
    std::string declared;  // Content-Length
    std::size_t sent;
    std::size_t most_reserved_before;
    // Capacity once the bytes are in: past the first reserve the body grows
    // once, to the declared length, and is never copied to grow again.
    std::size_t reserved_after;
  };
  // 64 MB is declared but only 100 bytes are sent, so capacity must not grow past the first
  // reserve. With 3 MB declared and sent, capacity grows exactly once, to the declared length.
  // With 10 declared, the expected capacity is taken as measured.
  const Case cases[] = {
      {"67108864", 100, BODY_RESERVE_MAX, BODY_RESERVE_MAX},  // 64 MB declared, 100 bytes sent
      {"3145728", 3145728, BODY_RESERVE_MAX, 3145728},
      {"10", 10, 10, 15},
  };
  for (const auto& c : cases) {
    bhttp::request_parser<GrowingStringBody> parser;
    // Lifts the parser's own body limit, so a 64 MB declaration reaches the body type instead of
    // being refused first.
    parser.body_limit(boost::none);
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + c.declared + "\r\n\r\n";
    boost::beast::error_code ec;
    parser.put(net::buffer(head), ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string body(c.sent, 'b');
    parser.put(net::buffer(body.data(), 1), ec);  // the reader is set up on the first body byte
    // After one byte, capacity is at most the first reserve, or 15 when that is smaller. A large
    // declaration is never reserved up front.
    EXPECT_LE(parser.get().body().capacity(), std::max<std::size_t>(c.most_reserved_before, 15)) << c.declared;
    std::size_t used = 1;
    while (used < body.size() && !ec) used += parser.put(net::buffer(body.data() + used, body.size() - used), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser.get().body(), body) << c.declared;
    // An exact capacity shows the string grew to the declared length and not past it.
    EXPECT_EQ(parser.get().body().capacity(), c.reserved_after) << c.declared;
  }
}

TEST(Server, RequestBytesThatAreNotUtf8NeverReachAJsonAnswerRaw) {
  Router router;
  router.add("GET", "/x", reply_text([](Request&) { return "x"; }));
  TestServer server(std::move(router));
  // One method is plain. The other holds a byte that is not UTF-8. Both use a path with a
  // percent-encoded byte and raw bytes.
  for (const std::string method : {"GET", "P\xffST"}) {
    const std::string answer =
        exchange_raw(server.port(), method + " /%ff\xfe\xc3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    ASSERT_FALSE(body.empty()) << answer;
    // Whatever the status, the refusal is a JSON object that parses, and it carries neither raw
    // byte checked below.
    EXPECT_TRUE(boost::json::parse(body).is_object()) << body;
    EXPECT_EQ(body.find('\xff'), std::string::npos) << body;
    EXPECT_EQ(body.find('\xfe'), std::string::npos) << body;
  }
}

// A server on a thread of the test's own, so that stop() can be watched
// without joining.
struct RunningServer {
  // `io` is declared before `server`, so the server is built after the io_context and destroyed
  // before it. Port 0 takes a free port, and value() throws if binding failed.
  explicit RunningServer(Router router, ServerOptions options = {}) : server(io, std::move(router), {}, options) {
    port = server.listen_blocking("127.0.0.1", 0).value();
    server.start();
    // The thread's run() returns once the loop has no work left, which after stop() happens when
    // the last connection ends.
    thread = std::thread([this] { io.run(); });
  }
  ~RunningServer() {
    server.stop();
    // Skips the join when a test already joined the thread.
    if (thread.joinable()) thread.join();
  }
  // Returns once the loop has handled everything posted before.
  void sync() {
    std::promise<void> done;
    // The loop runs posted handlers in order, so this completes only after everything queued
    // before it, such as what stop() queued.
    net::post(io, [&] { done.set_value(); });
    done.get_future().wait();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  net::io_context io;
  Server server;
  std::uint16_t port = 0;
  std::thread thread;
};

TEST(Server, StopFinishesRequestsInFlightAndRefusesNewOnes) {
  std::promise<void> entered;
  std::unique_ptr<Gate> gate;
  Router router;
  router.add("GET", "/slow", [&](Request&) -> net::awaitable<Reply> {
    entered.set_value();
    co_await gate->wait();
    co_return Response::text(200, "finished");
  });
  RunningServer running(std::move(router));
  gate = std::make_unique<Gate>(running.io);

  // call() blocks, so the in-flight request runs on another thread while this one stops the
  // server.
  auto in_flight = std::async(std::launch::async, [&] { return call("GET", running.url() + "/slow"); });
  entered.get_future().wait();
  running.server.stop();
  // stop() returns at once. Syncing ensures accepting has ended before the next connect tries.
  running.sync();

  auto refused = call("GET", running.url() + "/slow");
  ASSERT_FALSE(refused.ok());
  // The listener is gone, so the connection itself is refused.
  EXPECT_EQ(refused.error().kind, ErrorKind::connect_error);
  gate->open();
  auto finished = in_flight.get();
  ASSERT_TRUE(finished.ok()) << finished.error().message;
  EXPECT_EQ(finished.value().body, "finished");
  // The loop ends only after the in-flight request finished and the server held nothing else.
  running.thread.join();  // nothing is left on the loop
  gate.reset();
}

TEST(Server, StopClosesIdleKeepAliveConnectionsAndCancelsStuckRequestsAfterTheGrace) {
  std::promise<void> entered;
  Router router;
  router.add("GET", "/quick", reply_text([](Request&) { return "quick"; }));
  router.add("GET", "/stuck", [&](Request&) -> net::awaitable<Reply> {
    entered.set_value();
    // A timer at time_point::max never fires, so only the cancellation after the grace period ends
    // this handler.
    net::steady_timer forever(co_await net::this_coro::executor, net::steady_timer::time_point::max());
    co_await forever.async_wait(net::use_awaitable);
    co_return Response::empty(200);
  });
  ServerOptions options;
  // 0.2 s of grace keeps the wait for the stuck request short.
  options.shutdown_grace = 0.2;
  RunningServer running(std::move(router), options);

  net::io_context io;
  auto idle = connect_raw(io, running.port);
  net::write(idle, net::buffer(std::string("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string first(256, '\0');
  // One read_some, enough to see the first answer's status line. This leaves the connection idle
  // and waiting for its next request.
  first.resize(idle.read_some(net::buffer(first)));
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;

  auto stuck = std::async(std::launch::async, [&] { return call("GET", running.url() + "/stuck"); });
  entered.get_future().wait();
  running.server.stop();
  EXPECT_EQ(read_to_end(idle), "");  // closed at once, not after its idle timeout
  auto cancelled = stuck.get();
  ASSERT_FALSE(cancelled.ok());
  // The stuck request is cancelled at the end of the grace period. Its client sees the connection
  // cut instead of an answer.
  EXPECT_EQ(cancelled.error().kind, ErrorKind::remote_protocol_error);
  running.thread.join();
}

// Once close_idle() says it is done, a keep-alive connection's end has
// reached the client: a client that reuses the connection right then finds
// it closed, instead of sending a request into a socket about to close.
TEST(Server, IdleConnectionsHaveEndedWhenCloseIdleIsDone) {
  Router router;
  router.add("GET", "/quick", reply_text([](Request&) { return "quick"; }));
  RunningServer running(std::move(router));
  net::io_context io;
  auto client = connect_raw(io, running.port);
  net::write(client, net::buffer(std::string("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string answer;
  net::read_until(client, net::dynamic_buffer(answer), "quick");
  auto peek = [&] {
    char byte = 0;
    // MSG_PEEK leaves data unread, and MSG_DONTWAIT returns at once. A result of 0 means the
    // server's end has already reached this socket; -1 means nothing is there yet.
    return ::recv(client.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  };
  // The server may not be waiting for the next request yet: ask until it is.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::promise<long> seen;
    // `done` runs on the server's loop once the ends were sent. The peek inside it tells whether
    // the end already reached the client at that moment.
    running.server.close_idle([&] { seen.set_value(peek()); });
    // 0 means the connection's end had arrived before close_idle() reported done.
    if (seen.get_future().get() == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // When this round found the connection still open, it must stay open. Otherwise close_idle()
    // closed it only after saying it was done.
    ASSERT_NE(peek(), 0) << "the connection ended only after close_idle() was done";
  }
  FAIL() << "the connection never became idle";
}

TEST(Server, StopDropsARequestWhoseBodyIsStillArriving) {
  std::atomic<int> served = 0;
  ServerOptions options;
  // The 30 s grace is far above the 5 s bound below, so the connection must be dropped without
  // waiting for the grace period.
  options.shutdown_grace = 30;
  RunningServer running(counting_echo(served), options);

  net::io_context io;
  auto socket = connect_raw(io, running.port);
  // The interim answer shows that the server holds the head and reads the body.
  const std::string interim = post_head_expecting_continue(socket, 10);
  ASSERT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
  // The stop often comes while the read of these bytes is done but its
  // reader not yet resumed: it reads no further.
  net::write(socket, net::buffer(std::string("abc")));
  const auto asked = std::chrono::steady_clock::now();
  running.server.stop();
  // No answer at all, just the close.
  EXPECT_EQ(read_to_end(socket), "");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  running.thread.join();
  // The handler never ran, since the body never arrived whole.
  EXPECT_EQ(served, 0);
}

}  // namespace
}  // namespace lumaro::http
