#include "core/notify.h"

#include "base/crypto.h"
#include "base/installed.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <utility>

namespace lumaro::core {
namespace {

base::Logger notify_log() { return base::logger("lumaro.core.notify"); }

// The unqualified class name of a notifier, for the log.
std::string class_name(const NotifierProtocol& n) {
  const char* mangled = typeid(n).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
  return name;
}

std::string utf16le(std::string_view utf8_text) {
  std::string out;
  auto put = [&](char32_t unit) {
    out.push_back(static_cast<char>(unit & 0xff));
    out.push_back(static_cast<char>((unit >> 8) & 0xff));
  };
  for (char32_t cp : base::utf8::code_points(utf8_text)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// The last lines of a tool's complaint are enough for a debug line.
std::string tail(std::string text, std::size_t max_bytes = 300) {
  text.resize(base::text::rstrip(text, " \r\n").size());
  if (text.size() > max_bytes) text = "..." + std::string(base::utf8::sanitize(text.substr(text.size() - max_bytes)));
  return text;
}

base::Installed<NotifierProtocol> g_notifier("Notifier");

}  // namespace

void NoopNotifier::show(const std::string& title, const std::string& message) {
  notify_log()->debug("[no-op notification] {}: {}", title, message);
}

std::string_view platform_name() {
#if defined(__APPLE__)
  return "Darwin";
#elif defined(_WIN32)
  return "Windows";
#elif defined(__linux__)
  return "Linux";
#else
  return "Unknown";
#endif
}

std::string escape_applescript(std::string_view text) {
  // Backslashes first: escaping quotes first would double the backslashes
  // that escape them.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  return out;
}

std::vector<std::string> macos_notify_argv(std::string_view title, std::string_view message) {
  std::string script =
      "display notification \"" + escape_applescript(message) + "\" with title \"" + escape_applescript(title) + "\"";
  return {"osascript", "-e", std::move(script)};
}

std::string escape_powershell(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char32_t cp : base::utf8::code_points(text)) {
    // PowerShell ends a single-quoted string at ' and at the curly single
    // quotes U+2018..U+201B alike; doubling any of them keeps it literal.
    bool quote = cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B);
    base::utf8::append(out, cp);
    if (quote) base::utf8::append(out, cp);
  }
  return out;
}

std::string windows_toast_script(std::string_view title, std::string_view message) {
  // Texts go in as XML text nodes, never spliced into markup.
  return "$ErrorActionPreference = 'Stop'\n"
         "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
         "ContentType = WindowsRuntime] | Out-Null\n"
         "$xml = [Windows.UI.Notifications.ToastNotificationManager]::GetTemplateContent("
         "[Windows.UI.Notifications.ToastTemplateType]::ToastText02)\n"
         "$texts = $xml.GetElementsByTagName('text')\n"
         "$texts.Item(0).AppendChild($xml.CreateTextNode('" +
         escape_powershell(title) +
         "')) | Out-Null\n"
         "$texts.Item(1).AppendChild($xml.CreateTextNode('" +
         escape_powershell(message) +
         "')) | Out-Null\n"
         "$toast = [Windows.UI.Notifications.ToastNotification]::new($xml)\n"
         "$toast.ExpirationTime = [DateTimeOffset]::Now.AddSeconds(3)\n"
         "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier("
         "'{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe').Show($toast)\n";
}

std::vector<std::string> windows_notify_argv(std::string_view title, std::string_view message) {
  return {"powershell.exe",
          "-NoProfile",
          "-NonInteractive",
          "-ExecutionPolicy",
          "Bypass",
          "-EncodedCommand",
          base::crypto::base64_encode(utf16le(windows_toast_script(title, message)))};
}

std::vector<std::string> linux_notify_argv(std::string_view title, std::string_view message) {
  // "--" first: a title such as "-u critical" must stay a text, not an option.
  return {"notify-send", "--", std::string(title), std::string(message)};
}

std::vector<std::string> notify_argv(std::string_view platform, std::string_view title, std::string_view message) {
  if (platform == "Darwin") return macos_notify_argv(title, message);
  if (platform == "Windows") return windows_notify_argv(title, message);
  if (platform == "Linux") return linux_notify_argv(title, message);
  return {};
}

DesktopNotifier::DesktopNotifier(std::string platform, CommandRunner runner)
    : platform_(std::move(platform)), runner_(std::move(runner)) {}

DesktopNotifier::~DesktopNotifier() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

void DesktopNotifier::show(const std::string& title, const std::string& message) {
  std::vector<std::string> argv = notify_argv(platform_, title, message);
  if (argv.empty()) return;  // no notification command on this system
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= MAX_PENDING) {
      notify_log()->debug("Notification failed ({}): {} notifications already waiting", platform_, queue_.size());
      return;
    }
    queue_.push_back(std::move(argv));
    if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { run_worker(stop); });
  }
  cv_.notify_one();
}

void DesktopNotifier::run_worker(std::stop_token stop) {
  while (true) {
    std::vector<std::string> argv;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      argv = std::move(queue_.front());
      queue_.pop_front();
    }
    run_one(argv);
  }
}

void DesktopNotifier::run_one(const std::vector<std::string>& argv) const {
  try {
    base::process::ProcessOptions options;
    options.argv = argv;
    options.timeout_seconds = COMMAND_TIMEOUT_SECONDS;
    // options.env stays unset: the desktop tools find the user's session
    // (DISPLAY, the D-Bus address) only through the inherited environment.
    base::process::ProcessResult r = runner_(options);
    std::string failure;
    if (r.spawn_failed || r.timed_out || r.term_signal != 0)
      failure = r.error.empty() ? "command did not finish" : r.error;
    else if (r.exit_code != 0)
      // notify-send without a D-Bus session, osascript without a GUI login.
      failure = "exit status " + std::to_string(r.exit_code) + (r.err.empty() ? "" : ": " + tail(r.err));
    if (!failure.empty()) notify_log()->debug("Notification failed ({}): {}", platform_, failure);
  } catch (const std::exception& e) {
    notify_log()->debug("Notification failed ({}): {}", platform_, e.what());
  }
}

void notify_show(const std::string& title, const std::string& message) {
  if (NotifierProtocol* notifier = g_notifier.try_get()) {
    notifier->show(title, message);
    return;
  }
  notify_log()->debug("[no notifier installed] {}: {}", title, message);
}

void install_notifier(NotifierProtocol* notifier) {
  g_notifier.install(notifier);
  if (notifier) notify_log()->debug("Notifier set to {}", class_name(*notifier));
}

}  // namespace lumaro::core
