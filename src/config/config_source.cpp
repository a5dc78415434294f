// The process-wide configuration snapshot and the watcher that replaces it
// when default.yaml changes. Readers only ever load the snapshot; stat() and
// parsing happen on the watcher's thread (or in an explicit reload). The
// snapshot is the one process-wide value here (get_config() is one atomic
// load from anywhere); the watcher's thread belongs to a composition root.
#include "config/config.h"
#include "config/config_internal.h"

#include "base/log.h"

#include <sys/stat.h>

namespace lumaro::config {
namespace {

base::Logger config_source_log() { return base::logger("lumaro.config"); }

// Built on first use and never replaced; it holds no thread and nothing that
// needs closing, so its end with the process's statics is harmless.
ConfigSource& current() {
  static ConfigSource source([] { return default_config_path(); }, [] { return user_config_path(); });
  return source;
}

}  // namespace

ConfigWatcher::ConfigWatcher(std::chrono::milliseconds period) : ConfigWatcher(current(), period) {}

ConfigWatcher::ConfigWatcher(ConfigSource& source, std::chrono::milliseconds period)
    : thread_([this, &source, period](std::stop_token stop) { run(stop, source, period); }) {}

void ConfigWatcher::run(std::stop_token stop, ConfigSource& source, std::chrono::milliseconds period) {
  while (true) {
    {
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, stop, period, [] { return false; });
    }
    if (stop.stop_requested()) return;
    try {
      source.check_for_change_blocking();
    } catch (const std::exception& e) {
      config_source_log()->warn("Configuration watcher: {}", e.what());
    }
  }
}

FileStamp stamp_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return FileStamp{true,
                   static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

ConfigSource::ConfigSource(std::function<std::filesystem::path()> main_path,
                           std::function<std::filesystem::path()> user_path)
    : main_path_(std::move(main_path)), user_path_(std::move(user_path)) {}

ConfigSource::Stamps ConfigSource::stamps() const {
  return {stamp_of(main_path_()), user_path_ ? stamp_of(user_path_()) : FileStamp{}};
}

std::shared_ptr<const AppConfig> ConfigSource::get() {
  if (auto config = config_.load(std::memory_order_acquire)) return config;
  std::lock_guard lock(write_mu_);
  if (auto config = config_.load(std::memory_order_acquire)) return config;
  std::filesystem::path path = main_path_();
  Stamps seen = stamps();
  std::shared_ptr<const AppConfig> fresh = load_config_blocking(path);
  config_.store(fresh, std::memory_order_release);
  loaded_ = seen;
  return fresh;
}

bool ConfigSource::check_for_change_blocking() {
  std::lock_guard lock(write_mu_);
  std::filesystem::path path = main_path_();
  // Stamped before reading: a write that lands during the load differs from
  // these and is read at the next check.
  Stamps seen = stamps();
  if (seen == loaded_ || seen == failed_) return false;
  try {
    std::shared_ptr<const AppConfig> fresh = load_config_blocking(path);
    config_.store(fresh, std::memory_order_release);
    loaded_ = seen;
    failed_.reset();
    config_source_log()->info("Configuration reloaded from {}", path.string());
    return true;
  } catch (const std::exception& e) {
    failed_ = seen;
    config_source_log()->warn("Keeping the current configuration: {} cannot be loaded: {}", path.string(), e.what());
    return false;
  }
}

std::shared_ptr<const AppConfig> ConfigSource::reload_blocking(const std::optional<std::filesystem::path>& path) {
  std::lock_guard lock(write_mu_);
  std::filesystem::path main = main_path_();
  Stamps seen = stamps();
  std::shared_ptr<const AppConfig> fresh = load_config_blocking(path ? *path : main);
  config_.store(fresh, std::memory_order_release);
  loaded_ = seen;
  failed_.reset();
  return fresh;
}

void ConfigSource::set_blocking(std::shared_ptr<const AppConfig> config) {
  std::lock_guard lock(write_mu_);
  config_.store(std::move(config), std::memory_order_release);
  loaded_ = stamps();
}

void ConfigSource::update_blocking(const std::function<void(AppConfig&)>& change) {
  std::lock_guard lock(write_mu_);
  auto config = config_.load(std::memory_order_acquire);
  if (!config) return;
  auto copy = std::make_shared<AppConfig>(*config);
  change(*copy);
  config_.store(std::move(copy), std::memory_order_release);
}

std::shared_ptr<const AppConfig> get_config() { return current().get(); }

std::shared_ptr<const AppConfig> reload_config_blocking(const std::optional<std::filesystem::path>& path) {
  return current().reload_blocking(path);
}

void set_config_blocking(std::shared_ptr<const AppConfig> config) { current().set_blocking(std::move(config)); }

void update_config_blocking(const std::function<void(AppConfig&)>& change) { current().update_blocking(change); }

}  // namespace lumaro::config
