// Running a child program to completion: argv vector (no shell), its own
// session/process group, captured output, a timeout that kills the whole
// group, and the child always reaped. run() blocks the calling thread, so
// code on an event loop calls it through run_blocking. Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumaro::base::process {

struct ProcessOptions {
  std::vector<std::string> argv{};  // argv[0] is looked up in PATH when it has no '/'
  // The child's whole environment; std::nullopt inherits this process's.
  std::optional<std::map<std::string, std::string>> env{};
  std::optional<std::filesystem::path> cwd{};
  double timeout_seconds = 0;  // 0: no timeout
  std::string stdin_data{};    // written to the child's standard input, then closed
  bool new_session = true;     // setsid(); otherwise only a new process group
};

struct ProcessResult {
  int exit_code = -1;     // when the child exited normally, else -1
  int term_signal = 0;    // the signal that ended the child, else 0
  bool timed_out = false;
  bool spawn_failed = false;  // the program could not be started at all
  std::string error{};    // why it failed to start or was killed
  std::string out{};
  std::string err{};

  bool ok() const { return !spawn_failed && !timed_out && term_signal == 0 && exit_code == 0; }
};

// Runs the program to its end (or to the timeout) and returns what happened.
// Start failures are values (spawn_failed), never exceptions.
ProcessResult run(const ProcessOptions& options);

// True while a process with this pid exists (zombies included), even one
// owned by another user.
bool process_alive(pid_t pid);

}  // namespace lumaro::base::process
