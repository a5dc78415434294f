// /admin/compress/: the compression page's routes over the serving
// process's compression (engine, store, model downloader, capabilities):
// global settings and their feature switches, the download of the models
// those switches need, the repair of a broken text model, profiles, and the
// summary, environment and hourly statistics. Every write goes through the
// compression store, whose stamps tell the gateway's engine to reload within
// its change check; this process's engine drops its caches at once. Store
// and file work runs off the loop.
#include <boost/json.hpp>

#include <charconv>
#include <optional>
#include <variant>

#include "admin/admin_routers.h"
#include "admin/error_answers.h"
#include "admin/route_table.h"
#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "compress/engine.h"
#include "compress/env_detect.h"
#include "compress/model_downloader.h"
#include "compress/runtime.h"

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

base::Logger compress_routes_log() { return base::logger("lumaro.admin.compress"); }

// A switch whose models must be present, and when they count as ready.
struct ModelSwitch {
  // Config key of the switch in the settings object.
  const char* name;
  // Tells from the runtime capabilities whether the switch's models are loaded.
  bool (*ready)(const compress::Capabilities&);
};
// feat_local_memory counts as ready when the local_memory capability is set;
// start_switch_downloads_blocking queues its models even then.
const ModelSwitch MODEL_SWITCHES[] = {
    {"feat_text_compress", [](const compress::Capabilities& c) { return c.kompress_ready; }},
    {"feat_image_compress", [](const compress::Capabilities& c) { return c.image_router_ready; }},
    {"feat_local_memory", [](const compress::Capabilities& c) { return c.local_memory; }},
};

// References into the context's objects, built again for each request by parts_of; it does not
// outlive the request.
struct Parts {
  compress::CompressEngine& engine;
  compress::ModelDownloader& downloader;
  compress::CompressRuntime& runtime;
  // Writes go through the engine's own store, so the engine whose cache is dropped afterward is
  // the same one that owns the data.
  compress::CompressStore& store() { return engine.store(); }
};

// The serving process's compression; std::nullopt while it has none.
std::optional<Parts> parts_of(const AdminContext& ctx) {
  if (!ctx.compress_engine || !ctx.model_downloader || !ctx.compress_runtime) return std::nullopt;
  return Parts{*ctx.compress_engine, *ctx.model_downloader, *ctx.compress_runtime};
}

http::Response not_initialized() { return error_answer(500, "CompressEngine not initialized"); }

bj::object progress_or_empty(const compress::ModelDownloader& downloader) {
  try {
    // A failure is logged and gives an empty object, so get_settings still answers; every switch
    // that is on but not ready then shows as off.
    return downloader.get_progress();
  } catch (const std::exception& e) {
    compress_routes_log()->warn("Model download progress unavailable: {}", e.what());
    return {};
  }
}

// "12" and " 12 " pass; "12.5", "abc" and numbers past int do not.
std::optional<int> int_text(std::string_view text) {
  text = base::text::strip(text);
  // std::from_chars does not accept a leading plus, so one is removed here; "-3" still passes as a
  // negative number.
  if (text.starts_with('+')) text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // After the strip, an empty text or a lone "+" is refused, as is any text with characters left
  // after the number.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The ?hours= of the statistics (24 when absent); nothing when it is not
// an integer.
std::optional<int> window_hours(const http::Request& r) {
  auto text = r.query_param("hours");
  // A negative value passes this check and goes to the store unchanged.
  if (!text) return 24;
  return int_text(*text);
}

std::string profile_id_of(const http::Request& r) { return std::string(r.path_param("profile_id")); }

// --- /admin/compress/settings, /model-download, /repair-model ---------------

asio::awaitable<http::Reply> get_settings(Parts& parts, http::Request&) {
  auto read = [&] {
    // The stored settings and the download progress are read together in one blocking call.
    bj::object out = parts.engine.get_settings_blocking()->to_json();
    return std::make_pair(std::move(out), progress_or_empty(parts.downloader));
  };
  auto [out, progress] = co_await base::run_blocking(read);
  const auto caps = parts.runtime.capabilities();
  // A switch whose models are neither ready nor being fetched shows off;
  // the stored value stays.
  for (const auto& s : MODEL_SWITCHES) {
    // A switch that is off or already ready is left as stored. For example, feat_text_compress
    // stored as on, with kompress_ready false and none of its model keys in progress, is answered
    // as false.
    if (!base::json::get_bool(out, s.name) || s.ready(*caps)) continue;
    bool fetching = false;
    for (const auto* spec : compress::models_for_feature(s.name)) fetching = fetching || progress.contains(spec->key);
    if (!fetching) out[s.name] = false;
  }
  out["headroom_installed"] = parts.runtime.headroom().is_available();
  out["headroom_version"] = parts.runtime.headroom().get_version();
  out["capabilities"] = caps->to_dict();
  out["model_download"] = std::move(progress);
  co_return http::Response::json(200, out);
}

// Starts the download of the missing models of the switches `body` turns
// on; what was queued, per switch. Blocking.
bj::object start_switch_downloads_blocking(Parts& parts, const bj::object& body) {
  // Capabilities are read once, before any download is queued.
  const auto caps = parts.runtime.capabilities();
  bj::object started;
  for (const auto& s : MODEL_SWITCHES) {
    auto it = body.find(s.name);
    // Only a switch sent as boolean true in this body starts downloads; a switch already on in the
    // store but missing from the body starts nothing.
    if (it == body.end() || !it->value().is_bool() || !it->value().get_bool()) continue;
    const bool local_memory = std::string_view(s.name) == "feat_local_memory";
    if (!local_memory && s.ready(*caps)) continue;
    try {
      // The downloader decides which models are missing; an empty result means nothing was queued,
      // and the switch is then left out of the answer.
      auto queued = parts.downloader.enqueue_for_feature_blocking(s.name);
      if (queued.empty()) continue;
      bj::array models;
      for (auto& key : queued) models.emplace_back(bj::string(key));
      started[s.name] = bj::object{{"status", "downloading"}, {"models", std::move(models)}};
    } catch (const std::exception& e) {
      // A failure for one switch is only logged, and the other switches are still tried.
      compress_routes_log()->warn("Failed to trigger model download for {}: {}", s.name, e.what());
    }
  }
  return started;
}

asio::awaitable<http::Reply> save_settings(Parts& parts, http::Request& r) {
  auto body = base::json::parse_object(r.body);
  if (!body) co_return error_answer(400, "Invalid JSON body");
  auto write = [&]() -> std::variant<bj::object, compress::PatchRefused> {
    // A refusal returns before the cache is dropped or any download starts; on success the cache
    // is dropped first and the downloads are queued after that.
    auto stored = parts.store().update_settings_blocking(*body);
    if (auto* refused = std::get_if<compress::PatchRefused>(&stored)) return *refused;
    parts.engine.invalidate_cache();
    bj::object answer{{"status", "ok"}, {"settings", std::get<compress::CompressSettings>(stored).to_json()}};
    // Switches turned on now start the download of their missing models.
    bj::object started = start_switch_downloads_blocking(parts, *body);
    if (!started.empty()) answer["model_download"] = std::move(started);
    return answer;
  };
  auto result = co_await base::run_blocking(write);
  if (auto* refused = std::get_if<compress::PatchRefused>(&result)) co_return error_answer(400, refused->message());
  co_return http::Response::json(200, std::get<bj::object>(result));
}

asio::awaitable<http::Reply> model_download(Parts& parts, http::Request&) {
  // The downloader's lock is shared with its worker: taken off the loop.
  auto read = [&]() -> bj::object {
    try {
      return bj::object{{"downloads", parts.downloader.get_progress()}};
    } catch (const std::exception& e) {
      // A failed read still answers 200, with empty downloads and the error text.
      return bj::object{{"downloads", bj::object{}}, {"error", e.what()}};
    }
  };
  bj::object answer = co_await base::run_blocking(read);
  co_return http::Response::json(200, answer);
}

asio::awaitable<http::Reply> repair_model(Parts& parts, http::Request&) {
  std::string error;
  try {
    // A repair clears and queues again only a model that does not load.
    auto repair = [&]() -> std::optional<std::string> {
      // The first message means a broken model was cleared and queued again; the second means the
      // model loads and nothing was done; if neither holds, the answer is the 500 below.
      if (parts.downloader.repair_kompress_model_blocking()) return "模型缓存已清除，正在重新下载";
      if (compress::ModelDownloader::validate_kompress_model()) return "模型正常，无需修复";
      return std::nullopt;
    };
    std::optional<std::string> done = co_await base::run_blocking(repair);
    if (done) co_return http::Response::json(200, bj::object{{"status", "ok"}, {"message", *done}});
    co_return http::Response::json(500,
                                   bj::object{{"status", "failed"}, {"message", "模型修复失败，请检查网络连接后重试"}});
  } catch (const std::exception& e) {
    // The error text is copied out of the handler, then logged and answered after it.
    error = e.what();
  }
  compress_routes_log()->warn("Model repair failed: {}", error);
  co_return http::Response::json(500, bj::object{{"status", "error"}, {"message", error}});
}

// --- /admin/compress/profiles ------------------------------------------------

asio::awaitable<http::Reply> list_profiles(Parts& parts, http::Request&) {
  auto read = [&] {
    bj::array profiles;
    // Each profile's reference count is read in the same blocking call, using one store query per
    // profile.
    for (const auto& p : parts.store().list_profiles_blocking()) {
      bj::object o = p.to_json();
      o["ref_count"] = parts.store().get_profile_ref_count_blocking(p.id);
      profiles.push_back(std::move(o));
    }
    return profiles;
  };
  bj::array profiles = co_await base::run_blocking(read);
  co_return http::Response::json(200, bj::object{{"profiles", std::move(profiles)}});
}

asio::awaitable<http::Reply> create_profile(Parts& parts, http::Request& r) {
  auto body = base::json::parse_object(r.body);
  if (!body) co_return error_answer(400, "Invalid JSON body");
  const std::string id = base::json::get_string(*body, "id");
  // Both members must be present and non-empty; other members are checked by the store.
  if (id.empty() || base::json::get_string(*body, "display_name").empty())
    co_return error_answer(400, "id and display_name are required");
  // Existence is asked first; a create that loses a race to the same id
  // is the same conflict (std::monostate).
  using Created = std::variant<bj::object, compress::PatchRefused, std::monostate>;
  auto create = [&]() -> Created {
    if (parts.store().get_profile_blocking(id)) return std::monostate{};
    try {
      auto created = parts.store().create_profile_blocking(*body);
      if (auto* refused = std::get_if<compress::PatchRefused>(&created)) return *refused;
      parts.engine.invalidate_cache();
      return std::get<compress::CompressProfile>(created).to_json();
    } catch (const std::exception&) {
      // An exception is treated as the id conflict only if the profile now exists; otherwise it is
      // thrown again out of the blocking call.
      if (parts.store().get_profile_blocking(id)) return std::monostate{};
      throw;
    }
  };
  Created created = co_await base::run_blocking(create);
  if (auto* refused = std::get_if<compress::PatchRefused>(&created)) co_return error_answer(400, refused->message());
  if (std::holds_alternative<std::monostate>(created))
    co_return error_answer(409, "Profile '" + id + "' already exists");
  co_return http::Response::json(200, bj::object{{"status", "ok"}, {"profile", std::get<bj::object>(created)}});
}

asio::awaitable<http::Reply> update_profile(Parts& parts, http::Request& r) {
  auto body = base::json::parse_object(r.body);
  if (!body) co_return error_answer(400, "Invalid JSON body");
  const std::string id = profile_id_of(r);
  auto update = [&] {
    auto updated = parts.store().update_profile_blocking(id, *body);
    // The cache is dropped only when a profile was actually updated, not when the id was missing
    // or the patch was refused.
    if (auto* p = std::get_if<std::optional<compress::CompressProfile>>(&updated); p && *p)
      parts.engine.invalidate_cache();
    return updated;
  };
  auto updated = co_await base::run_blocking(update);
  if (auto* refused = std::get_if<compress::PatchRefused>(&updated)) co_return error_answer(400, refused->message());
  const auto& profile = std::get<std::optional<compress::CompressProfile>>(updated);
  if (!profile) co_return error_answer(404, "Profile not found");
  co_return http::Response::json(200, bj::object{{"status", "ok"}, {"profile", profile->to_json()}});
}

asio::awaitable<http::Reply> delete_profile(Parts& parts, http::Request& r) {
  const std::string id = profile_id_of(r);
  // The categories' references are counted before anything is deleted.
  auto remove = [&]() -> std::variant<std::int64_t, bool> {
    // A profile that any category references is never deleted. For example, 3 references are
    // answered with a 409 saying "Cannot delete: 3 categories reference this profile".
    if (auto refs = parts.store().get_profile_ref_count_blocking(id); refs > 0) return refs;
    if (!parts.store().delete_profile_blocking(id)) return false;
    parts.engine.invalidate_cache();
    return true;
  };
  auto result = co_await base::run_blocking(remove);
  if (auto* refs = std::get_if<std::int64_t>(&result))
    co_return error_answer(409, "Cannot delete: " + std::to_string(*refs) + " categories reference this profile");
  // The store's false covers both a missing profile and a built-in one, so both get this 404.
  if (!std::get<bool>(result)) co_return error_answer(404, "Profile not found or is builtin");
  co_return http::Response::json(200, bj::object{{"status", "ok"}});
}

// --- /admin/compress/summary, /environment, /stats ---------------------------

asio::awaitable<http::Reply> summary(Parts& parts, http::Request&) {
  auto read = [&] { return parts.engine.get_summary_blocking(); };
  bj::object summary = co_await base::run_blocking(read);
  // Settings are left out because they have their own route, which also corrects the switch
  // values.
  summary.erase("settings");
  co_return http::Response::json(200, summary);
}

asio::awaitable<http::Reply> environment(Parts& parts, http::Request&) {
  // Only environment detection runs off the loop; capabilities and headroom state are read on the
  // loop while the answer is built.
  auto detect = [&] { return compress::detect_environment_blocking(parts.runtime.hub()).to_dict(); };
  bj::object environment = co_await base::run_blocking(detect);
  const auto& headroom = parts.runtime.headroom();
  co_return http::Response::json(200, bj::object{{"environment", std::move(environment)},
                                                 {"capabilities", parts.runtime.capabilities()->to_dict()},
                                                 {"headroom", bj::object{{"available", headroom.is_available()},
                                                                         {"version", headroom.get_version()},
                                                                         {"config_built", headroom.config_built()}}}});
}

asio::awaitable<http::Reply> hourly_stats(Parts& parts, http::Request& r) {
  const std::optional<int> hours = window_hours(r);
  if (!hours) co_return error_answer(400, "hours must be an integer");
  auto read = [&] { return parts.store().get_hourly_stats_blocking(*hours); };
  bj::array rows = co_await base::run_blocking(read);
  // The answer repeats the window that was used, which is 24 when the request gave none.
  co_return http::Response::json(200, bj::object{{"stats", std::move(rows)}, {"hours", *hours}});
}

constexpr Route<Parts> COMPRESS_ROUTES[] = {
    {"GET", "/admin/compress/settings", get_settings},
    {"POST", "/admin/compress/settings", save_settings},
    {"GET", "/admin/compress/model-download", model_download},
    {"POST", "/admin/compress/repair-model", repair_model},
    {"GET", "/admin/compress/profiles", list_profiles},
    {"POST", "/admin/compress/profiles", create_profile},
    {"PUT", "/admin/compress/profiles/{profile_id}", update_profile},
    {"DELETE", "/admin/compress/profiles/{profile_id}", delete_profile},
    {"GET", "/admin/compress/summary", summary},
    {"GET", "/admin/compress/environment", environment},
    {"GET", "/admin/compress/stats", hourly_stats},
};

// Every route asks first for the serving process's compression, which it
// may not have.
asio::awaitable<http::Reply> with_parts(AdminContext& ctx, RouteHandler<Parts> handler, http::Request& r) {
  // The parts are looked up again on every request, so a context that gains its compression
  // objects later starts answering then.
  auto parts = parts_of(ctx);
  if (!parts) co_return not_initialized();
  co_return co_await handler(*parts, r);
}

}  // namespace

// with_parts wraps every entry of COMPRESS_ROUTES, so each handler receives the context's parts
// instead of the context itself.
http::Router build_compress_router(AdminContext& ctx) { return router_of(ctx, COMPRESS_ROUTES, with_parts); }

}  // namespace lumaro::admin
