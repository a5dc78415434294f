// Recording fakes of the admin API's seams to subsystems that run beside
// it: the update checker and the local model servers. Every method is safe
// from any thread; tests read what was asked.
#pragma once

#include "admin/admin_context.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace lumaro::fakes {

// The calls of several fakes in the order they came, for tests of an order
// across seams. A fake given one (journal_to) writes each call to it too.
class CallJournal {
 public:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Records stops by label; a stop of all is recorded as "stop-all".
class RecordingLocalServers final : public admin::LocalServerManager {
 public:
  void journal_to(CallJournal* journal) { journal_ = journal; }
  void stop_blocking(const std::string& label) override {
    std::lock_guard lock(mu_);
    stopped_.push_back(label);
  }
  void stop_all_blocking() override {
    if (journal_) journal_->record("local-runners:stop-all");
    std::lock_guard lock(mu_);
    stopped_.push_back("stop-all");
  }
  std::vector<std::string> stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  CallJournal* journal_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::string> stopped_;
};

// Counts the stops of the gateway.
class RecordingGateway final : public admin::GatewayService {
 public:
  void journal_to(CallJournal* journal) { journal_ = journal; }
  void stop_blocking() override {
    if (journal_) journal_->record("gateway:stop");
    ++stops_;
  }
  int stops() const { return stops_; }

 private:
  CallJournal* journal_ = nullptr;
  std::atomic<int> stops_{0};
};

// An update checker with a scripted cached update and installer; records
// the launch, the close step and downloads, in order.
class RecordingUpdateChecker final : public admin::UpdateChecker {
 public:
  void journal_to(CallJournal* journal) { journal_ = journal; }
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
    if (journal_) journal_->record("updates:" + call);
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  CallJournal* journal_ = nullptr;
  mutable std::mutex mu_;
  std::optional<admin::UpdateInfo> cached_;
  std::optional<std::filesystem::path> installer_;
  std::vector<std::string> calls_;
};

}  // namespace lumaro::fakes
