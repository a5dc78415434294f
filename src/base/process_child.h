// A long-lived child process: local model servers, tool runs that stream
// their output, the gateway under the tray. The program gets argv (no
// shell), exactly the environment given, its own session (or process group)
// and only the standard descriptors chosen here; every other descriptor is
// closed in the child. A pidfd pins the process: signals never reach a
// reused pid, the exit is awaited on an Asio executor or waited for on any
// thread, and the child is always reaped, also when the Child is destroyed
// while it runs (its group is killed first) unless it is meant to outlive
// the Child.
//
// Ownership and threads: the caller owns the Child (std::unique_ptr) and
// destroys it on its executor's thread, or once that executor no longer
// runs. Output lines are read and delivered on the executor. identity(),
// the signals, wait_blocking(), terminate_blocking() and exit_status() may be
// called from any thread.
#pragma once

#include "base/process.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaro::base::process {

// Where one of the child's standard descriptors goes.
enum class Stdio {
  null,     // /dev/null
  inherit,  // this process's own descriptor
  lines,    // standard output and error only: read here, delivered as lines to on_line
  file,     // standard output and error only: appended to the file named in out_file or err_file
};

enum class OutputStream { out, err };

struct ChildOptions {
  std::vector<std::string> argv{};           // argv[0] is looked up in PATH when it has no '/'
  std::map<std::string, std::string> env{};  // the child's whole environment
  std::optional<std::filesystem::path> cwd{};
  bool new_session = true;  // setsid(); otherwise only a new process group
  Stdio in = Stdio::null;   // null or inherit
  Stdio out = Stdio::null;
  Stdio err = Stdio::null;
  std::filesystem::path out_file{};  // for Stdio::file; created (owner-only) when missing
  std::filesystem::path err_file{};
  // false: destroying the Child leaves the process running (a service that
  // is to outlive its starter); it is still reaped should it end while this
  // process lives.
  bool kill_on_destroy = true;
  // Called on the executor with each line (without its line end) of a stream
  // set to Stdio::lines; a line that ends with the stream comes too. Lines
  // are valid UTF-8: a character split across reads arrives whole, invalid
  // bytes become U+FFFD, and a line longer than MAX_LINE_BYTES comes in
  // pieces cut between characters. Never called once the Child is destroyed.
  std::function<void(OutputStream, std::string line)> on_line{};
};

struct StartError {
  std::string message;
};
[[noreturn]] void throw_exception_from_error(const StartError& e, const boost::source_location& loc);

class Child {
 public:
  static constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;
  static constexpr std::chrono::milliseconds DEFAULT_GRACE{5000};

  // Starts the program; waits until it has been executed (on a loop, call it
  // through run_blocking). Failures to start are values. The executor must
  // outlive the Child.
  static boost::system::result<std::unique_ptr<Child>, StartError> start_blocking(boost::asio::any_io_executor executor,
                                                                                  ChildOptions options);

  // A child still running is killed with its group (SIGKILL) and reaped,
  // here or, when it does not end at once, on the worker pool; with
  // kill_on_destroy false it is left running and reaped by a waiting thread.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;
  // Its pid and start time, for a record another process may act on later
  // (see signal_recorded_blocking).
  const ProcessIdentity& identity() const;

  // The exit, once it has been reaped; std::nullopt while it runs.
  std::optional<ExitStatus> exit_status() const;
  // Reaps the child when it has ended; true while it runs. Never blocks.
  bool is_running();

  // Completes when the child has exited, and reaps it; await it on the
  // Child's executor. The output it wrote before it ended has been delivered
  // by then (a grandchild's later output still comes, until the stream ends).
  boost::asio::awaitable<ExitStatus> wait();
  // The same for a thread that may block; output is still delivered on the
  // executor.
  ExitStatus wait_blocking();

  // Signals the child alone; false once it has been reaped.
  bool signal(int signal);
  // Signals the child's whole process group; false once the child has been
  // reaped (its group id may then belong to someone else). After SIGTERM or
  // SIGKILL, whatever is left of the group when the child has ended is
  // killed before it is reaped.
  bool signal_group(int signal);

  // SIGTERM to the group, up to `grace` for the child to exit, then SIGKILL
  // to the group; reaps the child. terminate() is awaited on the executor.
  boost::asio::awaitable<ExitStatus> terminate(std::chrono::milliseconds grace = DEFAULT_GRACE);
  ExitStatus terminate_blocking(std::chrono::milliseconds grace = DEFAULT_GRACE);

  struct State;  // shared with the readers still running on the executor

 private:
  explicit Child(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace lumaro::base::process
