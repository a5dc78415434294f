// The models optional compression features need, and the background
// downloader that fetches them from the model hub into the per-user hub
// cache: one file at a time, pinned to the repository's revision, checked
// against its hash before it leaves ".incomplete", retried while switching
// between the mirror and the default hub. Progress is mirrored in the
// process's download registry.
// One ModelDownloader per process, owned by the composition root (inside its
// Compression); it owns its worker thread, borrows the compression runtime
// (hub environment, capabilities) and the download registry, which must
// outlive it. Every method is safe from any thread; the worker blocks on the
// network and files, never on a loop.
#pragma once

#include <boost/json/object.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/download_manager.h"

namespace lumaro::compress {

struct ModelSpec {
  std::string key;
  std::string repo_id;
  std::vector<std::string> files;
  std::int64_t size_mb = 0;
  std::vector<std::string> features;
  std::string runtime;  // what loads it: "onnx", "torch", "sentence_embeddings"
};

const std::vector<ModelSpec>& model_registry();
const ModelSpec* get_spec(std::string_view key);
std::vector<const ModelSpec*> models_for_feature(std::string_view feature);
std::vector<std::string> files_for_backend(std::string_view backend);

struct DownloadProgress {
  std::string status = "pending";  // pending, downloading, completed, failed
  std::int64_t bytes_downloaded = 0;
  std::int64_t bytes_total = 0;
  std::string current_file;
  std::int64_t files_done = 0;
  std::int64_t files_total = 0;
  std::optional<std::string> error;
  std::string model_key;
  std::string repo_id;

  int percent() const;
  boost::json::object to_dict() const;
};

struct DownloaderOptions {
  std::filesystem::path data_dir;  // pending_downloads.json lives here
  int attempts = 3;
  double file_timeout = 600;
  double info_timeout = 30;
  double probe_timeout = 3;
  double retry_pause = 1;
  std::function<void(double seconds)> pause;  // default: sleep
  // Whether code here can load the model; others are reported, not fetched.
  std::function<bool(const ModelSpec&)> runtime_available;
  // Runs on the worker when its queue is done (default: nothing).
  std::function<void()> on_queue_done;
};

class CompressRuntime;

class ModelDownloader {
 public:
  ModelDownloader(CompressRuntime& runtime, download::DownloadManager& registry, DownloaderOptions options);
  ~ModelDownloader();
  ModelDownloader(const ModelDownloader&) = delete;
  ModelDownloader& operator=(const ModelDownloader&) = delete;

  std::vector<std::string> enqueue(const std::vector<std::string>& keys);
  std::vector<std::string> enqueue_for_feature_blocking(std::string_view feature);
  std::vector<std::string> enqueue_pending_blocking(const std::vector<std::string>& keys);

  boost::json::object get_progress() const;
  std::optional<DownloadProgress> progress_of(std::string_view key) const;
  std::vector<std::string> get_pending_keys() const;
  bool is_any_downloading() const;

  void save_pending_state_blocking() const;
  static std::vector<std::string> load_pending_state_blocking(const std::filesystem::path& data_dir);
  static void clear_pending_state_blocking(const std::filesystem::path& data_dir);
  // Deletes the repository's folder from the writable hub cache.
  bool clear_model_cache_blocking(std::string_view repo_id) const;
  // Every file the model lists (for kompress: those of the current backend) is in
  // the hub cache.
  bool is_cached_blocking(const ModelSpec& spec) const;
  // Whether the library loads its text model on `device` from the cache
  // alone. The built-in compressor needs no files, so it always does.
  static bool validate_kompress_model(std::string_view device = "cpu");
  // A text model that does not load is cleared and queued again (even over
  // a completed record); true when queued.
  bool repair_kompress_model_blocking();

  // Waits until no worker runs (tests, shutdown).
  void wait_idle_blocking();
  // Asks the worker to stop after the current file attempt and joins it.
  void stop_blocking();

 private:
  std::vector<std::string> files_to_fetch(const ModelSpec& spec) const;
  void start_locked();
  void worker(std::stop_token stop);
  void download_model(const std::string& key, const std::stop_token& stop);
  void choose_endpoint();
  void switch_endpoint();
  void set_progress(const std::string& key, const std::function<void(DownloadProgress&)>& fn);
  std::vector<std::string> queue_keys(const std::vector<std::string>& keys, bool ignore_completed);

  DownloaderOptions options_;
  CompressRuntime& runtime_;
  download::DownloadManager& registry_;
  mutable std::mutex mu_;  // queue, progress, worker state
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::vector<std::string> progress_order_;
  std::map<std::string, DownloadProgress, std::less<>> progress_;
  bool worker_alive_ = false;
  bool endpoint_chosen_ = false;
  std::jthread thread_;
  std::vector<std::jthread> retired_;  // workers past their loop, joined by stop_blocking()
};

}  // namespace lumaro::compress
