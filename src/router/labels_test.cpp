#include "router/labels.h"

#include "router/pipeline_testing.h"

#include <gtest/gtest.h>

namespace lumaro::router {
namespace {

namespace bj = boost::json;
using namespace testing;

TEST(Labels, StatisticsClassOfEachLabel) {
  struct Case {
    std::string label, expected;
  } cases[] = {
      {"simple", "simple"},
      {"medium", "medium"},
      {"complex", "complex"},
      {"manual_lite", "manual_lite"},
      {"manual_pro", "manual_pro"},
      {"custom", "custom"},
      {"cache_simple", "simple"},
      {"cache_medium", "medium"},
      {"cache_complex", "complex"},
      {"entry_flash_only", "simple"},
      {"entry_mid_only", "medium"},
      {"entry_pro_only", "complex"},
      {"entry_specific", "custom"},
      {"cat_finance", "custom"},
      {"cache_cat_finance", "custom"},
      {"semcache_simple", "semcache_simple"},
      {"semcache_cat_finance", "semcache_cat_finance"},
      {"auto_pro", "auto_pro"},
      {"multimodal_flash", "multimodal_flash"},
      {"entry_specific_no_modality", "entry_specific_no_modality"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(get_classification_label(c.label), c.expected) << c.label;
}

TEST(Labels, OverrideLinesOfTheLastUserMessage) {
  struct Case {
    std::string name;
    bj::array messages;
    std::optional<std::string> expected;
  } cases[] = {
      {"lite line", user_says("please be quick\n /lite \nthanks"), "flash"},
      {"pro alone", user_says("  /pro  "), "pro"},
      {"first line decides", user_says("/pro\n/lite"), "pro"},
      {"words after the command", user_says("/lite please"), std::nullopt},
      {"inside a line", user_says("use /pro for this"), std::nullopt},
      {"earlier user message", bj::array{message("user", "/pro"), message("assistant", "ok"), message("user", "go")},
       std::nullopt},
      {"later assistant message", bj::array{message("user", "/pro"), message("assistant", "/lite")}, "pro"},
      {"text blocks", bj::array{message("user", bj::array{typed_block("image"), text_block("look\n/lite")})}, "flash"},
      {"null content", bj::array{message("user", nullptr)}, std::nullopt},
      {"no messages", bj::array{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_override(RequestView(c.messages)), c.expected) << c.name;
}

TEST(Labels, VirtualModelHeuristic) {
  const bj::object tool_use{{"type", "tool_use"}, {"id", "t1"}, {"name", "read"}, {"input", bj::object{}}};
  bj::array many_images;
  for (int i = 0; i < 3; ++i) many_images.push_back(typed_block("image"));
  many_images.push_back(text_block(repeat("x", 501)));
  struct Case {
    std::string name;
    bj::array messages;
    std::string expected;
  } cases[] = {
      {"no messages", bj::array{}, "flash"},
      {"greeting", user_says("hello!"), "flash"},
      {"assistant used a tool",
       bj::array{message("user", "fix it"), message("assistant", bj::array{tool_use}), message("user", "thanks")},
       "pro"},
      {"tool message", bj::array{message("user", "fix it"), message("tool", "result")}, "pro"},
      {"tool_use in a user message", bj::array{message("user", bj::array{tool_use})}, "pro"},
      {"three images and long text", bj::array{message("user", many_images)}, "pro"},
      {"document and long text",
       bj::array{message("user", bj::array{typed_block("file"), text_block(repeat("y", 501))})}, "pro"},
      {"document and short text", bj::array{message("user", bj::array{typed_block("file"), text_block("sum up")})},
       "flash"},
      {"long code", user_says("```\n" + repeat("code ", 400) + "\n```"), "pro"},
      {"long text without code", user_says(repeat("text ", 500)), "flash"},
      {"pro topic", user_says("给我一个完整项目的计划"), "pro"},
      {"pro topic in English", user_says("Plan a System Design for chat"), "pro"},
      {"medium topic", user_says("帮我重构这个函数"), "medium"},
      {"medium topic in English", user_says("please Refactor this"), "medium"},
  };
  for (const auto& c : cases) EXPECT_EQ(categorize_request(RequestView(c.messages)), c.expected) << c.name;
}

}  // namespace
}  // namespace lumaro::router
