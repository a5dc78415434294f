// The first-run setup window: setup of the local administrator is open for
// 900 s after the dashboard starts, unless the environment closes it or the
// `.setup_done` marker in the data directory says it is done for good.
// Owned by the dashboard's composition root; the start time is atomic, the
// file checks block on disk (call them off the event loop). Any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace lumaro::server {

inline constexpr double SETUP_WINDOW_SECONDS = 900;
inline constexpr const char* SETUP_MARKER_FILE = ".setup_done";
inline constexpr const char* ENV_ALLOW_SETUP = "ONDOVA_SERVER_ALLOW_SETUP";

// ONDOVA_SERVER_ALLOW_SETUP as this process started with it.
std::optional<std::string> allow_setup_from_env();
// True for "false", "0", "no" and "off", trimmed and in any case.
bool closes_setup(std::string_view allow_setup_value);

class Bootstrap {
 public:
  // `allow_setup`: the environment switch's value (read once, at start).
  Bootstrap(std::filesystem::path data_dir, const base::Clock& clock, std::optional<std::string> allow_setup);

  // Starts the window now (the construction also does).
  void init_bootstrap();
  bool is_setup_complete_blocking() const;
  // Creates the marker; failures are logged, never raised.
  void mark_setup_complete_blocking() const;
  bool is_setup_available_blocking() const;
  // Seconds left, negative once the window has closed.
  double get_setup_window_remaining() const;
  // When the window closes, as the local time of day ("%H:%M", the minute
  // begun: never later than the real end).
  std::string window_end_text() const;

 private:
  std::filesystem::path data_dir_;
  const base::Clock& clock_;
  std::optional<std::string> allow_setup_;
  std::atomic<double> started_;  // monotonic
};

}  // namespace lumaro::server
