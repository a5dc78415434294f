#include "base/process_child.h"

#include "base/blocking.h"
#include "base/log.h"
#include "base/process_internal.h"
#include "base/utf8.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <tuple>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace lumaro::base::process {

namespace asio = boost::asio;
using detail::Fd;

void throw_exception_from_error(const StartError& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

namespace {

Logger process_child_log() { return logger("lumaro.process"); }

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool send_signal(int pidfd, int signal) { return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0; }

// Where a line longer than the limit is cut: at the limit, or before the
// character that straddles it.
std::size_t cut_point(std::string_view text, std::size_t limit) {
  std::size_t cut = limit;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 || cut == 0 ? limit : cut;
}

}  // namespace

struct Child::State {
  struct Reader {
    asio::posix::stream_descriptor pipe;
    OutputStream stream;
    std::string pending{};  // bytes after the last complete line
    bool open = true;
  };

  State(asio::any_io_executor executor, Fd pidfd_in, int watch_fd)
      : executor(executor), pidfd(std::move(pidfd_in)), exit_watch(executor, watch_fd) {}

  asio::any_io_executor executor;
  ProcessIdentity identity{};
  Fd pidfd;                                   // pins the process: signals, the blocking wait and the reap
  asio::posix::stream_descriptor exit_watch;  // a copy of the pidfd, watched on the executor
  std::vector<std::unique_ptr<Reader>> readers{};
  std::function<void(OutputStream, std::string)> on_line{};
  bool closed = false;  // the Child is gone: no more lines
  bool kill_on_destroy = true;

  // Guards the reap against signals to the group: until the child is
  // reaped, its pid is the group's id and no other process can have it.
  mutable std::mutex mutex;
  std::optional<ExitStatus> exit{};
  bool terminating = false;  // what is left of the group dies before the reap

  // With the mutex held: reaps the child when it has exited; true when it
  // is reaped (now or before).
  bool reap_if_exited() {
    if (exit) return true;
    if (terminating) ::kill(-identity.pid, SIGKILL);
    siginfo_t info{};
    for (;;) {
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG) == 0) {
        break;
      }
      if (errno == EINTR) continue;
      // Reaped behind our back (a SIGCHLD handler set to SIG_IGN, say): it
      // is gone, how it ended is unknown.
      exit = ExitStatus{};
      return true;
    }
    if (info.si_pid == 0) return false;
    exit = detail::exit_status_of(info);
    return true;
  }

  bool reap() {
    std::lock_guard lock(mutex);
    return reap_if_exited();
  }

  bool signal_group(int signal) {
    std::lock_guard lock(mutex);
    if (exit) return false;
    if (signal == SIGTERM || signal == SIGKILL) terminating = true;
    return ::kill(-identity.pid, signal) == 0;
  }

  // Reads what the pipe holds now and hands out the complete lines; at the
  // end of the stream, the rest as a last line.
  void read_available(Reader& reader) {
    char buffer[16384];
    while (reader.open && !closed) {
      const ssize_t n = ::read(reader.pipe.native_handle(), buffer, sizeof buffer);
      if (n > 0) {
        reader.pending.append(buffer, static_cast<std::size_t>(n));
        deliver(reader, false);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      deliver(reader, true);
      reader.open = false;
      boost::system::error_code ignored;
      reader.pipe.close(ignored);
    }
  }

  void deliver(Reader& reader, bool at_end) {
    std::string_view rest = reader.pending;
    std::size_t used = 0;
    // The callback may destroy the Child: it stays callable (the State owns
    // it) but is not called again.
    auto emit = [&](std::string_view line) {
      if (on_line && !closed) on_line(reader.stream, utf8::sanitize(line));
      return !closed;
    };
    for (;;) {
      const auto end = rest.find('\n', used);
      if ((end == std::string_view::npos ? rest.size() : end) - used > MAX_LINE_BYTES) {
        const std::size_t cut = cut_point(rest.substr(used), MAX_LINE_BYTES);
        const std::string_view piece = rest.substr(used, cut);
        used += cut;
        if (!emit(piece)) return;
        continue;
      }
      if (end == std::string_view::npos) break;
      std::string_view line = rest.substr(used, end - used);
      if (line.ends_with('\r')) line.remove_suffix(1);
      used = end + 1;
      if (!emit(line)) return;
    }
    if (at_end && used < rest.size()) {
      const std::string_view last = rest.substr(used);
      used = rest.size();
      if (!emit(last)) return;
    }
    reader.pending.erase(0, used);
  }

  void drain_output() {
    for (auto& reader : readers) {
      if (reader->open) read_available(*reader);
    }
  }

  void close_output() {
    closed = true;
    boost::system::error_code ignored;
    for (auto& reader : readers) reader->pipe.close(ignored);
    exit_watch.close(ignored);
  }

  // Completes when the child has exited (not reaped yet).
  asio::awaitable<void> exited() {
    if (!has_exited()) co_await exit_watch.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
  }

  bool has_exited() const {
    pollfd ready{pidfd.get(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }
};

namespace {

asio::awaitable<void> read_lines(std::shared_ptr<Child::State> state, Child::State::Reader& reader) {
  try {
    while (reader.open && !state->closed) {
      auto [ec] = co_await reader.pipe.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
      if (ec || state->closed) co_return;
      state->read_available(reader);
    }
  } catch (const std::exception& e) {
    process_child_log()->warn("Reading a child's output failed: {}", e.what());
  }
}

// Waits on this thread until the child has exited; false when `timeout`
// (negative: none) passed first.
bool poll_exit(int pidfd, std::chrono::milliseconds timeout) {
  pollfd ready{pidfd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wait_ms = -1;
    if (timeout.count() >= 0) {
      wait_ms = static_cast<int>(std::max<long long>(
          0,
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    }
    const int n = ::poll(&ready, 1, wait_ms);
    if (n == 1) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reaps a child that was killed but has not ended yet, off the caller's
// thread: on the worker pool, or here once the pool is gone.
void reap_later(Fd pidfd) {
  auto reap = [fd = std::make_shared<Fd>(std::move(pidfd))] {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd->get()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
  };
  try {
    base::detail::check_pool_open();
    asio::post(worker_pool(), reap);
  } catch (const std::logic_error&) {
    reap();
  }
}

// Reaps a child left running whenever it ends, on a thread of its own that
// blocks in the wait and holds nothing else.
void wait_detached(Fd pidfd) {
  std::thread([fd = pidfd.release()] {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) != 0 && errno == EINTR) {
    }
    ::close(fd);
  }).detach();
}

}  // namespace

boost::system::result<std::unique_ptr<Child>, StartError> Child::start_blocking(asio::any_io_executor executor,
                                                                                ChildOptions options) {
  if (options.in == Stdio::lines || options.in == Stdio::file) {
    return StartError{"standard input is /dev/null or inherited"};
  }
  detail::Pipe out_pipe, err_pipe;
  if ((options.out == Stdio::lines && !detail::make_pipe(out_pipe)) ||
      (options.err == Stdio::lines && !detail::make_pipe(err_pipe))) {
    return StartError{std::string("cannot create pipes: ") + std::strerror(errno)};
  }
  Fd out_file, err_file;
  for (auto [mode, path, fd] :
       {std::tuple{options.out, &options.out_file, &out_file}, std::tuple{options.err, &options.err_file, &err_file}}) {
    if (mode != Stdio::file) continue;
    fd->reset(::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!*fd) return StartError{"cannot open " + path->string() + ": " + std::strerror(errno)};
  }
  auto target = [](Stdio mode, const detail::Pipe& pipe, const Fd& file) {
    if (mode == Stdio::inherit) return detail::INHERIT;
    if (mode == Stdio::file) return file.get();
    return mode == Stdio::lines ? pipe.write.get() : detail::NULL_DEVICE;
  };
  const int out_fd = target(options.out, out_pipe, out_file);
  const int err_fd = target(options.err, err_pipe, err_file);

  const detail::SpawnSpec spec{options.argv,
                               &options.env,
                               options.cwd,
                               options.new_session,
                               {options.in == Stdio::inherit ? detail::INHERIT : detail::NULL_DEVICE, out_fd, err_fd}};
  std::string error;
  const pid_t pid = detail::spawn(spec, error);
  if (pid < 0) return StartError{error};
  out_pipe.write.reset();
  err_pipe.write.reset();

  Fd pidfd(detail::open_pidfd(pid));
  Fd watch(pidfd ? ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0) : -1);
  if (!watch) {
    const int err = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return StartError{"cannot watch " + options.argv.front() + ": " + std::strerror(err)};
  }

  auto state = std::make_shared<State>(executor, std::move(pidfd), watch.release());
  state->kill_on_destroy = options.kill_on_destroy;
  // The child is ours and not reaped, so the pid is still its own.
  state->identity = read_identity_blocking(pid).value_or(ProcessIdentity{pid, 0});
  state->on_line = std::move(options.on_line);
  for (auto [pipe, stream] : {std::pair{&out_pipe, OutputStream::out}, std::pair{&err_pipe, OutputStream::err}}) {
    if (!pipe->read) continue;
    ::fcntl(pipe->read.get(), F_SETFL, ::fcntl(pipe->read.get(), F_GETFL) | O_NONBLOCK);
    state->readers.push_back(std::make_unique<State::Reader>(
        State::Reader{asio::posix::stream_descriptor(executor, pipe->read.release()), stream}));
  }
  for (auto& reader : state->readers) asio::co_spawn(executor, read_lines(state, *reader), asio::detached);
  return std::unique_ptr<Child>(new Child(std::move(state)));
}

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}

Child::~Child() {
  state_->close_output();
  std::lock_guard lock(state_->mutex);
  if (state_->exit) return;
  if (!state_->kill_on_destroy) {
    if (!state_->reap_if_exited()) wait_detached(std::move(state_->pidfd));
    return;
  }
  state_->terminating = true;
  send_signal(state_->pidfd.get(), SIGKILL);  // also when it left its group
  if (!state_->reap_if_exited()) reap_later(std::move(state_->pidfd));
}

pid_t Child::pid() const { return state_->identity.pid; }

const ProcessIdentity& Child::identity() const { return state_->identity; }

std::optional<ExitStatus> Child::exit_status() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit;
}

bool Child::is_running() { return !state_->reap(); }

asio::awaitable<ExitStatus> Child::wait() {
  auto state = state_;
  while (!state->reap()) {
    auto [ec] = co_await state->exit_watch.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
  state->drain_output();
  std::lock_guard lock(state->mutex);
  co_return *state->exit;
}

ExitStatus Child::wait_blocking() {
  while (!state_->reap()) poll_exit(state_->pidfd.get(), std::chrono::milliseconds(-1));
  std::lock_guard lock(state_->mutex);
  return *state_->exit;
}

bool Child::signal(int signal) {
  std::lock_guard lock(state_->mutex);
  return !state_->exit && send_signal(state_->pidfd.get(), signal);
}

bool Child::signal_group(int signal) { return state_->signal_group(signal); }

asio::awaitable<ExitStatus> Child::terminate(std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  auto state = state_;
  if (state->signal_group(SIGTERM)) {
    asio::steady_timer timer(state->executor, grace);
    auto exited = state->exited();
    auto timeout = timer.async_wait(use_tuple);
    co_await (std::move(exited) || std::move(timeout));
  }
  state->signal_group(SIGKILL);
  co_return co_await wait();
}

ExitStatus Child::terminate_blocking(std::chrono::milliseconds grace) {
  if (state_->signal_group(SIGTERM)) poll_exit(state_->pidfd.get(), grace);
  state_->signal_group(SIGKILL);
  return wait_blocking();
}

}  // namespace lumaro::base::process
