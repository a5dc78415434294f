/*
 * Pins format_size's rounding and unit steps, the size and order of the shipped catalogue, and
 * which rows compute_available_models lets through for a given amount of video memory.
 */
#include "local_llm/model_tiers.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace lumaro::local_llm {
namespace {
namespace bj = boost::json;

TEST(ModelTiers, FormatSize) {
  // 1048575 shows rounding up within KB, and 1125899906842624 shows that sizes beyond TB stay in
  // TB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5027783488, "4.7 GB"},
      {19000000000, "17.7 GB"},
      {2497280256, "2.3 GB"},
      {1099511627776, "1.0 TB"},
      {1125899906842624, "1024.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(ModelTiers, TheShippedCatalogueIsLargestFirst) {
  const auto& tiers = GGUF_MODEL_TIERS();
  ASSERT_EQ(tiers.size(), 4u);
  EXPECT_EQ(tiers[0].key, "qwen3.8-27b-q4_k_m");
  EXPECT_EQ(tiers[3].name, "Qwen3-4B-Q4_K_M.gguf");
  EXPECT_EQ(tiers[3].size_bytes, 2497280256u);
  // Strictly falling min_vram_mb means each row needs more memory than the one after it.
  for (std::size_t i = 1; i < tiers.size(); ++i) EXPECT_GT(tiers[i - 1].min_vram_mb, tiers[i].min_vram_mb);
  EXPECT_EQ(tiers[3].url_on("https://hub.example/"),
            "https://hub.example/Qwen/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf");
  // A row without repo, size_bytes or min_vram_mb must make the whole parse fail.
  EXPECT_THROW(parse_model_tiers(R"({"tiers":[{"key":"x","name":"x.gguf"}]})"), std::runtime_error);
}

TEST(ModelTiers, AvailableModelsByVideoMemory) {
  auto keys = [](double vram) {
    std::vector<std::string> out;
    for (const auto& item : compute_available_models(vram)) out.emplace_back(item.at("key").as_string());
    return out;
  };
  // 4095 is one below the smallest row's minimum, so nothing fits; 4096 fits exactly that row;
  // 28672 leaves out only the largest.
  EXPECT_EQ(keys(4095), std::vector<std::string>{});
  EXPECT_EQ(keys(4096), std::vector<std::string>{"qwen3-4b-q4_k_m"});
  EXPECT_EQ(keys(28672), (std::vector<std::string>{"qwen3-14b-q4_k_m", "qwen3-8b-q4_k_m", "qwen3-4b-q4_k_m"}));
  EXPECT_EQ(keys(1e6).size(), 4u);
  EXPECT_EQ(compute_available_models(4096).at(0),
            bj::parse(R"({"name":"Qwen3-4B-Q4_K_M.gguf","repo":"Qwen/Qwen3-4B-GGUF","size_bytes":2497280256,)"
                      R"("size_display":"2.3 GB","format":"gguf","key":"qwen3-4b-q4_k_m"})"));
}

}  // namespace
}  // namespace lumaro::local_llm
