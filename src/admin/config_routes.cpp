// /admin/config: the masked configuration view, the save of the dashboard's
// edits (secrets kept out of default.yaml), the reload, and the copy of the
// configuration to and from the account on the web platform.

#include "admin/access_control.h"
#include "admin/admin_routers.h"
#include "admin/auth_routes.h"
#include "admin/config_view.h"
#include "admin/route_table.h"
#include "auth/device.h"
#include "auth/permission.h"
#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "config/config_save.h"
#include "core/gateway_client.h"
#include "http/client.h"
#include "http/secure_url.h"
#include "stats/category_store.h"

#include <algorithm>
#include <ctime>

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

base::Logger config_routes_log() { return base::logger("lumaro.admin.config"); }

// Sent to the platform as "app_version", but only in PUT or POST bodies made with the service
// token.
constexpr const char* APP_VERSION = "1.0.0";

http::Response answer(int status, bj::object body) { return http::Response::json(status, body); }

// Every plain error from these routes has the same shape: {"status": "error", "message": ...} with
// the given HTTP status.
http::Response config_error(int status, std::string message) {
  return answer(status, {{"status", "error"}, {"message", std::move(message)}});
}

// https anywhere, plain http only to this machine (tests): a password never
// crosses the network in clear.
bool may_send_password(const std::string& base) { return http::https_or_loopback(base); }

// With service_token only the configured token identifies the caller. With password the user's
// password is also sent: in the body for PUT or POST, or in the X-User-Password header for GET or
// DELETE.
enum class CloudAuth { service_token, password };

// One request to the platform's configuration copy; never throws: every
// failure is a result with `status` "error" and a message for the user.
struct CloudRequest {
  CloudAuth auth = CloudAuth::service_token;
  std::string method;
  std::string path;
  bj::object payload;
  std::string password;
  // Seconds. The first of the three client timeouts is capped at 10, so the default of 30 gives
  // 10, 30, 30.
  double timeout = 30.0;
};

// Checks run in this order before anything is sent: base URL, token (service_token mode only),
// user ID, then https for password mode. After that it gathers the device identity, builds the
// body or query for the method, sends the request, and turns transport errors and HTTP statuses
// into one result object.
asio::awaitable<bj::object> send_to_web_cloud(CloudRequest req) {
  const CloudAuth auth = req.auth;
  const std::string& method = req.method;
  bj::object& payload = req.payload;
  const std::string& password = req.password;
  auto cfg = config::get_config();
  std::string base(base::text::rstrip(cfg->web_url, "/"));
  auto failure = [](std::string message) { return bj::object{{"status", "error"}, {"message", std::move(message)}}; };
  // Not signed in to the platform: the route answers 401, as for a refused sign-in.
  auto signed_out = [&failure](std::string message) {
    bj::object r = failure(std::move(message));
    r["signed_out"] = true;
    return r;
  };
  // A missing base URL is a plain failure without "signed_out", so export_answer maps it to 500,
  // not 401.
  if (base.empty()) co_return failure("未配置 KATO-web 服务器地址");
  if (auth == CloudAuth::service_token && cfg->service_token.empty())
    co_return signed_out("未配置 service_token，请先登录");
  std::string user_id;
  // A failing permission store counts the same as no user ID: the caller is treated as signed out.
  try {
    user_id = auth::get_permission_store().fields().user_id;
  } catch (const std::exception&) {
  }
  if (user_id.empty()) co_return signed_out("未获取到用户 ID，请先登录");
  if (auth == CloudAuth::password && !may_send_password(base)) {
    bj::object r = failure("云端地址未使用 HTTPS，未发送密码");
    // Carries status_code 400, so import_answer answers 400 for this refusal instead of 500.
    r["status_code"] = 400;
    co_return r;
  }

  // The service token header is sent in both modes, even when it is empty in password mode.
  http::Headers headers{{"X-Service-Token", cfg->service_token}, {"Content-Type", "application/json"}};
  // Runs on the blocking pool. The device ID is only looked up with the service token. A lookup
  // that throws leaves it empty, and then the X-Device-Id header is left out.
  auto identity = [auth] {
    std::pair<std::string, std::string> id{auth::get_device_name(), ""};
    if (auth == CloudAuth::service_token) {
      try {
        id.second = auth::get_device_id_blocking();
      } catch (const std::exception&) {
      }
    }
    return id;
  };
  std::pair<std::string, std::string> ids = co_await base::run_blocking(identity);
  const std::string& device_name = ids.first;
  const std::string& device_id = ids.second;
  if (!device_name.empty()) headers.emplace_back("X-Device-Name", device_name);
  if (!device_id.empty()) headers.emplace_back("X-Device-Id", device_id);

  std::string url = base + req.path;
  std::string body;
  // req is owned by value, so adding user_id, password or app_version to its payload touches no
  // caller's object.
  if (method == "PUT" || method == "POST") {
    if (auth == CloudAuth::password) payload["password"] = password;
    payload["user_id"] = user_id;
    if (auth == CloudAuth::service_token) payload["app_version"] = APP_VERSION;
    body = base::json::dump(payload);
  } else if (method == "GET" || method == "DELETE") {
    if (auth == CloudAuth::password) {
      url += "?user_id=" + quote(user_id);
      headers.emplace_back("X-User-Password", password);
    }
  } else {
    // Any other method fails here, before any connection is made.
    co_return failure("不支持的 HTTP 方法: " + method);
  }

  http::Client client(co_await asio::this_coro::executor);
  http::ClientRequest request(method, url, std::move(headers), std::move(body),
                              http::Timeouts{std::min(10.0, req.timeout), req.timeout, req.timeout});
  auto r = co_await client.request(std::move(request));
  // Transport failures never carry status_code. Any of the three timeouts gets the timeout
  // message, connect_error names the base URL, and other errors fall back to the error kind's name
  // when the error has no message.
  if (!r) {
    const auto& e = r.error();
    if (e.kind == http::ErrorKind::connect_timeout || e.kind == http::ErrorKind::read_timeout ||
        e.kind == http::ErrorKind::write_timeout)
      co_return failure("连接云端超时，请检查网络");
    if (e.kind == http::ErrorKind::connect_error) co_return failure("无法连接到云端服务器 (" + base + ")");
    co_return failure("请求云端失败: " + (e.message.empty() ? std::string(http::to_string(e.kind)) : e.message));
  }
  const int status = r.value().status;
  bj::object parsed;
  boost::system::error_code ec;
  bj::value v = bj::parse(r.value().body, ec);
  // A body that is not a JSON object is kept whole as "message", so the server's text still
  // reaches the user.
  if (!ec && v.is_object()) parsed = std::move(v.get_object());
  else parsed["message"] = r.value().body;
  std::string message = base::json::get_string(parsed, "message");
  std::string code = base::json::get_string(parsed, "error_code");
  if (status == 401 || status == 403) {
    bj::object out{{"status", "error"}, {"status_code", status}};
    // In password mode the server's own error_code, for example a wrong-password code, is passed
    // on. Otherwise, or if the server gave none, the code is "unauthorized".
    out["error_code"] = auth == CloudAuth::password && !code.empty() ? code : "unauthorized";
    out["message"] = !message.empty() ? message : auth == CloudAuth::password ? "密码验证失败" : "认证失败";
    co_return out;
  }
  if (status >= 400) {
    bj::object out{{"status", "error"}, {"status_code", status}};
    out["message"] = !message.empty() ? message : "请求失败 (HTTP " + std::to_string(status) + ")";
    // error_code is only set in password mode, and there it may be an empty string.
    if (auth == CloudAuth::password) out["error_code"] = code;
    co_return out;
  }
  bj::object out{{"status", "ok"}, {"status_code", status}};
  // The server's fields are copied after status and status_code, so a server field with either
  // name replaces it.
  for (auto& [k, val] : parsed) out[k] = val;
  co_return out;
}

std::string utc_now_text() {
  // Formats the time as UTC "YYYY-MM-DDTHH:MM:SSZ", which is 20 characters plus the terminator and
  // fits in buf.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Models and concurrency come from the same view that GET /admin/config serves, without failover.
// Server, volcano and provider values are read straight from the config. Each provider contributes
// only its URLs, models, capabilities and time_control.
asio::awaitable<bj::object> export_payload(AdminContext& ctx) {
  auto cfg = config::get_config();
  bj::object view = config_view_without_failover(*cfg);
  // at() throws if the view lacks a section. export_cloud catches that and answers 500.
  const bj::object& models = view.at("models").as_object();
  const bj::object& conc = view.at("concurrency").as_object();
  bj::object out{{"schema_version", "1.0"}, {"app", "KATO-app"}, {"exported_at", utc_now_text()}};
  out["device_name"] = auth::get_device_name();
  out["server"] = bj::object{{"host", cfg->server.host}, {"port", cfg->server.port}};
  out["volcano"] = bj::object{{"anthropic_url", cfg->volcano.anthropic_url},
                              {"openai_url", cfg->volcano.openai_url},
                              {"responses_url", cfg->volcano.responses_url}};
  bj::object m;
  // A fixed key list: any other model settings in the view are not exported, and a missing key
  // throws.
  for (const char* k :
       {"classifier", "flash", "pro", "medium", "classifier_provider", "flash_provider", "medium_provider",
        "pro_provider", "classifier_backups", "flash_backups", "medium_backups", "pro_backups"})
    m[k] = models.at(k);
  out["models"] = std::move(m);
  bj::object providers;
  for (const auto& p : cfg->providers) {
    bj::object e{{"openai_url", p.openai_url},
                 {"anthropic_url", p.anthropic_url},
                 {"responses_url", p.responses_url},
                 {"models", bj::value_from(p.models)},
                 {"model_capabilities", p.model_capabilities}};
    // An empty time_control is exported as JSON null, not "".
    e["time_control"] = p.time_control.empty() ? bj::value(nullptr) : bj::value(p.time_control);
    // Providers are keyed by name, so a second provider with the same name replaces the first.
    providers[p.name] = std::move(e);
  }
  out["providers"] = std::move(providers);
  bj::object c;
  for (const char* k : {"per_model", "queue_timeout", "queue_max_size", "classifier_backup_cooldowns",
                        "flash_backup_cooldowns", "medium_backup_cooldowns", "pro_backup_cooldowns", "scheduling_mode"})
    c[k] = conc.at(k);
  out["concurrency"] = std::move(c);
  bj::array categories;
  // Only user-made categories are exported, and builtin ones are skipped. A listing failure is
  // logged and the export continues with an empty array instead of failing.
  if (ctx.categories) {
    try {
      auto list = [&ctx] { return ctx.categories->list_all_blocking(); };
      std::vector<stats::Category> all = co_await base::run_blocking(list);
      for (const auto& cat : all) {
        if (cat.is_builtin) continue;
        categories.push_back(bj::object{{"id", cat.id},
                                        {"display_name", cat.display_name},
                                        {"model_main", cat.model_main},
                                        {"model_backup", cat.model_backup},
                                        {"enabled", cat.enabled},
                                        {"priority", cat.priority},
                                        {"is_builtin", false}});
      }
    } catch (const std::exception& e) {
      config_routes_log()->warn("Categories left out of the cloud export: {}", e.what());
    }
  }
  out["categories"] = std::move(categories);
  co_return out;
}

// Returns false for malformed JSON and for valid non-object JSON such as "[]" or "42". out is only
// written on success.
bool is_object_body(const std::string& body, bj::object& out) {
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec || !v.is_object()) return false;
  out = std::move(v.get_object());
  return true;
}

// The answer to an export from the platform's answer to the upload.
http::Response export_answer(const bj::object& result) {
  // A missing message becomes a generic "unknown error" text.
  std::string msg = base::json::get_string(result, "message");
  if (msg.empty()) msg = "未知错误";
  if (base::json::get_string(result, "status") == "ok") {
    config_routes_log()->info("Configuration exported to cloud successfully");
    return answer(200, {{"status", "ok"}, {"message", "配置已保存到云端"}});
  }
  // The mapping is: ok gives 200; signed_out gives 401; a platform 401 or 403 gives 401 with
  // "unauthorized". Anything else, including the https refusal and transport errors, gives 500.
  if (result.contains("signed_out")) return config_error(401, "保存到云端失败：" + msg);
  auto code = result.find("status_code");
  if (code != result.end() && code->value().is_int64() &&
      (code->value().get_int64() == 401 || code->value().get_int64() == 403))
    return answer(
        401, {{"status", "error"}, {"error_code", "unauthorized"}, {"message", "云端认证失败：" + msg + "，请先登录"}});
  return config_error(500, "保存到云端失败：" + msg);
}

// The answer to an import from the platform's answer to the download.
http::Response import_answer(const bj::object& result) {
  // An error keeps the platform's status_code when present, so a 403 stays 403 and the https
  // refusal stays 400. Results without one, such as signed_out or transport failures, become 500.
  if (base::json::get_string(result, "status") == "error") {
    int status = 500;
    if (auto it = result.find("status_code"); it != result.end() && it->value().is_int64())
      status = static_cast<int>(it->value().get_int64());
    std::string msg = base::json::get_string(result, "message");
    if (msg.empty()) msg = "未知错误";
    return answer(status, {{"status", "error"},
                           {"error_code", base::json::get_string(result, "error_code")},
                           {"message", "从云端恢复失败：" + msg}});
  }
  auto data = result.find("data");
  // "Nothing to restore" means data is missing, null, an empty object or an empty string. An empty
  // array counts as content.
  bool empty = data == result.end() || data->value().is_null() ||
               (data->value().is_object() && data->value().get_object().empty()) ||
               (data->value().is_string() && data->value().get_string().empty());
  if (empty) return config_error(404, "云端没有可恢复的配置");
  config_routes_log()->info("Configuration imported from cloud successfully");
  // The configuration is only returned to the dashboard, not applied. Applying it is a separate
  // save through /admin/config/update.
  return answer(200, {{"status", "ok"}, {"message", "已从云端获取配置，请确认后应用"}, {"data", data->value()}});
}

// --- /admin/config ----------------------------------------------------------------

asio::awaitable<http::Reply> get_config_view(AdminContext&, http::Request&) {
  auto cfg = config::get_config();
  bj::object view = config_view_without_failover(*cfg);
  // Failover is the only part computed live, and it is awaited apart from the static view.
  view["failover"] = co_await live_failover_status(*cfg);
  co_return http::Response::json(200, view);
}

// The body must be a JSON object and pass config_payload_error before anything is written. The
// file is saved and then reloaded in one blocking job, in that order, so the reload reads the new
// file. Only after that is the limiter hook awaited.
asio::awaitable<http::Reply> update_config(AdminContext& ctx, http::Request& r) {
  bj::object payload;
  if (!is_object_body(r.body, payload)) co_return config_error(400, "Invalid JSON body");
  if (auto why = config::config_payload_error(payload)) co_return config_error(400, *why);
  try {
    auto save = [&payload] {
      config::save_config_file_blocking(config::ConfigFiles::current_blocking(), payload);
      config::reload_config_blocking();
    };
    co_await base::run_blocking(save);
    if (ctx.configure_limiter) co_await ctx.configure_limiter();
    config_routes_log()->info("Config updated and reloaded via dashboard");
  } catch (const std::exception& e) {
    config_routes_log()->error("Config update failed: {}", e.what());
    // An exception from the limiter hook also lands here, after the file has already been written
    // and reloaded, so a 500 does not mean nothing changed.
    co_return config_error(500, std::string("保存配置失败: ") + e.what());
  }
  co_return answer(200, {{"status", "ok"}, {"message", "Configuration saved and reloaded"}});
}

asio::awaitable<http::Reply> reload_config(AdminContext& ctx, http::Request&) {
  // Rereads the configuration from disk without writing anything. The limiter hook is then awaited
  // when it is set.
  auto reload = [] { config::reload_config_blocking(); };
  co_await base::run_blocking(reload);
  if (ctx.configure_limiter) co_await ctx.configure_limiter();
  co_return answer(200, {{"status", "ok"}, {"message", "Configuration reloaded"}});
}

// --- the web platform's copy --------------------------------------------------------

asio::awaitable<http::Reply> export_cloud(AdminContext& ctx, http::Request&) {
  // Exceptions from building the payload, such as a missing view key, are caught below and
  // answered with 500.
  try {
    bj::object payload = co_await export_payload(ctx);
    CloudRequest req{CloudAuth::service_token, "PUT", "/api/config/sync",
                     std::move(payload),       "",    ctx.cloud_timeout_seconds};
    bj::object result = co_await send_to_web_cloud(std::move(req));
    co_return export_answer(result);
  } catch (const std::exception& e) {
    config_routes_log()->error("Cloud export failed: {}", e.what());
    co_return config_error(500, std::string("保存到云端失败: ") + e.what());
  }
}

// A password is required. The request is a GET, so the password travels in a header and the user
// ID in the query string, and only over https or to loopback.
asio::awaitable<http::Reply> import_cloud(AdminContext& ctx, http::Request& r) {
  bj::object body;
  if (!is_object_body(r.body, body)) co_return config_error(400, "Invalid JSON body");
  std::string password = base::json::get_string(body, "password");
  if (password.empty()) co_return config_error(400, "请输入登录密码");
  try {
    CloudRequest req{CloudAuth::password, "GET", "/api/config/sync", {}, password, ctx.cloud_timeout_seconds};
    bj::object result = co_await send_to_web_cloud(std::move(req));
    co_return import_answer(result);
  } catch (const std::exception& e) {
    config_routes_log()->error("Cloud import failed: {}", e.what());
    co_return config_error(500, std::string("从云端恢复失败: ") + e.what());
  }
}

// The read is a GET; every route that changes or moves configuration is a POST.
constexpr Route<AdminContext> CONFIG_ROUTES[] = {
    {"GET", "/admin/config", get_config_view},
    {"POST", "/admin/config/update", update_config},
    {"POST", "/admin/config/reload", reload_config},
    {"POST", "/admin/config/export-cloud", export_cloud},
    {"POST", "/admin/config/import-cloud", import_cloud},
};

}  // namespace

// Binds ctx into every handler of the table above.
http::Router build_config_router(AdminContext& ctx) { return router_of(ctx, CONFIG_ROUTES); }

}  // namespace lumaro::admin
