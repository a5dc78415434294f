// The seams between the front ends that configure agent applications (the
// dashboard's routes, the command-line tool) and the services behind them:
// the script registry with the built-in catalogue, the application detector,
// the declarative executor's rollback side, the configuration strategy
// router and the agent prompt store. Each speaks the records of models.h and
// their map forms (`to_dict`).
//
// Every method but the router's may block (files, child processes, HTTP):
// call it off the event loop (base::run_blocking). An object is made per request or command
// by its factory, used by one caller at a time and then dropped; a registry
// client and a strategy router are closed first. The product factories are
// in builtin_app_services.h; tests use the recording fakes of tests/fakes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auto_config/apps/models.h"

namespace lumaro::stats {
struct Entry;
}

namespace lumaro::auto_config::services {

// The application catalogue and configuration scripts: the web platform's
// registry, its cache and the program's built-in tables.
class RegistryClient {
 public:
  virtual ~RegistryClient() = default;

  // Fetches the whole registry into the verified cache; true when it was
  // synchronised (false without a session or when the registry cannot be
  // reached: the cache and the built-in tables stay in use). Never throws.
  virtual bool sync_all_blocking() = 0;
  // The cache's state: `status` ("never", "stale" or "up_to_date"),
  // `last_sync` (text or null) and `app_count`.
  virtual bj::object sync_status_blocking() = 0;
  // The merged catalogue, registry order first, then built-in rows it lacks.
  virtual std::vector<AppInfo> list_apps_blocking() = 0;
  // The script of this machine's platform; `fallback_method` stands in for
  // an absent `config_method`. std::nullopt when there is none; throws when
  // the lookup itself fails.
  virtual std::optional<ConfigScript> get_script_blocking(std::string_view app_id,
                                                          std::string_view fallback_method = "") = 0;
  // The built-in catalogue's `config_method` of the application, when it has one.
  virtual std::optional<std::string> builtin_config_method(std::string_view app_id) = 0;
  // The built-in script of the application in its map form, unread.
  virtual std::optional<bj::object> builtin_script(std::string_view app_id) = 0;
  // Ends the client's connections; called once, after its last use.
  virtual void close_blocking() = 0;
};

// Which catalogue applications are installed on this machine.
class AppDetector {
 public:
  virtual ~AppDetector() = default;
  // One record per application, in input order.
  virtual std::vector<DetectedApp> detect_all_blocking(const std::vector<AppInfo>& apps) = 0;
};

// The declarative executor's undo side and its protocol variants.
class ConfigExecutor {
 public:
  virtual ~ConfigExecutor() = default;
  // The result map (ConfigResult::to_dict) of rolling the application back
  // to `backup_id`, or to its newest backup without one; std::nullopt when
  // there is no such backup.
  virtual std::optional<bj::object> rollback_blocking(std::string_view app_id,
                                                      const std::optional<std::string>& backup_id) = 0;
  // The backup records, one list per application.
  virtual bj::array get_backups_blocking() = 0;
  // The script with its variant for `protocol` applied, or std::nullopt
  // when the script has no variant for it.
  virtual std::optional<ConfigScript> apply_protocol_override(const ConfigScript& script,
                                                              std::string_view protocol) = 0;
};

// Chooses between the declarative executor and the configuration agent for
// one application and one entry. Unlike the services above it runs on the
// caller's event loop (the agent it starts talks to a model there) and
// sends its own blocking work to the worker pool.
class StrategyRouter {
 public:
  virtual ~StrategyRouter() = default;
  // The strategy's result map, or a failure map with `success` false and
  // `errors`. `mode`: "agent", "declarative", anything else is automatic.
  // Throws when the catalogue, the script lookup or the executor fails.
  virtual boost::asio::awaitable<bj::object> route(std::string app_id, stats::Entry entry, bool dry_run,
                                                   std::string mode) = 0;
  // `mode`, `agent_available`, `declarative_available`, `reason`.
  virtual boost::asio::awaitable<bj::object> get_config_mode(std::string app_id) = 0;
  // Called once, after the last route; never blocks.
  virtual void close() noexcept = 0;
};

// The configuration agent's prompts, one per application.
class PromptStore {
 public:
  virtual ~PromptStore() = default;
  // Each prompt's metadata map, without content.
  virtual bj::array list_prompts_blocking() = 0;
  // The prompt's metadata map with its `content`, or std::nullopt.
  virtual std::optional<bj::object> get_prompt_blocking(std::string_view app_id) = 0;
};

// How a front end makes the services, one object per request or command.
// Called on the caller's thread (the dashboard's loop): making an object
// must not block.
struct AppServiceFactories {
  std::function<std::unique_ptr<RegistryClient>()> registry_client;
  std::function<std::unique_ptr<AppDetector>()> app_detector;
  std::function<std::unique_ptr<ConfigExecutor>()> config_executor;
  std::function<std::unique_ptr<StrategyRouter>()> strategy_router;
  std::function<std::unique_ptr<PromptStore>()> prompt_store;
};

}  // namespace lumaro::auto_config::services
