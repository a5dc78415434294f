// Launch at login: the program starts when the user logs in exactly when its
// platform's entry file exists (an XDG autostart desktop entry on Linux, a
// LaunchAgent property list on macOS, a Startup shortcut on Windows). The
// entry texts and folders are pure functions; LaunchAtLogin writes and
// removes the Linux entry. The start command is the absolute path of the
// running executable, with no arguments.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::app {

inline constexpr std::string_view LAUNCH_ENTRY_NAME = "com.lumaro.app.desktop";
inline constexpr std::string_view LAUNCH_AGENT_NAME = "com.lumaro.app.plist";
inline constexpr std::string_view STARTUP_SHORTCUT_NAME = "Lumaro.lnk";

// The value of a desktop entry's Exec key: the arguments joined by spaces,
// an empty one or one with a reserved character in double quotes (with a
// backslash before each double quote, backtick, dollar sign and backslash),
// then the string escapes of a key value (backslash doubled; newline, tab
// and carriage return as escapes) and each literal percent sign doubled.
std::string desktop_exec_value(const std::vector<std::string>& command);
// The whole autostart entry, nine lines each ended by a newline.
std::string desktop_entry_text(const std::vector<std::string>& command);
// $XDG_CONFIG_HOME/autostart when the variable holds an absolute path, else
// <home>/.config/autostart.
std::filesystem::path autostart_folder(const std::optional<std::string>& xdg_config_home,
                                       const std::filesystem::path& home);

// The LaunchAgent property list (keys sorted, text escaped for XML).
std::string launch_agent_plist(const std::vector<std::string>& command);

// The user's Startup folder as a Windows path: under APPDATA, or under
// <home>\AppData\Roaming when APPDATA is unset or empty.
std::string startup_folder(const std::optional<std::string>& appdata, std::string_view home);
// Of the file names in the Startup folder, those to remove before the
// shortcut is written: names ending in ".lnk" whose lower-case form holds
// "lumaro", except the shortcut's own name in any letter case.
std::vector<std::string> stale_startup_shortcuts(const std::vector<std::string>& names);
// The PowerShell command that creates the shortcut `shortcut` for `command`
// through WScript.Shell; every path and argument single-quoted with each
// apostrophe doubled.
std::string shortcut_script(std::string_view shortcut, const std::vector<std::string>& command);

// The Linux entry. Blocking (files); any thread.
class LaunchAtLogin {
 public:
  LaunchAtLogin(std::filesystem::path autostart_dir, std::vector<std::string> command)
      : entry_(std::move(autostart_dir) / LAUNCH_ENTRY_NAME), command_(std::move(command)) {}
  // For this process: the folder from the environment, the command from
  // /proc/self/exe.
  static LaunchAtLogin for_current_user();

  const std::filesystem::path& entry_path() const { return entry_; }
  bool is_enabled_blocking() const;
  // Writes (mode 0755) or removes the entry; throws std::system_error.
  void set_enabled_blocking(bool enabled) const;

 private:
  std::filesystem::path entry_;
  std::vector<std::string> command_;
};

// The menu's toggle: switches to the opposite of the current status and
// notifies the result (title "Lumaro"); failures are logged and notified,
// never thrown.
using LaunchNotify = std::function<void(const std::string& title, const std::string& message)>;
void toggle_launch_at_login(const LaunchAtLogin& launch, const LaunchNotify& notify);

}  // namespace lumaro::app
