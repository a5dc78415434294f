#include "fakes/test_server.h"

#include <boost/asio/ip/tcp.hpp>

#include <future>
#include <stdexcept>

namespace lumaro::fakes {

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TestServer::TestServer(http::Router router, std::vector<http::Middleware> middleware, http::ServerOptions options,
                       std::string host)
    : server_(std::make_unique<http::Server>(io_, std::move(router), std::move(middleware), options)),
      host_(std::move(host)) {
  auto bound = server_->listen_blocking(host_, 0);
  if (!bound) throw std::runtime_error("test server cannot listen on " + host_ + ": " + bound.error().message());
  port_ = *bound;
  server_->start();
  thread_ = std::thread([this] { io_.run(); });
}

TestServer::~TestServer() { stop(); }

std::string TestServer::url() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void TestServer::close_idle_connections() {
  std::promise<void> told;
  server_->close_idle([&] { told.set_value(); });
  told.get_future().wait();
}

void TestServer::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

}  // namespace lumaro::fakes
