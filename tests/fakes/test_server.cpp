#include "fakes/test_server.h"

#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

namespace lumaro::fakes {

namespace {

// The low end of the kernel's ephemeral range, from which bind(0) and every
// outgoing connection on the machine take their ports.
int ephemeral_low() {
  int low = 0, high = 0;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  if (in >> low >> high && 0 < low && low <= high && high <= 65535) return low;
  return 32768;
}

bool can_bind(boost::asio::io_context& io, std::uint16_t port) {
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind({boost::asio::ip::address_v4::any(), port}, ec);
  return !ec;
}

}  // namespace

// A port from the ephemeral range can be taken by any connection on the
// machine (another test's client, say) between this call and the test's
// bind, and the server the test starts then fails to listen. So the port
// comes from below that range, at random so that test processes running at
// once rarely meet, and never one this process has handed out before.
std::uint16_t free_port() {
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  static const int low = ephemeral_low();
  constexpr int LOWEST = 10000;
  boost::asio::io_context io;
  std::lock_guard lock(mutex);
  if (low - LOWEST >= 1000) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port =
          static_cast<std::uint16_t>(LOWEST + static_cast<int>(rng() % static_cast<unsigned>(low - LOWEST)));
      if (given.contains(port) || !can_bind(io, port)) continue;
      given.insert(port);
      return port;
    }
  }
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

PortHold::PortHold(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // As a server binds: connections of an earlier listener still in TIME_WAIT
  // do not keep the port. Nothing accepts, so every probe of the port stays
  // queued: a short queue would fill, and a probe that finds it full waits
  // unanswered and takes the port for free.
  const int on = 1;
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                   ::listen(fd_, SOMAXCONN) != 0)) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortHold::~PortHold() {
  if (fd_ >= 0) ::close(fd_);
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
