#include "fakes/upstream_front.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>

namespace lumaro::fakes {

namespace net = boost::asio;
using tcp = net::ip::tcp;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// --- TestAuthority ---------------------------------------------------------

struct TestAuthority::Keys {
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

namespace {

X509* make_certificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("test certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (issuer) {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add(NID_ext_key_usage, "serverAuth");
  } else {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

}  // namespace

TestAuthority::TestAuthority() : keys_(std::make_unique<Keys>()) {
  keys_->ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  keys_->ca = make_certificate(keys_->ca_key, "Lumaro test authority", nullptr, nullptr, 1);
  keys_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  keys_->cert = make_certificate(keys_->key, "127.0.0.1", keys_->ca, keys_->ca_key, 2);
}

TestAuthority::~TestAuthority() {
  X509_free(keys_->cert);
  EVP_PKEY_free(keys_->key);
  X509_free(keys_->ca);
  EVP_PKEY_free(keys_->ca_key);
}

std::string TestAuthority::ca_pem() const { return pem_of(keys_->ca); }

void TestAuthority::write_ca_pem(const std::filesystem::path& path) const {
  std::ofstream(path, std::ios::binary) << ca_pem();
}

std::shared_ptr<net::ssl::context> TestAuthority::server_context() const {
  auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  if (SSL_CTX_use_certificate(context->native_handle(), keys_->cert) != 1 ||
      SSL_CTX_use_PrivateKey(context->native_handle(), keys_->key) != 1) {
    throw std::runtime_error("test TLS server context");
  }
  return context;
}

// --- UpstreamFront ---------------------------------------------------------

struct UpstreamFront::Held {
  // The sockets of every connection in flight, on the front's thread only;
  // `fronts` are those of the clients.
  std::set<std::shared_ptr<tcp::socket>> sockets;
  std::set<std::shared_ptr<tcp::socket>> fronts;

  void close_all() {
    boost::system::error_code ignored;
    for (const auto& socket : sockets) socket->close(ignored);
    sockets.clear();
    fronts.clear();
  }
  void half_close_all() {
    boost::system::error_code ignored;
    for (const auto& socket : fronts) socket->shutdown(tcp::socket::shutdown_send, ignored);
  }
};

namespace {

template <class From, class To>
net::awaitable<void> pump(From& from, To& to) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(net::buffer(buffer), use_tuple);
    if (ec) co_return;
    auto [write_ec, written] = co_await net::async_write(to, net::buffer(buffer.data(), n), use_tuple);
    if (write_ec) co_return;
  }
}

struct Relay {
  std::shared_ptr<tcp::socket> front;
  std::shared_ptr<tcp::socket> back;
  std::optional<net::ssl::stream<tcp::socket&>> tls;
  std::shared_ptr<UpstreamFront::Held> held;

  void close() {
    boost::system::error_code ignored;
    front->close(ignored);
    back->close(ignored);
    held->sockets.erase(front);
    held->sockets.erase(back);
    held->fronts.erase(front);
  }
};

net::awaitable<void> serve(std::shared_ptr<Relay> relay, UpstreamFrontOptions options, tcp::endpoint upstream) {
  auto executor = co_await net::this_coro::executor;
  if (options.accept_delay > 0) {
    net::steady_timer timer(executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options.accept_delay)));
    co_await timer.async_wait(use_tuple);
  }
  auto [connect_ec] = co_await relay->back->async_connect(upstream, use_tuple);
  if (connect_ec) {
    relay->close();
    co_return;
  }
  boost::system::error_code ignored;
  relay->back->set_option(tcp::no_delay(true), ignored);
  if (options.tls) {
    relay->tls.emplace(*relay->front, *options.tls);
    auto [tls_ec] = co_await relay->tls->async_handshake(net::ssl::stream_base::server, use_tuple);
    if (tls_ec) {
      relay->close();
      co_return;
    }
    net::co_spawn(executor, pump(*relay->back, *relay->tls), [relay](std::exception_ptr) { relay->close(); });
    co_await pump(*relay->tls, *relay->back);
  } else {
    net::co_spawn(executor, pump(*relay->back, *relay->front), [relay](std::exception_ptr) { relay->close(); });
    co_await pump(*relay->front, *relay->back);
  }
  relay->close();
}

// Parameters, not captures: they live in the coroutine's frame.
net::awaitable<void> accept_loop(tcp::acceptor& acceptor, tcp::endpoint upstream, UpstreamFrontOptions options,
                                 std::shared_ptr<std::atomic<std::size_t>> accepted,
                                 std::shared_ptr<UpstreamFront::Held> held) {
  auto executor = co_await net::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    ++*accepted;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto relay = std::make_shared<Relay>();
    relay->front = std::make_shared<tcp::socket>(std::move(socket));
    relay->back = std::make_shared<tcp::socket>(executor);
    relay->held = held;
    held->sockets.insert(relay->front);
    held->sockets.insert(relay->back);
    held->fronts.insert(relay->front);
    net::co_spawn(executor, serve(relay, options, upstream), net::detached);
  }
}

}  // namespace

UpstreamFront::UpstreamFront(std::uint16_t upstream_port, UpstreamFrontOptions options)
    : acceptor_(io_), options_(std::move(options)), upstream_port_(upstream_port), held_(std::make_shared<Held>()) {
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  const tcp::endpoint upstream(net::ip::make_address("127.0.0.1"), upstream_port_);
  net::co_spawn(io_, accept_loop(acceptor_, upstream, options_, accepted_, held_), net::detached);
  thread_ = std::thread([this] { io_.run(); });
}

UpstreamFront::~UpstreamFront() {
  net::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    held_->close_all();
    io_.stop();
  });
  thread_.join();
}

std::string UpstreamFront::url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void UpstreamFront::close_connections() {
  std::promise<void> done;
  net::post(io_, [&] {
    held_->close_all();
    done.set_value();
  });
  done.get_future().wait();
}

void UpstreamFront::half_close_connections() {
  std::promise<void> done;
  net::post(io_, [&] {
    held_->half_close_all();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace lumaro::fakes
