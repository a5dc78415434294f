#include "server/bootstrap.h"

#include <gtest/gtest.h>

#include "base/temp_dir.h"

namespace lumaro::server {
namespace {

TEST(Bootstrap, WindowClosesJustAfterNineHundredSeconds) {
  base::TempDir dir("bootstrap");
  const std::pair<double, bool> cases[] = {{899, true}, {900, true}, {901, false}};
  for (const auto& [elapsed, open] : cases) {
    base::FakeClock clock;
    Bootstrap b(dir.path(), clock, std::nullopt);
    b.init_bootstrap();
    clock.advance(elapsed);
    EXPECT_EQ(b.is_setup_available_blocking(), open) << elapsed;
    EXPECT_EQ(b.get_setup_window_remaining(), 900 - elapsed);
  }
}

// 1'700'000'000 is 22:13:20 UTC: the window ends at 22:28:20, shown as the
// minute begun, and the end stays put while time passes.
TEST(Bootstrap, WindowEndIsTheLocalTimeOfDay) {
  base::TempDir dir("bootstrap_end");
  base::FakeClock clock(1'700'000'000.0, 1000.0, base::FakeClock::Calendar::utc);
  Bootstrap b(dir.path(), clock, std::nullopt);
  EXPECT_EQ(b.window_end_text(), "22:28");
  clock.advance(600);
  EXPECT_EQ(b.window_end_text(), "22:28");
}

TEST(Bootstrap, EnvironmentSwitchClosesOnlyOnItsFourWords) {
  const std::pair<const char*, bool> cases[] = {
      {" Off ", true}, {"false", true}, {"0", true}, {"NO", true},
      {"1", false},    {"yes", false},  {"", false}, {"true", false},
  };
  base::TempDir dir("bootstrap_env");
  base::FakeClock clock;
  for (const auto& [value, closes] : cases) {
    EXPECT_EQ(closes_setup(value), closes) << value;
    EXPECT_EQ(Bootstrap(dir.path(), clock, value).is_setup_available_blocking(), !closes) << value;
  }
}

TEST(Bootstrap, MarkerClosesSetupForGood) {
  base::TempDir dir("bootstrap_marker");
  base::FakeClock clock;
  Bootstrap b(dir.path(), clock, std::nullopt);
  EXPECT_FALSE(b.is_setup_complete_blocking());
  b.mark_setup_complete_blocking();
  b.mark_setup_complete_blocking();  // an existing marker is kept
  EXPECT_TRUE(b.is_setup_complete_blocking());
  EXPECT_FALSE(b.is_setup_available_blocking());
  // A restart re-opens the window by time, not past the marker.
  Bootstrap again(dir.path(), clock, std::nullopt);
  EXPECT_FALSE(again.is_setup_available_blocking());
}

}  // namespace
}  // namespace lumaro::server
