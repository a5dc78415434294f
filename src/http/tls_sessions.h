// Remembers the latest TLS session per "host:port" so that the next
// connection there resumes it (a shorter handshake, no new key exchange);
// each upstream attempt still opens its own connection.
// One cache serves one client SSL_CTX for the life of the process; any
// thread (OpenSSL calls back on whichever thread reads the session ticket).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace lumaro::http {

class TlsSessionCache {
 public:
  explicit TlsSessionCache(std::size_t capacity = 256) : capacity_(capacity) {}
  ~TlsSessionCache();
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // Makes `context` hand every new client session to this cache. The cache
  // must outlive the context's connections.
  void install(SSL_CTX* context);
  // Before the handshake of `ssl` (made from an installed context): offers
  // the session kept for `key`, and files the sessions `ssl` receives under it.
  void prepare(SSL* ssl, const std::string& key);

  // OpenSSL voids the session of a connection freed without a TLS shutdown
  // (as after a truncation attack). A client that drops its connection
  // itself, once its exchange is over or abandoned, calls this first so the
  // session stays resumable. Fatal TLS alerts still void it.
  static void keep_resumable(SSL* ssl);

  std::size_t size() const;

 private:
  static int on_new_session(SSL* ssl, SSL_SESSION* session);
  void store(const std::string& key, SSL_SESSION* session);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, SSL_SESSION*> sessions_;  // each holds one reference
};

}  // namespace lumaro::http
