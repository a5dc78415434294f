// For tests: collects what one logger writes while the capture lives (the
// message text only, one line each). Thread-safe; other sinks keep working.
#pragma once

#include "base/log.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::base {

class LogCapture {
 public:
  explicit LogCapture(std::string_view name, spdlog::level::level_enum level = spdlog::level::debug)
      : logger_(logger(name)), sink_(std::make_shared<Sink>()), old_level_(logger_->level()) {
    logger_->sinks().push_back(sink_);
    set_logger_level(name, level);
  }
  // The sink stays on the logger, switched off: another thread may be
  // writing to it right now, and the logger's list of sinks may not change
  // under a writer.
  ~LogCapture() {
    {
      std::lock_guard lock(sink_->mu);
      sink_->active = false;
      sink_->messages.clear();
    }
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every message so far, each followed by a line end.
  std::string text() const {
    std::lock_guard lock(sink_->mu);
    std::string out;
    for (const auto& m : sink_->messages) out += m + "\n";
    return out;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(sink_->mu);
    return sink_->messages;
  }
  bool contains(std::string_view needle) const {
    std::lock_guard lock(sink_->mu);
    return std::any_of(sink_->messages.begin(), sink_->messages.end(),
                       [&](const std::string& m) { return m.find(needle) != std::string::npos; });
  }
  // True once a message containing `needle` was written (by any thread),
  // false after `limit`.
  bool wait_for(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(sink_->mu);
    return sink_->cv.wait_for(lock, limit, [&] {
      return std::any_of(sink_->messages.begin(), sink_->messages.end(),
                         [&](const std::string& m) { return m.find(needle) != std::string::npos; });
    });
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> messages;
    bool active = true;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(mu);
      if (!active) return;
      messages.emplace_back(msg.payload.data(), msg.payload.size());
      cv.notify_all();
    }
    void flush_() override {}
  };

  Logger logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace lumaro::base
