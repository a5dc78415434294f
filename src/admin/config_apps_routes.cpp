// /admin/config-apps: the agent applications the gateway can configure, their
// installation state on this machine, manual guides for clients elsewhere,
// apply, rollback and backups, the configuration agent's prompts and mode,
// and the configuration report. The routes only adapt: every service is made
// per request from the context's factories and runs on the worker pool,
// except the strategy router, which runs on the loop and uses the pool itself.
// The detection cache is the router's one state; it lives on the loop.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <variant>

#include "admin/admin_routers.h"
#include "admin/error_answers.h"
#include "admin/route_table.h"
#include "admin/sign_in_pages.h"
#include "auto_config/apps/models.h"
#include "auto_config/apps/token_check.h"
#include "auto_config/converters/env_converter.h"
#include "auto_config/converters/json_converter.h"
#include "auto_config/converters/toml_converter.h"
#include "auto_config/converters/yaml_converter.h"
#include "auto_config/port_move.h"
#include "base/blocking.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/text.h"
#include "config/config.h"
#include "core/network.h"
#include "stats/entry.h"
#include "stats/entry_store.h"

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace svc = auto_config::services;
using auto_config::AppInfo;
using auto_config::ConfigScript;
using auto_config::DetectedApp;

// Each call looks up the named logger instead of keeping its own copy.
base::Logger config_apps_routes_log() { return base::logger("lumaro.admin.config_apps"); }

// A refusal of the request's input, answered before any service runs.
struct Refusal {
  int status;
  std::string message;
};

bj::array texts(const std::vector<std::string>& items) {
  bj::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

// Closes a per-request service when the work ends, also after an error.
template <class T>
struct Closing {
  T& service;
  ~Closing() {
    try {
      service.close_blocking();
    } catch (const std::exception& e) {
      config_apps_routes_log()->warn("closing a configuration service failed: {}", e.what());
    }
  }
};

// Closes the request's strategy router when the route ends, also after an
// error; the router's close never blocks, so the guard may run on the loop.
struct ClosingRouter {
  svc::StrategyRouter& router;
  ~ClosingRouter() { router.close(); }
};

// ---- manual guide ----

// What a file rule puts into the application's file, as the application
// reads it: a TOML, YAML or environment file's text as its writer makes it
// of the template or the mappings (what an apply writes into a new file);
// otherwise the template's dot paths as nested maps and the entries its list
// operations add, with the variables filled in.
bj::value file_content(const auto_config::ConfigFileEntry& file, const auto_config::Variables& variables) {
  if (file.format == "toml" || file.format == "yaml" || file.format == "env") {
    try {
      const std::filesystem::path path = file.path;
      if (file.format == "env")
        return bj::string(auto_config::render_env(std::nullopt, path, file.env_mappings, variables, true));
      return bj::string(file.format == "toml"
                            ? auto_config::render_toml(std::nullopt, path, file.template_, variables, true)
                            : auto_config::render_yaml(std::nullopt, path, file.template_, variables, true));
    } catch (const std::exception& e) {
      // A template this writer cannot write as text is shown as the map.
      config_apps_routes_log()->debug("{} shown as a map: {}", file.path, e.what());
    }
  }
  bj::object document;
  // Each template key is a dot path, and deep_set nests it, so {"a.b": v} becomes {"a": {"b": v}},
  // with v resolved against the variables.
  for (const auto& [path, value] : file.template_)
    auto_config::deep_set(document, path, auto_config::resolve_template(value, variables));
  bj::value out = std::move(document);
  // An operation that is not an object is skipped, and one with no entry adds a resolved null.
  for (const auto& op : file.array_operations) {
    if (!op.is_object()) continue;
    const auto* entry = op.get_object().if_contains("entry");
    bj::value item = auto_config::resolve_template(entry ? *entry : bj::value(nullptr), variables);
    const std::string path = base::json::get_string(op.get_object(), "path");
    // An empty path or "$root" makes the whole content an array and appends to it; when the
    // content was still the map built from the template, that map is replaced.
    if (path.empty() || path == "$root") {
      if (!out.is_array()) out = bj::array();
      out.get_array().push_back(std::move(item));
    } else if (out.is_object()) {
      auto_config::deep_set(out.get_object(), path, bj::array{std::move(item)});
    }
  }
  return out;
}

// `variables`: when a token was chosen, its base URL and masked key; the
// guide then shows what to write instead of the script's placeholders.
bj::object guide_of(const ConfigScript& script, const std::string& method, bool protocol_override,
                    const std::optional<auto_config::Variables>& variables) {
  bj::array files;
  for (const auto& f : script.config_files) {
    // A file's single platform is added to its list of platforms unless the list already names it.
    auto platforms = f.platforms;
    if (f.platform && std::find(platforms.begin(), platforms.end(), *f.platform) == platforms.end())
      platforms.push_back(*f.platform);
    bj::object file{{"path", f.path}, {"format", f.format}, {"template", f.template_}, {"platforms", texts(platforms)}};
    // Without a chosen token, the content is filled from an empty set of variables.
    file["content"] = file_content(f, variables.value_or(auto_config::Variables{}));
    files.push_back(std::move(file));
  }
  // Without variables, commands and env values keep the script's placeholders exactly as written.
  auto fill = [&](const std::string& text) { return variables ? auto_config::substitute(text, *variables) : text; };
  bj::array commands;
  if (script.cli_config)
    for (const auto& c : script.cli_config->set_commands)
      commands.push_back(bj::object{{"command", fill(c.command)}, {"description", c.description}});
  bj::object env = script.env_vars;
  // Only string env values are filled in; numbers and other values pass through unchanged.
  if (variables)
    for (auto& [name, value] : env)
      if (value.is_string()) value = fill(std::string(value.get_string()));
  // The script's own config_method wins over the one passed in. When both are empty, the guide
  // says "file".
  std::string effective = !script.config_method.empty() ? script.config_method : method;
  return {{"config_method", effective.empty() ? "file" : effective},
          {"config_files", std::move(files)},
          {"env_vars", std::move(env)},
          {"cli_commands", std::move(commands)},
          {"notes", script.notes.value_or("")},
          {"protocol_override", protocol_override}};
}

// The guide of one application: its built-in script, else the registry's
// (when a client is at hand), with the protocol's variant when it has one.
bj::object manual_guide_blocking(svc::RegistryClient& registry, svc::ConfigExecutor* executor,
                                 const std::string& app_id, const std::string& method,
                                 const std::optional<std::string>& protocol,
                                 const std::optional<auto_config::Variables>& variables = std::nullopt) {
  // The built-in script is tried first. An unreadable built-in script is logged and the registry
  // is asked instead, and a registry failure is logged too, so the guide is always answered.
  std::optional<ConfigScript> script;
  if (auto builtin = registry.builtin_script(app_id)) {
    try {
      script = ConfigScript::from_dict(*builtin, method);
    } catch (const std::exception& e) {
      config_apps_routes_log()->warn("built-in script of {} unreadable: {}", app_id, e.what());
    }
  }
  if (!script) {
    try {
      script = registry.get_script_blocking(app_id, method);
    } catch (const std::exception& e) {
      config_apps_routes_log()->warn("script of {} unavailable: {}", app_id, e.what());
    }
  }
  if (!script) {
    // With no script, an empty one with an empty method still yields a guide shaped like the
    // others, using the caller's method or "file".
    ConfigScript none;
    none.config_method = "";
    return guide_of(none, method, false, variables);
  }
  // The protocol variant needs an executor. app_item passes none, so the list's guides never show
  // a variant, and protocol_override is true only when a variant was found.
  if (protocol && executor) {
    if (auto varied = executor->apply_protocol_override(*script, *protocol))
      return guide_of(*varied, method, true, variables);
  }
  return guide_of(*script, method, false, variables);
}

// ---- the application list ----

using DetectionMap = std::map<std::string, DetectedApp, std::less<>>;

// The router's detection cache; touched only on the dashboard's loop.
struct DetectionCache {
  bool filled = false;
  DetectionMap map;
};

DetectionMap detection_map(const std::vector<DetectedApp>& found) {
  DetectionMap out;
  // When two detections share an app_id, the later one wins.
  for (const auto& d : found) out[d.app_id] = d;
  return out;
}

// The protocol names are the keys of the built-in script's protocol_overrides. A value that is not
// an object gives an empty list.
std::vector<std::string> variant_protocols(const std::optional<bj::object>& script) {
  std::vector<std::string> out;
  if (!script) return out;
  if (const auto* o = script->if_contains("protocol_overrides"); o && o->is_object())
    for (const auto& kv : o->get_object()) out.emplace_back(kv.key());
  return out;
}

bj::object app_item(svc::RegistryClient& registry, const AppInfo& app, const DetectionMap* detections, bool remote,
                    int gateway_port) {
  // The built-in script's method is preferred over the registry's app info.
  std::string method = registry.builtin_config_method(app.id).value_or(app.config_method);
  // With no detection map (a remote peer), or no entry for this app, installed and needs_apply are
  // false and detected is null.
  const DetectedApp* d = nullptr;
  if (detections)
    if (auto it = detections->find(app.id); it != detections->end()) d = &it->second;
  bj::object item{{"id", app.id},
                  {"name", app.name},
                  {"description", app.description},
                  {"category", app.category},
                  {"protocols", texts(app.protocols)},
                  {"platforms", texts(app.platforms)},
                  {"icon_url", app.icon_url},
                  {"homepage", app.homepage},
                  {"installed", d && d->installed()},
                  {"detected", d ? bj::value(d->to_dict()) : bj::value(nullptr)},
                  {"needs_apply", d && auto_config::needs_apply(*d, gateway_port)},
                  {"needs_apply_note", d ? auto_config::needs_apply_note(*d, gateway_port) : ""},
                  {"gateway_port", gateway_port},
                  {"config_method", method},
                  {"protocol_overrides", texts(variant_protocols(registry.builtin_script(app.id)))}};
  // Only remote peers get a manual guide, since detection on this machine says nothing about
  // theirs.
  item["manual_guide"] =
      remote ? bj::value(manual_guide_blocking(registry, nullptr, app.id, method, std::nullopt)) : bj::value(nullptr);
  return item;
}

// ---- request bodies ----

std::optional<std::int64_t> integer_of(std::string_view text) {
  // One leading '+' is dropped before parsing, and the whole stripped text must parse. For
  // example, " +12 " gives 12, "12.5" and "abc" give nothing, and a value beyond 64 bits gives
  // nothing.
  text = base::text::strip(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The body as a JSON object, or std::nullopt (an empty body included).
std::optional<bj::object> json_body(const http::Request& req) { return base::json::parse_object(req.body); }

// `mode` when the body has one; else "agent" for the older `use_agent`, else "auto".
std::string mode_of(const bj::object& body) {
  // An empty mode string counts as absent.
  if (const auto* m = body.if_contains("mode"); m && m->is_string() && !m->get_string().empty())
    return std::string(m->get_string());
  const auto* agent = body.if_contains("use_agent");
  return agent && agent->is_bool() && agent->get_bool() ? "agent" : "auto";
}

std::optional<Refusal> check_apply_fields(const bj::object& body) {
  // Null is accepted for each field. The mode is checked before the flags, and the first bad flag
  // decides the message.
  if (const auto* m = body.if_contains("mode"); m && !m->is_string() && !m->is_null())
    return Refusal{400, "mode 必须是文本"};
  for (const char* flag : {"dry_run", "use_agent"})
    if (const auto* v = body.if_contains(flag); v && !v->is_bool() && !v->is_null())
      return Refusal{400, std::string(flag) + " 必须是布尔值"};
  return std::nullopt;
}

bool dry_run_of(const bj::object& body) {
  // A null or absent dry_run means a real apply; check_apply_fields has already refused values
  // that are not booleans.
  const auto* v = body.if_contains("dry_run");
  return v && v->is_bool() && v->get_bool();
}

std::string entry_id_of(const bj::object& body) {
  return std::string(base::text::strip(base::json::get_string(body, "entry_id")));
}

// The entry named by the body, read off the loop.
asio::awaitable<std::optional<stats::Entry>> read_entry(AdminContext* ctx, const std::string& id) {
  // A missing store throws out of the coroutine, not a 404. The id captured by reference stays
  // alive because the coroutine waits here until the read has finished.
  if (!ctx->entry_store) throw std::logic_error("config-apps: no entry store installed");
  auto read = [ctx, &id] { return ctx->entry_store->get_blocking(id); };
  co_return co_await base::run_blocking(read);
}

// ---- the configuration report ----

std::string text_or_empty(const bj::object& o, std::string_view key) {
  // A value that is not a string is written as JSON text, so 5 becomes "5"; absent and null both
  // become "".
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return "";
  return v->is_string() ? std::string(v->get_string()) : base::json::dump(*v);
}

// The report's feedback payload, or the refusal's text.
std::variant<bj::object, std::string> report_payload(const std::string& app_id, const bj::object& body) {
  bj::object result, env;
  // Absent or null result and env_info stand for empty objects; any other value that is not an
  // object is refused.
  if (const auto* r = body.if_contains("result"); r && !r->is_null()) {
    if (!r->is_object()) return std::string("result 必须是对象");
    result = r->get_object();
  }
  if (const auto* e = body.if_contains("env_info"); e && !e->is_null()) {
    if (!e->is_object()) return std::string("env_info 必须是对象");
    env = e->get_object();
  }
  double duration_ms = 0;
  if (const auto* d = result.if_contains("duration_ms"); d && !d->is_null()) {
    if (!d->is_number()) return std::string("duration_ms 必须是数字");
    duration_ms = d->to_number<double>();
  }
  // The verdict stays N/A unless verification is a boolean.
  std::string verdict = "N/A";
  if (const auto* v = result.if_contains("verification"); v && v->is_bool())
    verdict = v->get_bool() ? "通过" : "未通过";
  char seconds[64];
  // The duration is shown in seconds with one decimal, so 1234 ms becomes "1.2".
  std::snprintf(seconds, sizeof seconds, "%.1f", duration_ms / 1000.0);
  std::string content = "Agent 配置报告\nApp: " + app_id + "\n方式: " + text_or_empty(result, "config_method") +
                        "\n验证: " + verdict + "\n耗时: " + seconds + "s\n环境: " + text_or_empty(env, "os_info") +
                        " (" + text_or_empty(env, "cpu_arch") + ")";
  // The environment object itself also goes out as context_data.
  return bj::object{{"title", "Config Report: " + app_id},
                    {"content", content},
                    {"category", "config_report"},
                    {"priority", "normal"},
                    {"context_data", env}};
}

// The router's own state, shared by its routes.
struct ConfigApps {
  // The context is held by reference, so it must outlive the router; the cache is touched only
  // between awaits, on the loop.
  AdminContext& ctx;
  DetectionCache cache;
};

// The app named by the path.
std::string app_id_of(const http::Request& req) { return std::string(req.path_param("app_id")); }

// What an apply asks for: the entry to configure the apps with, whether it
// is a dry run, and the mode; or the refusal.
struct ApplyRequest {
  // When refusal is set, the other fields stay at their defaults and must not be read.
  std::optional<stats::Entry> entry{};
  bool dry_run = false;
  std::string mode{};
  std::optional<http::Response> refusal{};
};
asio::awaitable<ApplyRequest> apply_request(AdminContext& ctx, const bj::object& body) {
  // The field types are checked first, then entry_id, then the store is read, so every 400 comes
  // before any 404.
  if (auto refusal = check_apply_fields(body))
    co_return ApplyRequest{.refusal = error_answer(refusal->status, refusal->message)};
  const std::string entry_id = entry_id_of(body);
  if (entry_id.empty()) co_return ApplyRequest{.refusal = error_answer(400, "entry_id 必填")};
  std::optional<stats::Entry> entry = co_await read_entry(&ctx, entry_id);
  if (!entry) co_return ApplyRequest{.refusal = error_answer(404, "Entry '" + entry_id + "' 未找到")};
  co_return ApplyRequest{.entry = std::move(entry), .dry_run = dry_run_of(body), .mode = mode_of(body)};
}

// The body's app_ids (a list of texts, not empty); or the refusal's text.
std::variant<std::vector<std::string>, std::string> app_ids_of(const bj::object& body) {
  std::vector<std::string> app_ids;
  // An absent or null list counts as empty and is refused; a single element that is not a string
  // refuses the whole list.
  if (const auto* ids = body.if_contains("app_ids"); ids && !ids->is_null()) {
    if (!ids->is_array()) return std::string("app_ids 必须是列表");
    for (const auto& id : ids->get_array()) {
      if (!id.is_string()) return std::string("app_ids 必须是文本列表");
      app_ids.emplace_back(id.get_string());
    }
  }
  if (app_ids.empty()) return std::string("app_ids 不能为空");
  return app_ids;
}

// The body's backup_id (absent, null and "" mean the latest: nothing); or
// the refusal's text.
std::variant<std::optional<std::string>, std::string> backup_id_of(const bj::object& body) {
  const auto* b = body.if_contains("backup_id");
  if (!b || b->is_null()) return std::optional<std::string>();
  if (!b->is_string()) return std::string("backup_id 必须是文本");
  if (b->get_string().empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(b->get_string()));
}

// The ?refresh= of the list (0 when absent or empty); nothing when it is
// not an integer.
std::optional<std::int64_t> refresh_of(const http::Request& req) {
  auto q = req.query_param("refresh");
  // For example, ?refresh=1 forces detection, while ?refresh=abc gives nothing and list_apps
  // answers 400.
  if (!q || q->empty()) return 0;
  return integer_of(*q);
}

// --- GET /admin/config-apps, /list, /status, /backups, /agent-status, /prompts

asio::awaitable<http::Reply> config_apps_page(ConfigApps&, http::Request&) {
  auto read = [] {
    // The template is read from the resource folder on every request, and a missing file answers a
    // 500 page.
    return base::files::read_text_blocking(base::resource_root() / "src" / "admin" / "templates" / "config_apps.html");
  };
  std::optional<std::string> page = co_await base::run_blocking(read);
  if (!page) co_return dashboard_page(500, "<h1>模板文件不存在</h1>");
  co_return dashboard_page(200, std::move(*page));
}

asio::awaitable<http::Reply> list_apps(ConfigApps& apps, http::Request& req) {
  // Any peer that is not localhost counts as remote and gets neither detection nor cached results.
  const bool remote = !core::network::is_localhost(req.peer_address);
  const std::optional<std::int64_t> refresh = refresh_of(req);
  if (!refresh) co_return error_answer(400, "refresh 必须是整数");
  DetectionCache& cache = apps.cache;
  // The cache is used only for a local peer, once it has been filled, and when refresh is 0; any
  // other integer forces detection.
  const bool use_cache = !remote && cache.filled && *refresh == 0;
  std::shared_ptr<svc::RegistryClient> registry = apps.ctx.app_services.registry_client();
  std::shared_ptr<svc::AppDetector> detector;
  // A detector is made only when detection will actually run.
  if (!remote && !use_cache) detector = apps.ctx.app_services.app_detector();
  // The cached map is copied on the loop, so the pool thread never touches the router's cache.
  const DetectionMap cached = use_cache ? cache.map : DetectionMap{};

  struct Listed {
    bj::object sync_status;
    bj::array apps;
    std::optional<DetectionMap> fresh;
  };
  auto work = [registry, detector, &cached, remote, use_cache, entries = apps.ctx.entry_store,
               port = config::get_config()->server.port] {
    Closing<svc::RegistryClient> closing{*registry};
    Listed out;
    out.sync_status = registry->sync_status_blocking();
    const std::vector<AppInfo> apps = registry->list_apps_blocking();
    if (detector) out.fresh = detection_map(detector->detect_all_blocking(apps));
    // The tokens are looked at anew on every list, cached detection or not:
    // a token deleted or paused since leaves its app to be applied again.
    std::optional<DetectionMap> detections;
    // Token checks run on a copy. The fresh map is kept without them, so the cache never holds a
    // token state that may change before the next list.
    if (!remote) detections = use_cache ? cached : *out.fresh;
    if (detections && entries)
      for (auto& [id, d] : *detections) auto_config::check_token_blocking(d, *entries);
    for (const auto& app : apps)
      out.apps.push_back(app_item(*registry, app, detections ? &*detections : nullptr, remote, port));
    return out;
  };
  Listed listed = co_await base::run_blocking(std::move(work));
  // The cache is written back on the loop after the pool work ends, and only when detection ran.
  if (listed.fresh) {
    cache.map = std::move(*listed.fresh);
    cache.filled = true;
  }
  co_return http::Response::json(200, bj::object{{"apps", std::move(listed.apps)},
                                                 {"sync_status", std::move(listed.sync_status)},
                                                 {"cached", use_cache}});
}

// Always detects anew, and neither reads nor fills the list's cache.
asio::awaitable<http::Reply> installed_apps(ConfigApps& apps, http::Request&) {
  std::shared_ptr<svc::RegistryClient> registry = apps.ctx.app_services.registry_client();
  std::shared_ptr<svc::AppDetector> detector = apps.ctx.app_services.app_detector();
  auto work = [registry, detector, entries = apps.ctx.entry_store] {
    std::vector<AppInfo> apps;
    {
      // The registry is closed as soon as the apps are listed, before detection starts.
      Closing<svc::RegistryClient> closing{*registry};
      apps = registry->list_apps_blocking();
    }
    bj::array found;
    for (auto& d : detector->detect_all_blocking(apps)) {
      // Only installed apps are returned, each with its token checked when an entry store exists.
      if (!d.installed()) continue;
      if (entries) auto_config::check_token_blocking(d, *entries);
      found.push_back(d.to_dict());
    }
    return found;
  };
  bj::array found = co_await base::run_blocking(std::move(work));
  const auto count = static_cast<std::int64_t>(found.size());
  co_return http::Response::json(200, bj::object{{"installed_count", count}, {"apps", std::move(found)}});
}

asio::awaitable<http::Reply> list_backups(ConfigApps& apps, http::Request&) {
  std::shared_ptr<svc::ConfigExecutor> executor = apps.ctx.app_services.config_executor();
  auto work = [executor] { return executor->get_backups_blocking(); };
  bj::array backups = co_await base::run_blocking(std::move(work));
  co_return http::Response::json(200, bj::object{{"backups", std::move(backups)}});
}

// The configuration agent runs on the pro model: available when it is set
// and a configured provider serves it.
asio::awaitable<http::Reply> agent_status(ConfigApps&, http::Request&) {
  auto cfg = config::get_config();
  const std::string& pro = cfg->models.pro;
  if (pro.empty())
    co_return http::Response::json(200,
                                   bj::object{{"available", false},
                                              {"model", nullptr},
                                              {"message", "未配置复杂问题模型，请先配置 Provider 和复杂问题模型"}});
  // When a pro model is named but no configured provider serves it, the answer names the model and
  // explains why it is not available.
  if (!cfg->serves_model(pro))
    co_return http::Response::json(
        200, bj::object{{"available", false}, {"model", pro}, {"message", config::unserved_main_model_message(pro)}});
  co_return http::Response::json(
      200, bj::object{{"available", true}, {"model", pro}, {"message", "已配置复杂问题模型，Agent 智能配置可用"}});
}

asio::awaitable<http::Reply> list_prompts(ConfigApps& apps, http::Request&) {
  std::shared_ptr<svc::PromptStore> store = apps.ctx.app_services.prompt_store();
  auto work = [store] { return store->list_prompts_blocking(); };
  bj::array prompts = co_await base::run_blocking(std::move(work));
  const auto total = static_cast<std::int64_t>(prompts.size());
  co_return http::Response::json(200, bj::object{{"prompts", std::move(prompts)}, {"total", total}});
}

// --- POST /admin/config-apps/report, /apply-all ------------------------------

asio::awaitable<http::Reply> send_report(ConfigApps& apps, http::Request& req) {
  // Every answer is 200: a failure shows up as status "error" with its message.
  auto failed = [](const std::string& message) {
    return http::Response::json(200, bj::object{{"status", "error"}, {"message", message}});
  };
  auto body = json_body(req);
  if (!body) co_return failed("Invalid JSON");
  const auto* consent = body->if_contains("user_consent");
  const std::string app_id = base::json::get_string(*body, "app_id");
  // Without explicit consent or an app_id, nothing is sent and the answer is "skipped".
  if (!(consent && consent->is_bool() && consent->get_bool()) || app_id.empty())
    co_return http::Response::json(200, bj::object{{"status", "skipped"}});
  auto payload = report_payload(app_id, *body);
  if (auto* refusal = std::get_if<std::string>(&payload)) co_return failed(*refusal);
  core::FeedbackService* feedback = apps.ctx.feedback;
  // The payload holds the object here, since the refusal case returned earlier; it is captured by
  // reference while the coroutine waits.
  auto send = [feedback, &payload] { return feedback->submit_blocking(std::get<bj::object>(payload)); };
  try {
    bj::object answer = co_await base::run_blocking(send);
    co_return http::Response::json(200, answer);
  } catch (const std::exception& e) {
    config_apps_routes_log()->error("Config report error: {}", e.what());
    co_return failed(e.what());
  }
}

// Apps applied again at the gateway's port: once no app is left at another
// port, the port move is done with and the overview stops asking for it.
asio::awaitable<void> end_port_move(const AdminContext& ctx) {
  // The services and data folder are copied into the work. A failure is only logged, so an apply's
  // answer does not depend on it.
  auto work = [apps = ctx.app_services, dir = ctx.data_dir, port = config::get_config()->server.port] {
    try {
      svc::end_port_move_when_none_left_blocking(apps, dir, port);
    } catch (const std::exception& e) {
      config_apps_routes_log()->warn("Cannot clear the port move record: {}", e.what());
    }
  };
  co_await base::run_blocking(std::move(work));
}

asio::awaitable<http::Reply> apply_all(ConfigApps& apps, http::Request& req) {
  auto body = json_body(req);
  // Checks run in order: a JSON body, then app_ids, then the apply fields and the entry.
  if (!body) co_return error_answer(400, "Invalid JSON");
  auto app_ids = app_ids_of(*body);
  if (auto* refusal = std::get_if<std::string>(&app_ids)) co_return error_answer(400, *refusal);
  const ApplyRequest apply = co_await apply_request(apps.ctx, *body);
  if (apply.refusal) co_return *apply.refusal;
  std::unique_ptr<svc::StrategyRouter> strategy = apps.ctx.app_services.strategy_router();
  // One strategy router configures every app in turn and is closed when the route ends.
  ClosingRouter closing{*strategy};
  bj::array results;
  for (const auto& id : std::get<std::vector<std::string>>(app_ids)) {
    std::optional<std::string> failure;
    try {
      // An app whose routing throws becomes an item with success false and its message, and the
      // loop goes on with the next app.
      auto routed = strategy->route(id, *apply.entry, apply.dry_run, apply.mode);
      results.push_back(co_await std::move(routed));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      config_apps_routes_log()->error("configuring {} failed: {}", id, *failure);
      results.push_back(bj::object{{"app_id", id}, {"success", false}, {"errors", bj::array{*failure}}});
    }
  }
  // The cache is dropped after any real apply, even when every app failed.
  if (!apply.dry_run) apps.cache.filled = false;  // installed apps may now be configured
  // The port move is ended only when at least one app succeeded.
  if (!apply.dry_run && std::any_of(results.begin(), results.end(), [](const bj::value& r) {
        return r.is_object() && base::json::get_bool(r.get_object(), "success");
      }))
    co_await end_port_move(apps.ctx);
  co_return http::Response::json(200, bj::object{{"results", std::move(results)}});
}

// --- /admin/config-apps/{app_id}/… ------------------------------------------

asio::awaitable<http::Reply> app_script(ConfigApps& apps, http::Request& req) {
  const std::string app_id = app_id_of(req);
  std::shared_ptr<svc::RegistryClient> registry = apps.ctx.app_services.registry_client();
  auto work = [registry, &app_id] {
    Closing<svc::RegistryClient> closing{*registry};
    // An empty method asks the registry for the script as it is; a missing script answers 404.
    return registry->get_script_blocking(app_id, "");
  };
  std::optional<ConfigScript> script = co_await base::run_blocking(work);
  if (!script) co_return error_answer(404, "配置脚本未找到");
  bj::object variants;
  for (const auto& [protocol, variant] : script->protocol_overrides) variants[protocol] = variant.to_dict();
  co_return http::Response::json(200,
                                 bj::object{{"app_id", app_id},
                                            {"name", script->name},
                                            {"script_version", script->script_version},
                                            {"config_type", script->config_type},
                                            {"guide", script->guide ? bj::value(*script->guide) : bj::value(nullptr)},
                                            {"notes", script->notes ? bj::value(*script->notes) : bj::value(nullptr)},
                                            {"protocol_overrides", std::move(variants)}});
}

asio::awaitable<http::Reply> app_manual_guide(ConfigApps& apps, http::Request& req) {
  const std::string app_id = app_id_of(req);
  std::optional<std::string> protocol;
  // A protocol in the query wins over the chosen entry's protocol.
  if (auto q = req.query_param("protocol"); q && !q->empty()) protocol = std::string(*q);
  // With a chosen token: its protocol's variant, its base URL and its key
  // masked, never the whole key.
  std::optional<auto_config::Variables> variables;
  // A blank entry_id is ignored; an id that names no entry answers 404.
  if (auto q = req.query_param("entry_id"); q && !base::text::strip(*q).empty()) {
    const std::string entry_id(base::text::strip(*q));
    std::optional<stats::Entry> entry = co_await read_entry(&apps.ctx, entry_id);
    if (!entry) co_return error_answer(404, "Entry '" + entry_id + "' 未找到");
    if (!protocol) protocol = entry->protocol;
    variables = auto_config::make_variables(*entry, config::get_config()->server.port);
    (*variables)["api_key"] = base::text::mask_secret(entry->api_key);
  }
  std::shared_ptr<svc::RegistryClient> registry = apps.ctx.app_services.registry_client();
  std::shared_ptr<svc::ConfigExecutor> executor = apps.ctx.app_services.config_executor();
  auto work = [registry, executor, &app_id, &protocol, &variables] {
    Closing<svc::RegistryClient> closing{*registry};
    // Here the method falls back to "file" and not to the registry's app info as in the list, and
    // the executor is passed so a protocol variant can apply.
    const std::string method = registry->builtin_config_method(app_id).value_or("file");
    return manual_guide_blocking(*registry, executor.get(), app_id, method, protocol, variables);
  };
  bj::object guide = co_await base::run_blocking(work);
  co_return http::Response::json(200, guide);
}

asio::awaitable<http::Reply> apply_app(ConfigApps& apps, http::Request& req) {
  const std::string app_id = app_id_of(req);
  auto body = json_body(req);
  if (!body) co_return error_answer(400, "Invalid JSON");
  const ApplyRequest apply = co_await apply_request(apps.ctx, *body);
  if (apply.refusal) co_return *apply.refusal;
  std::unique_ptr<svc::StrategyRouter> strategy = apps.ctx.app_services.strategy_router();
  ClosingRouter closing{*strategy};
  // Unlike apply_all, an exception from routing is not caught here.
  auto routed = strategy->route(app_id, *apply.entry, apply.dry_run, apply.mode);
  bj::object result = co_await std::move(routed);
  // The cache is dropped after a real apply whether or not it succeeded.
  if (!apply.dry_run) apps.cache.filled = false;  // the next list detects the app as configured
  if (!apply.dry_run && base::json::get_bool(result, "success")) co_await end_port_move(apps.ctx);
  co_return http::Response::json(200, result);
}

asio::awaitable<http::Reply> rollback_app(ConfigApps& apps, http::Request& req) {
  const std::string app_id = app_id_of(req);
  auto body = json_body(req);
  if (!body) co_return error_answer(400, "Invalid JSON");
  auto asked = backup_id_of(*body);
  if (auto* refusal = std::get_if<std::string>(&asked)) co_return error_answer(400, *refusal);
  const std::optional<std::string>& backup_id = std::get<std::optional<std::string>>(asked);
  std::shared_ptr<svc::ConfigExecutor> executor = apps.ctx.app_services.config_executor();
  // No backup_id means the latest backup; when there is none, the answer is 404.
  auto work = [executor, &app_id, &backup_id] { return executor->rollback_blocking(app_id, backup_id); };
  std::optional<bj::object> result = co_await base::run_blocking(work);
  if (!result) co_return error_answer(404, "未找到备份");
  // After a rollback, the next local list detects the app again.
  apps.cache.filled = false;
  co_return http::Response::json(200, *result);
}

asio::awaitable<http::Reply> app_prompt(ConfigApps& apps, http::Request& req) {
  const std::string app_id = app_id_of(req);
  std::shared_ptr<svc::PromptStore> store = apps.ctx.app_services.prompt_store();
  auto work = [store, &app_id] { return store->get_prompt_blocking(app_id); };
  std::optional<bj::object> prompt = co_await base::run_blocking(work);
  if (!prompt) co_return error_answer(404, "未找到 " + app_id + " 的 Agent Prompt");
  co_return http::Response::json(200, *prompt);
}

asio::awaitable<http::Reply> app_config_mode(ConfigApps& apps, http::Request& req) {
  const std::string app_id = app_id_of(req);
  std::unique_ptr<svc::StrategyRouter> strategy = apps.ctx.app_services.strategy_router();
  ClosingRouter closing{*strategy};
  // The router is closed after the mode is read, when the guard leaves scope.
  auto asked = strategy->get_config_mode(app_id);
  bj::object mode = co_await std::move(asked);
  co_return http::Response::json(200, mode);
}

// Each entry pairs a method and a path pattern with its handler; the {app_id} segment is what
// app_id_of reads.
constexpr Route<ConfigApps> CONFIG_APP_ROUTES[] = {
    {"GET", "/admin/config-apps", config_apps_page},
    {"GET", "/admin/config-apps/list", list_apps},
    {"GET", "/admin/config-apps/status", installed_apps},
    {"GET", "/admin/config-apps/backups", list_backups},
    {"GET", "/admin/config-apps/agent-status", agent_status},
    {"GET", "/admin/config-apps/prompts", list_prompts},
    {"POST", "/admin/config-apps/report", send_report},
    {"POST", "/admin/config-apps/apply-all", apply_all},
    {"GET", "/admin/config-apps/{app_id}/script", app_script},
    {"GET", "/admin/config-apps/{app_id}/manual-guide", app_manual_guide},
    {"POST", "/admin/config-apps/{app_id}/apply", apply_app},
    {"POST", "/admin/config-apps/{app_id}/rollback", rollback_app},
    {"GET", "/admin/config-apps/{app_id}/prompt", app_prompt},
    {"GET", "/admin/config-apps/{app_id}/config-mode", app_config_mode},
};

}  // namespace

http::Router build_config_apps_router(AdminContext& ctx) {
  // A single ConfigApps, and so a single detection cache, is shared by every route of this router.
  return router_of(std::make_shared<ConfigApps>(ConfigApps{ctx, {}}), CONFIG_APP_ROUTES);
}

}  // namespace lumaro::admin
