// Start-up and shutdown of compression for the composition roots. The
// gateway calls, in order:
//   1. init_compress_store_and_engine(stats connection)  (with the other stores)
//   2. preload_tokenizer()                              (on the loop's thread)
//   3. start_compression(compress config, data dir)     (returns at once)
// and at shutdown stop_compression() before the statistics connection
// closes. The dashboard process calls 1 and detect_capabilities().
// The start-up's detection runs on a thread of its own, never on a loop.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "compress/engine.h"
#include "config/config.h"
#include "stats/connection.h"

namespace lumaro::compress {

// Creates and seeds the tables on `db` and installs the process's engine.
// Throws on database errors (the store start-up fails with it).
std::shared_ptr<CompressEngine> init_compress_store_and_engine(std::shared_ptr<stats::Connection> db);

// The estimator needs no tokenizer library; kept as the start-up's hook.
void preload_tokenizer();

// Detects the environment, initialises the adapter, predictor and memory
// bridge, and queues the text model when it is switched on but not ready.
// Failures are logged; the gateway serves on without compression.
void start_compression(const config::CompressConfig& config, const std::filesystem::path& data_dir,
                       std::optional<std::filesystem::path> shipped_cache = std::nullopt);
// Waits for the start-up thread, stops the downloader, shuts the engine down.
void stop_compression();

// The synchronous body of start_compression, for tests.
void init_compress_subsystem(const config::CompressConfig& config, const std::filesystem::path& data_dir,
                             const std::optional<std::filesystem::path>& shipped_cache);

}  // namespace lumaro::compress
