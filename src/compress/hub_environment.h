// The hub environment compression reads (endpoint, caches, backend choice),
// held in-process instead of in environment variables: the process's
// CompressRuntime keeps it, read from the process environment when the root
// builds it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The hub environment the process was started with: HF_ENDPOINT, HF_HOME,
// HUGGINGFACE_HUB_CACHE and HEADROOM_KOMPRESS_BACKEND.
HubEnvironment hub_environment_from_process();
// The hub cache folder a repository's files live in: "models--org--name".
std::filesystem::path repo_cache_dir(const std::filesystem::path& hub_cache, std::string_view repo_id);

}  // namespace lumaro::compress
