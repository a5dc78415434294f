#include "app/about_window.h"

#include "app/startup_splash.h"

#include <fmt/format.h>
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

TEST(AboutWindow, MacosLayoutFromTheBottomUp) {
  auto layout = [](bool with_version, bool with_icon) {
    std::string out;
    for (const auto& e : macos_about_layout(with_version, with_icon)) {
      out += fmt::format("{}{} {:g}/{:g}@{:g}+{:g}\n", e.name, e.right_aligned ? " right" : "", e.x, e.width, e.y,
                         e.height);
    }
    return out;
  };
  // The whole block is 255 points high, centred in the window's 380.
  EXPECT_EQ(layout(true, true),
            "checkbox right 40/0@62.5+20\n"
            "rights 40/440@88.5+16\n"
            "version 40/440@112.5+16\n"
            "link 40/440@140.5+20\n"
            "separator 60/400@172.5+1\n"
            "subtitle 40/440@193.5+20\n"
            "title 40/440@219.5+30\n"
            "icon 232/56@261.5+56\n");
  // Without a version line its gap goes too; without the icon file no icon.
  EXPECT_EQ(layout(false, false),
            "checkbox right 40/0@62.5+20\n"
            "rights 40/440@88.5+16\n"
            "link 40/440@112.5+20\n"
            "separator 60/400@144.5+1\n"
            "subtitle 40/440@165.5+20\n"
            "title 40/440@191.5+30\n");
}

TEST(StartupSplash, MacosLayoutFromTheBottomUp) {
  EXPECT_EQ(layout(true, true), "version@50+16 progress@84+16 status@116+20 subtitle@152+20 title@178+30 icon@222+48 ");
  // Without a version text the progress bar sits 50 points above the bottom.
  EXPECT_EQ(layout(false, true), "progress@50+16 status@82+20 subtitle@118+20 title@144+30 icon@188+48 ");
  EXPECT_EQ(layout(false, false), "progress@50+16 status@82+20 subtitle@118+20 title@144+30 ");
}

}  // namespace
}  // namespace lumaro::app
