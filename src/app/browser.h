// The tray's ways into the user's web browser: starting it on an address
// without waiting for it (BrowserOpener, with the command of each desktop
// system as argv), the self-polling page the browser is shown while the
// local dashboard does not answer yet, and the files that page lives in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumaro::app {

// Starts the default browser on an address. Never waits for the browser.
// Any thread.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // True when the opener program started.
  virtual bool open(const std::string& address) = 0;
};

enum class DesktopSystem { linux_desktop, macos, windows };

// The command that hands `address` to the system's default browser, as
// argv: no shell ever parses the address.
std::vector<std::string> browser_command(DesktopSystem system, const std::string& address);

// Runs browser_command(system, address) detached from the tray (its own
// session, no output) and reaps it when it ends.
class SystemBrowserOpener final : public BrowserOpener {
 public:
  explicit SystemBrowserOpener(DesktopSystem system = DesktopSystem::linux_desktop) : system_(system) {}
  bool open(const std::string& address) override;

 private:
  DesktopSystem system_;
};

// The address with the value of any session_token parameter replaced by
// "***", for logs. Pure.
std::string without_session_token(std::string_view address);

// The page shown while the dashboard starts: it probes `target` every 1.5 s
// (61 tries at most) and moves to it on the first answer. Pure.
std::string build_loading_html(const std::string& target);

// The loading pages written by this process: files in the temporary
// folder, owner-only, removed `lifetime` after they were written and all at
// once when the object goes. Thread-safe.
class LoadingPages {
 public:
  explicit LoadingPages(std::chrono::duration<double> lifetime = std::chrono::seconds(120),
                        std::filesystem::path folder = std::filesystem::temp_directory_path());
  ~LoadingPages();
  LoadingPages(const LoadingPages&) = delete;
  LoadingPages& operator=(const LoadingPages&) = delete;

  // A new file holding `html`; throws when it cannot be written.
  std::filesystem::path write_blocking(const std::string& html);
  // Removes every page written so far.
  void remove_all();

 private:
  void sweep(std::stop_token stop);

  const std::chrono::duration<double> lifetime_;
  const std::filesystem::path folder_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::filesystem::path>> pages_;
  std::jthread sweeper_;
};

}  // namespace lumaro::app
