#include "router/cooldowns.h"

#include <gtest/gtest.h>

namespace lumaro::router {
namespace {

class CooldownsTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  CooldownRegistry reg_{clock_};
};

TEST_F(CooldownsTest, DefaultKeyIsSeenOnlyWithoutProvider) {
  reg_.activate_model_cooldown("m", 600);
  EXPECT_TRUE(reg_.is_model_in_cooldown("m"));
  EXPECT_FALSE(reg_.is_model_in_cooldown("m", "p"));
  EXPECT_TRUE(reg_.is_model_in_cooldown("m", "__default__"));
  EXPECT_FALSE(reg_.is_provider_in_cooldown("p", "m"));
  EXPECT_EQ(reg_.get_cooldown_remaining("m"), 600);
  EXPECT_EQ(reg_.get_cooldown_remaining("m", "p"), 0);
}

TEST_F(CooldownsTest, ProviderKeyIsSeenUnderAnyProviderScan) {
  reg_.activate_provider_cooldown("p", "m", 60);
  EXPECT_TRUE(reg_.is_model_in_cooldown("m"));
  EXPECT_TRUE(reg_.is_model_in_cooldown("m", "p"));
  EXPECT_TRUE(reg_.is_provider_in_cooldown("p", "m"));
  EXPECT_FALSE(reg_.is_provider_in_cooldown("q", "m"));
  EXPECT_EQ(reg_.get_cooldown_remaining("m"), 60);
  clock_.advance(0.5);
  EXPECT_EQ(reg_.get_cooldown_remaining("m"), 59);  // fraction dropped
  clock_.advance(59.4);
  EXPECT_TRUE(reg_.is_model_in_cooldown("m", "p"));
  clock_.advance(0.2);
  EXPECT_FALSE(reg_.is_model_in_cooldown("m", "p"));
}

TEST_F(CooldownsTest, ProviderNamesDoNotSplitByCase) {
  reg_.activate_provider_cooldown("OpenRouter", "m", 60);
  EXPECT_TRUE(reg_.is_provider_in_cooldown("openrouter", "m"));
  reg_.activate_model_cooldown("m2", 60, "openrouter");
  EXPECT_TRUE(reg_.is_model_in_cooldown("m2", "OPENROUTER"));
  EXPECT_EQ(reg_.size(), 2u);
}

TEST_F(CooldownsTest, LaterCooldownReplacesEvenALongerOne) {
  reg_.activate_provider_cooldown("p", "m", 600);
  reg_.activate_provider_cooldown("p", "m", 60);
  EXPECT_EQ(reg_.get_cooldown_remaining("m", "p"), 60);
}

TEST_F(CooldownsTest, RemainingWithoutProviderIsTheLargestOverProviders) {
  reg_.activate_provider_cooldown("p", "m", 100);
  reg_.activate_provider_cooldown("q", "m", 300);
  reg_.activate_model_cooldown("m", 200);
  EXPECT_EQ(reg_.get_cooldown_remaining("m"), 300);
  EXPECT_EQ(reg_.get_cooldown_remaining("m", "p"), 100);
}

TEST_F(CooldownsTest, IgnoredActivations) {
  struct Case {
    const char* name;
    void (*activate)(CooldownRegistry&);
  };
  const Case cases[] = {
      {"empty model", [](CooldownRegistry& r) { r.activate_model_cooldown("", 60); }},
      {"zero seconds", [](CooldownRegistry& r) { r.activate_model_cooldown("m", 0); }},
      {"negative seconds", [](CooldownRegistry& r) { r.activate_model_cooldown("m", -5, "p"); }},
      {"provider: empty provider", [](CooldownRegistry& r) { r.activate_provider_cooldown("", "m", 60); }},
      {"provider: empty model", [](CooldownRegistry& r) { r.activate_provider_cooldown("p", "", 60); }},
      {"provider: zero seconds", [](CooldownRegistry& r) { r.activate_provider_cooldown("p", "m", 0); }},
  };
  for (const auto& c : cases) {
    CooldownRegistry reg(clock_);
    c.activate(reg);
    EXPECT_EQ(reg.size(), 0u) << c.name;
    EXPECT_FALSE(reg.is_model_in_cooldown("m")) << c.name;
  }
}

TEST_F(CooldownsTest, ExpiredKeysAreDroppedWhenMet) {
  reg_.activate_provider_cooldown("p", "m", 10);
  reg_.activate_provider_cooldown("q", "m", 10);
  reg_.activate_model_cooldown("other", 100);
  clock_.advance(10);
  EXPECT_EQ(reg_.size(), 3u);  // nothing has met them yet
  EXPECT_EQ(reg_.get_cooldown_remaining("m"), 0);
  EXPECT_EQ(reg_.size(), 1u);  // the scan dropped both expired keys of m
  EXPECT_TRUE(reg_.is_model_in_cooldown("other"));
}

TEST_F(CooldownsTest, ModelNamesWithColonsStayApart) {
  // A local model "qwen3:8b" must not make a model named "8b" look cooled.
  reg_.activate_model_cooldown("qwen3:8b", 60, "ollama");
  EXPECT_FALSE(reg_.is_model_in_cooldown("8b"));
  EXPECT_TRUE(reg_.is_model_in_cooldown("qwen3:8b"));
  EXPECT_TRUE(reg_.is_provider_in_cooldown("ollama", "qwen3:8b"));
}

}  // namespace
}  // namespace lumaro::router
