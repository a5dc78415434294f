// Desktop notifications, best effort: notify_show() hands a title and a
// message to the notifier the process's composition root installed and
// returns at once. A notification that cannot be shown (or that no notifier
// is installed for) is a debug log line, never an error.
#pragma once

#include "base/process.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumaro::core {

// What shows a notification. Implementations are called from any thread
// (tray actions, event loops) and must not block their caller for long.
class NotifierProtocol {
 public:
  virtual ~NotifierProtocol() = default;
  virtual void show(const std::string& title, const std::string& message) = 0;
};

// Shows nothing; writes a debug line instead. Stateless, any thread.
class NoopNotifier final : public NotifierProtocol {
 public:
  void show(const std::string& title, const std::string& message) override;
};

// "Darwin", "Windows", "Linux", or another name for systems without a
// notification command.
std::string_view platform_name();

// Command builders. Texts come from users and remote peers, so each form
// keeps them inside a string literal (AppleScript, PowerShell) or past the
// end of the options (notify-send) where they cannot become code or flags.

// Backslashes doubled first, then double quotes escaped; nothing else.
std::string escape_applescript(std::string_view text);
// {"osascript", "-e", "display notification \"<message>\" with title \"<title>\""}
std::vector<std::string> macos_notify_argv(std::string_view title, std::string_view message);

// For a single-quoted PowerShell literal: every quote character PowerShell
// accepts as a single quote (' and the curly forms) is doubled.
std::string escape_powershell(std::string_view text);
// The PowerShell script that shows a toast for about 3 s.
std::string windows_toast_script(std::string_view title, std::string_view message);
// powershell.exe with the script as -EncodedCommand (UTF-16LE, base64), so
// no command-line quoting stands between the texts and the script.
std::vector<std::string> windows_notify_argv(std::string_view title, std::string_view message);

// {"notify-send", "--", title, message}
std::vector<std::string> linux_notify_argv(std::string_view title, std::string_view message);

// The command for a platform; empty for a platform without one.
std::vector<std::string> notify_argv(std::string_view platform, std::string_view title, std::string_view message);

// Runs one notification command to its end or timeout (base::process::run_blocking in
// production; tests substitute their own).
using CommandRunner = std::function<base::process::ProcessResult(const base::process::ProcessOptions&)>;

// The notifier that talks to the operating system. show() queues the command
// and returns; a worker thread owned by this object runs each command with a
// 5 s limit (the child is killed and reaped after that), so no event loop
// ever waits on a desktop tool. The destructor drops what is still queued
// and joins the worker.
class DesktopNotifier final : public NotifierProtocol {
 public:
  static constexpr double COMMAND_TIMEOUT_SECONDS = 5.0;
  // A burst beyond this many waiting notifications is dropped rather than
  // shown minutes late.
  static constexpr std::size_t MAX_PENDING = 16;

  explicit DesktopNotifier(std::string platform = std::string(platform_name()),
                           CommandRunner runner = base::process::run_blocking);
  ~DesktopNotifier() override;
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void show(const std::string& title, const std::string& message) override;

 private:
  void run_worker(std::stop_token stop);
  void run_one(const std::vector<std::string>& argv) const;

  const std::string platform_;
  const CommandRunner runner_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::vector<std::string>> queue_;
  std::jthread worker_;  // started by the first show(); last member, so it stops first
};

// Shows a notification through the installed notifier; without one, logs it
// at debug level.
void notify_show(const std::string& title, const std::string& message);
// The process's notifier, owned by the composition root and lent here until
// it uninstalls it (nullptr) before destroying it.
void install_notifier(NotifierProtocol* notifier);

}  // namespace lumaro::core
