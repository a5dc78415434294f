// A TCP front for a fake upstream, for tests and benchmarks of the client's
// connections: it counts the connections it accepts, can wait before reading
// a new one (a provider far away), can speak TLS with a certificate from a
// TestAuthority, and can close every connection it holds at once (a server
// dropping its idle keep-alive connections). Bytes pass through unchanged,
// one connection to the upstream per accepted connection. Runs its own
// thread on 127.0.0.1; every method is safe from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace lumaro::fakes {

// A certificate authority made for one test run, and a server certificate
// it signed for 127.0.0.1 and localhost.
class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The authority's certificate in PEM, for a trust store (SSL_CERT_FILE).
  std::string ca_pem() const;
  void write_ca_pem(const std::filesystem::path& path) const;
  // A TLS server context that presents the signed certificate.
  std::shared_ptr<boost::asio::ssl::context> server_context() const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

struct UpstreamFrontOptions {
  double accept_delay = 0;                         // seconds between accepting a connection and reading it
  std::shared_ptr<boost::asio::ssl::context> tls;  // serve TLS with this context; null: plain
};

class UpstreamFront {
 public:
  explicit UpstreamFront(std::uint16_t upstream_port, UpstreamFrontOptions options = {});
  ~UpstreamFront();
  UpstreamFront(const UpstreamFront&) = delete;
  UpstreamFront& operator=(const UpstreamFront&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", or https with TLS.
  std::string url() const;
  std::size_t accepted() const { return accepted_->load(); }
  // Closes every connection held now; returns once they are closed.
  void close_connections();
  // Ends the sending side of every client connection held now (the client
  // reads their end) while what the client sends still reaches the
  // upstream: a server that closed an idle keep-alive connection as a
  // request was on its way. Returns once they are half-closed.
  void half_close_connections();

  struct Held;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  UpstreamFrontOptions options_;
  std::uint16_t upstream_port_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> accepted_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<Held> held_;
  std::thread thread_;
};

}  // namespace lumaro::fakes
