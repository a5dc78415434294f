#include "app/launch_at_login.h"

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace lumaro::app {

namespace fs = std::filesystem;

namespace {

base::Logger launch_at_login_log() { return base::logger("lumaro.app.tray"); }

constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::string_view DESCRIPTION = "Lumaro 开机自启动";

std::string exec_argument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(RESERVED) == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The escapes every string value of a desktop entry goes through.
std::string entry_string_escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

std::string powershell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string joined(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
  return out;
}

}  // namespace

std::string desktop_exec_value(const std::vector<std::string>& command) {
  std::string quoted;
  for (const auto& arg : command) quoted += (quoted.empty() ? "" : " ") + exec_argument(arg);
  return entry_string_escape(quoted);
}

std::string desktop_entry_text(const std::vector<std::string>& command) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Lumaro\n"
         "Comment=" +
         std::string(DESCRIPTION) + "\nExec=" + desktop_exec_value(command) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

fs::path autostart_folder(const std::optional<std::string>& xdg_config_home, const fs::path& home) {
  if (xdg_config_home && fs::path(*xdg_config_home).is_absolute()) return fs::path(*xdg_config_home) / "autostart";
  return home / ".config" / "autostart";
}

std::string launch_agent_plist(const std::vector<std::string>& command) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<false/>\n"
      "\t<key>Label</key>\n"
      "\t<string>com.lumaro.app</string>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Background</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n";
  for (const auto& arg : command) out += "\t\t<string>" + base::text::html_escape(arg) + "</string>\n";
  out +=
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

std::string startup_folder(const std::optional<std::string>& appdata, std::string_view home) {
  const std::string base = appdata && !appdata->empty() ? *appdata : std::string(home) + "\\AppData\\Roaming";
  return base + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
}

std::vector<std::string> stale_startup_shortcuts(const std::vector<std::string>& names) {
  const std::string own = base::text::lower(STARTUP_SHORTCUT_NAME);
  std::vector<std::string> stale;
  for (const auto& name : names) {
    const std::string l = base::text::lower(name);
    if (l.ends_with(".lnk") && l.find("lumaro") != std::string::npos && l != own) stale.push_back(name);
  }
  return stale;
}

std::string shortcut_script(std::string_view shortcut, const std::vector<std::string>& command) {
  const std::string exe = command.empty() ? std::string() : command.front();
  const auto sep = exe.find_last_of("\\/");
  const std::string folder = sep == std::string::npos ? std::string() : exe.substr(0, sep);
  return "$s = (New-Object -ComObject WScript.Shell).CreateShortcut(" + powershell_quote(shortcut) +
         "); $s.TargetPath = " + powershell_quote(exe) + "; $s.Arguments = " + powershell_quote(joined(command, 1)) +
         "; $s.WorkingDirectory = " + powershell_quote(folder) + "; $s.Description = " + powershell_quote(DESCRIPTION) +
         "; $s.WindowStyle = 7; $s.Save()";
}

LaunchAtLogin LaunchAtLogin::for_current_user() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return LaunchAtLogin(
      autostart_folder(xdg ? std::optional<std::string>(xdg) : std::nullopt, home ? fs::path(home) : fs::path()),
      {ec ? std::string() : exe.string()});
}

bool LaunchAtLogin::is_enabled_blocking() const {
  std::error_code ec;
  return fs::exists(entry_, ec);
}

void LaunchAtLogin::set_enabled_blocking(bool enabled) const {
  if (!enabled) {
    std::error_code ec;
    fs::remove(entry_, ec);
    if (ec) throw std::system_error(ec, "remove " + entry_.string());
    return;
  }
  if (command_.empty() || command_.front().empty()) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "the program's own path");
  }
  base::files::ensure_dir_blocking(entry_.parent_path());
  base::files::atomic_write_blocking(entry_, desktop_entry_text(command_), 0755);
  ::chmod(entry_.c_str(), 0755);  // past the umask; a failure is no harm
}

void toggle_launch_at_login(const LaunchAtLogin& launch, const LaunchNotify& notify) {
  const bool wanted = !launch.is_enabled_blocking();
  std::string message;
  try {
    launch.set_enabled_blocking(wanted);
    message = wanted ? "已开启开机自启" : "已关闭开机自启";
  } catch (const std::exception& e) {
    launch_at_login_log()->error("设置开机自启失败: {}", e.what());
    message = std::string("开机自启设置失败: ") + e.what();
  }
  try {
    if (notify) notify("Lumaro", message);
  } catch (const std::exception& e) {
    launch_at_login_log()->debug("Notification failed: {}", e.what());
  }
}

}  // namespace lumaro::app
