// ConfigWatcher: the thread that notices edits of default.yaml and replaces
// the configuration snapshot. Owned by the process's composition root.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace lumaro::config {

class ConfigSource;

// Owns one thread that looks at default.yaml about once per `period` and
// installs a new configuration when the file changed. The wait is cut short
// by the stop request, so destruction stops and joins promptly.
class ConfigWatcher {
 public:
  // Watches the process's configuration (the one get_config() returns).
  explicit ConfigWatcher(std::chrono::milliseconds period = std::chrono::seconds(1));
  // Watches `source` (borrowed; it must outlive the watcher).
  ConfigWatcher(ConfigSource& source, std::chrono::milliseconds period);
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

 private:
  void run(std::stop_token stop, ConfigSource& source, std::chrono::milliseconds period);

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

}  // namespace lumaro::config
