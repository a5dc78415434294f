// The welcome window shown while the desktop program starts in tray mode:
// the product title and one status line that the start-up replaces as it
// goes, closed at once or after showing a hint for a few seconds. On Linux
// a small undecorated GTK window on the GTK thread; without a display the
// splash is dead from the start and every operation does nothing. Owned by
// the tray process's entry; the operations may be called from any thread
// and never block on the window.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace lumaro::app {

inline constexpr const char* SPLASH_HINT = "启动完毕，请在系统托盘操作岚舟";
inline constexpr double SPLASH_HINT_SECONDS = 3.0;
inline constexpr int SPLASH_WIDTH = 520;
inline constexpr int SPLASH_HEIGHT = 320;
inline constexpr const char* SPLASH_TITLE = "岚舟";
inline constexpr const char* SPLASH_SUBTITLE = "模型路由调度优化器";
inline constexpr const char* SPLASH_FIRST_STATUS = "正在准备...";

class StartupSplash {
 public:
  explicit StartupSplash(std::string version_text = "");
  ~StartupSplash();
  StartupSplash(const StartupSplash&) = delete;
  StartupSplash& operator=(const StartupSplash&) = delete;

  // On the GTK thread: shows the window; without a display the splash is
  // dead.
  void start();
  // Replaces the status line.
  void set_status(const std::string& text);
  // Only the first call acts. With the hint the status line shows
  // SPLASH_HINT for SPLASH_HINT_SECONDS before the window goes, without
  // blocking the caller; without it the window goes at once.
  void close(bool hint = true);
  bool dead() const { return dead_; }

  struct Window;

 private:
  const std::string version_text_;
  std::atomic<bool> dead_{true};
  std::shared_ptr<Window> window_;
};

// The macOS splash's layout, bottom up from 50 points above the bottom edge:
// each element's lower edge and height, in points.
struct SplashElement {
  std::string name;  // version, progress, status, subtitle, title, icon
  double y;
  double height;
};
std::vector<SplashElement> macos_splash_layout(bool with_version, bool with_icon);

}  // namespace lumaro::app
