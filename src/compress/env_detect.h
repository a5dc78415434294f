// What compression can do on this machine: the hub environment (endpoint,
// caches, backend choice) held in-process instead of in environment
// variables, the full and the light detection, the shipped cache's refs
// repair and the gateway's start-up detection. The hub environment lives in
// the process's CompressRuntime, read from the process environment when the
// root builds it; the detections block on file access and run on worker
// threads only.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "compress/capabilities.h"

namespace lumaro::compress {

inline constexpr std::string_view DEFAULT_HUB = "https://huggingface.co";
inline constexpr std::string_view HUB_MIRROR = "https://hf-mirror.com";

struct HubEnvironment {
  std::optional<std::string> endpoint;  // unset: the default hub
  std::string default_hub = std::string(DEFAULT_HUB);
  std::string mirror = std::string(HUB_MIRROR);
  std::filesystem::path hub_cache;  // writable, per user: downloads go here
  // Whether HUGGINGFACE_HUB_CACHE named `hub_cache`. Only then are its refs
  // repaired: the default per-user cache holds other programs' models.
  bool hub_cache_set_by_user = false;
  std::optional<std::filesystem::path> shipped_cache;  // read-only fallback
  std::string backend;                                 // empty or "auto": no choice

  // The endpoint to use now: the set one, else the default hub.
  std::string current_endpoint() const { return endpoint.value_or(default_hub); }
};

class CompressRuntime;

// The hub environment the process was started with: HF_ENDPOINT, HF_HOME,
// HUGGINGFACE_HUB_CACHE and HEADROOM_KOMPRESS_BACKEND.
HubEnvironment hub_environment_from_process();
// The hub cache folder a repository's files live in: "models--org--name".
std::filesystem::path repo_cache_dir(const std::filesystem::path& hub_cache, std::string_view repo_id);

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
