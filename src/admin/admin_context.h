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

#include "auto_config/builtin_app_services.h"
#include "base/clock.h"
#include "core/feedback_service.h"
#include "core/update_checker.h"

namespace lumaro::stats {
class CategoryStore;
class CategoryCache;
class EntryService;
class EntryStore;
}  // namespace lumaro::stats

namespace lumaro::download {
class DownloadManager;
}

namespace lumaro::http {
class ConnectionPool;
}

namespace lumaro::compress {
class CompressEngine;
class CompressRuntime;
class ModelDownloader;
}  // namespace lumaro::compress

namespace lumaro::router {
class ContextWindows;
}

namespace lumaro::local_llm {
class BinaryManager;
class DownloadProgress;
class ServerManager;
}  // namespace lumaro::local_llm

namespace lumaro::admin {

// The process's update checker (shared with the tray in the tray process).
using UpdateInfo = core::UpdateInfo;
using UpdateChecker = core::UpdateChecker;
using NoUpdateChecker = core::NoUpdateChecker;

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
  // The local-runner wizard's tools and servers; nullptr: not available.
  local_llm::BinaryManager* llm_binaries = nullptr;
  local_llm::ServerManager* llm_servers = nullptr;
  local_llm::DownloadProgress* llm_progress = nullptr;
  // The serving process's own live figures in the /_service/stats shape
  // (the status fallback when the gateway does not answer).
  std::function<boost::asio::awaitable<boost::json::object>()> local_status;
  // Applies the live configuration's concurrency.per_model to the serving
  // process's limiter (after a save or reload).
  std::function<boost::asio::awaitable<void>()> configure_limiter;
  // Seconds since the serving process's statistics tracker was created.
  std::function<double()> uptime_seconds;
  // Why the desktop's gateway is not running: its last failed start as the
  // tray's service controller tells it; std::nullopt when none is known.
  // Blocking (a short lock); any thread. Empty: no tray.
  std::function<std::optional<std::string>()> gateway_start_failure;
  // Why the configuration files could not be read when the tray last read
  // them: the configuration this process holds is then not what they say,
  // and nothing is drawn from its models. std::nullopt when they were read.
  // Blocking (a short lock); any thread. Empty: no tray.
  std::function<std::optional<std::string>()> config_files_problem;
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
