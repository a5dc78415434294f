// The About window: icon, title, subtitle, the website link, the version
// line, the rights notice and the usage-sync checkbox. One window at a time
// on the GTK thread: a request while it is open brings it to the front;
// closing destroys it, and the next request builds a fresh one from a fresh
// version record. Every failure is logged; the tray is never disturbed.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace lumaro::app {

inline constexpr const char* ABOUT_TITLE = "关于岚舟";
inline constexpr const char* ABOUT_RIGHTS = "© Lumaro. 保留所有权利。";
inline constexpr const char* ABOUT_SYNC_LABEL = "将本地使用统计数据同步到云端看板";

// What the window reads and writes, supplied by the process.
struct AboutSources {
  // The version record (`release_date`, `display`, `website`); blocking.
  std::function<boost::json::object()> about_info;
  // The usage-sync switch.
  std::function<bool()> is_sync_enabled;
  std::function<void(bool)> set_sync_enabled;
  // Opens a web address in the default browser.
  std::function<void(const std::string&)> open_url;
  std::filesystem::path icon;  // icon.png; left out when missing
  // Shown when about_info fails.
  boost::json::object fallback_info;
};

// "发行版本: <release_date>  ·  <display>", each part left out when empty;
// empty when both are.
std::string about_version_line(const boost::json::object& record);
// "岚舟官网: <website>".
std::string about_link_text(const boost::json::object& record);

// On the GTK thread. Never throws.
void show_about_window(const AboutSources& sources);

// The macOS About window's layout (520 x 380 points), bottom up from 62.5
// points above the bottom edge: a block of 255 points centred in the
// window. `x` is the left edge, or for the right-aligned checkbox the
// distance of its right edge from the window's; a width of 0 is the
// element's natural width.
struct AboutElement {
  std::string name;  // checkbox, rights, version, link, separator, subtitle, title, icon
  double x;
  double width;
  double y;
  double height;
  bool right_aligned = false;
};
std::vector<AboutElement> macos_about_layout(bool with_version, bool with_icon);

}  // namespace lumaro::app
