// What compression can do on this machine: the full and the light
// detection, the shipped cache's refs repair and the gateway's start-up
// detection, which fills the process's CompressRuntime. The detections block
// on file access and run on worker threads only.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "compress/capabilities.h"
#include "compress/hub_environment.h"
#include "compress/runtime.h"

namespace lumaro::compress {

struct EnvReport {
  bool has_cuda = false;
  bool has_mps = false;
  std::string gpu_name;
  std::string best_backend = "none";
  std::string device = "none";
  bool headroom_available = false;
  std::string headroom_version;
  bool torch_available = false;
  std::string torch_version;
  bool sentence_transformers_available = false;
  bool onnxruntime_available = false;
  bool kompress_model_ready = false;
  bool image_router_ready = false;
  std::vector<std::string> notes;

  boost::json::object to_dict() const;
};

// The GPU probe: no tensor runtime is built in, so never a device.
bool gpu_available();

// Blocking (reads the hub cache).
EnvReport detect_environment_blocking(const HubEnvironment& hub);
Capabilities env_to_capabilities(const EnvReport& report);

// Writes refs/main of each models--* folder with snapshots whose ref is
// missing or stale. A folder that cannot be written is logged and skipped.
// Run on the shipped cache and on a hub cache the user named, never on the
// default per-user one.
void repair_refs_blocking(const std::filesystem::path& hub_cache);

struct CompressEnvConfig {
  std::string backend = "auto";
  std::string device = "auto";
};

// The gateway's detection and initialisation of the adapter, predictor and
// memory bridge; installs the snapshot in `runtime` and returns it. Blocking.
Capabilities init_compress_env_blocking(CompressRuntime& runtime, const CompressEnvConfig& config,
                                        const std::optional<std::filesystem::path>& shipped);
// Re-detects after model downloads; unchanged without text compression.
Capabilities reinitialize_subsystems_blocking(CompressRuntime& runtime);
// The dashboard's light detection: looks only for files.
void detect_capabilities(CompressRuntime& runtime);

}  // namespace lumaro::compress
