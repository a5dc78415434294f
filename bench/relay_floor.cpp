// The fastest a gateway on one event loop can be here: a bare relay built
// on the project's own http::Server and http::Client, one loop thread,
// kept-alive connections both ways, that forwards each request's bytes to
// the upstream unparsed (no JSON, no routing, no accounting) and the answer
// back, a streamed answer piece by piece as it arrives. gateway_bench runs
// it beside the gateway, pinned to the same CPUs, and reports the gateway's
// figures as ratios of this one's.
//
//   relay_floor <upstream base URL>
//
// It starts as the gateway does under fakes::ServerUnderTest: LU_PORT (0
// picks a free port), the bound port written to .bound_port in
// ONDOVA_SERVER_DATA_DIR, GET /ready answered here; SIGTERM or SIGINT stops it.

#include "base/files.h"
#include "http/client.h"
#include "http/connection_pool.h"
#include "http/server.h"

#include <boost/asio/signal_set.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

namespace net = boost::asio;
using namespace lumaro;

// Headers that describe one connection or that the client sets itself.
bool per_hop(std::string_view name) {
  for (std::string_view hop : {"connection", "keep-alive", "transfer-encoding", "content-length", "host", "te",
                               "trailer", "upgrade", "proxy-connection"}) {
    if (http::iequals(name, hop)) return true;
  }
  return false;
}

http::Headers end_to_end(const http::Headers& headers) {
  http::Headers kept;
  kept.reserve(headers.size());
  for (const auto& header : headers) {
    if (!per_hop(header.first)) kept.push_back(header);
  }
  return kept;
}

http::Router relay(std::string upstream, http::ConnectionPool& pool) {
  http::Router router;
  router.add("GET", "/ready",
             [](http::Request&) -> net::awaitable<http::Reply> { co_return http::Response::text(200, "ready"); });
  router.set_fallback([upstream, &pool](http::Request& request) -> net::awaitable<http::Reply> {
    http::Client client(co_await net::this_coro::executor, &pool);
    auto opened = co_await client.open_stream(http::ClientRequest(
        request.method, upstream + request.target, end_to_end(request.headers), std::move(request.body)));
    if (!opened) co_return http::Response::text(502, opened.error().message);
    auto answer = std::make_shared<http::ResponseStream>(std::move(opened).value());
    const bool streamed = answer->header("content-type").value_or("").starts_with("text/event-stream");
    if (streamed) {
      http::StreamResponse reply;
      reply.status = answer->status();
      reply.headers = end_to_end(answer->headers());
      reply.producer = [answer](http::StreamWriter& writer) -> net::awaitable<void> {
        for (;;) {
          auto piece = co_await answer->read_some();
          if (!piece) throw http::AbortConnection();
          if (!piece.value()) co_return;
          const bool written = co_await writer.write(*piece.value());
          if (!written) co_return;
        }
      };
      co_return reply;
    }
    auto body = co_await answer->read_all();
    if (!body) co_return http::Response::text(502, body.error().message);
    http::Response reply;
    reply.status = answer->status();
    reply.headers = end_to_end(answer->headers());
    reply.body = std::move(body).value();
    co_return reply;
  });
  return router;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: relay_floor <upstream base URL>\n";
    return 2;
  }
  const char* data_dir = std::getenv("ONDOVA_SERVER_DATA_DIR");
  const char* port_text = std::getenv("LU_PORT");
  net::io_context io(1);
  http::ConnectionPool pool;
  http::Server server(io, relay(argv[1], pool));
  auto port = server.listen_blocking("127.0.0.1", static_cast<std::uint16_t>(port_text ? std::atoi(port_text) : 0));
  if (!port) {
    std::cerr << "relay_floor: cannot listen: " << port.error().message() << '\n';
    return 1;
  }
  if (data_dir)
    base::files::atomic_write_blocking(std::filesystem::path(data_dir) / ".bound_port", std::to_string(*port));
  server.start();
  net::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) {
    server.stop_now();
    pool.close_all();
  });
  io.run();
  return 0;
}
