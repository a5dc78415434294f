// What the admin API's routers borrow from the dashboard's composition root:
// its stores, its own live figures, the update checker and the local-runner
// manager. Owned by the root (the dashboard application), which outlives the
// router built from it; the routers use it only on the dashboard's loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace lumaro::stats {
class CategoryStore;
class CategoryCache;
class EntryService;
}  // namespace lumaro::stats

namespace lumaro::download {
class DownloadManager;
}

namespace lumaro::local_llm {
class BinaryManager;
class ServerManager;
}  // namespace lumaro::local_llm

namespace lumaro::admin {

// The update found by the last check, as the install routes need it.
struct UpdateInfo {
  std::string version;
  std::string file_name;
  std::string download_url;
};

// The process's update checker (the platform link's). Its operations may
// block; the routes run them off the loop. Thread-safe.
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  virtual std::optional<UpdateInfo> cached_update() = 0;
  // The downloaded installer of `file_name`, when it is there.
  virtual std::optional<std::filesystem::path> downloaded_installer_blocking(const std::string& file_name) = 0;
  virtual void launch_installer_blocking(const std::filesystem::path& installer) = 0;
  // The step that closes the program so the installer can replace it.
  virtual void close_before_install_blocking() = 0;
  // Downloads `info` again (mirrors and resume), to its end.
  virtual void download_blocking(const UpdateInfo& info) = 0;
};

// The tray's local model servers. Blocking; thread-safe.
class LocalServerManager {
 public:
  virtual ~LocalServerManager() = default;
  // Stops the server of that instance label ("" is the default instance);
  // a server that does not run is no error.
  virtual void stop_blocking(const std::string& label) = 0;
  // Removes the login-start entries earlier versions made for the local
  // servers; what was removed (empty for nothing).
  virtual std::vector<std::string> cleanup_legacy_autostart() = 0;
  // Starts every configured local server after `delay_seconds`, in the background.
  virtual void start_all_configured(double delay_seconds) = 0;
  // Stops every local server and waits for them.
  virtual void stop_all_sync() = 0;
};

// Until the platform link exists: no update is ever cached.
class NoUpdateChecker final : public UpdateChecker {
 public:
  std::optional<UpdateInfo> cached_update() override { return std::nullopt; }
  std::optional<std::filesystem::path> downloaded_installer_blocking(const std::string&) override {
    return std::nullopt;
  }
  void launch_installer_blocking(const std::filesystem::path&) override {}
  void close_before_install_blocking() override {}
  void download_blocking(const UpdateInfo&) override {}
};

struct AdminContext {
  std::filesystem::path data_dir;
  const base::Clock* clock = &base::system_clock();
  stats::EntryService* entries = nullptr;
  stats::CategoryStore* categories = nullptr;
  stats::CategoryCache* category_cache = nullptr;
  download::DownloadManager* downloads = nullptr;
  UpdateChecker* updates = nullptr;
  LocalServerManager* local_servers = nullptr;
  // The local-runner wizard's tools and servers; nullptr: not available.
  local_llm::BinaryManager* llm_binaries = nullptr;
  local_llm::ServerManager* llm_servers = nullptr;
  // The serving process's own live figures in the /_service/stats shape
  // (the status fallback when the gateway does not answer).
  std::function<boost::asio::awaitable<boost::json::object>()> local_status;
  // Applies the live configuration's concurrency.per_model to the serving
  // process's limiter (after a save or reload).
  std::function<boost::asio::awaitable<void>()> configure_limiter;
  // Seconds since the serving process's statistics tracker was created.
  std::function<double()> uptime_seconds;
  // The desktop shell's orderly stop of its children (local runners, the
  // gateway) before an installer replaces the program.
  std::function<void()> stop_children_blocking;
  // The web platform's configuration copy: overall limit of one request.
  double cloud_timeout_seconds = 30.0;
  // The installer hand-over of POST /admin/install-update; joined when the
  // context goes, so the process waits for it.
  std::jthread installer;
};

}  // namespace lumaro::admin
