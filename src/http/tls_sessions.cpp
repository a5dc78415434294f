// Client-side TLS session resumption, keyed by host and port.
#include "http/tls_sessions.h"

#include <stdexcept>

namespace lumaro::http {

namespace {

// Where the cache and each connection's key are found from inside the
// new-session callback.
int context_slot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

void free_key(void*, void* key, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(key); }

int key_slot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_key);
  return slot;
}

}  // namespace

TlsSessionCache::~TlsSessionCache() {
  for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
}

void TlsSessionCache::install(SSL_CTX* context) {
  if (context_slot() < 0 || key_slot() < 0 || !SSL_CTX_set_ex_data(context, context_slot(), this)) {
    throw std::runtime_error("Could not set up the TLS session cache");
  }
  // Sessions are kept here only: OpenSSL's own client cache is not keyed by
  // the host name we connect to.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, &TlsSessionCache::on_new_session);
}

void TlsSessionCache::prepare(SSL* ssl, const std::string& key) {
  auto* owned = new std::string(key);
  if (!SSL_set_ex_data(ssl, key_slot(), owned)) {
    delete owned;
    return;  // this connection simply does a full handshake
  }
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(key);
  // SSL_set_session takes its own reference, under the lock so that a
  // concurrent store cannot free the session first.
  if (found != sessions_.end() && SSL_SESSION_is_resumable(found->second)) SSL_set_session(ssl, found->second);
}

void TlsSessionCache::keep_resumable(SSL* ssl) { SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN); }

std::size_t TlsSessionCache::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

int TlsSessionCache::on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* cache = static_cast<TlsSessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_slot()));
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, key_slot()));
  if (!cache || !key) return 0;  // not ours to keep: OpenSSL frees it
  cache->store(*key, session);
  return 1;  // the cache now holds the reference
}

void TlsSessionCache::store(const std::string& key, SSL_SESSION* session) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(key);
  if (found != sessions_.end()) {
    SSL_SESSION_free(found->second);
    found->second = session;
    return;
  }
  // Full: forget some other upstream's session; it only costs a full handshake.
  if (sessions_.size() >= capacity_ && !sessions_.empty()) {
    SSL_SESSION_free(sessions_.begin()->second);
    sessions_.erase(sessions_.begin());
  }
  sessions_.emplace(key, session);
}

}  // namespace lumaro::http
