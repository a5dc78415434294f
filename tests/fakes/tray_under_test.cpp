/*
 * Runs the desktop program in tray mode as child processes inside one temporary directory and
 * watches them through files and a probe socket. The constructor lays out the data, home and bin
 * folders, writes port.state and the recording notify-send and xdg-open scripts, and builds env_.
 * start_display() and install_packaged() change env_ and binary_ for later launches. launch()
 * appends a Child whose index the other calls take. The queries poll with eventually() until a
 * file or a probe answer shows what the test waits for.
 */
#include "fakes/tray_under_test.h"

#include "base/files.h"
#include "base/resources.h"
#include "fakes/desktop_leaks.h"
#include "fakes/packaged_overlay.h"
#include "fakes/test_server.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumaro::fakes {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A missing file gives no lines, and a last line without a line end still counts: "a b\nc d\n"
// gives two lines, "a b" and "c d".
std::vector<std::string> lines_of(const std::optional<std::string>& text) {
  std::vector<std::string> lines;
  if (!text) return lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TrayUnderTest::TrayUnderTest(fs::path binary, std::map<std::string, std::string> env)
    : binary_(std::move(binary)), root_("lumaro-tray") {
  data_dir_ = root_ / "data";
  fs::create_directories(data_dir_);
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "bin");
  port_ = free_port();
  // port.state names the chosen port as allocated_port, so the tray's service takes that port
  // instead of looking for one from 8788.
  base::files::atomic_write_blocking(
      data_dir_ / "port.state",
      "allocated_port: " + std::to_string(port_) + "\nport_range:\n- 8788\n- 8988\nstatus: active\nversion: 1\n");
  const fs::path notify = root_ / "bin" / "notify-send";
  {
    std::ofstream script(notify);
    // The script drops a leading "--", so "notify-send -- Ready Started" and "notify-send Ready
    // Started" both log the line "Ready Started".
    script << "#!/bin/sh\n[ \"$1\" = \"--\" ] && shift\nprintf '%s %s\\n' \"$1\" \"$2\" >> '"
           << (root_ / "notices.log").string() << "'\n";
  }
  // Without the execute bit the script could not be run from PATH.
  fs::permissions(notify, fs::perms::owner_all);
  // No real browser ever opens: every address goes to browser.log.
  const fs::path browser = root_ / "bin" / "xdg-open";
  {
    std::ofstream script(browser);
    script << "#!/bin/sh\nprintf 'open %s\\n' \"$1\" >> '" << (root_ / "browser.log").string() << "'\n";
  }
  fs::permissions(browser, fs::perms::owner_all);

  // Only these variables are copied from the test's own environment into env_, which launch()
  // hands to each child.
  for (const char* inherited : {"PATH", "LU_LOG_LEVEL", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(inherited)) env_[inherited] = value;
  }
  // The recording scripts' folder goes first, so they shadow the system notify-send and xdg-open;
  // /usr/bin:/bin follows when no PATH was inherited.
  env_["PATH"] = (root_ / "bin").string() + ":" + (env_.count("PATH") ? env_["PATH"] : "/usr/bin:/bin");
  env_["HOME"] = (root_ / "home").string();
  env_["ONDOVA_SERVER_DATA_DIR"] = data_dir_.string();
  env_["ONDOVA_SERVER_LOG_DIR"] = (root_ / "logs").string();
  env_["KATO_NO_GUI"] = "1";
  env_["CI"] = "1";
  // This is set after the inherited copy, so INFO replaces any LU_LOG_LEVEL the test process has;
  // only a test's `env` can change it.
  env_["LU_LOG_LEVEL"] = "INFO";
  // Nothing leaves the machine unless a test names its own platform: a
  // closed loopback port refuses at once.
  env_["LU_WEB_URL"] = env_["LU_REGISTRY_URL"] = "http://127.0.0.1:9";
  // Applied last, so a test's values override every default above, the platform URLs included.
  for (auto& [name, value] : env) env_[name] = value;
}

bool TrayUnderTest::display_available() { return PrivateDisplay::available(); }

// Only trays launched after this call see these variables, because launch() copies env_ when it
// starts a child.
void TrayUnderTest::start_display() {
  display_ = std::make_unique<PrivateDisplay>();
  // The suppression file is written into the temporary directory so that LSAN_OPTIONS below can
  // name its path.
  base::files::atomic_write_blocking(root_ / "lsan.supp", DESKTOP_LEAK_SUPPRESSIONS, 0644);
  env_["DISPLAY"] = display_->name();
  env_["GDK_BACKEND"] = "x11";
  env_["NO_AT_BRIDGE"] = "1";                      // no accessibility bus to look for
  env_["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";  // and no session bus to start
  env_["G_DEBUG"] = "fatal-criticals";             // a toolkit call on a wrong object ends the tray
  // The tray listens for probe commands on this socket, and probe() connects to the same path.
  env_["LUMARO_TRAY_PROBE"] = (root_ / "probe.sock").string();
  env_["LSAN_OPTIONS"] = "suppressions=" + (root_ / "lsan.supp").string() + ":print_suppressions=0";
}

void TrayUnderTest::install_packaged(const std::map<fs::path, std::string>& files) {
  // Later launches run the binary the overlay returns, and the destructor then matches that path
  // against the service's command line.
  binary_ = packaged_overlay(binary_, base::resource_root(), root_ / "install", files);
}

// Each command uses a fresh connection. The connect throws while the tray does not listen yet.
// Only the answer up to its first line end is kept, and any bytes read past it are dropped.
std::string TrayUnderTest::probe(const std::string& command) const {
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  socket.connect(asio::local::stream_protocol::endpoint((root_ / "probe.sock").string()));
  asio::write(socket, asio::buffer(command + "\n"));
  std::string answer;
  asio::read_until(socket, asio::dynamic_buffer(answer), '\n');
  answer.resize(answer.find('\n'));
  return answer;
}

// A failed probe leaves `answer` unchanged, so it is still empty when every attempt failed.
// as_object() throws when the answer is JSON but not an object.
boost::json::object TrayUnderTest::state(double seconds) const {
  std::string answer;
  eventually(
      [&] {
        try {
          answer = probe("state");
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      seconds);
  if (answer.empty()) throw std::runtime_error("the tray probe does not answer");
  return boost::json::parse(answer).as_object();
}

void TrayUnderTest::probe_ok(const std::string& command) const {
  const std::string answer = probe(command);
  auto parsed = boost::json::parse(answer);
  // Any answer other than an object whose "ok" is true throws with the answer itself; as_bool()
  // also throws when "ok" is not a boolean.
  if (!parsed.is_object() || !parsed.as_object().contains("ok") || !parsed.as_object().at("ok").as_bool()) {
    throw std::runtime_error("probe '" + command + "': " + answer);
  }
}

TrayUnderTest::~TrayUnderTest() {
  for (auto& tray : trays_) tray->signal_group(SIGKILL);
  // A missing server.pid, or a /proc entry that is gone, means nothing is killed.
  if (auto pid = server_pid(); pid && *pid > 0) {
    // Only a service child of one of these trays: its command line names the binary.
    auto cmdline = base::files::read_text_blocking("/proc/" + std::to_string(*pid) + "/cmdline");
    if (cmdline && cmdline->starts_with(binary_.string())) ::kill(*pid, SIGKILL);
  }
  trays_.clear();
}

// Standard output and error both go to tray.log, so log_text() holds what every launch wrote.
int TrayUnderTest::launch() {
  base::process::ChildOptions options;
  options.argv = {binary_.string()};
  options.env = env_;
  options.cwd = root_.path();
  options.out = base::process::Stdio::file;
  options.out_file = root_ / "tray.log";
  options.err = base::process::Stdio::file;
  options.err_file = root_ / "tray.log";
  auto started = base::process::Child::start_blocking(io_.get_executor(), options);
  if (!started) throw std::runtime_error(started.error().message);
  trays_.push_back(std::move(*started));
  // trays_ only grows until destruction, so an index stays valid for this object's whole life.
  return static_cast<int>(trays_.size()) - 1;
}

// at() throws std::out_of_range for an index that no launch returned.
pid_t TrayUnderTest::pid(int tray) const { return trays_.at(static_cast<std::size_t>(tray))->pid(); }

std::optional<base::process::ExitStatus> TrayUnderTest::wait_exit(int tray, double seconds) {
  auto& child = *trays_.at(static_cast<std::size_t>(tray));
  // This polls instead of blocking, so a tray that keeps running gives nullopt after `seconds`
  // rather than hanging the test.
  if (!eventually([&] { return !child.is_running(); }, seconds)) return std::nullopt;
  return child.exit_status();
}

void TrayUnderTest::signal(int tray, int sig) { trays_.at(static_cast<std::size_t>(tray))->signal(sig); }

// Before the first launch there is no tray.log, and it reads as empty text.
std::string TrayUnderTest::log_text() const { return base::files::read_text_blocking(root_ / "tray.log").value_or(""); }

bool TrayUnderTest::wait_for_log(const std::string& text, double seconds) const {
  return eventually([&] { return log_text().find(text) != std::string::npos; }, seconds);
}

std::vector<std::string> TrayUnderTest::notices() const {
  return lines_of(base::files::read_text_blocking(root_ / "notices.log"));
}

// Whole lines are compared, so "Ready Started" does not match a logged "Ready Started twice".
bool TrayUnderTest::wait_for_notice(const std::string& line, double seconds) const {
  return eventually(
      [&] {
        for (const auto& n : notices())
          if (n == line) return true;
        return false;
      },
      seconds);
}

// std::stol skips leading spaces and stops at the line end, so "1234\n" gives 1234. Text that does
// not start with a number, or is out of range, throws and gives nullopt.
std::optional<pid_t> TrayUnderTest::server_pid() const {
  auto text = base::files::read_text_blocking(data_dir_ / "server.pid");
  if (!text) return std::nullopt;
  try {
    return static_cast<pid_t>(std::stol(*text));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace lumaro::fakes
