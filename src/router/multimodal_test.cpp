#include "router/multimodal.h"

#include "base/log_capture.h"
#include "router/pipeline_testing.h"

#include <gtest/gtest.h>

namespace lumaro::router {
namespace {

namespace bj = boost::json;
using namespace testing;
using base::LogCapture;

bj::array user_blocks(std::initializer_list<bj::value_ref> blocks) {
  return bj::array{message("user", bj::value(bj::array(blocks)))};
}

TEST(MultimodalDetection, BlocksAndDataUrlsOfAnyRole) {
  struct Case {
    std::string name;
    bj::array messages;
    Modalities expected;
  } cases[] = {
      {"text only", user_says("hello"), {}},
      {"image block", user_blocks({typed_block("image"), text_block("what?")}), {"image"}},
      {"every block type",
       user_blocks({typed_block("image_url"), typed_block("input_image"), typed_block("input_audio"),
                    typed_block("video"), typed_block("input_video"), typed_block("file")}),
       {"image", "audio", "video", "document"}},
      {"data URL in a string", user_says("see data:image/png;base64,AAAA"), {"image"}},
      {"data URL in a text block",
       user_blocks({text_block("data:application/pdf;base64,AA data:audio/wav;x")}),
       {"document", "audio"}},
      {"assistant message", bj::array{message("assistant", bj::array{typed_block("document")})}, {"document"}},
      {"blocks that are not objects", bj::array{message("user", bj::array{"image", 3})}, {}},
      {"null content", bj::array{message("user", nullptr)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestView(c.messages).modalities, c.expected);
  }
}

TEST(MultimodalDetection, ComplexityFromMediaCountsAndText) {
  auto images = [](int n, std::string text) {
    bj::array blocks;
    for (int i = 0; i < n; ++i) blocks.push_back(typed_block("image"));
    blocks.push_back(text_block(text));
    return bj::array{message("user", blocks)};
  };
  struct Case {
    std::string name;
    bj::array messages;
    std::string expected;
  } cases[] = {
      {"one image, short question", images(1, "这是什么？"), "simple"},
      {"keyword needs a long text", images(1, "分析" + repeat("图", 58)), "simple"},
      {"keyword and long text", images(1, "请分析" + repeat("图", 98)), "complex"},
      {"three images, long text", images(3, repeat("t", 600)), "complex"},
      {"two images, mid-length text", images(2, repeat("t", 300)), "medium"},
      {"one image, 200 characters", images(1, repeat("t", 200)), "medium"},
      {"document and long text", user_blocks({typed_block("document"), text_block(repeat("d", 501))}), "complex"},
      {"document, short text", user_blocks({typed_block("document"), text_block("sum up")}), "medium"},
      {"audio and long text", user_blocks({typed_block("audio"), text_block(repeat("a", 501))}), "complex"},
      {"video, short text", user_blocks({typed_block("input_video"), text_block("what happens?")}), "medium"},
      // Only user messages count.
      {"assistant text ignored",
       bj::array{message("assistant", repeat("design ", 50)), message("user", bj::array{typed_block("image")})},
       "simple"},
      {"texts of user messages joined",
       bj::array{message("user", repeat("u", 150)),
                 message("user", bj::array{typed_block("image"), text_block(repeat("v", 60))})},
       "medium"},
  };
  for (const auto& c : cases) EXPECT_EQ(assess_multimodal_complexity(RequestView(c.messages)), c.expected) << c.name;
}

class MultimodalLadderTest : public RoutingTest {
 protected:
  MultimodalLadderTest() { capabilities(R"({"flash-main": {"image": true}, "vision-pro": {"image": true}})"); }

  void capabilities(std::string_view json) { set_provider("fake", "model_capabilities", json); }

  RoutingResult route(const bj::array* messages, std::string_view restrict = {}, Modalities modalities = {"image"}) {
    if (!messages) return resolve_multimodal_model(*dispatcher_, cfg_, modalities, nullptr, restrict, ctx_);
    const RequestView request(*messages);
    return resolve_multimodal_model(*dispatcher_, cfg_, modalities, &request, restrict, ctx_);
  }

  RoutingContext ctx_;
};

TEST_F(MultimodalLadderTest, SimpleRequestsStartAtFlashOthersAtPro) {
  cfg_.models.pro_backups = {{"fake", "vision-pro"}};
  const auto simple = user_blocks({typed_block("image"), text_block("这是什么？")});
  EXPECT_EQ(route(&simple), (RoutingResult{"flash-main", "multimodal_flash", "multimodal"}));
  EXPECT_EQ(ctx_.get_selected_backup_provider(), "");

  const auto complex =
      user_blocks({typed_block("image"), typed_block("image"), typed_block("image"), text_block(repeat("t", 600))});
  EXPECT_EQ(route(&complex), (RoutingResult{"vision-pro", "multimodal_pro", "multimodal"}));
  EXPECT_EQ(ctx_.get_selected_backup_provider(), "fake");
  // Without messages the request counts as medium.
  EXPECT_EQ(route(nullptr).label, "multimodal_pro");
}

TEST_F(MultimodalLadderTest, CooledAndIncapableTiersCascade) {
  const auto complex = user_blocks({typed_block("image"), text_block("请对比分析" + repeat("图", 100))});
  capabilities(R"({"flash-main": {"image": true}, "pro-main": {"image": true}, "pro-backup": {"image": true}})");
  dispatcher_->cooldowns().activate_model_cooldown("pro-main", 600, "fake");
  dispatcher_->cooldowns().activate_model_cooldown("pro-backup", 600, "fake");
  LogCapture log("lumaro.multimodal");
  EXPECT_EQ(route(&complex), (RoutingResult{"flash-main", "multimodal_flash", "multimodal"}));
  EXPECT_TRUE(log.contains("Multimodal: tier pro has no compatible endpoint, cascading"));
  EXPECT_TRUE(log.contains("Multimodal route: ['image'] -> flash-main (multimodal_flash, complexity=complex)"));
}

TEST_F(MultimodalLadderTest, NoCapableModelGivesNoModelAndKeepsTheModalities) {
  capabilities(R"({"flash-main": {"image": false}, "pro-main": {"audio": true}})");
  const auto messages = user_blocks({typed_block("image"), text_block("what is this?")});
  LogCapture log("lumaro.multimodal");
  EXPECT_EQ(route(&messages), (RoutingResult{"", "multimodal_no_model", "multimodal"}));
  EXPECT_EQ(ctx_.get_request_modalities(), (Modalities{"image"}));
  EXPECT_TRUE(log.contains("No configured model supports multimodal request: ['image']"));

  // Every modality must be declared: image alone is not enough for image and audio.
  capabilities(R"({"flash-main": {"image": true}})");
  EXPECT_EQ(route(&messages, "", {"image", "audio"}).label, "multimodal_no_model");
}

TEST_F(MultimodalLadderTest, RestrictionToOneTier) {
  const auto simple = user_blocks({typed_block("image"), text_block("这是什么？")});
  struct Case {
    std::string restrict;
    std::string medium;
    RoutingResult expected;
  } cases[] = {
      // No capable pro endpoint: nothing, although flash could serve it.
      {"pro", "", {"", "multimodal_no_model", "multimodal"}},
      {"flash", "", {"flash-main", "multimodal_flash", "multimodal"}},
      // Medium is not on the ladder without a medium model: the whole ladder runs.
      {"medium", "", {"flash-main", "multimodal_flash", "multimodal"}},
      {"medium", "medium-main", {"", "multimodal_no_model", "multimodal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restrict + "/" + c.medium);
    cfg_.models.medium = c.medium;
    EXPECT_EQ(route(&simple, c.restrict), c.expected);
  }
}

TEST_F(MultimodalLadderTest, TierCandidateLooksAtMainThenBackups) {
  RoutingContext ctx;
  ctx.set_request_modalities({"image"});
  auto checks = dispatcher_->checks(cfg_, ctx);
  EXPECT_TRUE(role_has_modality_candidate(checks, "flash"));
  EXPECT_FALSE(role_has_modality_candidate(checks, "pro"));
  EXPECT_FALSE(role_has_modality_candidate(checks, "medium"));

  cfg_.models.pro_backups = {{"fake", "pro-backup"}, {"", "vision-pro"}};
  EXPECT_TRUE(role_has_modality_candidate(checks, "pro"));
  dispatcher_->cooldowns().activate_model_cooldown("vision-pro", 60, "other");
  EXPECT_FALSE(role_has_modality_candidate(checks, "pro"));  // a backup without provider: cooled anywhere

  dispatcher_->cooldowns().activate_model_cooldown("flash-main", 60, "other");
  EXPECT_TRUE(role_has_modality_candidate(checks, "flash"));  // the main is cooled only elsewhere
  dispatcher_->cooldowns().activate_model_cooldown("flash-main", 60, "fake");
  EXPECT_FALSE(role_has_modality_candidate(checks, "flash"));
}

}  // namespace
}  // namespace lumaro::router
