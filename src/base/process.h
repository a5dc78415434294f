// Child processes. run_blocking(): a program to completion, with argv vector (no
// shell), its own session/process group, captured output, a timeout that
// kills the whole group, and the child always reaped; it blocks the calling
// thread, so code on an event loop calls it through base::run_blocking. Any
// thread. Long-lived children are base::process::Child (process_child.h).
// Both give the child only its standard descriptors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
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
  // Called on the running thread with each piece of standard output as it
  // arrives, decoded as UTF-8: a character split across reads is held back
  // for the next piece, invalid bytes become U+FFFD. The output is still
  // collected in ProcessResult::out.
  std::function<void(std::string_view text)> on_out{};
  // Bytes kept of each of standard output and error; the rest is read and
  // dropped so the child never blocks on a full pipe. 0: everything.
  std::size_t max_output_bytes = 0;
};

struct ProcessResult {
  int exit_code = -1;   // when the child exited normally, else -1
  int term_signal = 0;  // the signal that ended the child, else 0
  bool timed_out = false;
  bool spawn_failed = false;  // the program could not be started at all
  std::string error{};        // why it failed to start or was killed
  std::string out{};
  std::string err{};

  bool ok() const { return !spawn_failed && !timed_out && term_signal == 0 && exit_code == 0; }
};

// How a child ended.
struct ExitStatus {
  int exit_code = -1;   // when the child exited normally, else -1
  int term_signal = 0;  // the signal that ended the child, else 0
  bool operator==(const ExitStatus&) const = default;
  // One number for messages: the exit code, or minus the signal ("code=-9").
  int code() const { return term_signal != 0 ? -term_signal : exit_code; }
};

// A process as something else may have recorded it: its pid and its start
// time (clock ticks after boot, /proc/<pid>/stat field 22). A pid is reused
// once its process is gone; the pair is not.
struct ProcessIdentity {
  pid_t pid = -1;
  std::uint64_t start_time = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the process that has `pid` now; std::nullopt when there
// is none. Reads /proc.
std::optional<ProcessIdentity> read_identity_blocking(pid_t pid);

enum class SignalOutcome {
  sent,
  gone,      // no process has that pid any more
  not_ours,  // the pid now belongs to another process: nothing was sent
};

// Sends `signal` to the recorded process only if it is still that process.
// The process is pinned by a pidfd before its start time is compared, so a
// pid reused in between is never signalled either.
SignalOutcome signal_recorded_blocking(const ProcessIdentity& recorded, int signal);

// Runs the program to its end (or to the timeout) and returns what happened.
// Start failures are values (spawn_failed), never exceptions.
ProcessResult run_blocking(const ProcessOptions& options);

// True while a process with this pid exists (zombies included), even one
// owned by another user.
bool process_alive(pid_t pid);

}  // namespace lumaro::base::process
