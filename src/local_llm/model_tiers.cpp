/*
 * Parses the compiled-in JSON model catalogue once into GgufModelTier rows, then turns the rows
 * that a given amount of video memory allows into JSON list items with a human-readable size.
 * format_size and url_on are row-level helpers, and GGUF_MODEL_TIERS caches the shipped catalogue
 * for every later caller.
 */
#include "local_llm/model_tiers.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <stdexcept>

namespace lumaro::local_llm {

std::string GgufModelTier::url_on(std::string_view hub) const {
  std::string base(hub);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + repo + "/resolve/main/" + name;
}

extern const std::string_view GGUF_MODEL_TIERS_JSON;

std::vector<GgufModelTier> parse_model_tiers(std::string_view json) {
  std::vector<GgufModelTier> out;
  try {
    const auto root = boost::json::parse(json).as_object();
    // A root that is not an object, any missing key, wrong type or unconvertible number throws
    // from Boost.JSON; the catch rewraps it as runtime_error, so one bad row rejects the whole
    // catalogue.
    for (const auto& row : root.at("tiers").as_array()) {
      const auto& o = row.as_object();
      GgufModelTier t;
      t.key = o.at("key").as_string();
      t.name = o.at("name").as_string();
      t.repo = o.at("repo").as_string();
      t.size_bytes = o.at("size_bytes").template to_number<std::uint64_t>();
      t.min_vram_mb = o.at("min_vram_mb").template to_number<int>();
      // sha256 is the only optional field and stays empty when absent; format is never read and
      // keeps its default.
      if (const auto* sha = o.if_contains("sha256")) t.sha256 = sha->as_string();
      out.push_back(std::move(t));
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("GGUF model catalogue malformed: ") + e.what());
  }
  return out;
}

const std::vector<GgufModelTier>& GGUF_MODEL_TIERS() {
  // If parsing throws, the static stays uninitialised and the next call parses again.
  static const std::vector<GgufModelTier> tiers = parse_model_tiers(GGUF_MODEL_TIERS_JSON);
  return tiers;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB"};
  // q only picks the unit, and the printed value divides the exact bytes: 1536 gives q 1, rank 0
  // and 1.5 KB, while 1048575 gives 1023.999 rounded to 1024.0 KB. rank stops at TB, so larger
  // sizes print as thousands of TB.
  std::uint64_t q = bytes / 1024;
  int rank = 0;
  while (q >= 1024 && rank < 3) {
    q /= 1024;
    ++rank;
  }
  double value = static_cast<double>(bytes);
  for (int i = 0; i <= rank; ++i) value /= 1024.0;
  return fmt::format("{:.1f} {}", value, UNITS[rank]);
}

boost::json::array compute_available_models(double vram_mb, const std::vector<GgufModelTier>& tiers) {
  boost::json::array out;
  for (const auto& t : tiers) {
    // A row needing exactly vram_mb is kept.
    if (t.min_vram_mb > vram_mb) continue;
    boost::json::object item;
    item["name"] = t.name;
    item["repo"] = t.repo;
    item["size_bytes"] = t.size_bytes;
    item["size_display"] = format_size(t.size_bytes);
    item["format"] = t.format;
    item["key"] = t.key;
    out.push_back(std::move(item));
  }
  return out;
}

boost::json::array compute_available_models(double vram_mb) {
  return compute_available_models(vram_mb, GGUF_MODEL_TIERS());
}

}  // namespace lumaro::local_llm
