// What run() and Child share inside base/process: owned descriptors, the one
// posix_spawn set-up (own session or group, default signals, chosen standard
// descriptors, every other descriptor closed), pidfds and exit decoding.
// Not for use outside src/base.
#pragma once

#include "base/process.h"

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumaro::base::process::detail {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close-on-exec; false (errno set) when the pipe cannot be made.
bool make_pipe(Pipe& p);

// How one of the child's standard descriptors 0-2 is connected: a
// descriptor of ours dup'ed into place, /dev/null, or left as this
// process's own.
inline constexpr int NULL_DEVICE = -1;
inline constexpr int INHERIT = -2;

struct SpawnSpec {
  const std::vector<std::string>& argv;           // argv[0] is looked up in PATH when it has no '/'
  const std::map<std::string, std::string>* env;  // nullptr: this process's environment
  const std::optional<std::filesystem::path>& cwd;
  bool new_session;  // setsid(); otherwise a new process group only
  int stdio[3];      // a descriptor, NULL_DEVICE or INHERIT for each of 0, 1, 2
};

// Starts the program with every descriptor above 2 closed in the child. The
// pid, or -1 with `error` saying why (a value, never an exception).
pid_t spawn(const SpawnSpec& spec, std::string& error);

// A pidfd for our own unreaped child, or -1.
int open_pidfd(pid_t pid);

ExitStatus exit_status_of(const siginfo_t& info);

}  // namespace lumaro::base::process::detail
