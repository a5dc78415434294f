/*
 * Builds the in-process dashboard for tests. dashboard_test_data_dir fixes one data folder per
 * process and points the data and config environment variables at it; it runs in the constructor's
 * initializer, before the configuration is installed. Each DashboardUnderTest empties that folder,
 * installs a fresh AppConfig aimed at it and at the options' URLs, and gives DashboardServer a
 * factory that builds the app from the options. Destruction stops the server, then removes the
 * folder.
 */
#include "fakes/dashboard_under_test.h"

#include "config/config.h"
#include "main/dashboard_app.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace lumaro::fakes {

namespace fs = std::filesystem;

// The static initializer runs once per process, so later calls return the same path without
// setting the variables again. The pid keeps concurrent test processes apart: pid 4242 gives
// <tmp>/lumaro_dashboard_4242.
fs::path dashboard_test_data_dir() {
  // The configuration's folders are fixed on first use: set before that.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("lumaro_dashboard_" + std::to_string(::getpid()));
    ::setenv("ONDOVA_SERVER_DATA_DIR", d.c_str(), 1);
    // The configuration files live there too: a save never reaches the source tree.
    ::setenv("ONDOVA_SERVER_CONFIG_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

DashboardUnderTest::DashboardUnderTest(DashboardUnderTestOptions options) : data_dir_(dashboard_test_data_dir()) {
  fs::remove_all(data_dir_);
  fs::create_directories(data_dir_);
  auto cfg = std::make_shared<config::AppConfig>();
  cfg->web_url = options.web_url;
  cfg->service_token = options.service_token;
  cfg->registry_url = options.registry_url.empty() ? options.web_url : options.registry_url;
  // A gateway_port of 0 takes free_port() instead, so the configuration always names a concrete
  // port.
  cfg->server.port = options.gateway_port ? options.gateway_port : free_port();
  cfg->stats.db_path = options.stats_db_path.empty() ? (data_dir_ / "stats.db").string() : options.stats_db_path;
  cfg->logging.file = (data_dir_ / "app.log").string();
  config::set_config_blocking(cfg);

  std::string token = options.service_token;
  // Everything is captured by value, so the factory never reads the options after the constructor
  // returns.
  auto factory = [token, dir = data_dir_, home = options.home, keys = options.registry_keys,
                  local = options.local_servers, updates = options.updates, downloads = options.downloads,
                  deadline = options.account_deadline] {
    main::DashboardOptions o;
    if (deadline) o.account_deadline = *deadline;
    o.downloads = downloads;
    o.local_servers = local;
    o.updates = updates;
    o.service_token = token;
    o.sign_in.data_dir = dir;
    o.account.data_dir = dir;
    o.app_services.platform.home = home;
    o.app_services.registry.session_dir = dir;
    if (!keys.empty()) o.app_services.registry.public_keys = keys;
    return main::create_dashboard_app(std::move(o));
  };
  server_ = std::make_unique<app::DashboardServer>(0, factory);  // the port the system chooses
  if (options.start) {
    auto [ok, message] = server_->start_blocking();
    if (!ok) throw std::runtime_error("dashboard did not start: " + message);
  }
}

DashboardUnderTest::~DashboardUnderTest() {
  server_->stop_blocking();
  // The error_code overload keeps remove_all from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(data_dir_, ec);
}

}  // namespace lumaro::fakes
