// The catalogue of downloadable GGUF models (GGUF_MODEL_TIERS), from
// gguf_model_tiers.json beside this code (compiled in); and its list items
// for the wizard. Immutable once parsed; any thread, no disk access.
#pragma once

#include <boost/json/array.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::local_llm {

struct GgufModelTier {
  std::string key;
  std::string name;  // file name
  std::string repo;
  std::uint64_t size_bytes = 0;
  int min_vram_mb = 0;
  std::string sha256;  // empty when not known
  std::string format = "gguf";

  // <hub>/<repo>/resolve/main/<name>
  std::string url_on(std::string_view hub) const;
};

// Parses a catalogue; throws std::runtime_error when it is malformed.
std::vector<GgufModelTier> parse_model_tiers(std::string_view json);
// The shipped catalogue, parsed on first use.
const std::vector<GgufModelTier>& GGUF_MODEL_TIERS();

// "<n> B" below 1024, else one decimal and KB, MB, GB or TB.
std::string format_size(std::uint64_t bytes);

// The rows needing at most `vram_mb`, in catalogue order, as list items:
// name, repo, size_bytes, size_display, format, key.
boost::json::array compute_available_models(double vram_mb, const std::vector<GgufModelTier>& tiers);
boost::json::array compute_available_models(double vram_mb);

}  // namespace lumaro::local_llm
