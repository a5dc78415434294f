// What the dashboard lists: one label's status, the known instances, and the
// servers answering on the local ports.
#include "base/blocking.h"
#include "base/json.h"
#include "local_llm/server_common.h"
#include "local_llm/server_manager.h"

#include <set>

namespace lumaro::local_llm {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;

namespace {

using detail::first_model_id;
using detail::http_get;
using detail::now_seconds;
using detail::probe_host;

}  // namespace

asio::awaitable<bj::object> ServerManager::status(std::string label) {
  const bj::object stopped_map{{"status", "stopped"},
                               {"port", nullptr},
                               {"model_name", nullptr},
                               {"uptime_seconds", nullptr},
                               {"runner_path", nullptr}};
  auto read = [this, &label] { return get_state(label); };
  const bj::object state = co_await base::run_blocking(read);
  if (state.empty()) co_return stopped_map;
  // Health is checked only when the state holds an integer port; a port stored as any other JSON
  // type goes straight to the status checks.
  const bj::value* port = state.if_contains("port");
  if (port && port->is_int64()) {
    const std::string host = probe_host(base::json::get_string(state, "host"));
    std::string url = "http://" + host + ":" + std::to_string(port->as_int64()) + "/health";
    const auto answer = co_await http_get(std::move(url), options_.status_timeout);
    // Only a 200 answer counts as running; the saved status field is not consulted in this case.
    if (answer && answer->status == 200) {
      const double started = base::json::get_number(state, "started_at");
      bj::value uptime = nullptr;
      // Uptime is in whole seconds since started_at; a missing or non-positive started_at leaves
      // it null.
      if (started > 0) uptime = static_cast<std::int64_t>(now_seconds() - started);
      const bj::value* model = state.if_contains("model_name");
      const bj::value* runner = state.if_contains("runner_path");
      co_return bj::object{{"status", "running"},
                           {"port", *port},
                           {"model_name", model ? *model : bj::value(nullptr)},
                           {"uptime_seconds", uptime},
                           {"runner_path", runner ? *runner : bj::value(nullptr)}};
    }
  }
  // A state saved as "starting" whose server does not answer yet is reported as starting, with its
  // port when one is stored; any other unconfirmed state is reported as stopped.
  if (base::json::get_string(state, "status") == "starting") {
    const bj::value* runner = state.if_contains("runner_path");
    co_return bj::object{{"status", "starting"},
                         {"port", port ? *port : bj::value(nullptr)},
                         {"model_name", nullptr},
                         {"uptime_seconds", nullptr},
                         {"runner_path", runner ? *runner : bj::value(nullptr)}};
  }
  co_return stopped_map;
}

// Registry entries come first and take precedence: a port already listed is skipped while states
// are read, so each port appears once.
asio::awaitable<bj::array> ServerManager::list_all_instances() {
  auto collect = [this] {
    bj::array out;
    std::set<std::int64_t> ports;
    for (const auto& e : load_registry_blocking()) {
      bj::object entry = e.as_object();
      const auto port = base::json::get_int(entry, "port");
      // Registry entries without a port (read as 0) are dropped; states are not filtered this way,
      // so one state without a port can appear, under port 0.
      if (port == 0 || ports.contains(port)) continue;
      ports.insert(port);
      entry["source"] = "registry";
      // Liveness comes from the recorded pid; entries taken from states are always reported as not
      // alive.
      entry["alive"] = is_alive(static_cast<pid_t>(base::json::get_int(entry, "pid")));
      out.push_back(std::move(entry));
    }
    for (const auto& s : list_all_states_blocking()) {
      bj::object entry = s.as_object();
      const auto port = base::json::get_int(entry, "port");
      if (ports.contains(port)) continue;
      ports.insert(port);
      entry["source"] = "state";
      entry["alive"] = false;
      out.push_back(std::move(entry));
    }
    return out;
  };
  co_return co_await base::run_blocking(collect);
}

// Probes each port in [first, end) one after another; end itself is not probed.
asio::awaitable<bj::array> ServerManager::scan_local_instances(int first, int end) {
  bj::array out;
  for (int port = first; port < end; ++port) {
    const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
    std::string health_url = base_url + "/health";
    const auto health = co_await http_get(std::move(health_url), options_.probe_timeout);
    // Only a 200 from /health lists a port.
    if (!health || health->status != 200) continue;
    std::string model;
    std::string models_url = base_url + "/v1/models";
    if (auto models = co_await http_get(std::move(models_url), options_.probe_timeout); models && models->status == 200)
      model = first_model_id(*models);
    auto lookup = [this, port] { return get_registered_instance(port); };
    const auto registered = co_await base::run_blocking(lookup);
    // A registered entry keeps its other fields; port, host, model_name and source are then
    // overwritten, with host fixed to 127.0.0.1.
    bj::object entry = registered ? *registered : bj::object{};
    if (model.empty() && registered) model = base::json::get_string(*registered, "model_name");
    entry["port"] = port;
    entry["host"] = "127.0.0.1";
    entry["model_name"] = model;
    // "orphan" marks a server answering on a port that has no registry entry.
    entry["source"] = registered ? "registry" : "orphan";
    out.push_back(std::move(entry));
  }
  co_return out;
}

}  // namespace lumaro::local_llm
