// Recording fakes of the admin API's seams to subsystems that run beside
// it: the local model servers and the gateway (the update checker's is in
// update_checker_fakes.h). Every method is safe
// from any thread; tests read what was asked.
#pragma once

#include "admin/admin_context.h"
#include "fakes/update_checker_fakes.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace lumaro::fakes {

// Records stops by label; a stop of all is recorded as "stop-all".
class RecordingLocalServers final : public admin::LocalServerManager {
 public:
  void journal_to(CallJournal* journal) { journal_ = journal; }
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
  void stop_all_blocking() override {
    if (journal_) journal_->record("local-runners:stop-all");
    std::lock_guard lock(mu_);
    stopped_.push_back("stop-all");
    calls_.push_back("stop_all_blocking");
  }
  std::vector<std::string> stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // The whole-set calls, in order: "cleanup_legacy_autostart",
  // "start_all_configured(<whole seconds>)", "stop_all_blocking".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void set_legacy(std::vector<std::string> removed) {
    std::lock_guard lock(mu_);
    legacy_ = std::move(removed);
  }

 private:
  CallJournal* journal_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::string> stopped_;
  std::vector<std::string> calls_;
  std::vector<std::string> legacy_;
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

}  // namespace lumaro::fakes
