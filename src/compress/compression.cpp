/*
 * Builds and tears down one process's compression. The constructor seeds a store on the statistics
 * connection, builds the engine and the downloader on one runtime, and gives the downloader a
 * callback that re-initialises the runtime and empties the engine's caches when its queue is done.
 * start() runs start_up_blocking() on a jthread, which detects capabilities and queues the
 * "kompress" download when text compression is available, its feature is on and the model is not
 * ready. stop_blocking() joins that thread first, so start-up never enqueues into a stopped
 * downloader.
 */
#include "compress/compression.h"

#include "base/log.h"

namespace lumaro::compress {

namespace {

base::Logger compression_log() { return base::logger("lumaro"); }

// Runs inside the member initialisers, so a database error here leaves the constructor with it;
// store_ is declared before engine_, so the engine is handed a store that is already seeded.
std::shared_ptr<CompressStore> seeded_store(std::shared_ptr<stats::Connection> db) {
  auto store = std::make_shared<CompressStore>(std::move(db));
  store->init_blocking(gpu_available());
  return store;
}

}  // namespace

Compression::Compression(std::shared_ptr<stats::Connection> db, download::DownloadManager& downloads,
                         std::filesystem::path data_dir, HubEnvironment hub, LibraryCompress library)
    : data_dir_(std::move(data_dir)),
      runtime_(std::move(hub), std::move(library)),
      store_(seeded_store(std::move(db))),
      engine_(store_, runtime_),
      downloader_(runtime_, downloads, [this] {
        // Reads data_dir_, which is already set because it is declared, and so initialised, first.
        DownloaderOptions o;
        o.data_dir = data_dir_;
        // New models change what can be done: detect again and drop the
        // results computed without them.
        o.on_queue_done = [this] {
          // A failed re-initialisation is only logged; the caches are cleared below either way.
          try {
            reinitialize_subsystems_blocking(runtime_);
            compression_log()->info("Compress re-initialized (sync fallback)");
          } catch (const std::exception& e) {
            compression_log()->error("Compress re-initialization failed: {}", e.what());
          }
          engine_.invalidate_cache();
        };
        return o;
      }()) {
  compression_log()->info("Compress engine initialized");
}

Compression::~Compression() { stop_blocking(); }

void preload_tokenizer() { base::logger("lumaro.compress.init")->debug("Token estimates need no tokenizer library"); }

void Compression::start_up_blocking(const config::CompressConfig& config,
                                    const std::optional<std::filesystem::path>& shipped_cache) {
  try {
    Capabilities caps =
        init_compress_env_blocking(runtime_, CompressEnvConfig{config.backend, config.device}, shipped_cache);
    if (!caps.text_compression) {
      compression_log()->info("Prompt compression unavailable");
      return;
    }
    compression_log()->info("Prompt compression active (backend={}, gpu={}, image={}, memory={}, prediction={})",
                            caps.backend, caps.gpu_acceleration, caps.image_compression, caps.local_memory,
                            caps.length_prediction);
    try {
      auto settings = engine_.store().get_settings_blocking();
      // A failure to read settings only skips the queuing; the detection that already ran still
      // stands.
      if (settings.feature("feat_text_compress") && !caps.kompress_ready) {
        compression_log()->info("Compression enabled & model not ready (backend={}) — queuing background download",
                                caps.backend);
        downloader_.enqueue({"kompress"});
      }
    } catch (const std::exception& e) {
      compression_log()->warn("Failed to queue model download on startup: {}", e.what());
    }
  } catch (const std::exception& e) {
    compression_log()->warn("Compress env init failed (non-critical): {}", e.what());
  }
}

void Compression::start(const config::CompressConfig& config, std::optional<std::filesystem::path> shipped_cache) {
  startup_ = std::jthread([this, config, shipped_cache] {
    start_up_blocking(config, shipped_cache);
    compression_log()->info("Compression start-up finished");
  });
}

void Compression::stop_blocking() {
  if (startup_.joinable()) startup_.join();
  downloader_.stop_blocking();
  engine_.shutdown_blocking();
}

}  // namespace lumaro::compress
