// The process's update checker as the tray's update flows and the
// dashboard's install routes use it: the check against the web platform,
// the record of the last update found, the download of its package and the
// launch of its installer. One checker per process, shared by the tray and
// the dashboard it hosts. Every operation may block (network, files, child
// processes): call it off any event loop. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace lumaro::core {

// A newer version of the desktop program, as the last check found it.
struct UpdateInfo {
  std::string latest_version{};
  std::string file_name{};  // the package's plain file name
  std::string download_url{};
  std::string target_app{};                  // the application the package installs; "" when unknown
  std::optional<std::string> current_app{};  // the running application's name, absent in a development run
};

class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  // The newer version, which becomes the cached update, or std::nullopt when
  // this one is the newest. Throws when the check itself fails (its text is
  // shown to the user).
  virtual std::optional<UpdateInfo> check_for_update_blocking() = 0;
  // The update the last successful check found; no network.
  virtual std::optional<UpdateInfo> get_cached_update() = 0;
  // Downloads and verifies the package of `info` into the installer folder;
  // true when it is there, verified.
  virtual bool download_update_blocking(const UpdateInfo& info) = 0;
  // The verified package `file_name` in the installer folder, when it is there.
  virtual std::optional<std::filesystem::path> get_downloaded_installer_blocking(const std::string& file_name) = 0;
  // Starts the installer of a verified package; true when it started.
  virtual bool launch_installer_blocking(const std::filesystem::path& installer) = 0;
  // The step that ends the program so the installer can replace it.
  virtual void close_before_install_blocking() = 0;
};

// What a check answers while this program has no link to the platform's updates.
inline constexpr const char* UPDATES_NOT_PROVIDED = "该功能尚未提供";

// Until the platform link exists: every check fails with
// UPDATES_NOT_PROVIDED, nothing is cached, downloaded or launched.
class NoUpdateChecker final : public UpdateChecker {
 public:
  std::optional<UpdateInfo> check_for_update_blocking() override { throw std::runtime_error(UPDATES_NOT_PROVIDED); }
  std::optional<UpdateInfo> get_cached_update() override { return std::nullopt; }
  bool download_update_blocking(const UpdateInfo&) override { return false; }
  std::optional<std::filesystem::path> get_downloaded_installer_blocking(const std::string&) override {
    return std::nullopt;
  }
  bool launch_installer_blocking(const std::filesystem::path&) override { return false; }
  void close_before_install_blocking() override {}
};

}  // namespace lumaro::core
