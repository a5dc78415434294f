// The desktop program in tray mode as a child process for process-level
// tests: a fresh temporary data directory, an explicit environment, a
// port.state naming a free port (so nothing depends on 8788), and a
// recording notify-send first on PATH (each notification one line of
// notices.log: "<title> <message>"), beside a recording xdg-open (each
// address a line "open <address>" of browser.log; a test may put another
// program in its place, in browser_program()). Standard error goes to tray.log in the
// temporary directory. Several launches may share one TrayUnderTest's
// directory (a second tray, a relaunch). The test thread owns it.
//
// With a display (start_display(), before the first launch) the trays draw
// on a private Xvfb (PrivateDisplay: a free display number, no D-Bus) and
// answer the tray probe on a socket in the temporary directory, with the
// toolkit's criticals fatal (a call on a freed or wrong object ends the tray,
// so the test sees it); under the sanitizers they read an LSan suppression
// file naming only the desktop libraries, so that the toolkit's own
// allocations at exit do not count as leaks while ours still do.
//
// With install_packaged() (before the first launch) the trays run as a
// packaged install in the temporary directory (packaged_overlay): the
// resources are the source tree's, except the shipped files a test gives.
#pragma once

#include "base/process_child.h"
#include "base/temp_dir.h"
#include "fakes/eventually.h"
#include "fakes/private_display.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumaro::fakes {

class TrayUnderTest {
 public:
  // `binary` is the desktop program; `env` is added to the base environment.
  explicit TrayUnderTest(std::filesystem::path binary, std::map<std::string, std::string> env = {});
  ~TrayUnderTest();  // kills what is still running: trays and the recorded service
  TrayUnderTest(const TrayUnderTest&) = delete;
  TrayUnderTest& operator=(const TrayUnderTest&) = delete;

  // True when Xvfb is installed at all (the tests skip otherwise).
  static bool display_available();
  // Starts the private X server for the trays launched after it; throws
  // when Xvfb cannot start.
  void start_display();
  // Runs the launches after it from a packaged install under the temporary
  // directory whose share folder holds `files` (relative paths and their
  // text) over the source tree's resources.
  void install_packaged(const std::map<std::filesystem::path, std::string>& files);

  // Starts a tray; returns its index for the functions below.
  int launch();
  pid_t pid(int tray = 0) const;
  // The exit once it has ended within `seconds`; std::nullopt otherwise.
  std::optional<base::process::ExitStatus> wait_exit(int tray, double seconds);
  void signal(int tray, int signal);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The trays' HOME.
  std::filesystem::path home() const { return root_ / "home"; }
  // The xdg-open first on the trays' PATH.
  std::filesystem::path browser_program() const { return root_ / "bin" / "xdg-open"; }
  // The folder first on the trays' PATH (notify-send and xdg-open are there).
  std::filesystem::path bin_dir() const { return root_ / "bin"; }
  // The program the launches start.
  const std::filesystem::path& binary() const { return binary_; }
  int service_port() const { return port_; }
  // What every launch wrote to standard error so far.
  std::string log_text() const;
  bool wait_for_log(const std::string& text, double seconds) const;
  std::vector<std::string> notices() const;
  bool wait_for_notice(const std::string& line, double seconds) const;
  // The pid in server.pid, when there is one.
  std::optional<pid_t> server_pid() const;

  // One probe command ("state", "click <action>", "toggle <label>",
  // "close <title>") to the running tray; its one-line JSON answer. Throws
  // when the tray does not answer.
  std::string probe(const std::string& command) const;
  // `state` parsed; retried until the tray listens, up to `seconds`.
  boost::json::object state(double seconds = 20) const;
  // Runs a probe command and checks its {"ok": true}.
  void probe_ok(const std::string& command) const;
  // A fresh `state` once `condition` holds for it, else the last one read
  // when `seconds` have passed.
  template <class F>
  boost::json::object state_when(F condition, double seconds) const;

 private:
  std::filesystem::path binary_;
  base::TempDir root_;
  std::filesystem::path data_dir_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  boost::asio::io_context io_;
  std::vector<std::unique_ptr<base::process::Child>> trays_;
  std::unique_ptr<PrivateDisplay> display_;
};

template <class F>
boost::json::object TrayUnderTest::state_when(F condition, double seconds) const {
  boost::json::object last;
  eventually(
      [&] {
        last = state();
        return condition(last);
      },
      seconds);
  return last;
}

}  // namespace lumaro::fakes
