/*
 * Tests the updater end to end against fake servers in temporary folders: version parsing and
 * package choice, the signed update check that caches a record, the download from a primary URL
 * and its mirrors, and the Linux unpack and terminal launch. Each fixture fills an UpdaterOptions
 * that points at its fakes and builds a fresh UpdateChecker per case. The install tests first run
 * a signed check, because a package is only offered or launched when it matches the checksum of
 * the cached record. Blocking calls and coroutines are driven synchronously, and detached effects
 * are awaited with eventually.
 */
#include "sync/updater.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"
#include "download/download_manager.h"
#include "fakes/eventually.h"
#include "fakes/fake_file_server.h"
#include "fakes/fake_web_platform.h"
#include "fakes/run_coro.h"
#include "fakes/signing_key.h"
#include "fakes/zip_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace lumaro::sync {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;
using fakes::FakeFileServer;
using fakes::FakeWebPlatform;
using fakes::PlatformReply;
using fakes::TarMember;
using fakes::write_tar_gz;

// Reads the whole file as bytes; a missing file reads as an empty string because the stream yields
// nothing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& p, const std::string& s) {
  // Creates the parent folders first so a test can seed a nested path, and truncates so a second
  // write replaces the old content.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// A served file with one field changed.
FakeFileServer::File served(std::string content, std::function<void(FakeFileServer::File&)> change = {}) {
  FakeFileServer::File f;
  f.content = std::move(content);
  // The change callback is optional; without it the file is served as is.
  if (change) change(f);
  return f;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Deterministic letters whose step of 7 shifts by one more every 251 bytes: i=0 gives 'a', i=1
  // gives 'h', i=4 gives (28%26)=2, so 'c'. Dropping the first byte of pattern(n+1) shifts every
  // byte by 7 or 8 mod 26, so each byte differs from pattern(n) while the size stays the same.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// ---- versions and packages --------------------------------------------------

TEST(ParseVersion, ReadsTheLeadingNumbersOfEachPiece) {
  // As the cases show, a leading v or V and spaces are dropped, empty pieces are skipped ("v.2..3"
  // gives 2,3), a piece counts only by its leading digits ("10rc1" gives 10, "x" is skipped),
  // missing pieces are zero and pieces past the third are dropped.
  const struct {
    const char* text;
    Version want;
  } cases[] = {
      {"v2.10.3", {2, 10, 3}}, {"2.1.0-beta", {2, 1, 0}}, {"", {0, 0, 0}},
      {"v.2..3", {2, 3, 0}},   {"2.x.5", {2, 5, 0}},      {" V2.0.187 ", {2, 0, 187}},
      {"3", {3, 0, 0}},        {"1.2.3.4", {1, 2, 3}},    {"10rc1.2", {10, 2, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(ParseVersion, ComparesNumberByNumber) {
  // A v prefix does not make a version larger, and a suffix such as -beta is ignored, so
  // 2.1.0-beta equals 2.1.0.
  EXPECT_FALSE(parse_version("v2.0.187") > parse_version("2.0.187"));
  EXPECT_TRUE(parse_version("2.0.188") > parse_version("2.0.187"));
  EXPECT_TRUE(parse_version("2.10.0") > parse_version("2.9.99"));  // not text order
  EXPECT_FALSE(parse_version("2.1.0-beta") > parse_version("2.1.0"));
}

TEST(ChoosePackage, TakesTheFirstFittingEntryElseTheConventionalName) {
  // The table exercises the matching rules: the "free" entry is passed over, arch matches without
  // case ("X64" fits x86_64), an empty or absent variant fits any variant, and the os tag must
  // match exactly, so "windows" in lower case never fits.
  const bj::object app = base::json::parse_object(R"({"version": "v2.1.0", "platforms": [
      {"variant": "free", "os": "Linux", "arch": "x64", "file": "free-linux.tar.gz"},
      {"variant": "pro", "os": "Linux", "arch": "X64", "file": "pro-linux-x64.tar.gz"},
      {"variant": "", "os": "Linux", "arch": "arm64", "file": "linux-arm.tar.gz"},
      {"os": "macOS", "arch": "Apple ARM", "file": "mac-arm.pkg"},
      {"variant": "pro", "os": "macOS", "arch": "Intel", "file": "mac-intel.pkg"},
      {"variant": "pro", "os": "windows", "arch": "x64", "file": "lower-case-os.exe"}]})")
                             .value();
  const struct {
    const char* system;
    const char* machine;
    const char* want;
  } cases[] = {
      {"linux", "x86_64", "pro-linux-x64.tar.gz"},  // "free" skipped
      {"linux", "aarch64", "linux-arm.tar.gz"},
      {"darwin", "arm64", "mac-arm.pkg"},  // no variant is any variant
      {"darwin", "x86_64", "mac-intel.pkg"},
      {"win32", "AMD64", "Ondova-Pro-2.1.0-windows-x64-setup.exe"},  // the os tag matches exactly
      {"win32", "ARM64", "Ondova-Pro-2.1.0-windows-arm64-setup.exe"},
      {"freebsd", "amd64", "pro-linux-x64.tar.gz"},  // every other system is Linux
  };
  // When no entry fits, as with both win32 cases, the name is built from the app name, the version
  // without its v, an os tag, an arch tag and an extension chosen by system.
  for (const auto& c : cases) EXPECT_EQ(choose_package_file(app, c.system, c.machine), c.want) << c.system;

  // With no platforms list at all, the conventional name is the only result; an unknown system
  // such as freebsd is treated as Linux.
  const bj::object bare = base::json::parse_object(R"({"version": "2.1.0"})").value();
  EXPECT_EQ(choose_package_file(bare, "darwin", "arm64"), "Ondova-Pro-2.1.0-macos-arm64.pkg");
  EXPECT_EQ(choose_package_file(bare, "linux", "x86_64"), "Ondova-Pro-2.1.0-linux-x64.tar.gz");
}

// ---- the check ------------------------------------------------------------

bj::object app_download(const std::string& version, const std::string& sha = std::string(64, 'a')) {
  // A platform record with one Linux x64 entry, a placeholder 64-digit checksum, a regional base
  // URL and one mirror.
  return bj::object{
      {"version", version},
      {"download_url", "https://dl.example/pkg/"},
      {"china_download_url", "https://cn.example/pkg/"},
      {"platforms", bj::array{bj::object{{"variant", ""}, {"os", "Linux"}, {"arch", "x64"}, {"file", "p.tar.gz"}}}},
      {"checksum", bj::object{{"sha256", sha}}},
      {"mirrors", bj::array{bj::object{{"name", "m1"}, {"base_url", "https://m1.example/"}}}},
  };
}

// Points the checker at a fake platform that is signed with a freshly generated key, keeping its
// data in a temporary folder.
class CheckTest : public ::testing::Test {
 protected:
  UpdaterOptions options(std::string web_url = "") {
    UpdaterOptions o;
    o.local_version = "2.0.187";
    // The URL is captured by value and returned on every call, so each check asks the callable
    // again.
    o.web_url = [url = web_url.empty() ? platform_.url() : web_url] { return url; };
    o.public_keys = std::vector<std::string>{key_.public_key};
    o.data_dir = tmp_.path();
    o.downloads = &registry_;
    o.system = "linux";
    o.machine = "x86_64";
    o.current_app = std::optional<std::string>();
    return o;
  }
  // Signing with the fixture key makes the checker accept the body, since only that public key is
  // configured.
  PlatformReply signed_reply(bj::object body) {
    PlatformReply r = PlatformReply::with_json(200, std::move(body));
    r.sign_with = &key_;
    return r;
  }
  // run_coro drives the check coroutine to completion on this thread.
  CheckResult check(UpdateChecker& c) { return fakes::run_coro(c.check_for_update()); }

  FakeWebPlatform platform_;
  fakes::SigningKey key_ = fakes::SigningKey::generate();
  base::TempDir tmp_{"lumaro-upd"};
  download::DownloadManager registry_;
};

TEST_F(CheckTest, SignedNewerVersionBecomesTheCachedRecord) {
  UpdateChecker checker(options());
  // The server offers v2.1.0 against the local 2.0.187, so an update is expected.
  platform_.on("GET", "/api/platform", signed_reply(bj::object{{"app_download", app_download("v2.1.0")}}));
  const CheckResult r = check(checker);
  ASSERT_FALSE(r.failed()) << r.failure->error;
  ASSERT_TRUE(r.update);
  const UpdateInfo& u = *r.update;
  EXPECT_EQ(u.current_version, "2.0.187");
  EXPECT_EQ(u.latest_version, "2.1.0");
  EXPECT_EQ(u.file_name, "p.tar.gz");
  // The download URL is the base plus the chosen file name; the mirror URL uses the regional base,
  // while china_download_url keeps that base with its trailing slash removed.
  EXPECT_EQ(u.download_url, "https://dl.example/pkg/p.tar.gz");
  EXPECT_EQ(u.mirror_url, "https://cn.example/pkg/p.tar.gz");
  EXPECT_EQ(u.china_download_url, "https://cn.example/pkg");
  // With current_app empty, the target is the default app name, and current_app serialises as
  // null.
  EXPECT_EQ(u.target_app, "Ondova-Pro");
  EXPECT_EQ(u.expected_sha256(), std::string(64, 'a'));
  EXPECT_EQ(u.platform_info.at("version"), "v2.1.0");
  EXPECT_EQ(u.mirrors_from_server.size(), 1u);
  EXPECT_TRUE(u.to_json().at("current_app").is_null());
  ASSERT_TRUE(checker.cached_record());
  EXPECT_EQ(checker.cached_record()->latest_version, "2.1.0");
}

// Each case first gets a 3.0.0 update, then scripts a second reply. That second check must give no
// update, must fail only when the case says so, and must leave the cached record at 3.0.0.
TEST_F(CheckTest, NoUpdateOrAFailureKeepsTheCachedRecord) {
  enum class Want { none, failure };
  struct Case {
    const char* name;
    std::function<void(FakeWebPlatform&, const fakes::SigningKey&)> script;
    Want want;
    std::string error_part;
    std::string web_url{};
  };
  auto standing = [](PlatformReply r) {
    // A standing reply answers every request to the path, not only the next one.
    return [r](FakeWebPlatform& p, const fakes::SigningKey&) { p.on("GET", "/api/platform", r); };
  };
  auto signed_json = [](bj::object body, bool other_bytes = false) {
    return [body, other_bytes](FakeWebPlatform& p, const fakes::SigningKey& k) {
      PlatformReply r = PlatformReply::with_json(200, body);
      r.sign_with = &k;
      // sign_other_bytes makes the signature cover bytes other than the body sent, so verification
      // fails.
      r.sign_other_bytes = other_bytes;
      p.on("GET", "/api/platform", r);
    };
  };
  // An equal version or a missing app_download is a quiet "no update", not a failure. A bad or
  // missing signature, an HTTP error and a non-JSON body are failures. Port 1 on loopback fails at
  // connect, while plain HTTP to a non-loopback host is refused with the HTTPS error.
  const std::vector<Case> cases = {
      {"equal version", signed_json(bj::object{{"app_download", app_download("v2.0.187")}}), Want::none, ""},
      {"no app_download", signed_json(bj::object{{"other", 1}}), Want::none, ""},
      {"bad signature", signed_json(bj::object{{"app_download", app_download("9.0.0")}}, true), Want::failure,
       "更新信息签名无效"},
      {"no signature", standing(PlatformReply::with_json(200, bj::object{{"app_download", app_download("9.0.0")}})),
       Want::failure, "更新信息签名无效"},
      {"server error", standing(PlatformReply::with_json(500, bj::object{})), Want::failure, "HTTP 500"},
      {"not JSON",
       [](FakeWebPlatform& p, const fakes::SigningKey& k) {
         PlatformReply r = PlatformReply::with_text(200, "<html>maintenance</html>");
         r.sign_with = &k;
         p.on("GET", "/api/platform", r);
       },
       Want::failure, "JSON"},
      {"unreachable", standing(PlatformReply{}), Want::failure, "Connect", "http://127.0.0.1:1"},
      {"plain http to a remote host", standing(PlatformReply{}), Want::failure, "web_url 未使用 HTTPS",
       "http://platform.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWebPlatform platform;
    // The URL is shared so that the swap made after the first check still reaches the callable
    // already copied into the checker.
    auto url = std::make_shared<std::string>(platform.url());
    UpdaterOptions o = options();
    o.web_url = [url] { return *url; };
    UpdateChecker checker(o);
    // once serves only the first request, so the scripted reply registered afterwards answers the
    // second check.
    platform.once("GET", "/api/platform", signed_reply(bj::object{{"app_download", app_download("3.0.0")}}));
    ASSERT_TRUE(check(checker).update);
    c.script(platform, key_);
    if (!c.web_url.empty()) *url = c.web_url;
    const CheckResult r = check(checker);
    EXPECT_FALSE(r.update);
    EXPECT_EQ(r.failed(), c.want == Want::failure);
    if (r.failed()) {
      EXPECT_NE(r.failure->error.find(c.error_part), std::string::npos) << r.failure->error;
    }
    ASSERT_TRUE(checker.cached_record());
    EXPECT_EQ(checker.cached_record()->latest_version, "3.0.0");
  }
}

}  // namespace
}  // namespace lumaro::sync

namespace lumaro::sync {
namespace {

// ---- the download -----------------------------------------------------------

class DownloadTest : public ::testing::Test {
 protected:
  // No public keys are needed because the download is checked by SHA-256, not by signature; the
  // short timeouts keep failing cases quick.
  DownloadTest() {
    options_.local_version = "2.0.187";
    options_.public_keys = std::vector<std::string>{};
    options_.data_dir = tmp_.path();
    options_.downloads = &registry_;
    options_.system = "linux";
    options_.machine = "x86_64";
    options_.current_app = std::optional<std::string>();
    options_.probe_timeout = 2;
    options_.download_timeout = 2;
  }
  UpdateInfo info(std::vector<std::string> mirror_bases = {}) const {
    UpdateInfo u;
    u.latest_version = "2.1.0";
    u.file_name = "p.tar.gz";
    u.download_url = primary_.url() + "/pkg/p.tar.gz";
    // The expected hash is that of content_, so any other bytes fail verification.
    u.checksum = bj::object{{"sha256", base::crypto::sha256_hex(content_)}};
    for (const auto& b : mirror_bases) u.mirrors_from_server.push_back(bj::object{{"base_url", b}});
    return u;
  }
  bool download(UpdateChecker& c, const UpdateInfo& u) { return c.download_update_blocking(u); }
  // Returns the most recently registered task, or an empty object when none exists.
  bj::object task() const {
    const bj::array all = registry_.get_all_tasks();
    return all.empty() ? bj::object{} : all.back().as_object();
  }
  // "GET bytes=100-" / "HEAD" per request.
  static std::vector<std::string> log(const FakeFileServer& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests()) out.push_back(r.method + (r.range.empty() ? "" : " " + r.range));
    return out;
  }
  // The package lands under data_dir/downloads with its file name.
  fs::path file() const { return tmp_ / "downloads" / "p.tar.gz"; }

  FakeFileServer primary_;
  FakeFileServer mirror_;
  base::TempDir tmp_{"lumaro-upd"};
  download::DownloadManager registry_;
  UpdaterOptions options_;
  const std::string content_ = pattern(200000);
};

TEST_F(DownloadTest, VerifiedPackageCompletesTheTask) {
  primary_.set_file("/pkg/p.tar.gz", served(content_));
  UpdateChecker checker(options_);
  ASSERT_TRUE(download(checker, info()));
  EXPECT_EQ(read(file()), content_);
  const bj::object t = task();
  // The task id is "app_update:" plus the file name. With a single source there is nothing to
  // rank, so no HEAD probe is sent.
  EXPECT_EQ(t.at("task_id"), "app_update:p.tar.gz");
  EXPECT_EQ(t.at("label"), "Ondova-Pro 2.1.0 更新");
  EXPECT_EQ(t.at("type"), "app_update");
  EXPECT_EQ(t.at("status"), "completed");
  EXPECT_EQ(t.at("install_ready"), true);
  EXPECT_EQ(t.at("bytes_total"), 200000);
  EXPECT_EQ(log(primary_), std::vector<std::string>{"GET"});  // one source: no probe
}

TEST_F(DownloadTest, RefusedBeforeAnyRequest) {
  primary_.set_file("/pkg/p.tar.gz", served(content_));
  UpdateChecker checker(options_);
  UpdateInfo no_hash = info();
  no_hash.checksum = bj::object{};
  UpdateInfo no_url = info();
  no_url.download_url.clear();
  UpdateInfo path_name = info();
  path_name.file_name = "../p.tar.gz";
  // A missing sha256, an empty URL or a file name with a path part are each refused before any
  // request, and no task is registered.
  for (const UpdateInfo& u : {no_hash, no_url, path_name}) EXPECT_FALSE(download(checker, u));
  EXPECT_TRUE(primary_.requests().empty());
  EXPECT_TRUE(registry_.get_all_tasks().empty());
}

// A failed probe puts the primary last. Since the mirror succeeds first, the primary never gets a
// GET and no retry is counted.
TEST_F(DownloadTest, ProbesOrderTheSourcesAndTheUnreachableComeLast) {
  // The primary answers HEAD with 500: unreachable, so the mirror goes first.
  primary_.set_file("/pkg/p.tar.gz", served(content_, [](auto& f) { f.fail_head = true; }));
  mirror_.set_file("/pkg/p.tar.gz", served(content_));
  UpdateChecker checker(options_);
  ASSERT_TRUE(download(checker, info({mirror_.url() + "/pkg/"})));
  EXPECT_EQ(log(primary_), std::vector<std::string>{"HEAD"});
  EXPECT_EQ(log(mirror_), (std::vector<std::string>{"HEAD", "GET"}));
  EXPECT_EQ(task().at("retry_count"), 0);
}

// The mirror base differs from the primary directory only by the missing trailing slash, yet it is
// treated as the same source, leaving one source and no probe.
TEST_F(DownloadTest, AMirrorEqualToThePrimaryIsNeverProbed) {
  primary_.set_file("/pkg/p.tar.gz", served(content_));
  UpdateChecker checker(options_);
  ASSERT_TRUE(download(checker, info({primary_.url() + "/pkg"})));
  EXPECT_EQ(log(primary_), std::vector<std::string>{"GET"});
}

TEST_F(DownloadTest, PartialFilesResumeOrRestart) {
  const struct {
    const char* name;
    std::string on_disk;
    bool ignore_range;
    std::vector<std::string> want_log;
  } cases[] = {
      {"206 appends", content_.substr(0, 1000), false, {"GET bytes=1000-"}},
      {"200 rewrites", content_.substr(0, 1000), true, {"GET bytes=1000-"}},
      {"416 on a correct file: no transfer", content_, false, {"GET bytes=200000-"}},
      {"416 on a wrong file: restart", std::string(200000, 'x'), false, {"GET bytes=200000-", "GET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same server serves every case, so its request log is cleared first.
    primary_.clear_requests();
    primary_.set_file("/pkg/p.tar.gz", served(content_, [&c](auto& f) { f.ignore_range = c.ignore_range; }));
    write(file(), c.on_disk);
    UpdateChecker checker(options_);
    ASSERT_TRUE(download(checker, info()));
    EXPECT_EQ(read(file()), content_);
    EXPECT_EQ(log(primary_), c.want_log);
    EXPECT_EQ(task().at("bytes_total"), 200000);
  }
}

TEST_F(DownloadTest, WrongBytesAreDeletedAndTheNextSourceContinues) {
  // Same size but every byte differs, so only the hash check can catch it.
  primary_.set_file("/pkg/p.tar.gz", served(pattern(200001).substr(1)));  // same size, other bytes
  UpdateChecker checker(options_);
  // The mirror answers its probe with 500, so the primary goes first.
  mirror_.set_file("/pkg/p.tar.gz", served(content_, [](auto& f) { f.fail_head = true; }));
  base::LogCapture capture("lumaro.sync.updater");
  ASSERT_TRUE(download(checker, info({mirror_.url() + "/pkg"})));
  EXPECT_TRUE(capture.contains("app_update:p.tar.gz: SHA-256 校验失败")) << capture.text();
  EXPECT_EQ(read(file()), content_);
  // The mirror's GET has no range, which shows the rejected file was deleted rather than resumed;
  // switching sources counts one retry and sets mirror_switched.
  EXPECT_EQ(log(mirror_), (std::vector<std::string>{"HEAD", "GET"}));  // from 0: the bad file was deleted
  const bj::object t = task();
  EXPECT_EQ(t.at("retry_count"), 1);
  EXPECT_EQ(t.at("mirror_switched"), true);
  EXPECT_EQ(t.at("status"), "completed");
}

// The primary truncates its body and the mirror fails its next five requests, so both sources
// fail. That counts two retries, one per source, removes the partial file and marks the task
// failed.
TEST_F(DownloadTest, EverySourceFailingDeletesThePartAndFailsTheTask) {
  primary_.set_file("/pkg/p.tar.gz", served(content_, [](auto& f) { f.truncate = true; }));
  mirror_.set_file("/pkg/p.tar.gz", served(content_, [](auto& f) { f.fail_next = 5; }));
  UpdateChecker checker(options_);
  EXPECT_FALSE(download(checker, info({mirror_.url() + "/pkg"})));
  EXPECT_FALSE(fs::exists(file()));
  const bj::object t = task();
  EXPECT_EQ(t.at("status"), "failed");
  EXPECT_EQ(t.at("error"), "所有镜像下载失败");
  EXPECT_EQ(t.at("retry_count"), 2);
}

TEST_F(DownloadTest, AStallTimesOutWithItsNote) {
  // The server holds its answer for 2 s, longer than the 0.3 s timeout, so the only source times
  // out and the task fails with the all-sources error.
  options_.download_timeout = 0.3;
  primary_.set_file("/pkg/p.tar.gz", served(content_, [](auto& f) { f.stall_seconds = 2; }));
  UpdateChecker checker(options_);
  base::LogCapture capture("lumaro.sync.updater");
  EXPECT_FALSE(download(checker, info()));
  EXPECT_TRUE(capture.contains("app_update:p.tar.gz: 下载超时")) << capture.text();
  EXPECT_EQ(task().at("error"), "所有镜像下载失败");
}

TEST_F(DownloadTest, RedirectsAreFollowed) {
  // The first path holds no content, only a redirect to a path on the same server.
  primary_.set_file("/pkg/p.tar.gz", served("", [](auto& f) { f.redirect_to = "/real/p.tar.gz"; }));
  primary_.set_file("/real/p.tar.gz", served(content_));
  UpdateChecker checker(options_);
  ASSERT_TRUE(download(checker, info()));
  EXPECT_EQ(read(file()), content_);
}

// The second call starts while the first is held by the stall, yet the server sees one GET and
// both calls report success on the same file.
TEST_F(DownloadTest, TwoDownloadsAtOnceShareOneWriter) {
  primary_.set_file("/pkg/p.tar.gz", served(content_, [](auto& f) { f.stall_seconds = 0.5; }));
  UpdateChecker checker(options_);
  bool first = false;
  std::thread other([&] { first = download(checker, info()); });
  // The second starts while the host holds the first's answer back.
  fakes::eventually([&] { return !primary_.requests().empty(); }, 5);
  const bool second = download(checker, info());
  other.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(log(primary_), std::vector<std::string>{"GET"});
  EXPECT_EQ(read(file()), content_);
}

}  // namespace
}  // namespace lumaro::sync

namespace lumaro::sync {
namespace {

// ---- the Linux install --------------------------------------------------------

const std::string INSTALL_SH = "#!/bin/bash\necho installing\n";

std::vector<TarMember> good_package() {
  // install.sh is stored with mode 0644; the unpack test expects 0755 afterwards. The symlink is
  // relative and the hard link points inside the package.
  return {{"install.sh", TarMember::Kind::file, INSTALL_SH, "", 0644},
          {"app", TarMember::Kind::dir},
          {"app/bin", TarMember::Kind::file, "binary"},
          {"app/current", TarMember::Kind::symlink, "", "bin"},
          {"app/copy", TarMember::Kind::hardlink, "", "app/bin"}};
}

// Everything under `dir` as "relative-path" lines, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  // The error_code form makes a missing folder give an empty list instead of throwing.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each unsafe member must make the unpack throw with its name and leave the existing folder
// untouched, including the old install.sh, even though good members come before it in the archive.
TEST(UnpackPackage, UnsafeMembersLeaveTheFolderAsItWas) {
  using K = TarMember::Kind;
  const struct {
    const char* name;
    TarMember bad;
  } cases[] = {
      {"dot-dot name", {"../evil.sh", K::file, "x"}},
      {"inner dot-dot", {"app/../../evil.sh", K::file, "x"}},
      {"absolute name", {"/tmp/evil.sh", K::file, "x"}},
      {"symlink outside", {"app/up", K::symlink, "", "../../.."}},
      {"absolute symlink", {"app/etc", K::symlink, "", "/etc"}},
      {"hard link outside", {"app/passwd", K::hardlink, "", "../../etc/passwd"}},
      {"fifo", {"app/pipe", K::fifo}},
      {"device", {"app/null", K::device}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir tmp("lumaro-unpack");
    const fs::path updates = tmp / "updates";
    write(updates / "p" / "install.sh", "old");
    const auto before = tree(updates);
    std::vector<TarMember> members = good_package();
    // Inserting at index 2 places the unsafe member after install.sh and the app folder, so
    // earlier members have already been read when it is met.
    members.insert(members.begin() + 2, c.bad);
    write_tar_gz(tmp / "p.tar.gz", members);
    try {
      unpack_package_blocking(tmp / "p.tar.gz", updates);
      ADD_FAILURE() << "unpacked";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Unsafe tarball member: " + c.bad.name);
    }
    EXPECT_EQ(tree(updates), before);
    EXPECT_EQ(read(updates / "p" / "install.sh"), "old");
  }
}

// The target folder is named after the archive without its extension ("p" for p.tgz); a stale
// folder of that name is replaced whole, so the leftover file disappears.
TEST(UnpackPackage, ReplacesAStaleFolderWhole) {
  base::TempDir tmp("lumaro-unpack");
  const fs::path updates = tmp / "updates";
  write(updates / "p" / "install.sh", "stale, half written");
  write(updates / "p" / "leftover", "from an older package");
  write_tar_gz(tmp / "p.tgz", good_package());
  EXPECT_EQ(unpack_package_blocking(tmp / "p.tgz", updates), updates / "p");
  EXPECT_EQ(tree(updates),
            (std::vector<std::string>{"p", "p/app", "p/app/bin", "p/app/copy", "p/app/current", "p/install.sh"}));
  EXPECT_EQ(read(updates / "p" / "install.sh"), INSTALL_SH);
  // install.sh becomes 0755, the symlink keeps its relative target and the hard link carries the
  // same content.
  EXPECT_EQ(fs::status(updates / "p" / "install.sh").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(updates / "p" / "app" / "current"), "bin");
  EXPECT_EQ(read(updates / "p" / "app" / "copy"), "binary");
}

TEST(InstallerCommand, OtherSystemsStartThePackageWithoutAShell) {
  EXPECT_EQ(installer_command("darwin", "/d/p.pkg"), (std::vector<std::string>{"open", "/d/p.pkg"}));
  // A path with a space stays one argument because no shell is involved.
  EXPECT_EQ(installer_command("win32", "/d/my setup.exe"), std::vector<std::string>{"/d/my setup.exe"});
}

// DISPLAY marks a graphical session, and terminal_path limits the terminal search to tmp/bin,
// where tests drop fake terminals.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    options_.local_version = "2.0.187";
    options_.public_keys = std::vector<std::string>{key_.public_key};
    options_.web_url = [url = platform_.url()] { return url; };
    options_.data_dir = tmp_ / "data";
    options_.downloads = &registry_;
    options_.system = "linux";
    options_.machine = "x86_64";
    options_.current_app = std::optional<std::string>();
    options_.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"DISPLAY", ":99"}};
    options_.terminal_path = std::vector<fs::path>{tmp_ / "bin"};
    fs::create_directories(tmp_ / "bin");
  }
  // The package as if downloaded, announced by a signed check.
  fs::path offer(const std::string& file, const std::vector<TarMember>& members) {
    const fs::path package = options_.data_dir / "downloads" / file;
    write_tar_gz(package, members);
    bj::object app{{"version", "2.1.0"},
                   {"download_url", "https://dl.example"},
                   {"platforms", bj::array{bj::object{{"os", "Linux"}, {"arch", "x64"}, {"file", file}}}},
                   {"checksum", bj::object{{"sha256", base::crypto::sha256_hex(read(package))}}}};
    PlatformReply r = PlatformReply::with_json(200, bj::object{{"app_download", app}});
    r.sign_with = &key_;
    platform_.on("GET", "/api/platform", r);
    return package;
  }
  // A terminal that records its arguments (one a line) and starts nothing.
  void fake_terminal(const std::string& name) {
    const fs::path script = tmp_ / "bin" / name;
    // The arguments go to a temporary file that is then renamed, so recorded never reads a
    // half-written list.
    write(script,
          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.argv.tmp\"\n"
          "mv \"$0.argv.tmp\" \"$0.argv\"\n");
    fs::permissions(script, fs::perms(0755));
  }
  std::optional<std::string> recorded(const std::string& name) {
    const fs::path argv = tmp_ / "bin" / (name + ".argv");
    // The terminal is started detached, so this waits up to 5 s for its record and gives nullopt
    // if it never appears.
    if (!fakes::eventually([&] { return fs::exists(argv); }, 5)) return std::nullopt;
    return read(argv);
  }

  base::TempDir tmp_{"lumaro-install"};
  FakeWebPlatform platform_;
  fakes::SigningKey key_ = fakes::SigningKey::generate();
  download::DownloadManager registry_;
  UpdaterOptions options_;
};

TEST_F(InstallTest, EachTerminalGetsItsCommand) {
  const struct {
    const char* terminal;
    std::vector<std::string> args;  // before "bash <launcher>"
  } cases[] = {
      {"gnome-terminal", {"--wait", "--"}},
      {"konsole", {"--hold", "-e"}},
      {"xfce4-terminal", {"-x"}},
      {"mate-terminal", {"-x"}},
      {"terminator", {"-x"}},
      {"tilix", {"-e"}},
      {"alacritty", {"-e"}},
      {"kitty", {}},
      {"lxterminal", {"-e"}},
      {"xterm", {"-e"}},
      {"x-terminal-emulator", {"-e"}},
  };
  const fs::path package = offer("Ondova-Pro-2.1.0-linux-x64.tar.gz", good_package());
  const fs::path folder = options_.data_dir / "updates" / "Ondova-Pro-2.1.0-linux-x64";
  const fs::path launcher = folder / ".ondova-install-launcher.sh";
  // The bin folder is emptied for each case so that only the terminal under test can be found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terminal);
    fs::remove_all(tmp_ / "bin");
    fs::create_directories(tmp_ / "bin");
    fake_terminal(c.terminal);
    UpdateChecker checker(options_);
    ASSERT_TRUE(fakes::run_coro(checker.check_for_update()).update);
    ASSERT_TRUE(checker.launch_installer_blocking(package));
    std::string want;
    for (const auto& a : c.args) want += a + "\n";
    want += "bash\n" + launcher.string() + "\n";
    EXPECT_EQ(recorded(c.terminal), want);
  }
  // The launcher changes into the unpacked folder, runs install.sh with sudo, then waits for Enter
  // so the window stays open.
  EXPECT_EQ(read(launcher),
            "#!/bin/bash\n"
            "# Generated by the updater: runs install.sh in a graphical terminal.\n"
            "cd " +
                folder.string() +
                " || exit 1\n"
                "sudo bash install.sh\n"
                "echo\n"
                "echo '════════════════════════════════════════'\n"
                "echo '  安装结束。按 Enter 关闭此终端窗口...'\n"
                "echo '════════════════════════════════════════'\n"
                "read\n");
  EXPECT_EQ(fs::status(launcher).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(folder / "install.sh").permissions(), fs::perms(0755));
}

// Both terminals exist, and the one found is chosen by a fixed preference order, not by name
// order.
TEST_F(InstallTest, TheFirstKnownTerminalWinsAndTheLauncherQuotesItsFolder) {
  fake_terminal("xterm");
  fake_terminal("konsole");
  const fs::path package = offer("it's new.tar.gz", good_package());
  UpdateChecker checker(options_);
  ASSERT_TRUE(fakes::run_coro(checker.check_for_update()).update);
  ASSERT_TRUE(checker.launch_installer_blocking(package));
  EXPECT_TRUE(recorded("konsole"));
  EXPECT_FALSE(fs::exists(tmp_ / "bin" / "xterm.argv"));
  const std::string script = read(options_.data_dir / "updates" / "it's new" / ".ondova-install-launcher.sh");
  // The apostrophe in "it's new" is written as '"'"' inside single quotes, so the cd gets the
  // folder as one word.
  EXPECT_NE(script.find("cd '" + (options_.data_dir / "updates").string() + "/it'\"'\"'s new' || exit 1\n"),
            std::string::npos)
      << script;
}

TEST_F(InstallTest, NothingStartsWithoutADisplayATerminalOrAVerifiedPackage) {
  fake_terminal("xterm");
  std::vector<std::vector<std::string>> started;
  // Any launch is recorded instead of run; every case below must return false and start nothing.
  options_.start_detached_blocking = [&](std::vector<std::string> argv, auto) { started.push_back(std::move(argv)); };
  const fs::path package = offer("p.tar.gz", good_package());
  {
    SCOPED_TRACE("no display");
    // An empty DISPLAY counts as no display. The later cases rely on WAYLAND_DISPLAY alone
    // counting as one.
    options_.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"DISPLAY", ""}};
    UpdateChecker checker(options_);
    ASSERT_TRUE(fakes::run_coro(checker.check_for_update()).update);
    EXPECT_FALSE(checker.launch_installer_blocking(package));
  }
  options_.environment = std::map<std::string, std::string>{{"WAYLAND_DISPLAY", "wayland-0"}};
  {
    SCOPED_TRACE("no check, so nothing verified");
    UpdateChecker checker(options_);
    EXPECT_FALSE(checker.launch_installer_blocking(package));
  }
  {
    SCOPED_TRACE("changed after the download");
    UpdateChecker checker(options_);
    ASSERT_TRUE(fakes::run_coro(checker.check_for_update()).update);
    ASSERT_EQ(checker.get_downloaded_installer_blocking("p.tar.gz"), package);
    // Appending one byte changes the hash, so the file that was offered a moment ago is refused.
    std::ofstream(package, std::ios::app) << "x";
    EXPECT_FALSE(checker.get_downloaded_installer_blocking("p.tar.gz"));
    EXPECT_FALSE(checker.launch_installer_blocking(package));
  }
  {
    SCOPED_TRACE("no terminal");
    fs::remove(tmp_ / "bin" / "xterm");
    const fs::path fresh = offer("q.tar.gz", good_package());
    UpdateChecker checker(options_);
    ASSERT_TRUE(fakes::run_coro(checker.check_for_update()).update);
    EXPECT_FALSE(checker.launch_installer_blocking(fresh));
  }
  // The message after << is only built when the check fails, so front() is not reached on an empty
  // list.
  EXPECT_TRUE(started.empty()) << started.front().front();
}

TEST_F(InstallTest, APartialDownloadIsNotOffered) {
  const fs::path package = offer("p.tar.gz", good_package());
  UpdateChecker checker(options_);
  ASSERT_TRUE(fakes::run_coro(checker.check_for_update()).update);
  const std::string whole = read(package);
  write(package, whole.substr(0, whole.size() / 2));
  // Half the archive fails the hash, and a name with "../" is refused as well.
  EXPECT_FALSE(checker.get_downloaded_installer_blocking("p.tar.gz"));
  EXPECT_FALSE(checker.get_downloaded_installer_blocking("../downloads/p.tar.gz"));
}

// With a fake clock, the exit step must not run within the 1000 ms delay and must run exactly once
// when it ends.
TEST_F(InstallTest, TheInstalledExitStepRunsAfterTheDelay) {
  base::FakeClock clock;
  base::FakeSleeper sleeper(clock);
  options_.sleeper = &sleeper;
  options_.close_delay = std::chrono::milliseconds(1000);
  UpdateChecker checker(options_);
  std::atomic<int> runs{0};
  checker.set_exit_step([&] { ++runs; });
  std::thread closing([&] { checker.close_app_before_install_blocking(); });
  // Waiting until the closing thread is asleep ensures that advancing the clock acts on its delay
  // rather than running before the sleep begins.
  ASSERT_TRUE(sleeper.wait_for_sleepers(1));
  sleeper.advance(0.9);
  ASSERT_TRUE(sleeper.wait_for_sleepers(1));  // still in the delay
  EXPECT_EQ(runs, 0);
  sleeper.advance(0.1);
  closing.join();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace lumaro::sync
