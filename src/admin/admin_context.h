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

#include "auto_config/builtin_app_services.h"
#include "base/clock.h"
#include "core/feedback_service.h"

namespace lumaro::stats {
class CategoryStore;
class CategoryCache;
class EntryService;
class EntryStore;
}  // namespace lumaro::stats

namespace lumaro::download {
class DownloadManager;
}

namespace lumaro::router {
class ContextWindows;
}

namespace lumaro::http {
class ConnectionPool;
}

namespace lumaro::compress {
class CompressEngine;
class CompressRuntime;
class ModelDownloader;
}  // namespace lumaro::compress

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
  // Stops every server it runs and returns when all are gone.
  virtual void stop_all_blocking() = 0;
};

// The gateway the desktop shell runs beside the dashboard. Blocking;
// thread-safe.
class GatewayService {
 public:
  virtual ~GatewayService() = default;
  // Stops the gateway and returns once it no longer answers (bounded).
  virtual void stop_blocking() = 0;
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

// Until the local runners exist: nothing runs, so nothing is stopped.
class NoLocalServers final : public LocalServerManager {
 public:
  void stop_blocking(const std::string&) override {}
  void stop_all_blocking() override {}
};

struct AdminContext {
  std::filesystem::path data_dir;
  const base::Clock* clock = &base::system_clock();
  stats::EntryService* entries = nullptr;
  stats::CategoryStore* categories = nullptr;
  stats::CategoryCache* category_cache = nullptr;
  // Entries read by application configuration.
  stats::EntryStore* entry_store = nullptr;
  // The application-configuration services, made per request.
  auto_config::services::AppServiceFactories app_services = auto_config::services::builtin_app_services();
  // The feedback module; thread-safe, outlives the routers.
  core::FeedbackService* feedback = &core::unavailable_feedback();
  download::DownloadManager* downloads = nullptr;
  UpdateChecker* updates = nullptr;
  LocalServerManager* local_servers = nullptr;
  GatewayService* gateway = nullptr;
  // Upstream context lengths fetched after a provider is saved (kept an hour).
  router::ContextWindows* context_windows = nullptr;
  // The serving process's own live figures in the /_service/stats shape
  // (the status fallback when the gateway does not answer).
  std::function<boost::asio::awaitable<boost::json::object>()> local_status;
  // Applies the live configuration's concurrency.per_model to the serving
  // process's limiter (after a save or reload).
  std::function<boost::asio::awaitable<void>()> configure_limiter;
  // Seconds since the serving process's statistics tracker was created.
  std::function<double()> uptime_seconds;
  // The serving process's in-flight requests per entry id, for the entry
  // list when the gateway's figures are not asked for.
  std::function<boost::json::object()> entry_activity;
  // The web platform's configuration copy: overall limit of one request.
  double cloud_timeout_seconds = 30.0;
  // The dashboard's kept-alive upstream connections (capability probes);
  // loop-only, on the dashboard's loop. Null: a connection per call.
  http::ConnectionPool* upstream_pool = nullptr;
  // Capability probes: overall limit of one request.
  double probe_timeout_seconds = 30.0;
  // The serving process's compression: its engine (and through it the
  // store), its model downloader and its runtime (capabilities, adapter,
  // hub environment). All three or none.
  compress::CompressEngine* compress_engine = nullptr;
  compress::ModelDownloader* model_downloader = nullptr;
  compress::CompressRuntime* compress_runtime = nullptr;
  // The installer hand-over of POST /admin/install-update; joined when the
  // context goes, so the process waits for it.
  std::jthread installer;
};

}  // namespace lumaro::admin
