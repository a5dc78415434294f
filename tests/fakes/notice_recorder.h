// The notifications a tray sends through its `notify` hook, each recorded as
// "<title>: <message>", in order. Safe from any thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace lumaro::fakes {

class NoticeRecorder {
 public:
  void record(const std::string& title, const std::string& message) {
    std::lock_guard lock(mu_);
    notices_.push_back(title + ": " + message);
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  bool saw(const std::string& notice) const {
    std::lock_guard lock(mu_);
    return std::find(notices_.begin(), notices_.end(), notice) != notices_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> notices_;
};

}  // namespace lumaro::fakes
