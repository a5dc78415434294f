// A gateway program run as a child process for process-level tests: a fresh
// temporary data directory, port 0 (the port it bound is read from the
// `.bound_port` file it writes beside `.stop_token`, so parallel tests never
// race for a port), an explicit environment, a bounded
// wait for GET /ready, and a stop through /_service/stop with the stop token
// (signals to this child only as a fallback). The test thread owns it;
// helper threads collect the child's standard error and its exit.
#pragma once

#include "base/process.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumaro::fakes {

struct ServerUnderTestOptions {
  std::vector<std::string> args{"--server"};
  // Added to (and overriding) the base environment. LU_PORT given here is
  // used as it is, instead of port 0 and the port file.
  std::map<std::string, std::string> env;
  double ready_timeout = 30;  // seconds
  // False: the constructor returns once the child runs, for tests of
  // start-up itself (a refused start, a signal during start-up).
  bool wait_until_ready = true;
  double stop_timeout = 15;  // seconds for each way of stopping
  // Fills the fresh data directory (configuration, stores) before the
  // child starts.
  std::function<void(const std::filesystem::path& data_dir)> prepare;
};

using ExitStatus = base::process::ExitStatus;

class ServerUnderTest {
 public:
  // Starts `binary` and waits until it has written the port it bound and
  // GET /ready answers 200. Throws
  // std::runtime_error (with the child's standard error) when the child
  // cannot start, exits early, or is not ready in time.
  explicit ServerUnderTest(std::filesystem::path binary, ServerUnderTestOptions options = {});
  ~ServerUnderTest();  // stop(), then removes the temporary directory
  ServerUnderTest(const ServerUnderTest&) = delete;
  ServerUnderTest& operator=(const ServerUnderTest&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The bound port; 0 until it is known (wait_until_ready false, no LU_PORT).
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Asks the server to stop with its stop token and waits for it to exit;
  // SIGTERM, then SIGKILL, when it does not. True when it stopped without a
  // signal; exit_status() tells how it ended.
  bool stop();
  // Sends `signal` to the child while it runs.
  void signal_child(int signal);
  // True when the child exited within `seconds`.
  bool wait_for_exit(double seconds);
  // Closes the reading end of the child's standard error, as a terminal or
  // a parent that went away would; what was read so far stays readable.
  void close_stderr();
  pid_t pid() const { return pid_; }
  bool running() const;
  std::optional<ExitStatus> exit_status() const;
  // Once the child has exited, all it wrote (the reader drains the pipe
  // after the exit is seen, so this waits for it a moment).
  std::string stderr_text() const;

 private:
  void join_helpers();
  void fail(const std::string& why);

  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  ServerUnderTestOptions options_;

  mutable std::mutex mutex_;
  // Told when the child is reaped and when the reader has read its last.
  mutable std::condition_variable exited_;
  std::optional<ExitStatus> exit_status_;  // set once the child is reaped
  std::string stderr_;
  bool stderr_read_ = false;  // the reader has stopped: stderr_ is whole
  std::atomic<bool> child_done_{false};
  std::atomic<bool> stop_reading_{false};
  std::thread stderr_reader_;
  std::thread waiter_;
};

}  // namespace lumaro::fakes
