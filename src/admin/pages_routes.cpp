// The dashboard's pages and the data behind the overview, routing and
// settings pages, the fail-over status and the admin keys. Templates are read
// on every request (nothing cached); live state is the gateway's while it
// answers; the statistics file is read on a connection of the request's own.
#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cmath>

#include "admin/admin_routers.h"
#include "admin/config_view.h"
#include "admin/gateway_alerts.h"
#include "admin/route_table.h"
#include "admin/sign_in_pages.h"
#include "admin/stats_file.h"
#include "auth/admin_keys.h"
#include "base/blocking.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/text.h"
#include "config/config.h"
#include "core/gateway_client.h"
#include "core/version_info.h"
#include "server/tls.h"
#include "stats/stats_store.h"

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

base::Logger pages_routes_log() { return base::logger("lumaro.admin.pages"); }

// Rebuilt on every call from the resource root. Every asset and every page template is looked up
// in this one folder.
fs::path templates_dir() { return base::resource_root() / "src" / "admin" / "templates"; }

// Builds a standalone HTML page that stands in for a dashboard template that could not be read.
// The file name is HTML-escaped before it goes into the markup, so a name containing < or & cannot
// break the page. The page links app.css, which comes from the same templates folder, so it shows
// unstyled if that file is missing as well.
std::string template_missing_page(const std::string& file) {
  return R"(<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="UTF-8"><title>模板缺失</title>
<link rel="stylesheet" href="/admin/assets/app.css"></head>
<body><main class="card"><h1>模板文件缺失</h1><p>无法加载模板 <code>)" +
         base::text::html_escape(file) + R"(</code>，模板文件未随应用打包。</p></main></body></html>)";
}

// The pages' shared style and scripts: each address names one fixed file
// beside the templates; nothing in a request chooses a file.
struct Asset {
  // Exact request path that this asset's GET route matches.
  const char* path;
  // File name relative to templates_dir(). It is fixed in the table, so no part of a request can
  // choose another file.
  const char* file;
  // Sent unchanged as the content-type header.
  const char* type;
};
constexpr const char* CSS = "text/css; charset=utf-8";
constexpr const char* JS = "text/javascript; charset=utf-8";
// build_pages_router registers each row as its own GET route. Serving a new script takes a row
// here and the file in the templates folder.
constexpr Asset ASSETS[] = {
    {"/admin/auth/auth.css", "auth.css", CSS},
    {"/admin/auth/auth.js", "auth.js", JS},
    {"/admin/auth/icon.svg", "icon.svg", "image/svg+xml"},
    {"/admin/assets/app.css", "app.css", CSS},
    {"/admin/assets/app.js", "app.js", JS},
    {"/admin/assets/dashboard.js", "dashboard.js", JS},
    {"/admin/assets/overview.js", "overview.js", JS},
    {"/admin/assets/settings.js", "settings.js", JS},
    {"/admin/assets/local_wizard.js", "local_wizard.js", JS},
    {"/admin/assets/routing.js", "routing.js", JS},
    {"/admin/assets/categories.js", "categories.js", JS},
    {"/admin/assets/entries.js", "entries.js", JS},
    {"/admin/assets/compress.js", "compress.js", JS},
    {"/admin/assets/headroom_guide.js", "headroom_guide.js", JS},
    {"/admin/assets/feedback.js", "feedback.js", JS},
    {"/admin/assets/config_apps.js", "config_apps.js", JS},
};

// The file is read anew on every request through run_blocking, off the event loop. A missing file
// gives a plain-text 404 and a warning with the full path. no-cache makes browsers revalidate, and
// nosniff stops them from guessing a type other than the one in the table.
void add_asset(http::Router& router, const Asset& asset) {
  router.add("GET", asset.path, [asset](http::Request&) -> asio::awaitable<http::Reply> {
    auto read = [&asset] { return base::files::read_text_blocking(templates_dir() / asset.file); };
    std::optional<std::string> body = co_await base::run_blocking(read);
    if (!body) {
      pages_routes_log()->warn("{} not found at {}", asset.file, (templates_dir() / asset.file).string());
      co_return http::Response::text(404, "not found");
    }
    co_return http::Response{
        200,
        {{"content-type", asset.type}, {"x-content-type-options", "nosniff"}, {"cache-control", "no-cache"}},
        std::move(*body)};
  });
}

// Rounds to one decimal place. For example, 12.36 becomes 123.6, which std::round turns into 124,
// giving 12.4.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// A NULL column becomes 0, so the JSON holds a number instead of null.
std::int64_t as_int(const SQLite::Column& c) { return c.isNull() ? 0 : c.getInt64(); }
// A NULL column becomes an empty string, so the JSON field is always text.
std::string as_text(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

// The statistics database, as with_stats_file gives it.
template <class F>
auto with_stats_db(F work) {
  // Narrows with_stats_file down to the SQLite handle of the statistics store. What comes back is
  // itself a callable that runs the query when invoked. routing_page_data passes it to
  // run_blocking, and overview_data calls it inside its own blocking read.
  return with_stats_file([work = std::move(work)](stats::StatsStore& store) {
    return store.db()->run_blocking([&](SQLite::Database& db) { return work(db); });
  });
}

// Runs two queries. The first takes the 50 newest rows of request_log, newest first. The second
// groups the last 24 hours by model, provider and hour. Timestamps are in seconds, because now is
// compared against an 86400-second window.
bj::object routing_data(SQLite::Database& db, double now) {
  bj::array recent;
  SQLite::Statement q(db, R"(SELECT timestamp, client, target_model, status, error_type, latency_ms, input_tokens,
      output_tokens, total_tokens, protocol, category_id FROM request_log ORDER BY timestamp DESC LIMIT 50)");
  while (q.executeStep()) {
    // A NULL latency is reported as 0.0 before rounding.
    double latency = q.getColumn(5).isNull() ? 0.0 : q.getColumn(5).getDouble();
    recent.push_back(bj::object{{"timestamp", q.getColumn(0).getDouble()},
                                {"client", as_text(q.getColumn(1))},
                                {"model", as_text(q.getColumn(2))},
                                {"status", as_text(q.getColumn(3))},
                                {"error_type", as_text(q.getColumn(4))},
                                {"latency_ms", round1(latency)},
                                {"input_tokens", as_int(q.getColumn(6))},
                                {"output_tokens", as_int(q.getColumn(7))},
                                {"total_tokens", as_int(q.getColumn(8))},
                                {"protocol", as_text(q.getColumn(9))},
                                {"category_id", as_text(q.getColumn(10))}});
  }
  // This is a rolling window of 24 hours back from the clock, not a calendar day.
  const double start = now - 86400;
  bj::array hourly;
  // Hours are counted from the window start. With now=100000, start is 13600, so a row at 20800
  // gives (20800-13600)/3600 = 2. A row stamped exactly at now lands in bucket 24. A NULL provider
  // is merged with an empty one into the same group.
  SQLite::Statement h(db, R"(SELECT target_model, COALESCE(provider, ''), CAST((timestamp - ?1) / 3600 AS INTEGER) AS h,
      COUNT(*), COALESCE(SUM(total_tokens), 0), AVG(latency_ms)
      FROM request_log WHERE timestamp >= ?1 GROUP BY target_model, COALESCE(provider, ''), h ORDER BY h ASC)");
  // The query uses ?1 twice, so this one bind sets both the hour arithmetic and the filter.
  h.bind(1, start);
  while (h.executeStep()) {
    hourly.push_back(bj::object{{"model", as_text(h.getColumn(0))},
                                {"provider", as_text(h.getColumn(1))},
                                {"hour_offset", h.getColumn(2).getInt64()},
                                {"count", h.getColumn(3).getInt64()},
                                {"tokens", h.getColumn(4).getInt64()},
                                {"avg_latency", h.getColumn(5).isNull() ? 0.0 : round1(h.getColumn(5).getDouble())}});
  }
  return bj::object{{"recent_requests", std::move(recent)}, {"hourly_series", std::move(hourly)}};
}

// Today's figures since local midnight.
bj::object today_figures(SQLite::Database& db, double midnight) {
  SQLite::Statement q(db, R"(SELECT COUNT(*), COALESCE(SUM(status = 'success'), 0),
      COALESCE(SUM(status <> 'success'), 0), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0),
      COALESCE(SUM(tokens_saved_by_compress), 0) FROM request_log WHERE timestamp >= ?)");
  q.bind(1, midnight);
  q.executeStep();
  return bj::object{{"calls", as_int(q.getColumn(0))},         {"successes", as_int(q.getColumn(1))},
                    {"errors", as_int(q.getColumn(2))},        {"input_tokens", as_int(q.getColumn(3))},
                    {"output_tokens", as_int(q.getColumn(4))}, {"compress_saved_tokens", as_int(q.getColumn(5))}};
}

// Builds the error shape the key endpoints share: success false, plus an error object holding a
// code and a message.
http::Response key_failure(int status, const std::string& code, const std::string& message) {
  return http::Response::json(
      status, bj::object{{"success", false}, {"error", bj::object{{"code", code}, {"message", message}}}});
}

// An absent time becomes JSON null, not 0.
bj::value optional_number(const std::optional<double>& v) { return v ? bj::value(*v) : bj::value(nullptr); }

// Only key_prefix leaves here. A full key is sent only once, in create_key's reply.
bj::object key_record(const auth::AdminKey& k) {
  return {{"id", k.id},
          {"name", k.name},
          {"key_prefix", k.key_prefix},
          {"scopes", bj::value_from(k.scopes)},
          {"created_at", k.created_at},
          {"expires_at", optional_number(k.expires_at)},
          {"last_used_at", optional_number(k.last_used_at)},
          {"revoked", k.revoked},
          {"created_by", k.created_by ? bj::value(bj::string(*k.created_by)) : bj::value(nullptr)}};
}

// If the template reads, the page is served with status 200. When missing_page is true, a missing
// file is logged and answered with status 200 and the explanatory page. Otherwise it gets a 404
// with a one-line heading and no log entry.
void add_page(http::Router& router, const std::string& path, const std::string& file, bool missing_page) {
  router.add("GET", path, [file, missing_page](http::Request&) -> asio::awaitable<http::Reply> {
    auto read = [&file] { return base::files::read_text_blocking(templates_dir() / file); };
    std::optional<std::string> page = co_await base::run_blocking(read);
    if (page) co_return dashboard_page(200, std::move(*page));
    if (!missing_page) co_return dashboard_page(404, "<h1>" + base::text::html_escape(file) + " not found</h1>");
    pages_routes_log()->warn("{} not found at {}", file, (templates_dir() / file).string());
    co_return dashboard_page(200, template_missing_page(file));
  });
}

// What a new admin key asks for: its name (required), its scopes (all when
// absent) and its lifetime in seconds (none when absent); or the refusal.
struct NewKeyRequest {
  // Kept with surrounding whitespace stripped; an empty result is refused.
  std::string name{};
  // Absent means every scope. An empty list [] is kept as an empty vector, which is different from
  // absent.
  std::optional<std::vector<std::string>> scopes{};
  // Lifetime in seconds, from a JSON integer.
  std::optional<double> expires{};
  // When this is set, the other fields are not filled in and the caller must reply with this
  // response.
  std::optional<http::Response> refusal{};
};
// Checks run in order: name, then scopes, then expiry, and the first failure is returned. A
// non-string name is serialized, so 42 becomes "42". A name of "   " strips to empty and is
// refused with MISSING_NAME. A null scopes or expires_in_seconds counts as absent.
NewKeyRequest new_key_request(const bj::object& body) {
  NewKeyRequest out;
  if (auto* n = body.if_contains("name"); n && !n->is_null())
    out.name = n->is_string() ? std::string(n->get_string()) : base::json::dump(*n);
  out.name = std::string(base::text::strip(out.name));
  if (out.name.empty()) return {.refusal = key_failure(400, "MISSING_NAME", "Key name is required")};
  if (auto* s = body.if_contains("scopes"); s && !s->is_null()) {
    auto refused = [] {
      return NewKeyRequest{.refusal = key_failure(400, "INVALID_SCOPE", "scopes must be a list of texts")};
    };
    if (!s->is_array()) return refused();
    std::vector<std::string> list;
    for (const auto& v : s->get_array()) {
      if (!v.is_string()) return refused();
      list.emplace_back(v.get_string());
    }
    out.scopes = std::move(list);
  }
  if (auto* e = body.if_contains("expires_in_seconds"); e && !e->is_null()) {
    // is_double rejects any JSON float, even 3600.0. Only integer literals such as 3600 get
    // through before the conversion to double.
    if (!e->is_number() || e->is_double())
      return {.refusal = key_failure(400, "INVALID_EXPIRY", "expires_in_seconds must be an integer")};
    out.expires = e->to_number<double>();
    // Zero or less would make a key that is expired when handed out.
    if (*out.expires <= 0)
      return {.refusal = key_failure(400, "INVALID_EXPIRY", "expires_in_seconds must be a positive number of seconds")};
  }
  return out;
}

// ?include_revoked= as a flag ("true", "1", "yes", "on"; default false).
bool include_revoked_of(const http::Request& r) {
  // Matching ignores case, so "TRUE" and "On" are accepted. Anything else, such as "2" or "y",
  // counts as false.
  std::string flag = base::text::lower(r.query_param("include_revoked").value_or("false"));
  return flag == "true" || flag == "1" || flag == "yes" || flag == "on";
}

// The key id of the path, an integer; nothing otherwise.
std::optional<std::int64_t> key_id_of(const http::Request& r) {
  // The path segment is parsed as JSON, so "7" becomes 7. Values like "7.5" or "abc" fail the
  // int64 check, and the caller answers 422.
  auto parsed = base::json::parse(r.path_param("key_id"));
  if (!parsed || !parsed->is_int64()) return std::nullopt;
  return parsed->get_int64();
}

// One alert per model role whose fail-over is active.
bj::array failover_alerts(const bj::object& failover) {
  bj::array alerts;
  // Roles whose state is not an object, or whose active field is missing or not boolean, are
  // skipped. Only a literal true raises an alert.
  for (const auto& [role, state] : failover) {
    if (!state.is_object()) continue;
    const bj::value* active = state.get_object().if_contains("active");
    if (!active || !active->is_bool() || !active->get_bool()) continue;
    alerts.push_back(bj::object{{"type", "failover"},
                                {"model", role},
                                {"message", "Model " + std::string(role) + " in failover"},
                                {"severity", "warning"}});
  }
  return alerts;
}

// One alert per role whose main model no configured provider serves: every
// request routed there fails until the user chooses another.
void add_unserved_model_alerts(const config::AppConfig& cfg, bj::array& alerts) {
  // These are sent with severity error, stronger than the warning a fail-over gets.
  for (const auto& unserved : cfg.unserved_main_models())
    alerts.push_back(bj::object{{"type", "main_model_unserved"},
                                {"role", unserved.role},
                                {"model", unserved.model},
                                {"message", config::unserved_main_model_message(unserved.model)},
                                {"severity", "error"}});
}

// --- the pages' data ------------------------------------------------------------

asio::awaitable<http::Reply> routing_page_data(AdminContext& ctx, http::Request&) {
  // The time is read on the event loop before the blocking query, and it is the same clock value
  // that the queries compare stored timestamps against.
  const double now = ctx.clock->now();
  auto work = with_stats_db([now](SQLite::Database& db) { return routing_data(db, now); });
  bj::object data = co_await base::run_blocking(std::move(work));
  co_return http::Response::json(200, data);
}

asio::awaitable<http::Reply> overview_data(AdminContext& ctx, http::Request&) {
  // One config snapshot serves the whole reply, so the status, alerts and port all come from the
  // same settings.
  auto cfg = config::get_config();
  // The gateway's fail-over state and its live figures (each call bounded).
  auto [health, live] = co_await (core::fetch_health_from_service() && core::fetch_stats_from_service());
  bj::object failover;
  // The uptime from the context callback, or 0 without one, is only a fallback. The gateway's own
  // reported uptime replaces it.
  double uptime = ctx.uptime_seconds ? ctx.uptime_seconds() : 0.0;
  if (health && health->is_object()) {
    if (auto* f = health->get_object().if_contains("failover"); f && f->is_object()) failover = f->get_object();
    if (auto* u = health->get_object().if_contains("uptime_seconds"); u && u->is_number())
      uptime = u->to_number<double>();
  } else {
    // When the gateway does not answer, a fail-over state built from the config is used in its
    // place, so the page still lists every role.
    failover = idle_failover_status(*cfg);
  }
  std::tm local = ctx.clock->local_time(ctx.clock->now());
  // Clears the time of day. For example, 15:42:10 local becomes 00:00:00 on the same date, and
  // from_local turns that back into the midnight timestamp.
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  const double midnight = ctx.clock->from_local(local);
  struct Read {
    bj::object about;
    bj::object today;
    std::optional<PortMove> port_move;
    std::optional<std::string> start_failure;
    std::optional<std::string> files_problem;
  };
  // All the blocking reads share one trip to the blocking pool. The start-failure and
  // config-problem callbacks are optional; when either is unset, its field stays empty.
  auto read = [midnight, &ctx, port = cfg->server.port] {
    auto today = with_stats_db([midnight](SQLite::Database& db) { return today_figures(db, midnight); });
    return Read{core::get_about_info_blocking(), today(), port_move_blocking(ctx.data_dir, port),
                ctx.gateway_start_failure ? ctx.gateway_start_failure() : std::nullopt,
                ctx.config_files_problem ? ctx.config_files_problem() : std::nullopt};
  };
  Read figures = co_await base::run_blocking(read);
  // Running while the gateway answers its health probe: a gateway that
  // failed to start (or died) is no running one, whatever the record says.
  const bool running = health && health->is_object();
  // The version comes from the about info. at() throws if that object has no "version" key.
  bj::object status{{"running", running},
                    {"version", figures.about.at("version")},
                    {"host", cfg->server.host},
                    {"port", cfg->server.port},
                    {"uptime_seconds", uptime}};
  // Alerts come in this order: fail-over, unserved models, failing models, port move, and finally
  // the stopped gateway.
  bj::array alerts = failover_alerts(failover);
  // Models of a configuration the files no longer say would send the user
  // to settings that are not theirs; why the gateway is down says what to mend.
  if (!figures.files_problem) {
    add_unserved_model_alerts(*cfg, alerts);
    if (live && live->is_object())
      if (const bj::value* models = live->get_object().if_contains("models"); models && models->is_object())
        add_failing_model_alerts(failing_main_models(*cfg, models->get_object()), alerts);
  }
  if (figures.port_move) add_port_move_alert(*figures.port_move, alerts);
  // A recorded start failure is reported only while the health probe gets no answer.
  if (!running && figures.start_failure)
    alerts.push_back(bj::object{{"type", "gateway_stopped"},
                                {"reason", *figures.start_failure},
                                {"message", "网关未运行：" + *figures.start_failure},
                                {"severity", "error"}});
  co_return http::Response::json(
      200,
      bj::object{{"status", std::move(status)}, {"today", std::move(figures.today)}, {"alerts", std::move(alerts)}});
}

// Certificate details are read only when TLS is enabled and a certificate path is set. Any
// exception while reading leaves tls_info null, so a bad certificate does not make the settings
// page fail.
asio::awaitable<http::Reply> settings_data(AdminContext&, http::Request&) {
  auto cfg = config::get_config();
  bj::value tls_info = nullptr;
  if (cfg->server.tls_enabled && !cfg->server.tls_cert_path.empty()) {
    auto describe = [path = cfg->server.tls_cert_path]() -> std::optional<bj::object> {
      try {
        return server::get_cert_info_blocking(path);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    std::optional<bj::object> info = co_await base::run_blocking(std::move(describe));
    if (info) tls_info = std::move(*info);
  }
  const auto& s = cfg->server;
  const auto& a = cfg->auth;
  bj::object data{{"server", bj::object{{"host", s.host},
                                        {"port", s.port},
                                        {"advertise_mdns", s.advertise_mdns},
                                        {"allowed_hosts", bj::value_from(s.allowed_hosts)},
                                        {"tls_enabled", s.tls_enabled},
                                        {"tls_info", tls_info},
                                        {"trusted_proxies", bj::value_from(s.trusted_proxies)}}},
                  {"auth", bj::object{{"trusted_networks", bj::value_from(a.trusted_networks)},
                                      {"auto_block_enabled", a.auto_block_enabled},
                                      {"auto_block_failed_attempts", a.auto_block_failed_attempts},
                                      {"auto_block_window_minutes", a.auto_block_window_minutes},
                                      {"auto_block_block_hours", a.auto_block_block_hours}}}};
  co_return http::Response::json(200, bj::object{{"success", true}, {"data", std::move(data)}});
}

asio::awaitable<http::Reply> failover(AdminContext&, http::Request&) {
  auto cfg = config::get_config();
  // Unlike overview_data, this reply is live_failover_status alone, with no alerts around it.
  bj::object status = co_await live_failover_status(*cfg);
  co_return http::Response::json(200, status);
}

// --- /admin/keys ----------------------------------------------------------------

asio::awaitable<http::Reply> list_keys(AdminContext& ctx, http::Request& r) {
  // Each request opens its own AdminKeys on the data directory. A read error is logged and treated
  // as no keys, so the reply still says success with an empty list.
  auto list = [&ctx, include_revoked = include_revoked_of(r)] {
    try {
      return auth::AdminKeys(ctx.data_dir, *ctx.clock).list_admin_keys_blocking(include_revoked);
    } catch (const std::exception& e) {
      pages_routes_log()->warn("Admin keys unreadable: {}", e.what());
      return std::vector<auth::AdminKey>{};
    }
  };
  bj::array data;
  std::vector<auth::AdminKey> keys = co_await base::run_blocking(list);
  for (const auto& k : keys) data.push_back(key_record(k));
  co_return http::Response::json(200, bj::object{{"success", true}, {"data", std::move(data)}});
}

asio::awaitable<http::Reply> create_key(AdminContext& ctx, http::Request& r) {
  // The body must parse as a JSON object; anything else gets INVALID_JSON before any field is
  // checked.
  auto body = base::json::parse_object(r.body);
  if (!body) co_return key_failure(400, "INVALID_JSON", "Invalid JSON body");
  const NewKeyRequest asked = new_key_request(*body);
  if (asked.refusal) co_return *asked.refusal;
  try {
    // asked is captured by reference. It lives in this coroutine's frame, which stays alive across
    // the await below. Key initialization runs before every creation, and web is recorded as the
    // creator.
    auto create = [&ctx, &asked] {
      auth::AdminKeys keys(ctx.data_dir, *ctx.clock);
      keys.init_admin_keys_db_blocking();
      return keys.create_admin_key_blocking(asked.name, asked.scopes, asked.expires, std::string("web"));
    };
    std::pair<std::string, auth::AdminKey> created = co_await base::run_blocking(create);
    const std::string& full = created.first;
    const auth::AdminKey& key = created.second;
    co_return http::Response::json(
        200, bj::object{{"success", true},
                        {"data", bj::object{{"full_key", full},
                                            {"id", key.id},
                                            {"name", key.name},
                                            {"key_prefix", key.key_prefix},
                                            {"scopes", bj::value_from(key.scopes)},
                                            {"expires_at", optional_number(key.expires_at)},
                                            {"warning", "⚠️ Save full_key now — it will not be shown again."}}}});
  } catch (const auth::AdminKeyArgumentError& e) {
    co_return key_failure(400, "INVALID_SCOPE", e.what());
  } catch (const std::exception& e) {
    co_return key_failure(500, "CREATE_FAILED", e.what());
  }
}

asio::awaitable<http::Reply> revoke_key(AdminContext& ctx, http::Request& r) {
  const std::optional<std::int64_t> id = key_id_of(r);
  // This refusal uses a detail field, unlike the success/error shape of the other key replies.
  if (!id) co_return http::Response::json(422, bj::object{{"detail", "key_id must be an integer"}});
  auto revoke = [&ctx, id = *id] {
    return auth::AdminKeys(ctx.data_dir, *ctx.clock).revoke_admin_key_blocking(id, "web");
  };
  const bool revoked = co_await base::run_blocking(revoke);
  // revoke_admin_key_blocking returned false for this id, which is answered as a 404.
  if (!revoked) co_return key_failure(404, "NOT_FOUND", "Key not found");
  co_return http::Response::json(200, bj::object{{"success", true}});
}

// Each row gives a method, a path pattern and a handler taking AdminContext. The router that
// router_of builds binds them to the context given to build_pages_router.
constexpr Route<AdminContext> PAGE_ROUTES[] = {
    {"GET", "/admin/routing/data", routing_page_data},
    {"GET", "/admin/overview/data", overview_data},
    {"GET", "/admin/settings/data", settings_data},
    {"GET", "/admin/failover", failover},
    {"GET", "/admin/keys", list_keys},
    {"POST", "/admin/keys", create_key},
    {"DELETE", "/admin/keys/{key_id}", revoke_key},
};

}  // namespace

// The static assets and pages first, then the data routes.
http::Router build_pages_router(AdminContext& ctx) {
  // Headroom-guide and dashboard get the explanatory missing-template page. The seven pages in the
  // list get a plain 404 instead. The data routes are added last.
  http::Router router;
  for (const Asset& asset : ASSETS) add_asset(router, asset);
  add_page(router, "/admin/headroom-guide", "headroom_guide.html", true);
  add_page(router, "/admin/dashboard", "dashboard.html", true);
  for (const auto& [path, file] :
       std::vector<std::pair<std::string, std::string>>{{"/admin/overview", "overview.html"},
                                                        {"/admin/settings", "settings.html"},
                                                        {"/admin/routing", "routing.html"},
                                                        {"/admin/categories-page", "categories.html"},
                                                        {"/admin/entries-page", "entries.html"},
                                                        {"/admin/compress-page", "compress.html"},
                                                        {"/admin/feedback-page", "feedback.html"}})
    add_page(router, path, file, false);
  router.include(router_of(ctx, PAGE_ROUTES));
  return router;
}

}  // namespace lumaro::admin
