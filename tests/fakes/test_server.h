// An http::Server on its own thread and io_context, for tests: listens on
// 127.0.0.1 (or the given host) port 0 at construction and serves until
// stop() or destruction. Handlers run on that thread.
#pragma once

#include "http/server.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <thread>

namespace lumaro::fakes {

// A port nothing listens on right now, from below the kernel's ephemeral
// range, and not one this process was given before.
std::uint16_t free_port();

// Listens on 127.0.0.1:`port` while it lives, when the port is free: a test
// whose gateway would take the first free port of the shared range from
// 8788 holds 8788 so that its own range is scanned instead, where no other
// test's gateway takes the port between the scan and the bind.
class PortHold {
 public:
  explicit PortHold(std::uint16_t port);
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

 private:
  int fd_ = -1;
};

class TestServer {
 public:
  explicit TestServer(http::Router router, std::vector<http::Middleware> middleware = {},
                      http::ServerOptions options = {}, std::string host = "127.0.0.1");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" ("http://[::1]:<port>" for an IPv6 host).
  std::string url() const;
  boost::asio::io_context& io() { return io_; }

  // Stops the server gracefully and joins its thread.
  void stop();
  // Closes the connections waiting for their next request; returns once
  // they are told to.
  void close_idle_connections();

 private:
  boost::asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace lumaro::fakes
