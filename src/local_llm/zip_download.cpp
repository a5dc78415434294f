/*
 * Downloads a URL to a local file, resuming an earlier partial file when it looks like a prefix of
 * the remote one. A HEAD first compares the remote size and modification time with the part on
 * disk. A GET, ranged when a part remains, then streams the body to disk in 64 KiB blocks through
 * base::run_blocking. Progress is reported after each block is written. A 416 discards the part
 * and retries once without a range.
 */
#include "local_llm/zip_download.h"

#include "base/blocking.h"
#include "base/log.h"
#include "local_llm/progress.h"

#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <optional>

namespace lumaro::local_llm {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t CHUNK = 65536;

const base::Logger& zip_download_log() {
  static const base::Logger l = base::logger("lumaro.local_llm.binary_manager");
  return l;
}

// exists is false for a missing path or anything that is not a regular file; size and mtime are
// then zero.
struct LocalPart {
  std::uint64_t size = 0;
  long long mtime = 0;
  bool exists = false;
};

LocalPart stat_part(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {static_cast<std::uint64_t>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec), true};
}

// Only a value made entirely of decimal digits parses; "12a", "" or an absent header give
// std::nullopt.
std::optional<std::uint64_t> length_of(const std::optional<std::string_view>& v) {
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

// Whole mebibytes, truncated: 3845728 bytes gives "3MB".
std::string whole_mb_text(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + "MB"; }

// The open destination and the bytes waiting to be written.
struct Sink {
  std::ofstream out;
  std::string pending;
};

}  // namespace

std::optional<long long> parse_http_date(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  // Nothing may follow the GMT suffix, and timegm reads the fields as UTC.
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<long long>(::timegm(&tm));
}

boost::asio::awaitable<void> download_zip(http::Client& client, std::string url, fs::path dest,
                                          DownloadProgress& progress, std::string progress_key) {
  auto prepare = [&dest] {
    fs::create_directories(dest.parent_path());
    return stat_part(dest);
  };
  LocalPart part = co_await base::run_blocking(prepare);

  if (part.exists) {
    http::ClientRequest head("HEAD", url, {}, {}, http::Timeouts{PRECHECK_TIMEOUT, PRECHECK_TIMEOUT, PRECHECK_TIMEOUT});
    head.follow_redirects = true;
    auto answer = co_await client.request(std::move(head));
    // The part is kept unless the HEAD succeeds with 200 and shows a difference. A failed HEAD
    // resumes from the part.
    bool different = false;
    if (answer && answer.value().status == 200) {
      const auto remote = length_of(answer.value().header("Content-Length"));
      // A remote file smaller than the part cannot have it as a prefix. A remote file modified
      // after the part's mtime may have changed since the part was written.
      if (remote && *remote > 0 && *remote < part.size) different = true;
      if (const auto lm = answer.value().header("Last-Modified")) {
        const auto remote_time = parse_http_date(*lm);
        if (remote_time && *remote_time > part.mtime) different = true;
      }
    }
    if (different) {
      zip_download_log()->info("Partial download {} differs from the remote file; starting from 0", dest.string());
      auto remove = [&dest] { fs::remove(dest); };
      co_await base::run_blocking(remove);
      part = {};
    }
  }

  // The second attempt runs only after a 416 has reset part, so it is a plain GET. The throw below
  // is reached only when both attempts get 416.
  for (int attempt = 0; attempt < 2; ++attempt) {
    http::Headers headers;
    if (part.exists && part.size > 0) headers.emplace_back("Range", "bytes=" + std::to_string(part.size) + "-");
    const bool ranged = !headers.empty();
    http::ClientRequest get("GET", url, std::move(headers), {},
                            http::Timeouts{DOWNLOAD_TIMEOUT, DOWNLOAD_TIMEOUT, DOWNLOAD_TIMEOUT});
    get.follow_redirects = true;
    auto opened = co_await client.open_stream(std::move(get));
    if (!opened) throw DownloadError("Download failed: " + opened.error().message + " (" + url + ")");
    http::ResponseStream stream = std::move(opened.value());

    if (stream.status() == 416) {
      zip_download_log()->info("Range not satisfiable for {}; starting from 0", dest.string());
      stream.close();
      auto remove = [&dest] { fs::remove(dest); };
      co_await base::run_blocking(remove);
      part = {};
      continue;
    }
    if (stream.status() != 200 && stream.status() != 206)
      throw DownloadError("Download failed: HTTP " + std::to_string(stream.status()) + " for " + url);

    // A 200 answer to a ranged request carries the whole file, so the file is truncated rather
    // than appended to.
    const bool append = stream.status() == 206 && ranged;
    const auto length = length_of(stream.header("Content-Length"));
    std::uint64_t received = append ? part.size : 0;
    // Example: a 1000-byte part and a 206 with Content-Length 299000 give received 1000 and total
    // 300000. Without Content-Length there is no total, no progress and no length check.
    const std::optional<std::uint64_t> total = length ? std::optional<std::uint64_t>(received + *length) : std::nullopt;

    Sink sink;
    auto open = [&sink, &dest, append] {
      sink.out.open(dest, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
      if (!sink.out) throw DownloadError("Cannot write " + dest.string());
    };
    co_await base::run_blocking(open);
    auto flush = [&sink, &dest] {
      sink.out.write(sink.pending.data(), static_cast<std::streamsize>(sink.pending.size()));
      sink.out.flush();
      if (!sink.out) throw DownloadError("Cannot write " + dest.string());
      sink.pending.clear();
    };
    auto report = [&] {
      if (progress_key.empty() || !total || *total == 0) return;
      progress.update_progress(progress_key, static_cast<double>(received) * 100.0 / static_cast<double>(*total),
                               "downloading", whole_mb_text(received) + " / " + whole_mb_text(*total));
    };

    report();
    for (;;) {
      auto piece = co_await stream.read_some();
      // Blocks already flushed stay on disk as a part for the next call.
      if (!piece) throw DownloadError("Download interrupted: " + piece.error().message + " (" + url + ")");
      if (!piece.value()) break;
      sink.pending += *piece.value();
      // Full blocks are split off and written one at a time. received grows only after a block is
      // on disk.
      while (sink.pending.size() >= CHUNK) {
        std::string rest = sink.pending.substr(CHUNK);
        sink.pending.resize(CHUNK);
        co_await base::run_blocking(flush);
        received += CHUNK;
        sink.pending = std::move(rest);
        report();
      }
    }
    if (!sink.pending.empty()) {
      const auto n = sink.pending.size();
      co_await base::run_blocking(flush);
      received += n;
      report();
    }
    auto close = [&sink] { sink.out.close(); };
    co_await base::run_blocking(close);
    // A short body leaves the file in place for resuming.
    if (total && received != *total)
      throw DownloadError("Download incomplete: " + std::to_string(received) + " of " + std::to_string(*total) +
                          " bytes (" + url + ")");
    co_return;
  }
  throw DownloadError("Download failed: the server refused the range twice (" + url + ")");
}

}  // namespace lumaro::local_llm
