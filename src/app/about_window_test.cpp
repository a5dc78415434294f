#include "app/about_window.h"

#include "app/startup_splash.h"

#include <gtest/gtest.h>

namespace lumaro::app {
namespace {

TEST(AboutWindow, VersionLineLeavesOutEmptyParts) {
  struct Case {
    const char* release_date;
    const char* display;
    const char* line;
  };
  const Case cases[] = {
      {"2026年3月5日", "Ondova-Pro V1.2.0", "发行版本: 2026年3月5日  ·  Ondova-Pro V1.2.0"},
      {"", "Ondova-Pro Vunknown", "Ondova-Pro Vunknown"},  // no VERSION file: no date
      {"2026年3月5日", "", "发行版本: 2026年3月5日"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(about_version_line({{"release_date", c.release_date}, {"display", c.display}}), c.line);
  }
  EXPECT_EQ(about_version_line({}), "");
  EXPECT_EQ(about_link_text({{"website", "https://lumaro.app"}}), "岚舟官网: https://lumaro.app");
}

// Lower edge and height of each element, bottom up.
std::string layout(bool with_version, bool with_icon) {
  std::string out;
  for (const auto& e : macos_splash_layout(with_version, with_icon)) {
    out +=
        e.name + "@" + std::to_string(static_cast<int>(e.y)) + "+" + std::to_string(static_cast<int>(e.height)) + " ";
  }
  return out;
}

TEST(StartupSplash, MacosLayoutFromTheBottomUp) {
  EXPECT_EQ(layout(true, true), "version@50+16 progress@84+16 status@116+20 subtitle@152+20 title@178+30 icon@222+48 ");
  // Without a version text the progress bar sits 50 points above the bottom.
  EXPECT_EQ(layout(false, true), "progress@50+16 status@82+20 subtitle@118+20 title@144+30 icon@188+48 ");
  EXPECT_EQ(layout(false, false), "progress@50+16 status@82+20 subtitle@118+20 title@144+30 ");
}

}  // namespace
}  // namespace lumaro::app
