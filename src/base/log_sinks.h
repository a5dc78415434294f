// The sinks behind the process loggers.
//   AsyncSink        owns a worker thread that writes to another sink, so a
//                    caller never waits on that sink's I/O; when its bounded
//                    queue is full, lines are dropped and counted.
//   RotatingFileSink the log file: created 0600, never opened through a
//                    symbolic link, rotated by size.
// Both are safe to call from any thread.
#pragma once

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace lumaro::base {

// Owns `downstream` and one worker thread. Lines a full queue cannot take
// are dropped; once the worker has written what it kept, it writes
// "N log lines dropped" (WARNING, lumaro.log) to the same sink.
class AsyncSink final : public spdlog::sinks::sink {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 8192;

  explicit AsyncSink(spdlog::sink_ptr downstream, std::size_t capacity = DEFAULT_CAPACITY);
  // Gives the worker up to a second to write what is queued; a worker stuck
  // on a sink nobody drains is then left to finish on its own.
  ~AsyncSink() override;
  AsyncSink(const AsyncSink&) = delete;
  AsyncSink& operator=(const AsyncSink&) = delete;

  void log(const spdlog::details::log_msg& msg) override;
  // Never waits: the worker flushes the sink after every batch it writes.
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // Waits until every kept line has been written, for at most `limit`;
  // false when the worker is still busy then.
  bool drain_blocking(std::chrono::milliseconds limit);
  // Lines dropped since the sink was made.
  std::uint64_t dropped() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// Appends formatted lines to `path`. When a line would take the file past
// `max_bytes`, the file becomes path.1 (path.1 becomes path.2, ...), keeping
// `max_files` files in all, and a fresh file is started. Several processes
// may append to the same file (the tray and its gateway child do): sizes are
// the file's own, a rotation holds a lock on the file, and a writer whose
// file was rotated away by another process moves on to the new one.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens the file, creating it with mode 0600 (an existing file is set to
  // 0600). Throws std::runtime_error when it cannot be opened, when `path`
  // is a symbolic link, or when it is not a regular file.
  RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, std::size_t max_files);
  ~RotatingFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}  // every line goes straight to the kernel

 private:
  void open();
  void rotate();
  // True when `path` no longer names the open file.
  bool moved() const;

  std::filesystem::path path_;
  std::size_t max_bytes_;
  std::size_t max_files_;
  int fd_ = -1;
};

}  // namespace lumaro::base
