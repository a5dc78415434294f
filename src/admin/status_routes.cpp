// The dashboard's live status, statistics, downloads, version, update
// install and re-fetch, the LAN switch and the gateway's health. Live
// figures are the gateway's (over loopback) while it answers, the serving
// process's own otherwise; the statistics file is read on a connection of
// each request's own.
#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "admin/admin_routers.h"
#include "admin/route_table.h"
#include "admin/stats_file.h"
#include "base/blocking.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_truth.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/gateway_client.h"
#include "core/version_info.h"
#include "download/download_manager.h"
#include "stats/stats_store.h"

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

base::Logger status_routes_log() { return base::logger("lumaro.admin.status"); }

// Every failure answer of these routes has the shape {"success": false, "error": text}, with the
// HTTP status given.
http::Response status_failure(int status, const std::string& error) {
  return http::Response::json(status, bj::object{{"success", false}, {"error", error}});
}

// The gateway's figures when it answers, else the serving process's own.
asio::awaitable<bj::object> live_status(AdminContext& ctx, bool is_dashboard) {
  // Only a router built for the dashboard asks the gateway. A reply that is missing or is not a
  // JSON object falls through to the local figures after a warning.
  if (is_dashboard) {
    std::optional<bj::value> remote = co_await core::fetch_stats_from_service();
    if (remote && remote->is_object()) co_return remote->get_object();
    status_routes_log()->warn("Main service unreachable, falling back to local tracker");
  }
  // Without a local status source, an all-zero object of the same shape is answered, so readers of
  // uptime, models and token totals still find every member.
  if (ctx.local_status) co_return co_await ctx.local_status();
  co_return bj::object{
      {"uptime_seconds", 0.0}, {"models", bj::object{}}, {"total_tokens", bj::object{{"input", 0}, {"output", 0}}}};
}

// The desktop shell's orderly quit before an installer replaces the
// program (the close step stops nothing itself): the local runners, then
// the gateway. A failure of either is logged and the install goes on.
void stop_children_blocking(AdminContext& c) {
  // Each stop has its own try, so a failing runner stop still lets the gateway stop. The runners'
  // failure is logged only at debug level, the gateway's as a warning.
  try {
    if (c.local_servers) c.local_servers->stop_all_blocking();
  } catch (const std::exception& e) {
    status_routes_log()->debug("Stopping local runners before install failed: {}", e.what());
  }
  try {
    if (c.gateway) c.gateway->stop_blocking();
  } catch (const std::exception& e) {
    status_routes_log()->warn("Stopping the gateway before install failed: {}", e.what());
  }
}

bj::object accumulated_blocking(stats::StatsStore& store) {
  // The query runs on the store's database through run_blocking. Rows are grouped by model and
  // provider, with a NULL provider counted as empty text. COALESCE makes the sum of a group
  // without matching rows 0 instead of NULL.
  return store.db()->run_blocking([](SQLite::Database& db) {
    SQLite::Statement q(db, R"(SELECT target_model, COALESCE(provider, ''), COUNT(*),
        COALESCE(SUM(status = 'success'), 0), COALESCE(SUM(status = 'error'), 0), COALESCE(SUM(status = 'timeout'), 0),
        COALESCE(SUM(CASE WHEN status = 'success' THEN input_tokens END), 0),
        COALESCE(SUM(CASE WHEN status = 'error' THEN input_tokens END), 0),
        COALESCE(SUM(output_tokens), 0), COALESCE(SUM(cache_creation_tokens), 0),
        COALESCE(SUM(cache_read_tokens), 0), COALESCE(SUM(tokens_saved_by_compress), 0)
      FROM request_log GROUP BY target_model, COALESCE(provider, ''))");
    bj::object models;
    std::int64_t input = 0, output = 0;
    while (q.executeStep()) {
      std::string model = q.getColumn(0).getString();
      std::string provider = q.getColumn(1).getString();
      // The input tokens counted here and in the totals are those of successful calls only (column
      // 6). Error calls' input is reported apart as total_input_tokens_err, and timeouts' input in
      // neither. Output tokens sum over every status.
      std::int64_t in = q.getColumn(6).getInt64(), out = q.getColumn(8).getInt64();
      input += in;
      output += out;
      // The key is "provider:model", or the model alone when the provider is empty: provider "p"
      // with model "m" gives "p:m". Rows with a NULL provider and with an empty provider fall into
      // one group, because both group on the COALESCE.
      models[provider.empty() ? model : provider + ":" + model] =
          bj::object{{"model", model},
                     {"provider", provider},
                     {"total_calls", q.getColumn(2).getInt64()},
                     {"success_calls", q.getColumn(3).getInt64()},
                     {"error_calls", q.getColumn(4).getInt64()},
                     {"timeout_calls", q.getColumn(5).getInt64()},
                     {"total_input_tokens", in},
                     {"total_input_tokens_err", q.getColumn(7).getInt64()},
                     {"total_output_tokens", out},
                     {"total_tokens", in + out},
                     {"total_cache_creation_tokens", q.getColumn(9).getInt64()},
                     {"total_cache_read_tokens", q.getColumn(10).getInt64()},
                     {"total_compress_saved_tokens", q.getColumn(11).getInt64()}};
    }
    // The totals sum every group's successful input and every group's output, matching the
    // per-model figures above.
    return bj::object{{"models", std::move(models)},
                      {"total_tokens", bj::object{{"input", input}, {"output", output}}}};
  });
}

std::int64_t int_member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  // Absent and non-number members count as 0. Numbers are read as double and then truncated toward
  // zero, so 2.9 gives 2.
  if (it == o.end() || !it->value().is_number()) return 0;
  return static_cast<std::int64_t>(it->value().to_number<double>());
}

// The routes' context: with `is_dashboard`, the live figures come from the
// gateway over loopback.
struct StatusRoutes {
  // Borrowed: the router keeps StatusRoutes alive through a shared_ptr, but the AdminContext it
  // refers to must outlive the router.
  AdminContext& ctx;
  bool is_dashboard;
};

// The ?window= of the statistics in hours (24 when absent); nothing when it
// is not an integer.
std::optional<std::int64_t> window_of(const http::Request& r) {
  // The text is parsed as JSON, so "48" and "-5" pass as they are, while "48.0", "1e2" and "abc"
  // give nothing and the route answers 400.
  auto w = r.query_param("window");
  if (!w) return 24;
  auto parsed = base::json::parse(*w);
  if (!parsed || !parsed->is_int64()) return std::nullopt;
  return parsed->get_int64();
}

// The ?model= the statistics are narrowed to (none when absent or empty).
std::optional<std::string> model_of(const http::Request& r) {
  // An empty ?model= counts as absent, which asks for every model.
  if (auto m = r.query_param("model"); m && !m->empty()) return std::string(*m);
  return std::nullopt;
}

// The models of a live status that have requests waiting, with their figures.
bj::object waiting_queues(const bj::object& status) {
  bj::object queues;
  // Only object-valued metrics with at least one queued request are listed. Example: {"m":
  // {"queued_requests": 2, "active_requests": 1}} gives {"m": {"queued": 2, "active": 1,
  // "max_concurrent": 0}}.
  if (auto* models = status.if_contains("models"); models && models->is_object()) {
    for (const auto& [key, metric] : models->get_object()) {
      if (!metric.is_object()) continue;
      const bj::object& m = metric.get_object();
      std::int64_t queued = int_member(m, "queued_requests");
      if (queued < 1) continue;
      queues[key] = bj::object{{"queued", queued},
                               {"active", int_member(m, "active_requests")},
                               {"max_concurrent", int_member(m, "max_concurrent")}};
    }
  }
  return queues;
}

// The update the checker has found; nothing without one (or without a
// checker).
std::optional<UpdateInfo> cached_update(AdminContext& ctx) {
  return ctx.updates ? ctx.updates->get_cached_update() : std::nullopt;
}

// --- status, downloads and updates ------------------------------------------------

asio::awaitable<http::Reply> status(StatusRoutes& routes, http::Request&) {
  // The same figures the queue route reduces, answered whole.
  bj::object status = co_await live_status(routes.ctx, routes.is_dashboard);
  co_return http::Response::json(200, status);
}

asio::awaitable<http::Reply> downloads(StatusRoutes& routes, http::Request&) {
  AdminContext& ctx = routes.ctx;
  // Without a download manager the answer is an empty list, never an error.
  bj::array tasks = ctx.downloads ? ctx.downloads->get_all_tasks() : bj::array{};
  co_return http::Response::json(200, bj::object{{"downloads", std::move(tasks)}});
}

asio::awaitable<http::Reply> install_update(StatusRoutes& routes, http::Request&) {
  // A pointer, so that the lookup lambda and the installer thread reach the context itself and
  // never a copy of it.
  AdminContext* c = &routes.ctx;
  try {
    std::optional<UpdateInfo> info = cached_update(*c);
    if (!info) co_return status_failure(400, "未找到更新信息");
    // The lookup blocks, so it runs through run_blocking. The cached update's file_name names the
    // installer to look for.
    auto find = [c, &info] { return c->updates->get_downloaded_installer_blocking(info->file_name); };
    std::optional<std::filesystem::path> installer = co_await base::run_blocking(find);
    if (!installer) co_return status_failure(400, "安装包文件不存在");
    // The program waits for this thread at exit (the context owns it).
    c->installer = std::jthread([c, path = *installer] {
      try {
        // The installer is launched first. Only when it has started are the runners and gateway
        // stopped and the shell asked to close. An installer that does not start leaves everything
        // running.
        if (!c->updates->launch_installer_blocking(path)) {
          status_routes_log()->error("Install update failed: the installer did not start ({})", path.string());
          return;
        }
        stop_children_blocking(*c);
        c->updates->close_before_install_blocking();
      } catch (const std::exception& e) {
        status_routes_log()->error("Install update failed: {}", e.what());
      }
    });
    // The answer is sent once the thread is started, before the install step has finished, so
    // later failures only reach the log.
    co_return http::Response::json(
        200, bj::object{{"success", true}, {"message", "安装程序已启动: " + installer->filename().string()}});
  } catch (const std::exception& e) {
    status_routes_log()->error("Install update failed: {}", e.what());
    co_return status_failure(500, e.what());
  }
}

asio::awaitable<http::Reply> retry_download(StatusRoutes& routes, http::Request&) {
  try {
    std::optional<UpdateInfo> info = cached_update(routes.ctx);
    if (!info) co_return status_failure(400, "未找到更新信息");
    // Only the checker's pointer and a copy of the update info go to the pool, so the posted work
    // never refers to the request or the routes' state.
    UpdateChecker* updates = routes.ctx.updates;
    // On the worker pool, which the program joins at exit: the download
    // never outlives the process's shutdown unseen.
    asio::post(base::worker_pool(), [updates, info = *info] {
      try {
        if (!updates->download_update_blocking(info)) status_routes_log()->warn("Retry download failed");
      } catch (const std::exception& e) {
        status_routes_log()->error("Retry download failed: {}", e.what());
      }
    });
    // Success means only that the download was queued. Its outcome is only logged.
    co_return http::Response::json(200, bj::object{{"success", true}, {"message", "正在重新下载..."}});
  } catch (const std::exception& e) {
    status_routes_log()->error("Retry download failed: {}", e.what());
    co_return status_failure(500, e.what());
  }
}

// --- statistics ---------------------------------------------------------------------

asio::awaitable<http::Reply> accumulated(StatusRoutes&, http::Request&) {
  // with_stats_file opens and closes a store of its own inside the blocking call, so no connection
  // is shared between requests.
  auto work = with_stats_file([](stats::StatsStore& store) { return accumulated_blocking(store); });
  bj::object answer = co_await base::run_blocking(std::move(work));
  co_return http::Response::json(200, answer);
}

asio::awaitable<http::Reply> stats_window(StatusRoutes&, http::Request& r) {
  const std::optional<std::int64_t> window = window_of(r);
  if (!window) co_return http::Response::json(400, bj::object{{"detail", "window must be an integer"}});
  // The hours go to the store as a double. A model of nullopt asks for every model.
  auto work = with_stats_file([window = *window, model = model_of(r)](stats::StatsStore& store) {
    return store.query_stats_blocking(double(window), model);
  });
  bj::array results = co_await base::run_blocking(std::move(work));
  // The window is echoed, so a reader sees 24 when it sent no ?window=.
  co_return http::Response::json(200, bj::object{{"window_hours", *window}, {"results", std::move(results)}});
}

asio::awaitable<http::Reply> queue(StatusRoutes& routes, http::Request&) {
  // Reads the same live status as /admin/status, then keeps only the models with waiting requests.
  bj::object status = co_await live_status(routes.ctx, routes.is_dashboard);
  co_return http::Response::json(200, bj::object{{"queues", waiting_queues(status)}});
}

// --- version, LAN and service health -------------------------------------------------

asio::awaitable<http::Reply> version(StatusRoutes&, http::Request&) {
  auto read = [] { return core::get_about_info_blocking(); };
  bj::object info = co_await base::run_blocking(read);
  // Only these four members of the about info are answered.
  co_return http::Response::json(200, bj::object{{"version", info.at("version")},
                                                 {"product", info.at("product")},
                                                 {"release_date", info.at("release_date")},
                                                 {"display", info.at("display")}});
}

asio::awaitable<http::Reply> lan_toggle(StatusRoutes& routes, http::Request& r) {
  auto body = base::json::parse_object(r.body);
  if (!body) co_return status_failure(400, "Invalid request body");
  const bj::value* enabled_value = body->if_contains("enabled");
  // Any value is_truthy accepts turns LAN access on. A missing member turns it off.
  const bool enabled = enabled_value && base::json::is_truthy(*enabled_value);
  // With LAN on, the server binds every interface. With LAN off, it binds loopback only.
  const std::string wanted = enabled ? "0.0.0.0" : "127.0.0.1";
  const std::string current = config::get_config()->server.host;
  try {
    // The user's choice is stored before the hosts are compared, so it is kept even when no
    // restart follows.
    auto remember = [enabled] { config::set_lan_user_enabled_blocking(enabled); };
    co_await base::run_blocking(remember);
    // Host already as wanted: nothing restarts, and the answer says "restarting": false.
    if (current == wanted)
      co_return http::Response::json(
          200,
          bj::object{{"success", true}, {"lan_enabled", enabled}, {"message", "配置已更新"}, {"restarting", false}});
    auto store_host = [&wanted] { config::set_host_blocking(wanted); };
    co_await base::run_blocking(store_host);
    status_routes_log()->info("LAN toggle: {} → {}", current, wanted);
    // The gateway ends on the stop; the tray's watchdog starts it again on
    // the new host.
    std::thread([token_file = routes.ctx.data_dir / ".stop_token"] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::string token(base::text::strip(base::files::read_text_blocking(token_file).value_or("")));
      core::post_service_stop_blocking(token);
    }).detach();
    co_return http::Response::json(
        200,
        bj::object{{"success", true}, {"lan_enabled", enabled}, {"message", "正在重启服务..."}, {"restarting", true}});
  } catch (const std::exception& e) {
    status_routes_log()->error("LAN toggle failed: {}", e.what());
    co_return status_failure(500, e.what());
  }
}

asio::awaitable<http::Reply> service_health(StatusRoutes&, http::Request&) {
  // The host is only reported for a gateway that answered the ping.
  const bool alive = co_await core::ping_service();
  if (!alive) co_return http::Response::json(200, bj::object{{"alive", false}});
  co_return http::Response::json(200, bj::object{{"alive", true}, {"host", config::get_config()->server.host}});
}

// The table's order is the order in which router_of adds the routes.
constexpr Route<StatusRoutes> STATUS_ROUTES[] = {
    {"GET", "/admin/status", status},
    {"GET", "/admin/downloads", downloads},
    {"POST", "/admin/install-update", install_update},
    {"POST", "/admin/retry-download", retry_download},
    {"GET", "/admin/accumulated", accumulated},
    {"GET", "/admin/stats", stats_window},
    {"GET", "/admin/queue", queue},
    {"GET", "/admin/version", version},
    {"POST", "/admin/lan-toggle", lan_toggle},
    {"GET", "/admin/service-health", service_health},
};

}  // namespace

// The StatusRoutes is made shared so that each route's closure keeps it alive for as long as the
// router. The AdminContext inside it stays borrowed.
http::Router build_status_router(AdminContext& ctx, bool is_dashboard) {
  return router_of(std::make_shared<StatusRoutes>(StatusRoutes{ctx, is_dashboard}), STATUS_ROUTES);
}

}  // namespace lumaro::admin
