#include "base/process.h"

#include "base/process_internal.h"
#include "base/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace lumaro::base::process {
namespace detail {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

}  // namespace detail

namespace {

using detail::Fd;
using detail::make_pipe;
using detail::Pipe;

std::string errno_text(int err) { return std::strerror(err); }

// posix_spawn's attribute and file-action objects, destroyed on every exit.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end
// this whole process. Block it on this thread around the write and swallow
// the one we caused, leaving the process-wide disposition alone.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return n;
}

// Appends up to `limit` bytes in all (0: no limit).
void keep(std::string& into, const char* buf, std::size_t n, std::size_t limit) {
  if (limit != 0) n = std::min(n, limit > into.size() ? limit - into.size() : 0);
  into.append(buf, n);
}

// Reads what is there; false at end of stream or on error.
bool read_some(int fd, std::string& into, std::size_t limit) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      keep(into, buf, static_cast<std::size_t>(n), limit);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

void drain_blocking(int fd, std::string& into, std::size_t limit) {
  // Non-blocking: only what the child wrote before it exited is wanted, not
  // what a background grandchild may write later.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      keep(into, buf, static_cast<std::size_t>(n), limit);
    } else if (!(n < 0 && errno == EINTR)) {
      return;
    }
  }
}

// Reaps the child, retrying on EINTR; fills the exit fields.
void reap(pid_t pid, ProcessResult& result) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
    if (errno != EINTR) return;
  }
  const ExitStatus status = detail::exit_status_of(info);
  result.exit_code = status.exit_code;
  result.term_signal = status.term_signal;
}

bool exited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT: look without reaping, so the pid (and its process group) stay
  // ours until the final waitpid.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == pid;
}

}  // namespace

namespace detail {

pid_t spawn(const SpawnSpec& spec, std::string& error) {
  if (spec.argv.empty()) {
    error = "no program given";
    return -1;
  }
  const std::string& program = spec.argv.front();
  if (spec.cwd) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*spec.cwd, ec)) {
      error = "cannot start " + program + ": working folder " + spec.cwd->string() + " does not exist";
      return -1;
    }
  }

  SpawnSetup setup;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= spec.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&setup.attr, flags);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Ignored signals (a server ignores SIGPIPE) would otherwise stay ignored
  // in the child across exec.
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  for (int target = 0; target < 3; ++target) {
    const int source = spec.stdio[target];
    if (source >= 0) {
      posix_spawn_file_actions_adddup2(&setup.actions, source, target);
    } else if (source == NULL_DEVICE) {
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Only the chosen descriptors reach the child: close-on-exec is not enough,
  // as other libraries open sockets and database files without it.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd->c_str());

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (spec.env) {
    for (const auto& [k, v] : *spec.env) env_strings.push_back(k + "=" + v);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const int rc = program.find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
                     : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) {
    error = "cannot start " + program + ": " + errno_text(rc);
    return -1;
  }
  return pid;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

ExitStatus exit_status_of(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.exit_code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    status.term_signal = info.si_status;
  }
  return status;
}

}  // namespace detail

ProcessResult run_blocking(const ProcessOptions& options) {
  ProcessResult result;
  Pipe in, out, err;
  if ((!options.stdin_data.empty() && !make_pipe(in)) || !make_pipe(out) || !make_pipe(err)) {
    result.spawn_failed = true;
    result.error = "cannot create pipes: " + errno_text(errno);
    return result;
  }
  const detail::SpawnSpec spec{options.argv,
                               options.env ? &*options.env : nullptr,
                               options.cwd,
                               options.new_session,
                               {in.read ? in.read.get() : detail::NULL_DEVICE, out.write.get(), err.write.get()}};
  const pid_t pid = detail::spawn(spec, result.error);
  if (pid < 0) {
    result.spawn_failed = true;
    return result;
  }
  // The child holds its own ends now.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  using Clock = std::chrono::steady_clock;
  const bool has_deadline = options.timeout_seconds > 0;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(has_deadline ? options.timeout_seconds : 0));
  Fd pidfd(detail::open_pidfd(pid));
  if (in.write) ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  bool out_open = true, err_open = true, child_done = false;
  // Standard output not yet handed to on_out (an unfinished character).
  std::size_t out_passed = 0;
  std::string out_tail;
  auto pass_out = [&](bool at_end) {
    if (!options.on_out || out_passed == result.out.size()) return;
    std::string piece = out_tail + result.out.substr(out_passed);
    out_passed = result.out.size();
    const std::size_t keep = at_end ? 0 : utf8::incomplete_tail(piece);
    out_tail = piece.substr(piece.size() - keep);
    piece.resize(piece.size() - keep);
    if (!piece.empty()) options.on_out(utf8::sanitize(piece));
  };

  while (!child_done) {
    if (in.write && written == options.stdin_data.size()) in.write.reset();
    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (out_open) fds[out_i = static_cast<int>(n++)] = {out.read.get(), POLLIN, 0};
    if (err_open) fds[err_i = static_cast<int>(n++)] = {err.read.get(), POLLIN, 0};
    if (in.write) fds[in_i = static_cast<int>(n++)] = {in.write.get(), POLLOUT, 0};
    if (pidfd) fds[pid_i = static_cast<int>(n++)] = {pidfd.get(), POLLIN, 0};

    // Without a pidfd (old kernels) the exit is noticed by polling waitid.
    int wait_ms = pidfd ? -1 : 20;
    if (has_deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = wait_ms < 0 ? static_cast<int>(std::min<long long>(left, 1 << 30))
                            : static_cast<int>(std::min<long long>(left, wait_ms));
    }
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) {
      result.error = "poll failed: " + errno_text(errno);
      break;
    }
    if (ready > 0) {
      if (out_i >= 0 && fds[out_i].revents) {
        out_open = read_some(out.read.get(), result.out, options.max_output_bytes);
        pass_out(false);
      }
      if (err_i >= 0 && fds[err_i].revents) err_open = read_some(err.read.get(), result.err, options.max_output_bytes);
      if (in_i >= 0 && fds[in_i].revents) {
        if (fds[in_i].revents & (POLLERR | POLLHUP)) {
          in.write.reset();  // the child closed its input; the rest is not wanted
        } else {
          const ssize_t w = write_no_sigpipe(in.write.get(), options.stdin_data.data() + written,
                                             options.stdin_data.size() - written);
          if (w > 0) {
            written += static_cast<std::size_t>(w);
          } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            in.write.reset();
          }
        }
      }
      if (pid_i >= 0 && fds[pid_i].revents) child_done = true;
    }
    if (!pidfd && exited(pid)) child_done = true;
  }

  if (!child_done) {
    // Timed out (or poll broke): the whole group goes, grandchildren too. The
    // child is not reaped yet, so its pid and group id are still ours.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  reap(pid, result);
  if (out_open) drain_blocking(out.read.get(), result.out, options.max_output_bytes);
  if (err_open) drain_blocking(err.read.get(), result.err, options.max_output_bytes);
  pass_out(true);
  if (!out_tail.empty() && options.on_out) options.on_out(utf8::sanitize(out_tail));

  if (result.timed_out) {
    result.error = fmt::format("timed out after {:g} s", options.timeout_seconds);
  } else if (result.term_signal != 0 && result.error.empty()) {
    result.error = std::string("ended by signal ") + ::strsignal(result.term_signal);
  }
  return result;
}

std::optional<ProcessIdentity> read_identity_blocking(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses: count the
  // fields after its closing parenthesis, where field 3 begins.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i < 22; ++i) fields >> field;
  std::uint64_t start_time = 0;
  if (!(fields >> start_time)) return std::nullopt;
  return ProcessIdentity{pid, start_time};
}

SignalOutcome signal_recorded_blocking(const ProcessIdentity& recorded, int signal) {
  Fd pidfd(detail::open_pidfd(recorded.pid));
  if (!pidfd) return SignalOutcome::gone;
  // The pidfd now holds whichever process has the pid; if that is not the
  // recorded one, its start time differs.
  const auto now = read_identity_blocking(recorded.pid);
  if (!now) return SignalOutcome::gone;
  if (*now != recorded) return SignalOutcome::not_ours;
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) != 0) return SignalOutcome::gone;
  return SignalOutcome::sent;
}

bool process_alive(pid_t pid) {
  // 0 and negative values address process groups, not one process.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace lumaro::base::process
