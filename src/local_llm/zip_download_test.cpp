/*
 * Tests download_zip against a fake file server, checking both the bytes written and the exact
 * request sequence. Cases cover resume versus restart, 416, an ignored range, redirects, progress
 * with a resumed part, and HTTP failures.
 */
#include "local_llm/zip_download.h"

#include "base/temp_dir.h"
#include "fakes/fake_file_server.h"
#include "fakes/run_coro.h"
#include "local_llm/progress.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <fstream>

namespace lumaro::local_llm {
namespace {
namespace fs = std::filesystem;
using fakes::FakeFileServer;

std::string read_back(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_dated(const fs::path& p, const std::string& s, long long mtime = 0) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  // An mtime of 0 keeps the time of writing, which is later than the served Last-Modified, so the
  // HEAD sees no change.
  if (mtime > 0) {
    struct timeval tv[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ::utimes(p.c_str(), tv);
  }
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Each byte depends on its position, so data appended at a wrong offset gives a different file.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class ZipDownloadTest : public ::testing::Test {
 protected:
  void download(const std::string& path, const std::string& key = "") {
    // Runs one download to completion with a Client on the coroutine's executor; DownloadError
    // reaches the caller.
    fakes::run_coro([&]() -> boost::asio::awaitable<void> {
      http::Client client(co_await boost::asio::this_coro::executor);
      co_await download_zip(client, server_.url() + path, dest_, progress_, key);
    }());
  }
  // "GET bytes=100-" / "HEAD" per request.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + (r.range.empty() ? "" : " " + r.range));
    return out;
  }

  DownloadProgress progress_;
  FakeFileServer server_;
  base::TempDir tmp_{"lumaro-dl"};
  fs::path dest_ = tmp_ / "store" / "orvex-hwdetect-mac.zip";
  const std::string content_ = pattern(300000);
  // The seconds value the HttpDate test pairs with the served Last-Modified text.
  const long long t2020_ = 1577836800;
};

TEST_F(ZipDownloadTest, PartialDownloadsResumeOrRestartFromZero) {
  struct Case {
    const char* what;
    std::string partial;
    long long partial_mtime;  // 0: now
    FakeFileServer::File file;
    std::vector<std::string> requests;
  };
  const std::string lm2020 = fakes::http_date(t2020_);
  // In the 416 case, the part is as large as the remote file, so it is kept and the range starts
  // at the end, which the server refuses. With ignore_range, the 200 answer is written from 0 over
  // the 'x' part.
  const std::vector<Case> cases = {
      {"a matching part resumes", content_.substr(0, 1000), 0, {content_, lm2020}, {"HEAD", "GET bytes=1000-"}},
      {"a part larger than the remote file restarts", content_ + "extra", 0, {content_, lm2020}, {"HEAD", "GET"}},
      {"a part older than the remote file restarts",
       content_.substr(0, 1000),
       t2020_ - 60,
       {content_, lm2020},
       {"HEAD", "GET"}},
      {"a failed HEAD keeps the part and resumes",
       content_.substr(0, 1000),
       t2020_ - 60,
       {.content = content_, .last_modified = lm2020, .fail_head = true},
       {"HEAD", "GET bytes=1000-"}},
      {"an unparsable date keeps the part",
       content_.substr(0, 1000),
       t2020_ - 60,
       {content_, "yesterday"},
       {"HEAD", "GET bytes=1000-"}},
      {"416 restarts once from 0",
       std::string(content_.size(), 'x'),
       0,
       {content_, lm2020},
       {"HEAD", "GET bytes=300000-", "GET"}},
      {"200 to a range rewrites the file",
       std::string(1000, 'x'),
       0,
       {.content = content_, .last_modified = lm2020, .ignore_range = true},
       {"HEAD", "GET bytes=1000-"}},
      {"no part: one plain GET", "", 0, {content_, lm2020}, {"GET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.set_file("/f.zip", c.file);
    server_.clear_requests();
    fs::create_directories(dest_.parent_path());
    fs::remove(dest_);
    // An empty partial means no file, so no HEAD is sent.
    if (!c.partial.empty()) write_dated(dest_, c.partial, c.partial_mtime);
    download("/f.zip");
    EXPECT_EQ(log(), c.requests);
    // Every case, including restarts after a stale part, must end with the full content.
    EXPECT_TRUE(read_back(dest_) == content_) << "size " << fs::file_size(dest_);
  }
}

TEST_F(ZipDownloadTest, RedirectsAreFollowed) {
  server_.set_file("/latest/f.zip", {.content = "", .redirect_to = "/v0.1/f.zip"});
  server_.set_file("/v0.1/f.zip", {content_});
  download("/latest/f.zip");
  EXPECT_EQ(read_back(dest_), content_);
}

TEST_F(ZipDownloadTest, ProgressCountsWholeMebibytesIncludingTheResumedPart) {
  // 3 MiB + 700000 bytes with a 2 MiB + 5 part. The final received equals the total, so the detail
  // is "3MB / 3MB" and the percent is 100.
  const std::string big = pattern(3 * 1024 * 1024 + 700000);
  server_.set_file("/big.zip", {big});
  fs::create_directories(dest_.parent_path());
  write_dated(dest_, big.substr(0, 2 * 1024 * 1024 + 5));
  download("/big.zip", "test-dl");
  const auto step = progress_.get_download_progress().at("test-dl").as_object();
  EXPECT_EQ(step.at("detail").as_string(), "3MB / 3MB");
  EXPECT_EQ(step.at("percent").as_double(), 100.0);
  EXPECT_EQ(step.at("status").as_string(), "downloading");
  EXPECT_EQ(read_back(dest_), big);
}

TEST_F(ZipDownloadTest, FailuresAreErrors) {
  struct Case {
    const char* what;
    const char* path;
    FakeFileServer::File file;
    const char* message;
  };
  const Case cases[] = {
      {"missing file", "/missing.zip", {}, "HTTP 404"},
      {"server error", "/f.zip", {.content = content_, .fail_next = 5}, "HTTP 500"},
  };
  for (const auto& c : cases) {
    server_.set_file("/f.zip", c.file);
    fs::remove(dest_);
    try {
      download(c.path);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const DownloadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(HttpDate, Parses) {
  EXPECT_EQ(parse_http_date("Wed, 01 Jan 2020 00:00:00 GMT"), 1577836800);
  EXPECT_EQ(parse_http_date("yesterday"), std::nullopt);
  // Text after the date makes parsing fail.
  EXPECT_EQ(parse_http_date("Wed, 01 Jan 2020 00:00:00 GMT trailing"), std::nullopt);
}

}  // namespace
}  // namespace lumaro::local_llm
