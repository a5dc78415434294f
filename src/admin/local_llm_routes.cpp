// /admin/providers/local-llm/: the local-runner wizard (hardware detection,
// runner download, server start, cancel, progress, models in use) and the
// local servers' status, listing, scan and stops. Runs on the dashboard's
// loop; the steps run the runner tools and servers through the managers in
// the context, whose blocking work goes to the worker pool.
#include "admin/admin_routers.h"
#include "admin/error_answers.h"
#include "admin/route_table.h"
#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "config/settings.h"
#include "local_llm/binary_manager.h"
#include "local_llm/model_tiers.h"
#include "local_llm/progress.h"
#include "local_llm/run_cli.h"
#include "local_llm/server_manager.h"

#include <regex>

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// All log lines from these routes go under this one logger name.
base::Logger local_llm_routes_log() { return base::logger("lumaro.local_llm.routes"); }

// Strips surrounding whitespace from a string field, so an all-blank runner_path or target fails
// the emptiness checks like a missing one.
std::string trimmed(const bj::object& o, std::string_view key) {
  return std::string(base::text::strip(base::json::get_string(o, key)));
}

// Any exception while reading the LAN setting counts as LAN off, so a started server then binds to
// loopback only.
bool lan_enabled() {
  try {
    return config::get_lan_user_enabled_blocking();
  } catch (...) {
    return false;
  }
}

// The ports after "host:" in a provider's URLs.
std::optional<int> port_in(const std::string& url) {
  static const std::regex port(R"(:(\d+))");
  std::smatch m;
  if (!std::regex_search(url, m, port)) return std::nullopt;
  try {
    return std::stoi(m[1].str());
  } catch (...) {
    return std::nullopt;
  }
}

// The models of the hardware's largest video memory, or the recommended
// catalogue row and every smaller one after it.
bj::array available_models(const bj::object& hw_info, const bj::object& recommend) {
  // Takes the largest vram_mb across detected devices; for example, devices with 8000 and 12000
  // give 12000. Without a hardware array the value stays 0.
  double vram = 0;
  if (const bj::array* devices = base::json::get_array(hw_info, "hardware"))
    for (const auto& d : *devices)
      if (d.is_object()) vram = std::max(vram, base::json::get_number(d.as_object(), "vram_mb"));
  bj::array models = local_llm::compute_available_models(vram);
  const std::string wanted =
      base::text::lower(base::text::strip(base::json::get_string(recommend, "recommended_model")));
  // With no recommendation, or when the recommended name already appears in the memory-based list
  // (compared case-insensitively), that list is returned unchanged.
  if (wanted.empty()) return models;
  for (const auto& m : models)
    if (base::text::lower(base::json::get_string(m.as_object(), "name")) == wanted) return models;
  const auto& tiers = local_llm::GGUF_MODEL_TIERS();
  // Otherwise the catalogue is cut from the recommended row to its end, and that part is passed
  // with 1e18 in place of the measured memory. A name found nowhere in the catalogue falls back to
  // the memory-based list.
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    if (base::text::lower(tiers[i].name) != wanted) continue;
    std::vector<local_llm::GgufModelTier> rest(tiers.begin() + static_cast<std::ptrdiff_t>(i), tiers.end());
    return local_llm::compute_available_models(1e18, rest);
  }
  return models;
}

// What a server start asks for: the runner (required), the model, the
// instance label, the wished port and the context length.
struct StartRequest {
  // The defaults apply when the body omits port or context_length. The port is only a starting
  // point: start_server moves past ports already in use.
  std::string runner;
  std::string model;
  std::string label;
  std::int64_t port = local_llm::DEFAULT_PORT;
  std::int64_t context_length = 4096;
};
StartRequest start_request(const bj::object& body) {
  return StartRequest{.runner = trimmed(body, "runner_path"),
                      .model = trimmed(body, "model_name"),
                      .label = trimmed(body, "label"),
                      .port = base::json::get_int(body, "port", local_llm::DEFAULT_PORT),
                      .context_length = base::json::get_int(body, "context_length", 4096)};
}

// The body's port (1-65535); nothing when it is missing or out of range.
std::optional<int> port_of(const bj::object& body) {
  // Only JSON integers count. 8080 is accepted; 0, 70000, 8080.5 and the string "8080" are all
  // rejected.
  const bj::value* port = body.if_contains("port");
  const bool valid = port && ((port->is_int64() && port->as_int64() > 0 && port->as_int64() <= 65535) ||
                              (port->is_uint64() && port->as_uint64() > 0 && port->as_uint64() <= 65535));
  if (!valid) return std::nullopt;
  return static_cast<int>(port->to_number<std::int64_t>());
}

// Whether the servers are to listen on the LAN, and the ports the local
// servers and the local providers already use. Blocking.
std::pair<bool, std::set<std::int64_t>> lan_and_used_ports_blocking(AdminContext& ctx) {
  // Ports come from two places: each server state's integer port, and the ports in the URLs of
  // providers marked local_llm. A failure reading the config is swallowed, which leaves only the
  // server ports.
  std::pair<bool, std::set<std::int64_t>> out{lan_enabled(), {}};
  for (const auto& s : ctx.llm_servers->list_all_states_blocking())
    if (const bj::value* port = s.as_object().if_contains("port"); port && port->is_int64())
      out.second.insert(port->as_int64());
  try {
    auto cfg = config::get_config();
    for (const auto& provider : cfg->providers) {
      if (!provider.local_llm) continue;
      for (const std::string* url : {&provider.openai_url, &provider.anthropic_url})
        if (auto port = port_in(*url)) out.second.insert(*port);
    }
  } catch (...) {
  }
  return out;
}

// --- the wizard ---------------------------------------------------------------

asio::awaitable<http::Reply> download_hwdetect(AdminContext& ctx, http::Request& req) {
  // Without a binary manager this step answers 500 before reading the body.
  if (!ctx.llm_binaries) co_return status_error_answer(500, "下载硬件检测工具失败: local runners are not available");
  bj::object body = base::json::parse_object(req.body).value_or(bj::object{});
  // When the body names no platform, the platform is probed first, so an unsupported one answers
  // 400 with its text before any download starts. An unparsable body counts as an empty one.
  if (!body.contains("platform")) {
    try {
      ctx.llm_binaries->platform_id();
    } catch (const std::exception& e) {
      co_return status_error_answer(400, e.what());
    }
  }
  try {
    // hwdetect is also one of the progress keys that cancel_wizard clears.
    bj::object result = co_await ctx.llm_binaries->download_hwdetect("hwdetect");
    bj::object recommend;
    if (const bj::object* r = base::json::get_object(result, "recommend")) recommend = *r;
    // A recommendation that already lists available_models is kept as it is. Otherwise the list is
    // derived from hw_info, or from an empty object when hw_info is absent.
    if (!recommend.contains("available_models")) {
      bj::object hw;
      if (const bj::object* h = base::json::get_object(result, "hw_info")) hw = *h;
      recommend["available_models"] = available_models(hw, recommend);
    }
    result["recommend"] = std::move(recommend);
    result["status"] = "ok";
    co_return http::Response::json(200, result);
  } catch (const std::exception& e) {
    local_llm_routes_log()->error("Hardware detection failed: {}", e.what());
    co_return status_error_answer(500, std::string("下载硬件检测工具失败: ") + e.what());
  }
}

asio::awaitable<http::Reply> download_runner(AdminContext& ctx, http::Request& req) {
  auto body = base::json::parse_object(req.body);
  // Checks run in order: the JSON body, then a non-empty target, then whether a manager exists.
  if (!body) co_return status_error_answer(400, "Invalid JSON");
  std::string target = trimmed(*body, "target");
  if (target.empty()) co_return status_error_answer(400, "target 参数不能为空");
  if (!ctx.llm_binaries) co_return status_error_answer(500, "下载模型服务失败: local runners are not available");
  try {
    // runner is the progress key for this download; cancel_wizard clears it too.
    std::string key = "runner";
    bj::object result = co_await ctx.llm_binaries->download_runner(std::move(target), std::move(key));
    result["status"] = "ok";
    co_return http::Response::json(200, result);
  } catch (const std::exception& e) {
    local_llm_routes_log()->error("Runner download failed: {}", e.what());
    co_return status_error_answer(500, std::string("下载模型服务失败: ") + e.what());
  }
}

asio::awaitable<http::Reply> start_server(AdminContext& ctx, http::Request& req) {
  auto body = base::json::parse_object(req.body);
  if (!body) co_return status_error_answer(400, "Invalid JSON");
  StartRequest start = start_request(*body);
  if (start.runner.empty()) co_return status_error_answer(400, "runner_path 不能为空");
  if (!ctx.llm_servers) co_return status_error_answer(500, "启动模型服务失败: local runners are not available");
  // The runner path must be one the manager's store knows as downloaded. The check is a blocking
  // call, so it runs off the loop.
  auto in_store = [&ctx, &start] { return ctx.llm_servers->is_store_runner(start.runner); };
  const bool downloaded = co_await base::run_blocking(in_store);
  if (!downloaded) co_return status_error_answer(400, "runner_path 必须是已下载的模型服务程序");
  try {
    auto used = [&ctx] { return lan_and_used_ports_blocking(ctx); };
    const auto [lan, ports] = co_await base::run_blocking(used);
    std::int64_t port = start.port;
    while (ports.contains(port)) ++port;
    // With LAN on the server listens on all interfaces, otherwise on loopback only. The answer
    // reports which one was used.
    std::string bind_host = lan ? "0.0.0.0" : "127.0.0.1";
    bj::object result = co_await ctx.llm_servers->start(std::move(start.runner), static_cast<int>(port),
                                                        std::move(bind_host), std::move(start.model),
                                                        static_cast<int>(start.context_length), std::move(start.label));
    result["status"] = "ok";
    result["lan_enabled"] = lan;
    co_return http::Response::json(200, result);
  } catch (const std::exception& e) {
    local_llm_routes_log()->error("Local LLM start failed: {}", e.what());
    co_return status_error_answer(500, std::string("启动模型服务失败: ") + e.what());
  }
}

asio::awaitable<http::Reply> cancel_wizard(AdminContext& ctx, http::Request&) {
  bool stopped = false, was_running = false;
  if (ctx.llm_servers) {
    // The default instance (empty label) is read before stopping, so the answer can say whether it
    // was running, either by its status or by a recorded pid.
    auto read = [&ctx] { return ctx.llm_servers->get_state(""); };
    const bj::object state = co_await base::run_blocking(read);
    was_running = base::json::get_string(state, "status") == "running" || state.contains("pid");
    try {
      std::string label;
      // A failed stop is only logged, and the cancel still answers 200 with stopped false. The
      // three progress keys are cleared whether or not a server manager exists.
      stopped = co_await ctx.llm_servers->stop(std::move(label));
    } catch (const std::exception& e) {
      local_llm_routes_log()->warn("Cancel: stop failed: {}", e.what());
    }
  }
  if (ctx.llm_progress)
    for (const char* key : {"hwdetect", "runner", "start-server"}) ctx.llm_progress->clear_progress(key);
  co_return http::Response::json(200, bj::object{{"status", "ok"}, {"stopped", stopped}, {"was_running", was_running}});
}

asio::awaitable<http::Reply> download_progress(AdminContext& ctx, http::Request&) {
  // Without a progress tracker the answer carries an empty progress object instead of an error.
  bj::object progress = ctx.llm_progress ? ctx.llm_progress->get_download_progress() : bj::object{};
  co_return http::Response::json(200, bj::object{{"status", "ok"}, {"progress", std::move(progress)}});
}

asio::awaitable<http::Reply> used_models(AdminContext&, http::Request&) {
  bj::array used;
  try {
    auto cfg = config::get_config();
    std::set<std::string> seen;
    // Lists each distinct non-empty model name of the local_llm providers, in first-seen order. A
    // failure reading the config gives an empty list.
    for (const auto& provider : cfg->providers) {
      if (!provider.local_llm) continue;
      for (const auto& m : provider.models)
        if (!m.empty() && seen.insert(m).second) used.emplace_back(m);
    }
  } catch (...) {
  }
  co_return http::Response::json(200, bj::object{{"status", "ok"}, {"used_models", std::move(used)}});
}

// --- the local servers ----------------------------------------------------------

asio::awaitable<http::Reply> server_status(AdminContext& ctx, http::Request&) {
  // Without a server manager the answer has the same keys a stopped server reports, all null.
  if (!ctx.llm_servers)
    co_return http::Response::json(200, bj::object{{"status", "stopped"},
                                                   {"port", nullptr},
                                                   {"model_name", nullptr},
                                                   {"uptime_seconds", nullptr},
                                                   {"runner_path", nullptr}});
  std::string label;
  co_return http::Response::json(200, co_await ctx.llm_servers->status(std::move(label)));
}

asio::awaitable<http::Reply> list_instances(AdminContext& ctx, http::Request&) {
  bj::array instances;
  if (ctx.llm_servers) instances = co_await ctx.llm_servers->list_all_instances();
  co_return http::Response::json(200, bj::object{{"status", "ok"}, {"instances", std::move(instances)}});
}

asio::awaitable<http::Reply> scan_instances(AdminContext& ctx, http::Request&) {
  bj::array instances;
  // Scans the 8080 to 8100 range given to the manager. Without a manager, both listing and
  // scanning answer an empty list.
  if (ctx.llm_servers) instances = co_await ctx.llm_servers->scan_local_instances(8080, 8100);
  co_return http::Response::json(200, bj::object{{"status", "ok"}, {"instances", std::move(instances)}});
}

asio::awaitable<http::Reply> stop_server(AdminContext& ctx, http::Request&) {
  bool stopped = false, had_process = false;
  if (ctx.llm_servers) {
    auto read = [&ctx] { return ctx.llm_servers->get_state(""); };
    // had_process comes from a recorded pid read before the stop. It shows whether there was a
    // process even when stop reports false.
    had_process = (co_await base::run_blocking(read)).contains("pid");
    try {
      std::string label;
      stopped = co_await ctx.llm_servers->stop(std::move(label));
    } catch (const std::exception& e) {
      local_llm_routes_log()->warn("Stop failed: {}", e.what());
    }
  }
  co_return http::Response::json(200, bj::object{{"status", "ok"}, {"stopped", stopped}, {"had_process", had_process}});
}

asio::awaitable<http::Reply> stop_port(AdminContext& ctx, http::Request& req) {
  auto body = base::json::parse_object(req.body);
  if (!body) co_return status_error_answer(400, "Invalid JSON");
  // A missing or out-of-range port answers 400 before any server is touched. The stop targets that
  // port on loopback, and a failure there only leaves stopped false.
  const std::optional<int> number = port_of(*body);
  if (!number) co_return status_error_answer(400, "port 参数无效");
  bool stopped = false;
  if (ctx.llm_servers) {
    try {
      std::string host = "127.0.0.1";
      stopped = co_await ctx.llm_servers->stop_port(*number, std::move(host));
    } catch (const std::exception& e) {
      local_llm_routes_log()->warn("Stop by port {} failed: {}", *number, e.what());
    }
  }
  co_return http::Response::json(200, bj::object{{"status", "ok"}, {"stopped", stopped}, {"port", *number}});
}

// The progress and used-models reads are POST, like the other wizard steps. Each handler receives
// the context given to build_local_llm_router.
constexpr Route<AdminContext> LOCAL_LLM_ROUTES[] = {
    {"POST", "/admin/providers/local-llm/wizard/download-hwdetect", download_hwdetect},
    {"POST", "/admin/providers/local-llm/wizard/download-runner", download_runner},
    {"POST", "/admin/providers/local-llm/wizard/start-server", start_server},
    {"POST", "/admin/providers/local-llm/wizard/cancel", cancel_wizard},
    {"POST", "/admin/providers/local-llm/wizard/download-progress", download_progress},
    {"POST", "/admin/providers/local-llm/wizard/used-models", used_models},
    {"GET", "/admin/providers/local-llm/status", server_status},
    {"GET", "/admin/providers/local-llm/instances", list_instances},
    {"GET", "/admin/providers/local-llm/scan", scan_instances},
    {"POST", "/admin/providers/local-llm/stop", stop_server},
    {"POST", "/admin/providers/local-llm/stop-port", stop_port},
};

}  // namespace

// Binds this route table to ctx.
http::Router build_local_llm_router(AdminContext& ctx) { return router_of(ctx, LOCAL_LLM_ROUTES); }

}  // namespace lumaro::admin
