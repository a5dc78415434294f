// Recording fakes of the admin API's seams to subsystems that run beside
// it: the update checker and the local model servers. Every method is safe
// from any thread; tests read what was asked.
#pragma once

#include "admin/admin_context.h"

#include <mutex>
#include <string>
#include <vector>

namespace lumaro::fakes {

class RecordingLocalServers final : public admin::LocalServerManager {
 public:
  void stop_blocking(const std::string& label) override {
    std::lock_guard lock(mu_);
    stopped_.push_back(label);
  }
  std::vector<std::string> cleanup_legacy_autostart() override {
    std::lock_guard lock(mu_);
    calls_.push_back("cleanup_legacy_autostart");
    return legacy_;
  }
  void start_all_configured(double delay_seconds) override {
    std::lock_guard lock(mu_);
    calls_.push_back("start_all_configured(" + std::to_string(static_cast<int>(delay_seconds)) + ")");
  }
  void stop_all_sync() override {
    std::lock_guard lock(mu_);
    calls_.push_back("stop_all_sync");
  }
  std::vector<std::string> stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // The whole-set calls, in order: "cleanup_legacy_autostart",
  // "start_all_configured(<whole seconds>)", "stop_all_sync".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void set_legacy(std::vector<std::string> removed) {
    std::lock_guard lock(mu_);
    legacy_ = std::move(removed);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> stopped_;
  std::vector<std::string> calls_;
  std::vector<std::string> legacy_;
};

// An update checker with a scripted cached update and installer; records
// the launch, the close step and downloads, in order.
class RecordingUpdateChecker final : public admin::UpdateChecker {
 public:
  void set_cached(std::optional<admin::UpdateInfo> info) {
    std::lock_guard lock(mu_);
    cached_ = std::move(info);
  }
  void set_installer(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mu_);
    installer_ = std::move(path);
  }
  std::optional<admin::UpdateInfo> cached_update() override {
    std::lock_guard lock(mu_);
    return cached_;
  }
  std::optional<std::filesystem::path> downloaded_installer_blocking(const std::string&) override {
    std::lock_guard lock(mu_);
    return installer_;
  }
  void launch_installer_blocking(const std::filesystem::path& installer) override {
    record("launch:" + installer.string());
  }
  void close_before_install_blocking() override { record("close"); }
  void download_blocking(const admin::UpdateInfo& info) override { record("download:" + info.version); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::optional<admin::UpdateInfo> cached_;
  std::optional<std::filesystem::path> installer_;
  std::vector<std::string> calls_;
};

}  // namespace lumaro::fakes
