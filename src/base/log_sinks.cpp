#include "base/log_sinks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace lumaro::base {

// Shared by the sink and its worker, so that a worker left behind by the
// destructor still has everything it uses.
struct AsyncSink::State {
  spdlog::sink_ptr downstream;
  std::size_t capacity;
  std::mutex mu;
  std::condition_variable wake;  // the worker waits for lines or stop
  std::condition_variable idle;  // drain_blocking() waits for an empty queue
  std::deque<spdlog::details::log_msg_buffer> queue;
  std::uint64_t unreported = 0;  // dropped since the last notice
  std::uint64_t dropped = 0;
  bool writing = false;
  bool stop = false;
  std::thread worker;
};

AsyncSink::AsyncSink(spdlog::sink_ptr downstream, std::size_t capacity) : state_(std::make_shared<State>()) {
  state_->downstream = std::move(downstream);
  state_->capacity = capacity > 0 ? capacity : 1;
  state_->worker = std::thread([state = state_] { work(state); });
}

AsyncSink::~AsyncSink() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_one();
  if (drain_blocking(std::chrono::seconds(1))) state_->worker.join();
  else state_->worker.detach();
}

void AsyncSink::log(const spdlog::details::log_msg& msg) {
  if (!should_log(msg.level)) return;
  // Copied before taking the lock, so the lock covers a few pointer moves.
  spdlog::details::log_msg_buffer copy(msg);
  {
    std::lock_guard lock(state_->mu);
    if (state_->queue.size() >= state_->capacity) {
      ++state_->unreported;
      ++state_->dropped;
      return;
    }
    state_->queue.push_back(std::move(copy));
  }
  state_->wake.notify_one();
}

void AsyncSink::set_pattern(const std::string& pattern) { state_->downstream->set_pattern(pattern); }

void AsyncSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  state_->downstream->set_formatter(std::move(formatter));
}

bool AsyncSink::drain_blocking(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, limit, [&] { return state_->queue.empty() && !state_->writing; });
}

std::uint64_t AsyncSink::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

void AsyncSink::work(const std::shared_ptr<State>& state) {
  // A sink that throws (disk full, closed descriptor) loses that line only.
  auto write = [&](const spdlog::details::log_msg& m) {
    try {
      state->downstream->log(m);
    } catch (...) {
    }
  };
  std::unique_lock lock(state->mu);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stop || !state->queue.empty(); });
    if (state->queue.empty()) break;  // stopping, nothing left
    std::deque<spdlog::details::log_msg_buffer> batch;
    batch.swap(state->queue);
    state->writing = true;
    lock.unlock();
    for (const auto& m : batch) write(m);
    batch.clear();
    lock.lock();
    if (const std::uint64_t lost = std::exchange(state->unreported, 0); lost > 0) {
      lock.unlock();
      const std::string text = std::to_string(lost) + " log lines dropped";
      write(spdlog::details::log_msg("lumaro.log", spdlog::level::warn, text));
      lock.lock();
    }
    lock.unlock();
    try {
      state->downstream->flush();
    } catch (...) {
    }
    lock.lock();
    state->writing = false;
    if (state->queue.empty()) state->idle.notify_all();
  }
}

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, std::size_t max_files)
    : path_(std::move(path)), max_bytes_(max_bytes), max_files_(max_files > 0 ? max_files : 1) {
  open();
}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileSink::open() {
  // O_NONBLOCK only so that a FIFO planted at the path cannot hang the
  // open; it is refused just below and changes nothing for a regular file.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP)
      throw std::runtime_error("log file " + path_.string() + " is a symbolic link; refusing to write through it");
    throw std::runtime_error("cannot open log file " + path_.string() + ": " + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("log file " + path_.string() + " is not a regular file");
  }
  // The umask can only have taken bits away from 0600; a file left by an
  // older version may be readable by others.
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  fd_ = fd;
}

bool RotatingFileSink::moved() const {
  struct stat at_path {
  }, open_file{};
  if (::lstat(path_.c_str(), &at_path) != 0 || ::fstat(fd_, &open_file) != 0) return true;
  return at_path.st_dev != open_file.st_dev || at_path.st_ino != open_file.st_ino;
}

void RotatingFileSink::rotate() {
  // Writers in other processes that want to rotate the same file wait here,
  // then find it already moved and only reopen.
  ::flock(fd_, LOCK_EX);
  if (!moved()) {
    auto numbered = [&](std::size_t i) {
      return i == 0 ? path_ : std::filesystem::path(path_.string() + "." + std::to_string(i));
    };
    // rename() replaces the oldest and never follows a link at the target.
    for (std::size_t i = max_files_ - 1; i >= 1; --i) ::rename(numbered(i - 1).c_str(), numbered(i).c_str());
    if (max_files_ == 1) ::unlink(path_.c_str());
  }
  ::close(fd_);  // releases the lock
  fd_ = -1;
  open();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (fd_ >= 0 && moved()) {  // another process rotated the file
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) open();  // throws while the path stays unusable; that line is lost
  struct stat st {};
  const auto size = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  if (size > 0 && size + line.size() > max_bytes_) rotate();
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write " + path_.string());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace lumaro::base
