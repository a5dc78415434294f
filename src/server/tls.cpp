#include "server/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace lumaro::server {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

base::Logger tls_log() { return base::logger("lumaro.server.tls"); }

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(what + (buf[0] ? std::string(": ") + buf : std::string()));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Pkey make_key() {
  if (EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    tls_log()->info("Using Ed25519 key for self-signed cert");
    return Pkey(k);
  }
  const char* reason = ERR_reason_error_string(ERR_get_error());
  tls_log()->warn("Ed25519 not available, falling back to RSA: {}", reason ? reason : "key generation failed");
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  if (!k) fail("RSA key generation failed");
  return Pkey(k);
}

std::optional<std::string> canonical_ip(const std::string& text) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(inet_ntop(AF_INET, buf, out, sizeof out));
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(inet_ntop(AF_INET6, buf, out, sizeof out));
  return std::nullopt;
}

X509Ptr read_cert(const fs::path& path) {
  auto pem = base::files::read_text_blocking(path);
  if (!pem) throw std::runtime_error("cannot read " + path.string());
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) fail("no certificate in " + path.string());
  return cert;
}

std::string fingerprint_of(X509* cert, const EVP_MD* md) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) fail("cannot encode certificate");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const int ok = EVP_Digest(der, static_cast<size_t>(n), digest, &len, md, nullptr);
  OPENSSL_free(der);
  if (!ok) fail("digest failed");
  std::string hex = base::text::upper(base::crypto::hex_encode(std::string(reinterpret_cast<char*>(digest), len)));
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

std::string name_text(const X509_NAME* name) {
  Bio bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return bio_text(bio.get());
}

std::string iso_time(const ASN1_TIME* t) {
  std::tm tm{};
  if (!ASN1_TIME_to_tm(t, &tm)) fail("bad certificate time");
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

bj::array san_list(X509* cert) {
  bj::array out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      const auto* s = g->d.dNSName;
      out.emplace_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                            static_cast<std::size_t>(ASN1_STRING_length(s))));
    } else if (g->type == GEN_IPADD) {
      const auto* s = g->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = "";
      const int len = ASN1_STRING_length(s);
      if (len == 4 || len == 16) inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
      out.emplace_back("IP:" + std::string(buf));
    } else {
      out.emplace_back("other:" + std::to_string(g->type));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// "10.0.0.0/8" or a single address; host bits may be set.
bool in_network(const std::string& peer, std::string_view entry) {
  std::string net(base::text::strip(entry));
  int prefix = -1;
  if (auto slash = net.find('/'); slash != std::string::npos) {
    try {
      std::size_t used = 0;
      prefix = std::stoi(net.substr(slash + 1), &used);
      if (used != net.size() - slash - 1) return false;
    } catch (const std::exception&) {
      return false;
    }
    net.resize(slash);
  }
  unsigned char a[16], b[16];
  int size = 0;
  if (inet_pton(AF_INET, peer.c_str(), a) == 1 && inet_pton(AF_INET, net.c_str(), b) == 1) size = 4;
  else if (inet_pton(AF_INET6, peer.c_str(), a) == 1 && inet_pton(AF_INET6, net.c_str(), b) == 1) size = 16;
  else return false;
  if (prefix < 0) prefix = size * 8;
  if (prefix > size * 8) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    const int byte = bit / 8, mask = 0x80 >> (bit % 8);
    if ((a[byte] & mask) != (b[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

CertPaths default_cert_paths(const fs::path& data_dir) {
  return {data_dir / "tls" / "cert.pem", data_dir / "tls" / "key.pem"};
}

CertPaths generate_self_signed_cert_blocking(const fs::path& data_dir, const CertOptions& options,
                                             const base::Clock& clock) {
  const CertPaths paths = default_cert_paths(data_dir);
  base::files::ensure_dir_blocking(paths.cert.parent_path());
  Pkey key = make_key();
  const bool ed25519 = EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519;

  std::string san = std::string("DNS:localhost,DNS:localhost.localdomain,DNS:") + LOCAL_NETWORK_HOSTNAME;
  if (options.mdns_hostname && !options.mdns_hostname->empty() && *options.mdns_hostname != LOCAL_NETWORK_HOSTNAME) {
    san += ",DNS:" + *options.mdns_hostname;
    tls_log()->info("TLS SAN: added mDNS hostname '{}'", *options.mdns_hostname);
  }
  san += ",IP:127.0.0.1,IP:::1";
  if (options.lan_ip) {
    if (auto ip = canonical_ip(*options.lan_ip)) {
      san += ",IP:" + *ip;
      tls_log()->info("TLS SAN: added LAN IP '{}'", *options.lan_ip);
    } else {
      tls_log()->warn("Invalid LAN IP '{}': does not appear to be an IPv4 or IPv6 address", *options.lan_ip);
    }
  }

  X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), 2)) fail("cannot make certificate");
  // 159 random bits: positive and at most 20 bytes.
  std::string serial_bytes = base::crypto::random_bytes(20);
  serial_bytes[0] = static_cast<char>(serial_bytes[0] & 0x7f);
  Bn serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial_bytes.data()), 20, nullptr));
  if (!serial || BN_is_zero(serial.get())) BN_set_word(serial.get(), 1);
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) fail("cannot set serial");
  const time_t now = static_cast<time_t>(clock.now());
  if (!ASN1_TIME_adj(X509_getm_notBefore(cert.get()), now, 0, 0) ||
      !ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, options.days, 0))
    fail("cannot set validity");
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const std::string& value) {
    if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                    -1, -1, 0))
      fail(std::string("cannot set ") + field);
  };
  add("CN", options.common_name);
  add("O", DEFAULT_COMMON_NAME);
  if (!X509_set_issuer_name(cert.get(), name) || !X509_set_pubkey(cert.get(), key.get())) fail("cannot set names");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str()));
  if (!ext || !X509_add_ext(cert.get(), ext.get(), -1)) fail("cannot add subject alternative names");
  if (!X509_sign(cert.get(), key.get(), ed25519 ? nullptr : EVP_sha256())) fail("cannot sign certificate");

  Bio key_pem(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) fail("key PEM");
  Bio cert_pem(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cert_pem.get(), cert.get())) fail("certificate PEM");
  base::files::atomic_write_blocking(paths.key, bio_text(key_pem.get()), 0600);
  base::files::atomic_write_blocking(paths.cert, bio_text(cert_pem.get()), 0644);
  tls_log()->info("Self-signed cert generated at {} (valid for {} days)", paths.cert.string(), options.days);
  return paths;
}

std::optional<std::string> get_cert_fingerprint_blocking(const fs::path& cert_path, std::string_view algorithm) {
  std::error_code ec;
  if (!fs::exists(cert_path, ec)) return std::nullopt;
  try {
    const EVP_MD* md = base::text::lower(algorithm) == "sha1" ? EVP_sha1() : EVP_sha256();
    return fingerprint_of(read_cert(cert_path).get(), md);
  } catch (const std::exception& e) {
    tls_log()->error("Failed to read cert fingerprint: {}", e.what());
    return std::nullopt;
  }
}

std::optional<bj::object> get_cert_info_blocking(const fs::path& cert_path) {
  std::error_code ec;
  if (!fs::exists(cert_path, ec)) return std::nullopt;
  try {
    X509Ptr cert = read_cert(cert_path);
    bj::object out;
    out["subject"] = name_text(X509_get_subject_name(cert.get()));
    out["issuer"] = name_text(X509_get_issuer_name(cert.get()));
    out["not_before"] = iso_time(X509_get0_notBefore(cert.get()));
    out["not_after"] = iso_time(X509_get0_notAfter(cert.get()));
    Bn serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    char* dec = serial ? BN_bn2dec(serial.get()) : nullptr;
    if (!dec) fail("bad serial number");
    out["serial"] = std::string(dec);
    OPENSSL_free(dec);
    out["san"] = san_list(cert.get());
    out["fingerprint_sha256"] = fingerprint_of(cert.get(), EVP_sha256());
    return out;
  } catch (const std::exception& e) {
    tls_log()->error("Failed to read cert info: {}", e.what());
    return std::nullopt;
  }
}

std::optional<CertPaths> ensure_tls_certificates_blocking(const fs::path& data_dir, bool tls_enabled,
                                                          const fs::path& cert_path, const fs::path& key_path) {
  if (!tls_enabled) return std::nullopt;
  std::error_code ec;
  if (!cert_path.empty() && !key_path.empty()) {
    if (!fs::exists(cert_path, ec)) throw CertNotFound("TLS cert not found: " + cert_path.string());
    if (!fs::exists(key_path, ec)) throw CertNotFound("TLS key not found: " + key_path.string());
    tls_log()->info("Using user-provided TLS cert: {}", cert_path.string());
    return CertPaths{cert_path, key_path};
  }
  CertPaths paths = default_cert_paths(data_dir);
  if (fs::exists(paths.cert, ec) && fs::exists(paths.key, ec)) {
    tls_log()->info("Using existing TLS cert: {}", paths.cert.string());
    return paths;
  }
  return generate_self_signed_cert_blocking(data_dir);
}

SslContext build_ssl_context_blocking(const fs::path& cert_path, const fs::path& key_path) {
  try {
    SslContext ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) fail("SSL_CTX_new");
    if (!SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION)) fail("minimum version");
    if (!SSL_CTX_set_cipher_list(ctx.get(),
                                 "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                 "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384"))
      fail("cipher list");
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_path.c_str()) != 1)
      fail("certificate " + cert_path.string());
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_path.c_str(), SSL_FILETYPE_PEM) != 1)
      fail("key " + key_path.string());
    if (SSL_CTX_check_private_key(ctx.get()) != 1) fail("key does not match certificate");
    return ctx;
  } catch (const std::exception& e) {
    tls_log()->error("Failed to build SSL context: {}", e.what());
    return nullptr;
  }
}

bool is_https_request(const http::Request& request, std::string_view scheme,
                      const std::vector<std::string>& trusted_proxies) {
  if (scheme == "https") return true;
  if (trusted_proxies.empty() || request.peer_address.empty()) return false;
  bool trusted = false;
  for (const auto& entry : trusted_proxies) trusted = trusted || in_network(request.peer_address, entry);
  if (!trusted) return false;
  return base::text::lower(request.header("x-forwarded-proto").value_or("")) == "https";
}

}  // namespace lumaro::server
