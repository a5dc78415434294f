/*
 * Builds the local model server bundle and forwards its operations. The options come from the
 * current configuration, the data directory and HOME. The constructor hands one shared progress
 * record to the binary and server managers, and hands the server manager to the process
 * supervisor. The remaining methods forward to the server and process managers; stop_blocking
 * drives an asynchronous stop to completion on a private io_context.
 */
#include "main/local_servers.h"

#include "config/config.h"
#include "config/paths.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

namespace lumaro::main {
namespace asio = boost::asio;

LocalServersOptions default_local_servers_options_blocking() {
  auto cfg = config::get_config();
  LocalServersOptions o;
  o.binaries = local_llm::default_binary_manager_options_blocking(*cfg);
  o.servers.data_dir = config::data_dir();
  // A missing HOME leaves the home empty instead of failing.
  const char* home = std::getenv("HOME");
  o.servers.home = home ? home : "";
  // The store folder and platform are copied from the binary options, so both managers use the
  // same values.
  o.servers.store_dir = o.binaries.store_dir;
  o.servers.platform = o.binaries.platform;
  o.servers.hub_url = cfg->local_llm.hub_url;
  o.servers.mirror_url = cfg->local_llm.mirror_url;
  return o;
}

// Members are initialised in declaration order, not in the order written here: progress_ exists
// before binaries_ and servers_ take it, and servers_ exists before processes_ takes it.
LocalServers::LocalServers(LocalServersOptions options)
    : binaries_(std::move(options.binaries), progress_),
      servers_(std::move(options.servers), progress_),
      processes_(servers_, std::move(options.processes)) {}

LocalServers::~LocalServers() = default;

void LocalServers::stop_blocking(const std::string& label) {
  // On a loop of this thread: the caller is a worker, never a loop.
  asio::io_context io;
  std::exception_ptr error;
  // The coroutine's bool result is dropped; only an exception from it is kept.
  asio::co_spawn(io, servers_.stop(label), [&](std::exception_ptr e, bool) { error = e; });
  // This context runs only the one coroutine, so run() returns once the stop has finished.
  io.run();
  // An error raised by the stop reaches the caller instead of ending in the completion handler.
  if (error) std::rethrow_exception(error);
}

std::vector<std::string> LocalServers::cleanup_legacy_autostart() {
  const auto& o = servers_.options();
  // Uses the system interface from the options when one is set, otherwise this machine's platform.
  return local_llm::ProcessManager::cleanup_legacy_autostart(o.platform, o.home, o.data_dir,
                                                             o.system ? *o.system : local_llm::system_local_platform());
}

void LocalServers::start_all_configured(double delay_seconds) { processes_.start_all_configured(delay_seconds); }

void LocalServers::stop_all_blocking() { processes_.stop_all_blocking(); }

}  // namespace lumaro::main
