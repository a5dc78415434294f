/*
 * Reads Hugging Face hub settings from the process environment and derives a repo's cache folder
 * from its id.
 */
#include "compress/hub_environment.h"

#include <cstdlib>

#include "base/text.h"

namespace lumaro::compress {
namespace fs = std::filesystem;

namespace {

// Treats unset and empty variables alike, returning nullopt for both.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

HubEnvironment hub_environment_from_process() {
  HubEnvironment e;
  e.endpoint = env("HF_ENDPOINT");
  // Cache precedence is HUGGINGFACE_HUB_CACHE, then HF_HOME/hub, then HOME/.cache/huggingface/hub,
  // using /tmp when HOME is empty or unset. Only the first marks hub_cache_set_by_user.
  if (auto cache = env("HUGGINGFACE_HUB_CACHE")) {
    e.hub_cache = *cache;
    e.hub_cache_set_by_user = true;
  } else if (auto home = env("HF_HOME")) e.hub_cache = fs::path(*home) / "hub";
  else e.hub_cache = fs::path(env("HOME").value_or("/tmp")) / ".cache" / "huggingface" / "hub";
  // An unset backend becomes an empty string.
  e.backend = env("HEADROOM_KOMPRESS_BACKEND").value_or("");
  return e;
}

fs::path repo_cache_dir(const fs::path& hub_cache, std::string_view repo_id) {
  // Every slash becomes "--", so "org/model" maps to hub_cache/models--org--model.
  return hub_cache / ("models--" + base::text::replace_all(repo_id, "/", "--"));
}

}  // namespace lumaro::compress
