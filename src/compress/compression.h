// Compression: the compression of one process — its runtime (hub
// environment, capabilities, adapter), store, engine and model downloader,
// and the gateway's start-up detection — built in that order and stopped in
// reverse. The composition root owns it and lends its parts by reference;
// the gateway also installs the engine for the request path. It shares the
// statistics connection and borrows the download registry, which must
// outlive it. The gateway calls, in order:
//   1. the constructor (with the other stores; blocking)
//   2. preload_tokenizer()                       (on the loop's thread)
//   3. start(compress config)                    (returns at once)
// and at shutdown stop_blocking() before the statistics connection closes.
// The dashboard builds it and runs detect_capabilities(runtime()).
// The start-up's detection runs on a thread of its own, never on a loop.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "compress/engine.h"
#include "compress/env_detect.h"
#include "compress/model_downloader.h"
#include "compress/runtime.h"
#include "config/config.h"
#include "stats/connection.h"

namespace lumaro::compress {

class Compression {
 public:
  // Creates and seeds the tables on `db` and builds the engine and the
  // downloader (pending downloads are kept in `data_dir`). Blocking; throws
  // on database errors (the store start-up fails with it).
  Compression(std::shared_ptr<stats::Connection> db, download::DownloadManager& downloads,
              std::filesystem::path data_dir, HubEnvironment hub = hub_environment_from_process(),
              LibraryCompress library = {});
  // Stops what stop_blocking() stops.
  ~Compression();
  Compression(const Compression&) = delete;
  Compression& operator=(const Compression&) = delete;

  // Detects the environment, initialises the adapter, predictor and memory
  // bridge, and queues the text model when it is switched on but not ready,
  // on a thread of its own; returns at once. Failures are logged; the
  // gateway serves on without compression.
  void start(const config::CompressConfig& config, std::optional<std::filesystem::path> shipped_cache = std::nullopt);
  // The synchronous body of start(), for tests.
  void start_up_blocking(const config::CompressConfig& config,
                         const std::optional<std::filesystem::path>& shipped_cache);
  // Waits for the start-up thread, stops the downloader, shuts the engine
  // down. Safe to call twice.
  void stop_blocking();

  CompressRuntime& runtime() { return runtime_; }
  CompressEngine& engine() { return engine_; }
  ModelDownloader& downloader() { return downloader_; }

 private:
  const std::filesystem::path data_dir_;
  CompressRuntime runtime_;
  const std::shared_ptr<CompressStore> store_;
  CompressEngine engine_;
  ModelDownloader downloader_;
  std::jthread startup_;  // last: joined before the parts it uses go
};

// The estimator needs no tokenizer library; kept as the start-up's hook.
void preload_tokenizer();

}  // namespace lumaro::compress
