#include "compress/startup.h"

#include <mutex>
#include <thread>

#include "base/log.h"
#include "compress/capabilities.h"
#include "compress/env_detect.h"
#include "compress/model_downloader.h"

namespace lumaro::compress {

namespace {
base::Logger log() { return base::logger("lumaro"); }
std::mutex startup_mutex;
std::jthread startup_thread;
}  // namespace

std::shared_ptr<CompressEngine> init_compress_store_and_engine(std::shared_ptr<stats::Connection> db) {
  auto store = std::make_shared<CompressStore>(std::move(db));
  store->init(gpu_available());
  auto engine = init_compress(store);
  log()->info("Compress engine initialized");
  return engine;
}

void preload_tokenizer() { base::logger("lumaro.compress.init")->debug("Token estimates need no tokenizer library"); }

void init_compress_subsystem(const config::CompressConfig& config, const std::filesystem::path& data_dir,
                             const std::optional<std::filesystem::path>& shipped_cache) {
  try {
    Capabilities caps = init_compress_env(CompressEnvConfig{config.backend, config.device}, shipped_cache);
    if (!caps.text_compression) {
      log()->info("Prompt compression unavailable");
      return;
    }
    log()->info("Prompt compression active (backend={}, gpu={}, image={}, memory={}, prediction={})", caps.backend,
                caps.gpu_acceleration, caps.image_compression, caps.local_memory, caps.length_prediction);
    try {
      auto settings = get_engine()->store().get_settings();
      if (settings.feature("feat_text_compress") && !caps.kompress_ready) {
        log()->info("Compression enabled & model not ready (backend={}) — queuing background download", caps.backend);
        get_downloader(data_dir).enqueue({"kompress"});
      }
    } catch (const std::exception& e) {
      log()->warn("Failed to queue model download on startup: {}", e.what());
    }
  } catch (const std::exception& e) {
    log()->warn("Compress env init failed (non-critical): {}", e.what());
  }
}

void start_compression(const config::CompressConfig& config, const std::filesystem::path& data_dir,
                       std::optional<std::filesystem::path> shipped_cache) {
  std::lock_guard lock(startup_mutex);
  startup_thread = std::jthread([config, data_dir, shipped_cache] {
    init_compress_subsystem(config, data_dir, shipped_cache);
    log()->info("Compression start-up finished");
  });
}

void stop_compression() {
  {
    std::lock_guard lock(startup_mutex);
    if (startup_thread.joinable()) startup_thread.join();
  }
  stop_downloader();
  reset_engine();
}

}  // namespace lumaro::compress
