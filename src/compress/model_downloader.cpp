/*
 * Downloads registered models into a per-user hub cache on one background worker thread and
 * reports per-model progress. Callers queue model keys through queue_keys, reached from enqueue,
 * enqueue_for_feature_blocking, enqueue_pending_blocking and the kompress repair path. The first
 * accepted key starts a std::jthread whose worker pops keys one at a time and runs download_model.
 * download_model reads repository information under a deadline, then fetches each file with
 * retries, toggling between mirror and default endpoint after failed attempts. Each file is
 * verified before it is renamed into blobs/ and linked from snapshots/<revision>/. Progress lives
 * in progress_ and progress_order_ under mu_ and is mirrored to the DownloadManager task
 * "model:<key>"; pending keys can be written to and read back from a JSON file in the data folder.
 */
#include "compress/model_downloader.h"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>

#include "base/coroutine_frames.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "compress/headroom.h"
#include "compress/runtime.h"
#include "http/client.h"

namespace lumaro::compress {
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

base::Logger model_downloader_log() { return base::logger("lumaro.compress.model_downloader"); }

// Bytes per megabyte; ModelSpec::size_mb times this is the estimated total, e.g. 560 becomes
// 587,202,560 bytes.
constexpr std::int64_t MB = 1'048'576;
// Name of the file under the data folder that holds a JSON array of pending model keys.
constexpr const char* PENDING_FILE = "pending_downloads.json";

// Accepts only lowercase hex of length 40 (SHA-1: a commit or git blob id) or 64 (SHA-256 blob
// id); uppercase is rejected, so callers lowercase first.
bool is_hex_id(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A repository file path: relative, no "." or ".." parts.
bool safe_repo_path(std::string_view p) {
  // Each "/"-separated part must be non-empty, so "onnx/model.onnx" passes while "../x", "a//b"
  // and "a/" fail.
  if (p.empty() || p.front() == '/') return false;
  for (const auto& part : base::text::split(p, "/"))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// Order matters: whitespace is stripped before the weak "W/" prefix, and that before one pair of
// quotes, so ` W/"ABC" ` becomes abc.
std::string clean_etag(std::string_view v) {
  std::string s(base::text::strip(v));
  if (s.starts_with("W/")) s = s.substr(2);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return base::text::lower(s);
}

// RAII wrapper over an OpenSSL digest context; hex() finalises the digest, so each Hasher yields
// one value.
class Hasher {
 public:
  explicit Hasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), md, nullptr);
  }
  void update(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return base::crypto::hex_encode(std::string(reinterpret_cast<char*>(out), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// The git blob id of a finished file (small files only have one).
std::string git_blob_id(const fs::path& file) {
  // Reproduces git's object id: SHA-1 over "blob ", the decimal byte count, a NUL, then the
  // content. The whole file is read into memory; an unreadable file hashes as empty content, which
  // then fails the id comparison.
  auto content = base::files::read_text_blocking(file).value_or("");
  Hasher h(EVP_sha1());
  h.update("blob " + std::to_string(content.size()));
  // An explicit length of 1 is needed; a view built from the literal alone would stop at the NUL
  // and be empty.
  h.update(std::string_view("\0", 1));
  h.update(content);
  return h.hex();
}

// Runs op with a deadline; the loser is cancelled, so a timed-out transfer
// really stops.
template <class T>
std::optional<T> run_with_deadline(asio::awaitable<T> op, double seconds) {
  // A private io_context per call, so the caller's thread blocks until both the operation and the
  // timer have settled.
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
        // The || operator runs both awaitables and cancels the other when one completes. Index 0
        // means op finished and its value is kept; a timer win leaves result empty, which callers
        // read as a timeout.
        auto winner = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
        if (winner.index() == 0) result = std::move(std::get<0>(winner));
      },
      asio::detached);
  io.run();
  return result;
}

struct FileMeta {
  std::optional<std::int64_t> size;
  std::string sha256;  // from the repository information, when given
};

// revision is the lowercased "sha" field and may be empty or non-hex; files is keyed by repository
// path.
struct RepoInfo {
  std::string revision;
  std::map<std::string, FileMeta> files;
};

// Returns nullopt on a transport error, any status other than 200 or a body that is not a JSON
// object; callers treat all three alike.
asio::awaitable<std::optional<RepoInfo>> fetch_info(std::string url, double timeout) {
  http::Client client(co_await asio::this_coro::executor);
  http::ClientRequest req("GET", url, {}, {}, http::Timeouts{timeout, timeout, timeout});
  req.follow_redirects = true;
  auto res = co_await client.request(std::move(req));
  if (!res || res.value().status != 200) co_return std::nullopt;
  auto body = base::json::parse_object(res.value().body);
  if (!body) co_return std::nullopt;
  RepoInfo info;
  info.revision = base::text::lower(base::json::get_string(*body, "sha"));
  if (const auto* siblings = base::json::get_array(*body, "siblings"))
    for (const auto& s : *siblings) {
      const auto* o = s.if_object();
      if (!o) continue;
      FileMeta meta;
      // get_int defaults to -1, so missing, zero or negative sizes stay unset and add nothing to
      // the byte total.
      if (auto size = base::json::get_int(*o, "size", -1); size > 0) meta.size = size;
      if (const auto* lfs = base::json::get_object(*o, "lfs"))
        meta.sha256 = base::text::lower(base::json::get_string(*lfs, "sha256"));
      // A repeated rfilename overwrites the earlier entry.
      info.files[base::json::get_string(*o, "rfilename")] = meta;
    }
  co_return info;
}

struct Transfer {
  std::string error;  // empty: done
  // The commit the hub reported for the file; set only on success.
  std::string revision;
};

// HEAD for the pinned revision and the blob's id, then the body into
// blobs/<id>.incomplete under the blob's lock, checked, then renamed.
// GCC 12's false -Wmismatched-new-delete on this coroutine's frame (base/coroutine_frames.h).
LUMARO_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<Transfer> fetch_file(std::string endpoint, std::string repo_id, std::string file, std::string pinned,
                                     std::string expected_sha256, fs::path repo_dir,
                                     std::function<void(std::int64_t)> on_bytes) {
  // One attempt only; download_model retries and switches endpoints.
  http::Client client(co_await asio::this_coro::executor);
  // Without a pinned revision the request resolves "main"; the caller pins the commit after the
  // first success so later files come from the same commit.
  std::string url = endpoint + "/" + repo_id + "/resolve/" + (pinned.empty() ? "main" : pinned) + "/" + file;
  // HEAD yields the commit and blob id before any body bytes are fetched.
  auto head = co_await client.request(http::ClientRequest("HEAD", url));
  if (!head) co_return Transfer{std::string(http::to_string(head.error().kind)) + ": " + head.error().message, {}};
  const auto& h = head.value();
  if (h.status >= 400) co_return Transfer{"HTTP " + std::to_string(h.status), {}};
  std::string revision = base::text::lower(std::string(h.header("X-Repo-Commit").value_or("")));
  // X-Linked-Etag is preferred over ETag; if neither is present the empty value fails the hex
  // check below.
  std::string etag = clean_etag(h.header("X-Linked-Etag").value_or(h.header("ETag").value_or("")));
  if (!is_hex_id(revision)) co_return Transfer{"invalid revision from hub", {}};
  if (!pinned.empty() && revision != pinned) co_return Transfer{"revision changed during download", {}};
  if (!is_hex_id(etag)) co_return Transfer{"invalid blob id from hub", {}};
  // Only a 64-character id can be compared with the listing's sha256; a 40-character git id skips
  // this check.
  if (!expected_sha256.empty() && etag.size() == 64 && etag != expected_sha256)
    co_return Transfer{"blob id does not match the repository information", {}};

  fs::path blobs = repo_dir / "blobs";
  base::files::ensure_dir_blocking(blobs);
  // Blobs are named by content id, so a file that is identical across revisions or paths is stored
  // once.
  fs::path blob = blobs / etag;
  // Another process may be writing the same blob: wait for it.
  base::files::FileLock lock(blob, 600);
  std::error_code ec;
  // An existing blob is not fetched or rehashed again; only its snapshot link and ref are
  // refreshed.
  if (!fs::exists(blob, ec)) {
    fs::path partial = blob;
    // Writing to a ".incomplete" sibling keeps unverified bytes from ever appearing under the
    // blob's final name.
    partial += ".incomplete";
    http::ClientRequest get("GET", url);
    get.follow_redirects = true;
    auto stream = co_await client.open_stream(std::move(get));
    if (!stream)
      co_return Transfer{std::string(http::to_string(stream.error().kind)) + ": " + stream.error().message, {}};
    if (stream.value().status() != 200) co_return Transfer{"HTTP " + std::to_string(stream.value().status()), {}};
    // trunc discards a partial file left by an earlier failed or timed-out attempt.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    Hasher sha(EVP_sha256());
    std::int64_t written = 0;
    for (;;) {
      // An error ends the attempt; an empty optional marks the end of the body.
      auto chunk = co_await stream.value().read_some();
      if (!chunk)
        co_return Transfer{std::string(http::to_string(chunk.error().kind)) + ": " + chunk.error().message, {}};
      if (!chunk.value()) break;
      out.write(chunk.value()->data(), static_cast<std::streamsize>(chunk.value()->size()));
      sha.update(*chunk.value());
      written += static_cast<std::int64_t>(chunk.value()->size());
      // The count is bytes written for this file only; the callback adds the bytes of earlier
      // files.
      on_bytes(written);
    }
    out.close();
    // For 64-character ids the streamed SHA-256 is used; 40-character ids require rereading the
    // finished file to compute the git blob id.
    std::string got = etag.size() == 64 ? sha.hex() : git_blob_id(partial);
    // !out also catches a write or close failure even when the hashes would match.
    if (!out || got != etag) {
      fs::remove(partial, ec);
      co_return Transfer{"hash mismatch (expected " + etag + ", got " + got + ")", {}};
    }
    fs::rename(partial, blob);
  }
  // The link is relative to its own folder, e.g. snapshots/<rev>/onnx/model.onnx points to
  // ../../../blobs/<id>.
  fs::path link = repo_dir / "snapshots" / revision / file;
  base::files::ensure_dir_blocking(link.parent_path());
  // Removes an existing link first, since create_symlink fails when the path already exists.
  fs::remove(link, ec);
  fs::create_symlink(fs::relative(blob, link.parent_path()), link);
  base::files::ensure_dir_blocking(repo_dir / "refs");
  // refs/main records the commit; file_in_cache reads it back to find the snapshot.
  base::files::atomic_write_blocking(repo_dir / "refs" / "main", revision, 0644);
  co_return Transfer{"", revision};
}
LUMARO_COROUTINE_FRAME_WARNING_ON

bool file_in_cache(const fs::path& cache, const ModelSpec& spec, const std::string& file) {
  // A file counts as cached only under the commit refs/main names; links under other snapshots are
  // ignored.
  fs::path repo = repo_cache_dir(cache, spec.repo_id);
  auto rev = base::files::read_text_blocking(repo / "refs" / "main");
  // The ref is stripped before the hex check, so a trailing newline in the file is tolerated.
  if (!rev || !is_hex_id(base::text::strip(*rev))) return false;
  std::error_code ec;
  return fs::exists(repo / "snapshots" / std::string(base::text::strip(*rev)) / file, ec);
}

}  // namespace

// Built once on first call; the pointers handed out by get_spec and models_for_feature stay valid
// for the process. Each entry gives key, repository, files, estimated size in MB, features that
// need it and runtime.
const std::vector<ModelSpec>& model_registry() {
  static const std::vector<ModelSpec> registry = {
      {"kompress",
       std::string(headroom::DEFAULT_TEXT_MODEL_REPO),
       {"merged.pt", "onnx/kompress-int8-wo.onnx", "tokenizer.json", "tokenizer_config.json", "config.json"},
       560,
       {"feat_text_compress"},
       "torch"},
      {"modernbert",
       "answerdotai/ModernBERT-base",
       {"onnx/model.onnx", "model.safetensors", "tokenizer.json", "tokenizer_config.json", "config.json"},
       1100,
       {"feat_text_compress"},
       "onnx"},
      {"technique_router_onnx",
       "lumaro-ai/technique-router-onnx",
       {"model_quantized.onnx", "config.json"},
       33,
       {"feat_image_compress"},
       "onnx"},
      {"siglip",
       "lumaro-ai/siglip-image-encoder-onnx",
       {"image_encoder_int8.onnx", "text_embeddings.npz"},
       95,
       {"feat_image_compress"},
       "onnx"},
      {"technique_router",
       "lumaro-ai/technique-router",
       {"model.safetensors", "tokenizer.json", "config.json"},
       128,
       {"feat_image_compress"},
       "torch"},
      {"sentence_transformer",
       "sentence-transformers/all-MiniLM-L6-v2",
       {"model.safetensors", "tokenizer.json", "config.json"},
       87,
       {"feat_local_memory", "feat_length_prediction"},
       "sentence_embeddings"},
  };
  return registry;
}

// Linear search over the registry; nullptr for an unknown key.
const ModelSpec* get_spec(std::string_view key) {
  for (const auto& s : model_registry())
    if (s.key == key) return &s;
  return nullptr;
}

// Results follow registry order; one model can serve several features.
std::vector<const ModelSpec*> models_for_feature(std::string_view feature) {
  std::vector<const ModelSpec*> out;
  for (const auto& s : model_registry())
    if (std::find(s.features.begin(), s.features.end(), feature) != s.features.end()) out.push_back(&s);
  return out;
}

// Picks kompress weight files by backend: pytorch backends get only merged.pt, onnx backends only
// the ONNX file, and any other value, including empty or "auto", gets both. Tokenizer and config
// files are always added.
std::vector<std::string> files_for_backend(std::string_view backend) {
  std::vector<std::string> files;
  if (backend == "pytorch" || backend == "pytorch_mps") files = {"merged.pt"};
  else if (backend == "onnx" || backend == "onnx_cpu" || backend == "onnx_coreml")
    files = {"onnx/kompress-int8-wo.onnx"};
  else files = {"merged.pt", "onnx/kompress-int8-wo.onnx"};
  files.insert(files.end(), {"tokenizer.json", "tokenizer_config.json", "config.json"});
  return files;
}

std::vector<std::string> ModelDownloader::files_to_fetch(const ModelSpec& spec) const {
  // Only kompress depends on the backend, and capabilities are read on each call, so counts made
  // at queue time and at download time can differ.
  return spec.key == "kompress" ? files_for_backend(runtime_.capabilities()->backend) : spec.files;
}

// Returns 0 while the total is unknown and caps at 100, since the size_mb estimate can undershoot,
// e.g. 600 MB against a 560 MB estimate gives 100, while 50 of 200 bytes gives 25.
int DownloadProgress::percent() const {
  if (bytes_total <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(100, bytes_downloaded * 100 / bytes_total));
}

bj::object DownloadProgress::to_dict() const {
  return bj::object{{"status", status},
                    {"bytes_downloaded", bytes_downloaded},
                    {"bytes_total", bytes_total},
                    {"percent", percent()},
                    {"current_file", current_file},
                    {"files_done", files_done},
                    {"files_total", files_total},
                    {"error", error ? bj::value(*error) : bj::value(nullptr)},
                    {"model_key", model_key},
                    {"repo_id", repo_id}};
}

// Fills missing callbacks so no later call checks for empty functions: pause sleeps the calling
// thread, runtime_available answers false so every queued model is marked failed unless the caller
// supplies a check, and on_queue_done does nothing.
ModelDownloader::ModelDownloader(CompressRuntime& runtime, download::DownloadManager& registry,
                                 DownloaderOptions options)
    : options_(std::move(options)), runtime_(runtime), registry_(registry) {
  if (!options_.pause) options_.pause = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  if (!options_.runtime_available) options_.runtime_available = [](const ModelSpec&) { return false; };
  if (!options_.on_queue_done) options_.on_queue_done = [] {};
}

// Destruction requests a stop and joins every worker thread.
ModelDownloader::~ModelDownloader() { stop_blocking(); }

// Creates the entry on first use and appends its key to progress_order_, which fixes report order.
// fn runs with mu_ held, so it must not call any method that locks mu_.
void ModelDownloader::set_progress(const std::string& key, const std::function<void(DownloadProgress&)>& fn) {
  std::lock_guard lock(mu_);
  auto it = progress_.find(key);
  if (it == progress_.end()) {
    progress_order_.push_back(key);
    it = progress_.emplace(key, DownloadProgress{}).first;
    it->second.model_key = key;
    if (const auto* spec = get_spec(key)) it->second.repo_id = spec->repo_id;
  }
  fn(it->second);
}

// Skips unknown keys, keys already downloading and, unless ignore_completed, completed ones. Every
// other key gets a fresh progress record, even one already waiting in the queue, and only keys
// newly queued are returned.
std::vector<std::string> ModelDownloader::queue_keys(const std::vector<std::string>& keys, bool ignore_completed) {
  std::vector<std::string> added;
  std::lock_guard lock(mu_);
  for (const auto& key : keys) {
    const ModelSpec* spec = get_spec(key);
    if (!spec) {
      model_downloader_log()->warn("Unknown model key: {}", key);
      continue;
    }
    auto it = progress_.find(key);
    if (it != progress_.end() &&
        (it->second.status == "downloading" || (!ignore_completed && it->second.status == "completed")))
      continue;
    if (it == progress_.end()) {
      progress_order_.push_back(key);
      it = progress_.emplace(key, DownloadProgress{}).first;
    }
    // A fresh record drops the error, byte counts and file counts left by an earlier attempt.
    DownloadProgress fresh;
    fresh.model_key = key;
    fresh.repo_id = spec->repo_id;
    fresh.files_total = static_cast<std::int64_t>(files_to_fetch(*spec).size());
    fresh.bytes_total = spec->size_mb * MB;
    // A model whose runtime check fails is recorded as failed and never queued or registered as a
    // task.
    if (!options_.runtime_available(*spec)) {
      // Nothing here could load it: say so instead of fetching it.
      fresh.status = "failed";
      fresh.error = "runtime not available in this build: " + spec->runtime;
      it->second = fresh;
      continue;
    }
    it->second = fresh;
    // A key still waiting in queue_ keeps its single queue slot and single DownloadManager task.
    if (std::find(queue_.begin(), queue_.end(), key) != queue_.end()) continue;
    queue_.push_back(key);
    added.push_back(key);
    // The task id "model:<key>" is the one download_model updates and completes.
    download::DownloadTask task;
    task.task_id = "model:" + key;
    task.label = key + " (" + spec->repo_id + ")";
    task.type = "model";
    task.bytes_total = spec->size_mb * MB;
    registry_.add_task(std::move(task));
  }
  // mu_ is still held here, as start_locked requires.
  if (!added.empty()) start_locked();
  return added;
}

std::vector<std::string> ModelDownloader::enqueue(const std::vector<std::string>& keys) {
  return queue_keys(keys, false);
}

// Marks models already present in either cache as completed without downloading, so later requests
// skip them. mu_ is released before is_cached_blocking and set_progress, which lock it themselves.
std::vector<std::string> ModelDownloader::enqueue_for_feature_blocking(std::string_view feature) {
  std::vector<std::string> wanted;
  for (const ModelSpec* spec : models_for_feature(feature)) {
    {
      std::lock_guard lock(mu_);
      auto it = progress_.find(spec->key);
      if (it != progress_.end() && (it->second.status == "completed" || it->second.status == "downloading")) continue;
    }
    if (is_cached_blocking(*spec)) {
      auto files = static_cast<std::int64_t>(files_to_fetch(*spec).size());
      set_progress(spec->key, [&](DownloadProgress& p) {
        p.status = "completed";
        p.bytes_downloaded = p.bytes_total = spec->size_mb * MB;
        p.files_done = p.files_total = files;
      });
      model_downloader_log()->info("Model {} already cached, skipping download", spec->key);
      continue;
    }
    wanted.push_back(spec->key);
  }
  return queue_keys(wanted, false);
}

// Each key is checked against the caches and enqueued separately; queue_keys still applies its own
// status checks.
std::vector<std::string> ModelDownloader::enqueue_pending_blocking(const std::vector<std::string>& keys) {
  std::vector<std::string> added;
  for (const auto& key : keys) {
    const ModelSpec* spec = get_spec(key);
    if (!spec) {
      model_downloader_log()->warn("enqueue_pending: unknown model key: {}", key);
      continue;
    }
    if (is_cached_blocking(*spec)) {
      model_downloader_log()->info("enqueue_pending: {} already cached, skipping", key);
      continue;
    }
    for (auto& k : enqueue({key})) added.push_back(k);
  }
  return added;
}

bj::object ModelDownloader::get_progress() const {
  std::lock_guard lock(mu_);
  bj::object o;
  // at() cannot miss: each key enters progress_order_ and progress_ together under mu_.
  for (const auto& key : progress_order_) o[key] = progress_.at(key).to_dict();
  return o;
}

std::optional<DownloadProgress> ModelDownloader::progress_of(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = progress_.find(key);
  if (it == progress_.end()) return std::nullopt;
  return it->second;
}

// Returns keys whose status is pending or downloading, in first-seen order.
std::vector<std::string> ModelDownloader::get_pending_keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& key : progress_order_) {
    const auto& s = progress_.at(key).status;
    if (s == "pending" || s == "downloading") out.push_back(key);
  }
  return out;
}

bool ModelDownloader::is_any_downloading() const { return !get_pending_keys().empty(); }

// Caller must hold mu_. worker_alive_ ensures at most one worker loop runs.
void ModelDownloader::start_locked() {
  if (worker_alive_) return;
  worker_alive_ = true;
  if (thread_.joinable()) {
    // The previous worker has left its loop; it may still run its completion step.
    retired_.push_back(std::move(thread_));
  }
  thread_ = std::jthread([this](std::stop_token stop) { worker(stop); });
  model_downloader_log()->info("ModelDownloader: background thread started");
}

void ModelDownloader::worker(std::stop_token stop) {
  try {
    bool choose = false;
    {
      std::lock_guard lock(mu_);
      // exchange makes only the first worker of this downloader probe the endpoint; later workers
      // reuse the choice.
      choose = !std::exchange(endpoint_chosen_, true);
    }
    if (choose) choose_endpoint();
    for (;;) {
      std::string key;
      {
        std::lock_guard lock(mu_);
        // "Queue empty" and "worker alive" change together, so a key queued
        // after this check starts a new worker.
        if (queue_.empty() || stop.stop_requested()) {
          // On stop the remaining keys are dropped; their progress records keep whatever status
          // queue_keys set.
          queue_.clear();
          worker_alive_ = false;
          break;
        }
        key = queue_.front();
        queue_.pop_front();
        // Downloading from the moment it leaves the queue: a request in
        // between must not queue it a second time.
        if (auto it = progress_.find(key); it != progress_.end()) it->second.status = "downloading";
      }
      // Runs without mu_; download_model locks it briefly for each progress update.
      download_model(key, stop);
    }
    // on_queue_done fires only when the queue drained, not after a stop.
    if (!stop.stop_requested()) options_.on_queue_done();
  } catch (const std::exception& e) {
    model_downloader_log()->error("ModelDownloader: unexpected error in background thread: {}", e.what());
    std::lock_guard lock(mu_);
    worker_alive_ = false;
  }
  model_downloader_log()->info("ModelDownloader: background thread exiting");
  // Wakes wait_idle_blocking once worker_alive_ is false.
  idle_.notify_all();
}

void ModelDownloader::choose_endpoint() {
  auto env = runtime_.hub();
  // A user-set endpoint other than the default hub is kept and no probe is made.
  if (env.endpoint && *env.endpoint != env.default_hub) {
    model_downloader_log()->info("HF_ENDPOINT already set (user override): {}", *env.endpoint);
    return;
  }
  // probe_timeout is both the request timeouts and the overall deadline. A status below 400 picks
  // the mirror; a failure or timeout resets endpoint, so current_endpoint returns the default hub.
  auto probe = run_with_deadline(
      [](std::string url, double t) -> asio::awaitable<bool> {
        http::Client client(co_await asio::this_coro::executor);
        http::ClientRequest req("HEAD", url, {}, {}, http::Timeouts{t, t, t});
        req.follow_redirects = true;
        auto res = co_await client.request(std::move(req));
        co_return res&& res.value().status < 400;
      }(env.mirror, options_.probe_timeout),
      options_.probe_timeout);
  runtime_.update_hub([&](HubEnvironment& e) {
    if (probe.value_or(false)) {
      e.endpoint = e.mirror;
      model_downloader_log()->info("HF_ENDPOINT set to mirror: {}", e.mirror);
    } else {
      e.endpoint.reset();
      model_downloader_log()->info("HF_ENDPOINT: using default ({}) — mirror unreachable", e.default_hub);
    }
  });
}

void ModelDownloader::switch_endpoint() {
  runtime_.update_hub([](HubEnvironment& e) {
    // Toggles after a failed attempt: the mirror becomes the default, and any other endpoint,
    // including one a user set, becomes the mirror.
    if (e.endpoint == e.mirror) {
      e.endpoint.reset();
      model_downloader_log()->info("Switched endpoint: mirror → default ({})", e.default_hub);
    } else {
      e.endpoint = e.mirror;
      model_downloader_log()->info("Switched endpoint: default → mirror ({})", e.mirror);
    }
  });
}

void ModelDownloader::download_model(const std::string& key, const std::stop_token& stop) {
  const ModelSpec* spec = get_spec(key);
  if (!spec) {
    model_downloader_log()->error("Model key not in registry: {}", key);
    return;
  }
  std::string task_id = "model:" + key;
  // Computed once, so a backend change during the download does not alter this model's file list.
  auto files = files_to_fetch(*spec);
  if (spec->key == "kompress")
    model_downloader_log()->info("Kompress backend-aware download: backend={}, files=[{}]",
                                 runtime_.capabilities()->backend, base::text::join(files, ", "));
  set_progress(key, [&](DownloadProgress& p) {
    p.status = "downloading";
    p.files_total = static_cast<std::int64_t>(files.size());
    p.bytes_total = spec->size_mb * MB;
  });
  // hub_cache is taken from this snapshot for the whole model, while the endpoint is reread before
  // each attempt.
  auto env = runtime_.hub();
  model_downloader_log()->info("Downloading model: {} ({} files) [endpoint: {}]", spec->repo_id, files.size(),
                               env.current_endpoint());
  fs::path repo_dir = repo_cache_dir(env.hub_cache, spec->repo_id);

  // Three outcomes: an outer nullopt is a timeout, an inner nullopt a failed request, and either
  // leaves files unpinned with the estimated size; only a value supplies commit, sizes and hashes.
  auto info = run_with_deadline(
      fetch_info(env.current_endpoint() + "/api/models/" + spec->repo_id + "/revision/main?blobs=true",
                 options_.info_timeout),
      options_.info_timeout);
  std::string pinned;
  if (!info) {
    model_downloader_log()->warn("Model info API timed out after {}s, using estimated size", options_.info_timeout);
  } else if (*info) {
    if (is_hex_id((*info)->revision)) pinned = (*info)->revision;
    // Sums listed sizes of just the files to fetch, e.g. 100 and 50 bytes give 150, replacing the
    // estimate only when positive.
    std::int64_t total = 0;
    for (const auto& f : files)
      if (auto it = (*info)->files.find(f); it != (*info)->files.end() && it->second.size) total += *it->second.size;
    if (total > 0) {
      set_progress(key, [&](DownloadProgress& p) { p.bytes_total = total; });
      registry_.update_progress(task_id, 0, total);
    }
  }

  // Sum of on-disk sizes of files already finished; on_bytes adds the current file's count to it.
  std::int64_t done_bytes = 0;
  for (const auto& file : files) {
    set_progress(key, [&](DownloadProgress& p) { p.current_file = file; });
    // A rejected path fails the whole model before any request and is not retried.
    if (!safe_repo_path(file)) {
      set_progress(key, [&](DownloadProgress& p) {
        p.status = "failed";
        p.error = file + ": unsafe path";
      });
      registry_.complete_task(task_id, false, file + ": unsafe path");
      return;
    }
    std::string expected;
    if (info && *info)
      if (auto it = (*info)->files.find(file); it != (*info)->files.end()) expected = it->second.sha256;
    std::string last_error;
    bool ok = false;
    // A stop request ends the attempts early; if it comes before the first attempt, the file fails
    // with an empty last_error.
    for (int attempt = 1; attempt <= options_.attempts && !stop.stop_requested(); ++attempt) {
      std::string endpoint = runtime_.hub().current_endpoint();
      model_downloader_log()->debug("  → {} (attempt {}/{}, endpoint: {})", file, attempt, options_.attempts, endpoint);
      // Starting one second in the past lets the first chunk report to the registry at once.
      auto last_report = std::chrono::steady_clock::now() - std::chrono::seconds(1);
      // progress_ is updated on every chunk, but DownloadManager updates are limited to one per
      // 500 ms.
      auto on_bytes = [&, key, task_id](std::int64_t written) {
        std::int64_t total = 0;
        set_progress(key, [&](DownloadProgress& p) {
          p.bytes_downloaded = done_bytes + written;
          total = p.bytes_total;
        });
        auto now = std::chrono::steady_clock::now();
        if (now - last_report >= std::chrono::milliseconds(500)) {
          last_report = now;
          registry_.update_progress(task_id, done_bytes + written, total);
        }
      };
      std::optional<Transfer> t;
      try {
        // The deadline covers the whole attempt: HEAD, waiting for the blob lock and the body. On
        // timeout the transfer is cancelled.
        t = run_with_deadline(fetch_file(endpoint, spec->repo_id, file, pinned, expected, repo_dir, on_bytes),
                              options_.file_timeout);
      } catch (const std::exception& e) {
        t = Transfer{e.what(), {}};
      }
      if (!t) {
        last_error = "timeout after " + base::json::format_double(options_.file_timeout) + "s";
        model_downloader_log()->warn("  Timeout downloading {} (attempt {}/{})", file, attempt, options_.attempts);
      } else if (!t->error.empty()) {
        last_error = t->error;
        model_downloader_log()->warn("  Download failed for {} (attempt {}/{}): {}", file, attempt, options_.attempts,
                                     last_error);
      } else {
        // Without a listing, the first success pins its commit, so a later file served from
        // another commit fails its attempt instead of mixing revisions.
        if (pinned.empty()) pinned = t->revision;
        ok = true;
        break;
      }
      // Endpoint switch and pause happen only between attempts, never after the last one.
      if (attempt < options_.attempts) {
        switch_endpoint();
        options_.pause(options_.retry_pause);
      }
    }
    if (!ok) {
      std::string error = file + ": " + last_error + " (after " + std::to_string(options_.attempts) + " attempts)";
      set_progress(key, [&](DownloadProgress& p) {
        p.status = "failed";
        p.error = error;
      });
      registry_.complete_task(task_id, false, error);
      model_downloader_log()->error("  Download failed for {} after {} attempts: {}", file, options_.attempts,
                                    last_error);
      return;
    }
    std::error_code ec;
    // pinned is now set, from the listing or the first transfer, and names the snapshot fetch_file
    // linked the file under; file_size follows the symlink to the blob.
    fs::path link = repo_dir / "snapshots" / pinned / file;
    done_bytes += static_cast<std::int64_t>(fs::file_size(link, ec));
    set_progress(key, [&](DownloadProgress& p) {
      ++p.files_done;
      p.bytes_downloaded = done_bytes;
    });
  }
  // bytes_downloaded is set to the total so percent reads 100 even when the total was only an
  // estimate.
  set_progress(key, [&](DownloadProgress& p) {
    p.status = "completed";
    p.current_file.clear();
    p.bytes_downloaded = p.bytes_total;
  });
  registry_.complete_task(task_id, true);
  model_downloader_log()->info("Model downloaded: {}", spec->repo_id);
}

// Writes only pending or downloading keys, with mode 0600; when none remain nothing is written and
// an existing file is left untouched.
void ModelDownloader::save_pending_state_blocking() const {
  auto keys = get_pending_keys();
  if (keys.empty()) {
    model_downloader_log()->debug("No pending downloads to save");
    return;
  }
  bj::array a;
  for (const auto& k : keys) a.emplace_back(k);
  fs::path path = options_.data_dir / PENDING_FILE;
  base::files::atomic_write_blocking(path, base::json::dump(a), 0600);
  model_downloader_log()->info("Saved {} pending model downloads to {}", keys.size(), path.string());
}

// A missing file, unreadable text, invalid JSON or a non-array value each give an empty list.
std::vector<std::string> ModelDownloader::load_pending_state_blocking(const fs::path& data_dir) {
  fs::path path = data_dir / PENDING_FILE;
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  auto text = base::files::read_text_blocking(path);
  auto value = text ? base::json::parse(*text) : std::nullopt;
  if (!value) {
    model_downloader_log()->warn("Failed to read pending downloads file: {}", text ? "invalid JSON" : "unreadable");
    return {};
  }
  if (!value->is_array()) {
    model_downloader_log()->warn("Invalid pending downloads file (not a list): {}", path.string());
    return {};
  }
  return base::json::strings_of(value->get_array());
}

void ModelDownloader::clear_pending_state_blocking(const fs::path& data_dir) {
  std::error_code ec;
  // remove returns false when the file is missing; ec is set only on a real failure.
  if (fs::remove(data_dir / PENDING_FILE, ec)) model_downloader_log()->info("Cleared pending downloads state file");
  if (ec) model_downloader_log()->warn("Failed to clear pending downloads file: {}", ec.message());
}

// Validates by loading the model on the given device; any failure message is shortened with
// base::utf8::cut to 200 before logging.
bool ModelDownloader::validate_kompress_model(std::string_view device) {
  std::string error;
  try {
    if (headroom::load_text_model(headroom::DEFAULT_TEXT_MODEL_REPO, device)) return true;
    error = "the model did not load";
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::string shown(base::utf8::cut(error, 200));
  if (error.find("state_dict mismatch") != std::string::npos)
    model_downloader_log()->warn(
        "Kompress model validation failed - state_dict mismatch (likely version incompatibility): {}", shown);
  else model_downloader_log()->warn("Kompress model validation failed: {}", shown);
  return false;
}

// Returns true only when a re-download was queued. The repository folder is removed first, and
// ignore_completed lets kompress be queued even though its status says completed.
bool ModelDownloader::repair_kompress_model_blocking() {
  if (validate_kompress_model()) {
    model_downloader_log()->info("Kompress model is valid, no repair needed");
    return false;
  }
  model_downloader_log()->warn("Kompress model validation failed, clearing cache and re-downloading: {}",
                               headroom::DEFAULT_TEXT_MODEL_REPO);
  if (!clear_model_cache_blocking(headroom::DEFAULT_TEXT_MODEL_REPO))
    model_downloader_log()->warn("No cached model found to clear, will download fresh");
  auto queued = queue_keys({"kompress"}, /*ignore_completed=*/true);
  if (queued.empty()) {
    model_downloader_log()->warn("Failed to queue kompress for re-download");
    return false;
  }
  model_downloader_log()->info("Kompress model re-download queued: {}", base::text::join(queued, ", "));
  return true;
}

// Removes the repository folder from the writable hub cache only; the shipped cache is untouched.
// Returns true only when the folder existed and was removed.
bool ModelDownloader::clear_model_cache_blocking(std::string_view repo_id) const {
  bool cleared = false;
  fs::path dir = repo_cache_dir(runtime_.hub().hub_cache, repo_id);
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    fs::remove_all(dir, ec);
    if (ec) {
      model_downloader_log()->warn("Failed to clear model cache {}: {}", dir.string(), ec.message());
    } else {
      model_downloader_log()->info("Cleared model cache: {}", dir.string());
      cleared = true;
    }
  }
  return cleared;
}

// Each file may come from either cache, but all must be found under the commit named in refs/main;
// an empty file list counts as cached.
bool ModelDownloader::is_cached_blocking(const ModelSpec& spec) const {
  auto env = runtime_.hub();
  for (const auto& file : files_to_fetch(spec)) {
    bool found = file_in_cache(env.hub_cache, spec, file) ||
                 (env.shipped_cache && file_in_cache(*env.shipped_cache, spec, file));
    if (!found) return false;
  }
  return true;
}

// Waits for the loop to end, then joins retired and current threads after unlocking, since an
// exiting worker may still be finishing its completion step.
void ModelDownloader::wait_idle_blocking() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !worker_alive_; });
  auto threads = std::move(retired_);
  lock.unlock();
  for (auto& t : threads) t.join();
  if (thread_.joinable()) thread_.join();
}

// Only the current thread is asked to stop, since retired threads have already left their loop;
// joining happens outside mu_ because a running worker locks it.
void ModelDownloader::stop_blocking() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) thread_.request_stop();
    threads = std::move(retired_);
  }
  for (auto& t : threads) t.join();
  if (thread_.joinable()) thread_.join();
}

}  // namespace lumaro::compress
