#include "server/tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/log_capture.h"
#include "base/process.h"
#include "base/temp_dir.h"

namespace lumaro::server {
namespace {

namespace fs = std::filesystem;

std::string openssl_fingerprint(const fs::path& cert, const char* digest) {
  auto r = base::process::run_blocking(
      {.argv = {"openssl", "x509", "-noout", "-fingerprint", digest, "-in", cert.string()}, .timeout_seconds = 30});
  EXPECT_TRUE(r.ok()) << r.err;
  auto eq = r.out.find('=');
  std::string fp = eq == std::string::npos ? "" : r.out.substr(eq + 1);
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
  return fp;
}

class TlsTest : public testing::Test {
 protected:
  base::TempDir dir_{"tls"};
  base::FakeClock clock_{base::utc_epoch(2026, 3, 1, 12, 0, 0)};
};

TEST_F(TlsTest, GeneratedCertificateReadsBackWithTheFingerprintOpenSslShows) {
  auto paths = generate_self_signed_cert_blocking(
      dir_.path(), {.days = 30, .mdns_hostname = "box.local", .lan_ip = "192.168.1.7"}, clock_);
  struct stat st {};
  ASSERT_EQ(::stat(paths.key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(base::files::read_text_blocking(paths.key)->starts_with("-----BEGIN PRIVATE KEY-----"));

  auto info = get_cert_info_blocking(paths.cert);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("subject").as_string(), "O=Ondova-Server,CN=Ondova-Server");
  EXPECT_EQ(info->at("issuer").as_string(), info->at("subject").as_string());
  EXPECT_EQ(info->at("not_before").as_string(), "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(info->at("not_after").as_string(), "2026-03-31T12:00:00+00:00");
  EXPECT_FALSE(info->at("serial").as_string().empty());
  boost::json::array san{
      "DNS:localhost", "DNS:localhost.localdomain", "DNS:lumaro.local", "DNS:box.local", "IP:127.0.0.1", "IP:::1",
      "IP:192.168.1.7"};
  EXPECT_EQ(info->at("san").as_array(), san);

  const std::string sha256 = openssl_fingerprint(paths.cert, "-sha256");
  EXPECT_EQ(sha256.size(), 95u);
  EXPECT_EQ(info->at("fingerprint_sha256").as_string(), sha256);
  EXPECT_EQ(get_cert_fingerprint_blocking(paths.cert, "SHA1"), openssl_fingerprint(paths.cert, "-sha1"));
  EXPECT_EQ(get_cert_fingerprint_blocking(paths.cert, "SHA1")->size(), 59u);
  EXPECT_EQ(get_cert_fingerprint_blocking(paths.cert, "md5"), sha256);

  // Other line breaks in the PEM file do not change the fingerprint.
  std::string pem = *base::files::read_text_blocking(paths.cert);
  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  base::files::atomic_write_blocking(paths.cert, crlf, 0644);
  EXPECT_EQ(get_cert_fingerprint_blocking(paths.cert), sha256);

  EXPECT_TRUE(build_ssl_context_blocking(paths.cert, paths.key));
}

TEST_F(TlsTest, BadLanAddressIsLeftOutAndMissingFilesAreQuiet) {
  base::LogCapture capture("lumaro.server.tls");
  auto paths = generate_self_signed_cert_blocking(dir_.path(), {.lan_ip = "not-an-ip"}, clock_);
  auto san = get_cert_info_blocking(paths.cert)->at("san").as_array();
  EXPECT_EQ(san.size(), 5u);
  EXPECT_TRUE(capture.contains("Invalid LAN IP 'not-an-ip'"));

  base::LogCapture quiet("lumaro.server.tls");
  EXPECT_FALSE(get_cert_info_blocking(dir_ / "none.pem"));
  EXPECT_FALSE(get_cert_fingerprint_blocking(dir_ / "none.pem"));
  EXPECT_FALSE(quiet.contains("Failed"));
  base::files::atomic_write_blocking(dir_ / "junk.pem", "not a certificate");
  EXPECT_FALSE(get_cert_info_blocking(dir_ / "junk.pem"));
  EXPECT_TRUE(quiet.contains("Failed to read cert info"));
}

TEST_F(TlsTest, CertificateChoice) {
  EXPECT_FALSE(ensure_tls_certificates_blocking(dir_.path(), false));
  EXPECT_THROW(ensure_tls_certificates_blocking(dir_.path(), true, dir_ / "mine.pem", dir_ / "mine.key"), CertNotFound);
  auto generated = ensure_tls_certificates_blocking(dir_.path());
  ASSERT_TRUE(generated);
  const std::string first = *get_cert_fingerprint_blocking(generated->cert);
  auto again = ensure_tls_certificates_blocking(dir_.path(), true, dir_ / "only-one.pem", {});
  EXPECT_EQ(get_cert_fingerprint_blocking(again->cert),
            first);  // reused, a lone path ignored
  auto mine = ensure_tls_certificates_blocking(dir_.path(), true, generated->cert, generated->key);
  EXPECT_EQ(mine->cert, generated->cert);
}

TEST(HttpsRequest, ForwardedProtoCountsOnlyFromTrustedProxies) {
  struct Case {
    std::string peer;
    std::vector<std::string> trusted;
    bool https;
  };
  const Case cases[] = {
      {"10.1.2.3", {"10.0.0.0/8"}, true},
      {"10.1.2.3", {}, false},
      {"10.1.2.3", {"192.168.0.0/16"}, false},
      {"10.1.2.3", {"junk", " 10.1.2.3 "}, true},
      {"10.1.2.3", {"10.9.9.9/8"}, true},  // host bits set
      {"::1", {"::1/128"}, true},
      {"", {"10.0.0.0/8"}, false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.peer_address = c.peer;
    r.headers = {{"X-Forwarded-Proto", "HTTPS"}};
    EXPECT_EQ(is_https_request(r, "http", c.trusted), c.https) << c.peer << " " << c.trusted.size();
  }
  http::Request direct;
  EXPECT_TRUE(is_https_request(direct, "https"));
}

}  // namespace
}  // namespace lumaro::server
