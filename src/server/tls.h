// Self-signed certificates in `<data dir>/tls` (cert.pem, and key.pem created
// 0600), their fingerprint and summary, a server TLS context, and the test
// whether a request came over HTTPS (also behind a trusted proxy).
// Stateless functions; the file ones block on disk and key generation, so
// they run off the event loop. Any thread.
#pragma once

#include <openssl/ssl.h>

#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "http/server.h"

namespace lumaro::server {

// The machine's fixed name on the local network, always among the DNS names.
inline constexpr const char* LOCAL_NETWORK_HOSTNAME = "lumaro.local";
inline constexpr const char* DEFAULT_COMMON_NAME = "Ondova-Server";

struct CertPaths {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// `<data_dir>/tls/cert.pem` and `<data_dir>/tls/key.pem`.
CertPaths default_cert_paths(const std::filesystem::path& data_dir);

struct CertOptions {
  std::string common_name = DEFAULT_COMMON_NAME;
  int days = 3650;
  std::optional<std::string> mdns_hostname{};  // another DNS name, when it differs from the fixed one
  std::optional<std::string> lan_ip{};         // another IP address, when it parses
};

// Ed25519 (RSA-2048 where Ed25519 cannot be made). Throws on failure.
CertPaths generate_self_signed_cert_blocking(const std::filesystem::path& data_dir, const CertOptions& options = {},
                                             const base::Clock& clock = base::system_clock());

// Upper-case hex pairs joined by ":" over the certificate's DER bytes:
// SHA-256, or SHA-1 for "sha1" (any case); another name gives SHA-256.
// Absent when the file is missing or unreadable (logged).
std::optional<std::string> get_cert_fingerprint_blocking(const std::filesystem::path& cert_path,
                                                         std::string_view algorithm = "sha256");

// subject, issuer, not_before, not_after, serial (decimal text: it may not
// fit a JSON integer), san, fingerprint_sha256. Absent when the file is
// missing (silently) or unreadable (logged).
std::optional<boost::json::object> get_cert_info_blocking(const std::filesystem::path& cert_path);

// A missing user-provided certificate or key.
struct CertNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The pair to serve: none when TLS is off; the user's pair when both paths
// are given (CertNotFound when either is missing); else the existing or a
// newly generated one in the data directory.
std::optional<CertPaths> ensure_tls_certificates_blocking(const std::filesystem::path& data_dir,
                                                          bool tls_enabled = true,
                                                          const std::filesystem::path& cert_path = {},
                                                          const std::filesystem::path& key_path = {});

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A server context with the pair loaded, TLS 1.2 at least, AEAD ECDHE
// ciphers only for TLS 1.2. Null on failure (logged).
SslContext build_ssl_context_blocking(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

// True for an https request, or when a trusted proxy (address or CIDR)
// forwarded it with X-Forwarded-Proto https. `scheme` is how the request
// reached this server; the header of an untrusted peer is never read.
bool is_https_request(const http::Request& request, std::string_view scheme,
                      const std::vector<std::string>& trusted_proxies = {});

}  // namespace lumaro::server
