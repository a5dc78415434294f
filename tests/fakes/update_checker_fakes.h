// A scripted, recording update checker (core/update_checker.h): what the
// check answers (an update, none, or a failure), the cached update, the
// downloaded installer, whether a download or a launch succeeds. Records
// each call in order, and into a CallJournal when given one. Any thread.
#pragma once

#include "core/update_checker.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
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

// Calls recorded: "check", "download:<version>", "launch:<path>", "close";
// the installer lookups apart (installers_asked).
class RecordingUpdateChecker final : public core::UpdateChecker {
 public:
  void journal_to(CallJournal* journal) { journal_ = journal; }
  // The next checks answer `found` (which becomes the cached update when
  // set), or fail with `error` when that is not empty.
  void set_check(std::optional<core::UpdateInfo> found, std::string error = "") {
    std::lock_guard lock(mu_);
    check_found_ = std::move(found);
    check_error_ = std::move(error);
  }
  void set_cached(std::optional<core::UpdateInfo> info) {
    std::lock_guard lock(mu_);
    cached_ = std::move(info);
  }
  void set_installer(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mu_);
    installer_ = std::move(path);
  }
  void set_download_result(bool ok) {
    std::lock_guard lock(mu_);
    download_ok_ = ok;
  }
  void set_launch_result(bool ok) {
    std::lock_guard lock(mu_);
    launch_ok_ = ok;
  }

  std::optional<core::UpdateInfo> check_for_update_blocking() override {
    record("check");
    std::lock_guard lock(mu_);
    if (!check_error_.empty()) throw std::runtime_error(check_error_);
    if (check_found_) cached_ = check_found_;
    return check_found_;
  }
  std::optional<core::UpdateInfo> get_cached_update() override {
    std::lock_guard lock(mu_);
    return cached_;
  }
  bool download_update_blocking(const core::UpdateInfo& info) override {
    record("download:" + info.latest_version);
    if (on_download) on_download();
    std::lock_guard lock(mu_);
    return download_ok_;
  }
  std::optional<std::filesystem::path> get_downloaded_installer_blocking(const std::string& file_name) override {
    std::lock_guard lock(mu_);
    installer_asked_.push_back(file_name);
    return installer_;
  }
  bool launch_installer_blocking(const std::filesystem::path& installer) override {
    record("launch:" + installer.string());
    std::lock_guard lock(mu_);
    return launch_ok_;
  }
  void close_before_install_blocking() override { record("close"); }

  // Called on the downloading thread, after the call is recorded; set
  // before the download starts.
  std::function<void()> on_download;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> installers_asked() const {
    std::lock_guard lock(mu_);
    return installer_asked_;
  }

 private:
  void record(std::string call) {
    if (journal_) journal_->record("updates:" + call);
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  CallJournal* journal_ = nullptr;
  mutable std::mutex mu_;
  std::optional<core::UpdateInfo> check_found_;
  std::string check_error_;
  std::optional<core::UpdateInfo> cached_;
  std::optional<std::filesystem::path> installer_;
  bool download_ok_ = true;
  bool launch_ok_ = true;
  std::vector<std::string> calls_;
  std::vector<std::string> installer_asked_;
};

}  // namespace lumaro::fakes
