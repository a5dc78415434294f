// The package download: sources probed at once, then tried in order, each
// resumed with a Range request, streamed to disk chunk by chunk and checked
// by SHA-256.
#include "sync/updater.h"

#include "base/blocking.h"
#include "base/crypto.h"
#include "base/log.h"
#include "download/download_manager.h"
#include "http/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <fstream>

namespace lumaro::sync {
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

// The updater's logger; every message in this file goes through it.
const base::Logger& updater_log();

namespace {

// Redirect cap shared by the probe HEAD and the download GET.
constexpr int MAX_REDIRECTS = 5;

// A download source: the name used in log lines, and the URL to fetch.
struct Source {
  std::string name;
  std::string url;
};

bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The primary URL always comes first. A non-empty server mirror list replaces mirror_url entirely,
// even when every entry is dropped. Entries that are not objects, lack a non-empty string
// base_url, or resolve to the primary URL are dropped, and names default to "mirror".
std::vector<Source> sources_of(const UpdateInfo& info) {
  std::vector<Source> out{{"primary", info.download_url}};
  if (!info.mirrors_from_server.empty()) {
    for (const bj::value& m : info.mirrors_from_server) {
      if (!m.is_object()) continue;
      const bj::object& o = m.get_object();
      const bj::value* base = o.if_contains("base_url");
      if (!base || !base->is_string() || base->get_string().empty()) continue;
      std::string url = strip_slashes(std::string(base->get_string())) + "/" + info.file_name;
      if (url == info.download_url) continue;
      const bj::value* name = o.if_contains("name");
      out.push_back({name && name->is_string() ? std::string(name->get_string()) : "mirror", std::move(url)});
    }
  } else if (!info.mirror_url.empty() && info.mirror_url != info.download_url) {
    out.push_back({"mirror", info.mirror_url});
  }
  return out;
}

// Latency of a HEAD to `url` in seconds; std::nullopt when it failed or
// answered a server error.
asio::awaitable<std::optional<double>> probe(std::string url, double timeout) {
  http::Client client(co_await asio::this_coro::executor);
  // One timeout value covers all four phases of the HEAD.
  http::ClientRequest head("HEAD", url, {}, {}, http::Timeouts{timeout, timeout, timeout, timeout});
  head.follow_redirects = true;
  head.max_redirects = MAX_REDIRECTS;
  // The clock starts before the request, so the latency includes any redirects followed.
  const auto started = std::chrono::steady_clock::now();
  auto answer = co_await client.request(std::move(head));
  // A transport failure or a status of 500 and above counts as unreachable. A 4xx answer still
  // counts as reachable, with its measured latency.
  if (!answer || answer.value().status >= 500) co_return std::nullopt;
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Reachable sources by ascending latency, then the unreachable ones; ties
// keep their order.
asio::awaitable<std::vector<Source>> order_sources(std::vector<Source> sources, double timeout) {
  // State shared between the spawned probes and this coroutine, owned through shared_ptr so each
  // completion handler keeps it alive. latency[i] pairs with sources[i], left counts probes still
  // running, and done is a timer used only as a wake-up.
  struct Probes {
    explicit Probes(asio::any_io_executor ex, std::size_t n) : latency(n), left(n), done(ex) {}
    std::vector<std::optional<double>> latency;
    std::size_t left;
    asio::steady_timer done;
  };
  auto executor = co_await asio::this_coro::executor;
  auto probes = std::make_shared<Probes>(executor, sources.size());
  // All probes start at once, so the wait lasts about as long as the slowest probe rather than the
  // sum of all of them.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    asio::co_spawn(executor, probe(sources[i].url, timeout),
                   [probes, i](std::exception_ptr error, std::optional<double> latency) {
                     // A probe that threw leaves its slot empty, the same as an unreachable
                     // source. The last probe to finish cancels the timer to wake the waiter.
                     if (!error) probes->latency[i] = latency;
                     if (--probes->left == 0) probes->done.cancel();
                   });
  }
  // The hour-long wait is only a sleep. Cancellation ends it with an error that redirect_error
  // captures in ec instead of throwing. Re-checking left means an early wake simply waits again,
  // and no wait happens if every probe has already finished.
  while (probes->left > 0) {
    probes->done.expires_after(std::chrono::hours(1));
    boost::system::error_code ec;
    co_await probes->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Sorting indices keeps each latency tied to its source.
  std::vector<std::size_t> order(sources.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Two reachable sources compare by latency, and a reachable one sorts before an unreachable one.
  // Two unreachable sources compare equal, so stable_sort keeps their order. Example: latencies
  // {none, 0.3, 0.1} give the order 2, 1, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& la = probes->latency[a];
    const auto& lb = probes->latency[b];
    if (la && lb) return *la < *lb;
    return la.has_value() && !lb.has_value();
  });
  std::vector<Source> out;
  for (std::size_t i : order) out.push_back(std::move(sources[i]));
  // Reachable sources sort first, so an empty latency at the front means no source answered.
  // sources_of always supplies the primary, so order is not empty.
  if (probes->latency[order.front()]) {
    updater_log()->info("Best download source: {} ({})", out.front().name, out.front().url);
  } else {
    updater_log()->warn("No download source answered the probe; trying them in order");
  }
  co_return out;
}

// Accepts only decimal digits that fit in 64 bits over the whole value. A missing header, a sign,
// whitespace or trailing text gives nullopt; for example "12 " is rejected.
std::optional<std::uint64_t> content_length(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

// Connect, read and write timeouts pick the timeout note over the generic network one.
bool is_timeout(http::ErrorKind kind) {
  return kind == http::ErrorKind::connect_timeout || kind == http::ErrorKind::read_timeout ||
         kind == http::ErrorKind::write_timeout;
}

// A missing or unreadable file counts as 0 bytes, which makes the next GET a full download without
// a Range header.
std::uint64_t size_or_zero_blocking(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// An unreadable file hashes to an empty string. download_update refuses an empty expected hash, so
// this never matches.
std::string hash_blocking(const fs::path& file) { return base::crypto::sha256_file_hex_blocking(file).value_or(""); }

// One source; true when the file is complete and verified. Failures leave
// their note on the task.
class SourceDownload {
 public:
  // One instance serves every source in turn. The file and expected hash stay fixed, so a later
  // source resumes whatever an earlier one left on disk.
  SourceDownload(download::DownloadManager& registry, std::string task_id, fs::path file, std::string expected,
                 double timeout)
      : registry_(registry),
        task_id_(std::move(task_id)),
        file_(std::move(file)),
        expected_(std::move(expected)),
        timeout_(timeout) {}

  // Makes a second GET only after a 416 on a file that does not verify; that retry starts from
  // byte 0.
  asio::awaitable<bool> run(const std::string& url) {
    http::Client client(co_await asio::this_coro::executor);
    bool ranged_allowed = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The blocking work captures a copy of the path rather than this.
      const fs::path file = file_;
      auto measure = [file] { return size_or_zero_blocking(file); };
      std::uint64_t start = 0;
      // The resume point is the current file size. Once a file has failed to verify,
      // ranged_allowed stays false and start stays 0.
      if (ranged_allowed) start = co_await base::run_blocking(measure);
      http::Headers headers;
      if (start > 0) headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-");
      http::ClientRequest get("GET", url, std::move(headers), {}, http::Timeouts{timeout_, timeout_, timeout_});
      get.follow_redirects = true;
      get.max_redirects = MAX_REDIRECTS;
      auto opened = co_await client.open_stream(std::move(get));
      // A failed connection ends this source with a note; there is no second attempt here.
      if (!opened) co_return fail_network(url, opened.error());
      http::ResponseStream stream = std::move(opened.value());
      const int status = stream.status();

      // A 416 with bytes on disk may mean the file is already whole. It is accepted only if its
      // hash matches, with progress set to start of start. Otherwise the file is deleted and the
      // loop asks again without Range.
      if (status == 416 && start > 0) {
        stream.close();
        const bool complete = co_await verified();
        if (complete) {
          updater_log()->info("The package is already complete: {}", file_.string());
          registry_.update_progress(task_id_, static_cast<std::int64_t>(start), static_cast<std::int64_t>(start));
          co_return true;
        }
        updater_log()->info("Range not satisfiable and the file does not verify; downloading {} again", file_.string());
        co_await remove_file();
        ranged_allowed = false;
        continue;
      }
      // Any status other than 200 or 206 fails this source without a retry.
      if (status != 200 && status != 206) {
        updater_log()->error("Download failed: HTTP {} from {}", status, url);
        note("下载失败: HTTP " + std::to_string(status));
        co_return false;
      }
      // A 200 sends the whole body even to a ranged request, so the file is truncated and
      // rewritten. Example: 4000 bytes on disk and the server ignores Range, so writing restarts
      // at byte 0. Only a 206 appends.
      const bool append = status == 206 && start > 0;
      co_return co_await receive(url, stream, append ? start : 0);
    }
    note("下载失败: the server refused the range twice");
    co_return false;
  }

 private:
  // The source's failure, as the task shows it while the next source runs.
  void note(std::string text) {
    updater_log()->warn("{}: {}", task_id_, text);
    registry_.update_error(task_id_, std::move(text));
  }

  // Returns false so callers can co_return its result directly.
  bool fail_network(const std::string& url, const http::ClientError& error) {
    updater_log()->error("Download from {} failed: {}: {}", url, http::to_string(error.kind), error.message);
    note(is_timeout(error.kind) ? "下载超时" : "网络错误: " + error.message);
    return false;
  }

  // Hashes on the worker pool. An empty result, from an unreadable file, never verifies.
  asio::awaitable<bool> verified() {
    const fs::path file = file_;
    auto hash = [file] { return hash_blocking(file); };
    const std::string actual = co_await base::run_blocking(hash);
    co_return !actual.empty() && actual == expected_;
  }

  // Removal errors land in ec and are ignored, so a missing file is not a failure.
  asio::awaitable<void> remove_file() {
    const fs::path file = file_;
    auto remove = [file] {
      std::error_code ec;
      fs::remove(file, ec);
    };
    co_await base::run_blocking(remove);
  }

  // Writes the body from byte `from` as it arrives, then checks the hash.
  asio::awaitable<bool> receive(const std::string& url, http::ResponseStream& stream, std::uint64_t from) {
    // A 206 body's length covers only the remaining range, so the total adds it to from. Example:
    // 4000 on disk plus 6000 sent gives 10000. Without the header total stays 0, which skips the
    // completeness check.
    const auto length = content_length(stream.header("Content-Length"));
    const std::uint64_t total = length ? from + *length : 0;
    // Held by shared_ptr so each closure run on the worker pool owns the stream it uses.
    auto out = std::make_shared<std::ofstream>();
    const fs::path file = file_;
    auto open = [out, file, from] {
      // Appends when resuming and truncates when starting at 0, so stale bytes never precede a
      // full body.
      out->open(file, std::ios::binary | (from > 0 ? std::ios::app : std::ios::trunc));
      return static_cast<bool>(*out);
    };
    auto close = [out] { out->close(); };
    const bool opened = co_await base::run_blocking(open);
    if (!opened) {
      updater_log()->error("Cannot write {}", file_.string());
      note("无法写入 " + file_.string());
      co_return false;
    }
    std::uint64_t received = from;
    std::uint64_t since_report = 0;
    auto last_report = std::chrono::steady_clock::now();
    // Reported before the first chunk, so a resumed task shows its existing bytes at once.
    registry_.update_progress(task_id_, static_cast<std::int64_t>(received), static_cast<std::int64_t>(total));
    for (;;) {
      auto piece = co_await stream.read_some();
      // On a read error the partial file stays on disk, so the next source can resume it with
      // Range.
      if (!piece) {
        co_await base::run_blocking(close);
        co_return fail_network(url, piece.error());
      }
      // An empty piece marks the end of the body.
      if (!piece.value()) break;
      // The chunk moves into shared_ptr so the write closure owns it while it runs off the loop.
      auto chunk = std::make_shared<std::string>(std::move(*piece.value()));
      auto put = [out, chunk] {
        out->write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
        out->flush();
        return static_cast<bool>(*out);
      };
      const bool written = co_await base::run_blocking(put);
      if (!written) {
        updater_log()->error("Cannot write {}", file_.string());
        note("无法写入 " + file_.string());
        co_return false;
      }
      received += chunk->size();
      since_report += chunk->size();
      registry_.update_progress(task_id_, static_cast<std::int64_t>(received), static_cast<std::int64_t>(total));
      const auto now = std::chrono::steady_clock::now();
      const double seconds = std::chrono::duration<double>(now - last_report).count();
      // Speed is bytes since the last report divided by the elapsed seconds, updated at most once
      // a second. Example: 3,000,000 bytes over 1.5 s gives 2,000,000 bytes/s.
      if (seconds >= 1.0) {
        registry_.update_speed(task_id_, static_cast<double>(since_report) / seconds);
        since_report = 0;
        last_report = now;
      }
    }
    co_await base::run_blocking(close);
    // A body shorter or longer than a known total fails before hashing. The file is kept, so the
    // next source resumes from its size.
    if (total > 0 && received != total) {
      updater_log()->error("Download from {} ended after {} of {} bytes", url, received, total);
      note("下载不完整");
      co_return false;
    }
    auto hash = [file] { return hash_blocking(file); };
    const std::string actual = co_await base::run_blocking(hash);
    // A complete body with the wrong hash is deleted, so the next source starts from zero rather
    // than resuming corrupt bytes.
    if (actual != expected_) {
      updater_log()->error("SHA-256 mismatch for {}: expected {}, got {}", file_.string(), expected_, actual);
      co_await remove_file();
      note("SHA-256 校验失败");
      co_return false;
    }
    co_return true;
  }

  download::DownloadManager& registry_;
  std::string task_id_;
  fs::path file_;
  std::string expected_;
  double timeout_;
};

}  // namespace

asio::awaitable<bool> UpdateChecker::download_update(UpdateInfo info) {
  // Every refusal happens before the lock and before any file access. A missing name falls back to
  // update.pkg.
  if (info.file_name.empty()) info.file_name = "update.pkg";
  if (info.download_url.empty()) {
    updater_log()->error("Update download refused: no download URL");
    co_return false;
  }
  if (info.expected_sha256().empty()) {
    updater_log()->error("Update download refused: no SHA-256 in the update information");
    co_return false;
  }
  if (!plain_file_name(info.file_name)) {
    updater_log()->error("Update download refused: not a plain file name: {}", info.file_name);
    co_return false;
  }

  // One writer per file: a second request waits for the running one.
  std::promise<bool> mine;
  // running_ maps a file name to the shared future of the download that owns it. Only the caller
  // that registers its own future goes on to download.
  std::shared_future<bool> theirs;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(info.file_name); it != running_.end()) {
      theirs = it->second;
    } else {
      running_.emplace(info.file_name, mine.get_future().share());
    }
  }
  if (theirs.valid()) {
    updater_log()->info("{} is downloading already; waiting for it", info.file_name);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls every 50 ms with a timer instead of a blocking get, so the executor stays free while
    // the owner, possibly on the same loop, finishes.
    while (theirs.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The waiter returns the owner's result without touching the file.
    co_return theirs.get();
  }

  bool ok = false;
  try {
    // A thrown exception becomes false, so the entry is always erased and waiters always receive a
    // value.
    ok = co_await run_download(info);
  } catch (const std::exception& e) {
    updater_log()->error("Update download failed: {}", e.what());
  }
  {
    std::lock_guard lock(mu_);
    // Erased before the value is set, so a request arriving after this starts a download of its
    // own instead of waiting.
    running_.erase(info.file_name);
  }
  mine.set_value(ok);
  co_return ok;
}

asio::awaitable<bool> UpdateChecker::run_download(const UpdateInfo& info) {
  const fs::path folder = data_dir_ / "downloads";
  const fs::path file = folder / info.file_name;
  auto make_folder = [folder] { fs::create_directories(folder); };
  co_await base::run_blocking(make_folder);

  // The task id comes from the file name, so the same file always reports under the same task.
  const std::string task_id = "app_update:" + info.file_name;
  download::DownloadTask task;
  task.task_id = task_id;
  task.label =
      (info.target_app.empty() ? std::string("Ondova") : info.target_app) + " " + info.latest_version + " 更新";
  task.type = "app_update";
  downloads_.add_task(std::move(task));

  std::vector<Source> sources = sources_of(info);
  // Probing runs only when there is a choice; a single source is tried directly. The task's error
  // text carries the probing status meanwhile.
  if (sources.size() > 1) {
    downloads_.update_error(task_id, "正在测速选择最优下载源...");
    sources = co_await order_sources(std::move(sources), options_.probe_timeout);
  }

  SourceDownload one(downloads_, task_id, file, info.expected_sha256(), options_.download_timeout);
  // Sources are tried in order. Each later attempt marks the task as switched and shows its place,
  // such as "(2/3)". Each failure bumps the retry count.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) {
      downloads_.set_mirror_switched(task_id);
      downloads_.update_error(task_id,
                              "切换镜像重试 (" + std::to_string(i + 1) + "/" + std::to_string(sources.size()) + ")...");
      updater_log()->info("Trying download source {}: {}", sources[i].name, sources[i].url);
    }
    const bool ok = co_await one.run(sources[i].url);
    if (ok) {
      downloads_.complete_task(task_id, true);
      downloads_.set_install_ready(task_id);
      updater_log()->info("Update package downloaded and verified: {}", file.string());
      co_return true;
    }
    downloads_.increment_retry(task_id);
  }
  // When every source has failed, the task is closed as failed and any partial file is removed, so
  // a later call starts from byte 0.
  downloads_.complete_task(task_id, false, "所有镜像下载失败");
  auto remove = [file] {
    std::error_code ec;
    fs::remove(file, ec);
  };
  co_await base::run_blocking(remove);
  co_return false;
}

}  // namespace lumaro::sync
