// /admin/entries: the forwarding tokens with their usage figures and live
// activity, and every write through the entry service (dashboard caller).
// Where a key is shown masked_entry, its display prefix stops before the key's
// random digits, so that prefix and mask together never spell the key.
#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
#include <variant>

#include "admin/admin_routers.h"
#include "admin/request_fields.h"
#include "admin/route_table.h"
#include "admin/stats_file.h"
#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/config_save.h"
#include "core/gateway_client.h"
#include "stats/entry_auth_cache.h"
#include "stats/entry_service.h"
#include "stats/entry_store.h"
#include "stats/quota.h"

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Each call asks base::logger for the "lumaro.admin.entries" logger; the stats-query warnings of
// list_blocking are written there.
base::Logger entries_routes_log() { return base::logger("lumaro.admin.entries"); }

// The random part of a key made by generate_api_key.
constexpr std::size_t KEY_RANDOM_DIGITS = 12;
// Only list_blocking drops the entry with this id; get, update and the pass-through routes take it
// like any other id.
constexpr const char* PROMPT_GENERATOR_ID = "__system_prompt_generator__";

// The body starts as {"error": message} and every member of extra is copied over it afterwards, so
// an extra member named "error" replaces the message.
http::Response entry_error(int status, const std::string& message, const bj::object& extra = {}) {
  bj::object body{{"error", message}};
  for (const auto& [k, v] : extra) body[k] = v;
  return http::Response::json(status, body);
}

// The map form with the key masked_entry and the display prefix cut before the
// key's random digits.
bj::object masked_entry(bj::object entry) {
  const std::string key = base::json::get_string(entry, "api_key");
  // With an empty or missing key the display prefix is left as the entry had it; only api_key is
  // replaced below.
  if (!key.empty()) {
    const std::size_t length = base::utf8::length(key);
    // The count is in UTF-8 characters, floored at zero. A 20-character key keeps at most 8 prefix
    // characters, and a key of 12 characters or fewer keeps none.
    const std::size_t keep = length > KEY_RANDOM_DIGITS ? length - KEY_RANDOM_DIGITS : 0;
    const std::string prefix = base::json::get_string(entry, "api_key_prefix");
    entry["api_key_prefix"] = std::string(base::utf8::cut(prefix, keep));
  }
  // api_key is replaced on every path, even when empty, by config::mask_api_key's form of the key.
  entry["api_key"] = config::mask_api_key(key);
  return entry;
}

// One period's figures of an entry from request_log; null without rows.
bj::value period_figures(SQLite::Database& db, const std::string& entry_id, double since) {
  // The query returns one row of aggregates over the entry's rows at or after `since`. COALESCE
  // turns empty sums and the empty average into 0. The three classification sums feed flash_calls,
  // medium_calls and pro_calls in that order.
  SQLite::Statement q(db, R"(SELECT COUNT(*), COALESCE(SUM(status = 'success'), 0), COALESCE(SUM(status = 'error'), 0),
      COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), COALESCE(AVG(latency_ms), 0),
      COALESCE(SUM(classification IN ('simple', 'cache_simple', 'manual_lite')), 0),
      COALESCE(SUM(classification IN ('medium', 'cache_medium')), 0),
      COALESCE(SUM(classification IN ('complex', 'cache_complex', 'manual_pro')), 0)
    FROM request_log WHERE entry_id = ? AND timestamp >= ?)");
  q.bind(1, entry_id);
  q.bind(2, since);
  // A missing row or a zero count yields JSON null, so a period without calls shows null and not
  // an object of zeros.
  if (!q.executeStep() || q.getColumn(0).getInt64() == 0) return nullptr;
  const std::int64_t in = q.getColumn(3).getInt64(), out = q.getColumn(4).getInt64();
  // total_tokens is input plus output. The average latency is rounded by std::nearbyint under the
  // current rounding mode, so under the default mode 12.5 becomes 12 and 12.6 becomes 13.
  return bj::object{{"total_calls", q.getColumn(0).getInt64()},
                    {"success", q.getColumn(1).getInt64()},
                    {"error", q.getColumn(2).getInt64()},
                    {"total_input_tokens", in},
                    {"total_output_tokens", out},
                    {"total_tokens", in + out},
                    {"avg_latency_ms", static_cast<std::int64_t>(std::nearbyint(q.getColumn(5).getDouble()))},
                    {"flash_calls", q.getColumn(6).getInt64()},
                    {"medium_calls", q.getColumn(7).getInt64()},
                    {"pro_calls", q.getColumn(8).getInt64()}};
}

// A null period counts as 0. For an object, at() throws if the member is absent, and every member
// read here is one that period_figures always sets.
std::int64_t figure(const bj::value& figures, std::string_view member) {
  return figures.is_object() ? figures.get_object().at(member).as_int64() : 0;
}

// The list answer, built off the loop: entries from the store, figures from
// a statistics connection of the request's own, quota use as request_log
// counts it.
bj::object list_blocking(stats::EntryService& service, const bj::object& activity, const base::Clock& clock) {
  // The whole store is read on the calling thread, which list_entries runs on the blocking pool.
  std::vector<stats::Entry> entries = service.store().list_all_blocking();
  // The entry is removed before anything is counted, so total_entries and active_entries never
  // include it.
  std::erase_if(entries, [](const stats::Entry& e) { return e.id == PROMPT_GENERATOR_ID; });
  // with_stats_file wraps the lambda and hands it a StatsStore. Nothing runs until work() is
  // called at the return below.
  auto work = with_stats_file([&](stats::StatsStore& file) {
    // All three period starts are taken once before the loop, so every entry is measured against
    // the same cut-offs.
    const double today = stats::period_start("daily", clock);
    const double week = stats::period_start("weekly", clock);
    const double month = stats::period_start("monthly", clock);
    bj::array listed;
    std::int64_t active = 0, calls_today = 0, tokens_today = 0;
    for (const stats::Entry& entry : entries) {
      bj::object item = masked_entry(entry.to_dict());
      const bj::value* in_flight = activity.if_contains(entry.id);
      // A missing or non-numeric activity member shows 0 requests in flight.
      item["active_requests"] = in_flight && in_flight->is_number() ? in_flight->to_number<std::int64_t>() : 0;
      bj::value day, week_figures, month_figures;
      try {
        // All three periods are read inside one run_blocking call on the stats database.
        file.db()->run_blocking([&](SQLite::Database& db) {
          day = period_figures(db, entry.id, today);
          week_figures = period_figures(db, entry.id, week);
          month_figures = period_figures(db, entry.id, month);
        });
      } catch (const std::exception& e) {
        entries_routes_log()->warn("Failed to query stats for entry {}: {}", entry.id, e.what());
        // A failed query logs a warning and nulls all three periods, including any already filled,
        // so the list still answers. That entry then adds 0 to the summary.
        day = week_figures = month_figures = nullptr;
      }
      // Only today's figures feed the summary totals; the week and month figures appear on each
      // entry alone.
      calls_today += figure(day, "total_calls");
      tokens_today += figure(day, "total_tokens");
      item["stats_today"] = std::move(day);
      item["stats_week"] = std::move(week_figures);
      item["stats_month"] = std::move(month_figures);
      // Quota use is asked of the service once per entry, on this same pool thread.
      item["quota_usage"] = service.current_usage_blocking(entry).to_json();
      // Only a status of exactly "active" is counted.
      if (entry.status == "active") ++active;
      listed.push_back(std::move(item));
    }
    bj::object summary{{"total_entries", static_cast<std::int64_t>(listed.size())},
                       {"active_entries", active},
                       {"total_calls_today", calls_today},
                       {"total_tokens_today", tokens_today}};
    return bj::object{{"entries", std::move(listed)}, {"summary", std::move(summary)}};
  });
  return work();
}

// A refusal of the entry service, answered in this router's shape.
http::Response refusal(const stats::ServiceError& e, bool with_extra) {
  // Without with_extra, the service's extra members are dropped. The pass-through routes use
  // false; create and update use true.
  return entry_error(e.status_code, e.what(), with_extra ? e.extra : bj::object{});
}

// The entry a create body describes, with its new key; or the refusal.
std::variant<stats::Entry, std::string> entry_from(const bj::object& body, const std::string& id) {
  stats::Entry e;
  e.id = id;
  // Every text member goes through text_field_error before any is read. The first refusal is
  // returned and no entry is built.
  for (const char* k : {"name", "type", "protocol", "routing_policy", "routing_provider", "routing_model", "status",
                        "description", "quota_type", "quota_period", "additional"})
    if (auto why = text_field_error(body, k)) return *why;
  auto text = [&](const char* k, const char* fallback) {
    auto it = body.find(k);
    // A missing or null member takes the fallback. Any other value is read with get_string, which
    // throws unless it is a string.
    if (it == body.end() || it->value().is_null()) return std::string(fallback);
    return std::string(it->value().get_string());
  };
  // With no name given, the entry is named after its id.
  e.name = text("name", id.c_str());
  e.type = text("type", "custom");
  e.protocol = text("protocol", "openai");
  e.routing_policy = text("routing_policy", "auto");
  e.routing_provider = text("routing_provider", "");
  e.routing_model = text("routing_model", "");
  e.status = text("status", "active");
  e.description = text("description", "");
  e.quota_type = text("quota_type", "unlimited");
  e.quota_period = text("quota_period", "daily");
  e.additional = text("additional", "");
  if (auto tags = body.find("tags"); tags != body.end() && !tags->value().is_null()) {
    // Absent or null tags leave the list empty. A non-array value, or any non-string element,
    // refuses the whole body.
    if (!tags->value().is_array()) return "tags 必须是文本列表";
    for (const auto& t : tags->value().get_array()) {
      if (!t.is_string()) return "tags 必须是文本列表";
      e.tags.emplace_back(t.get_string());
    }
  }
  // Both limits go through limit_field; the conditional picks which member of e receives the
  // value.
  for (const char* k : {"quota_token_limit", "quota_call_limit"}) {
    IntegerField limit = limit_field(body, k);
    if (!limit.ok()) return limit.error;
    (std::string_view(k) == "quota_token_limit" ? e.quota_token_limit : e.quota_call_limit) = *limit.value;
  }
  // The key is made only after every check has passed. Its hash and display prefix come from that
  // same plain key, which travels to create_entry inside the Entry.
  e.api_key = stats::generate_api_key(id);
  e.api_key_hash = stats::hash_api_key(e.api_key);
  e.api_key_prefix = stats::prefix_api_key(e.api_key);
  return e;
}

bool is_text_list(const bj::value& v) {
  if (!v.is_array()) return false;
  for (const auto& item : v.get_array())
    if (!item.is_string()) return false;
  return true;
}

// The members an update may change, limits converted; or the refusal.
std::variant<bj::object, std::string> update_fields(const bj::object& body) {
  // Only these members are copied from the body; any other member is ignored without a refusal.
  static const char* const allowed[] = {
      "name",          "type",       "protocol",     "routing_policy",    "status",
      "description",   "tags",       "metadata",     "compress_enabled",  "routing_provider",
      "routing_model", "quota_type", "quota_period", "quota_token_limit", "quota_call_limit",
      "additional"};
  bj::object fields;
  for (const char* k : allowed) {
    auto it = body.find(k);
    // Absent members stay out of fields, so the service sees only the members the request names.
    if (it == body.end()) continue;
    const std::string_view name(k);
    if (name == "quota_token_limit" || name == "quota_call_limit") {
      IntegerField limit = limit_field(body, k);
      if (!limit.ok()) return limit.error;
      fields[k] = *limit.value;
    } else if (name == "compress_enabled") {
      IntegerField value = integer_field(body, k);
      if (!value.ok()) return value.error;
      // When integer_field accepts the member but gives no value, -1 is passed on.
      fields[k] = value.value.value_or(-1);
    } else if (name == "tags") {
      // tags may be null, and null is passed on as it is; otherwise it must be an array of strings
      // only.
      if (!it->value().is_null() && !is_text_list(it->value())) return "tags 必须是文本列表";
      fields[k] = it->value();
    } else if (name == "metadata") {
      if (!it->value().is_null() && !it->value().is_object()) return "metadata 必须是映射";
      fields[k] = it->value();
    } else if (name == "additional") {
      const bj::value& v = it->value();
      // Numbers and booleans are refused. Null, strings, objects and arrays are passed on
      // unconverted.
      if (!v.is_null() && !v.is_string() && !v.is_object() && !v.is_array()) return "additional 必须是文本";
      fields[k] = v;
    } else {
      // A value of another type would change nothing and still answer success.
      if (auto why = text_field_error(body, k)) return *why;
      fields[k] = it->value();
    }
  }
  return fields;
}

// The routes' context: with `is_dashboard`, the entries' activity comes
// from the gateway over loopback.
struct EntriesRoutes {
  // The context is held by reference, so the AdminContext must outlive the router built around it.
  AdminContext& ctx;
  bool is_dashboard;
};

// Each route needs the entry service the root opened at start-up.
stats::EntryService& entry_service(EntriesRoutes& routes) {
  // Every route calls this first. A missing service becomes a thrown runtime_error, not an HTTP
  // answer.
  if (!routes.ctx.entries) throw std::runtime_error("EntryService not initialized");
  return *routes.ctx.entries;
}

std::string entry_id_of(const http::Request& r) { return std::string(r.path_param("entry_id")); }

constexpr const char* BAD_ENTRY_ID = "id 只能包含字母、数字及 . _ -，最长 64 个字符";

// The id a create asks for, trimmed; or the refusal.
std::variant<std::string, http::Response> new_entry_id(const bj::object& body) {
  // An id of a non-string type gets the format refusal. A missing, null or whitespace-only id gets
  // "id required" after stripping.
  if (auto it = body.find("id"); it != body.end() && !it->value().is_string() && !it->value().is_null())
    return entry_error(400, BAD_ENTRY_ID);
  std::string id(base::text::strip(base::json::get_string(body, "id")));
  if (id.empty()) return entry_error(400, "id required");
  if (!stats::is_valid_entry_id(id)) return entry_error(400, BAD_ENTRY_ID);
  return id;
}

// What the entries' list shows as in flight: the gateway's figures in the
// dashboard, else this process's own.
asio::awaitable<bj::object> entry_activity(EntriesRoutes& routes) {
  // The object stays empty when the gateway fetch gives nothing or no local callback is set, and
  // every entry then lists 0 in flight.
  bj::object activity;
  if (routes.is_dashboard) {
    std::optional<bj::object> remote = co_await core::fetch_entry_activity_from_service();
    if (remote) activity = std::move(*remote);
  } else if (routes.ctx.entry_activity) {
    activity = routes.ctx.entry_activity();
  }
  co_return activity;
}

// --- /admin/entries --------------------------------------------------------------

asio::awaitable<http::Reply> list_entries(EntriesRoutes& routes, http::Request&) {
  stats::EntryService& entries = entry_service(routes);
  // Activity is fetched on the loop first. The blocking list then reads it by reference, which
  // stays valid because the coroutine frame outlives the awaited work.
  const bj::object activity = co_await entry_activity(routes);
  auto list = [&entries, &activity, clock = routes.ctx.clock] { return list_blocking(entries, activity, *clock); };
  bj::object answer = co_await base::run_blocking(list);
  co_return http::Response::json(200, answer);
}

asio::awaitable<http::Reply> get_entry(EntriesRoutes& routes, http::Request& r) {
  stats::EntryService& entries = entry_service(routes);
  const std::string id = entry_id_of(r);
  auto read = [&entries, &id] { return entries.store().get_blocking(id); };
  std::optional<stats::Entry> entry = co_await base::run_blocking(read);
  // The store answers an empty optional for an unknown id, which becomes a 404.
  if (!entry) co_return entry_error(404, "Entry not found");
  co_return http::Response::json(200, entry->to_dict());
}

asio::awaitable<http::Reply> create_entry(EntriesRoutes& routes, http::Request& r) {
  stats::EntryService& entries = entry_service(routes);
  auto body = base::json::parse_object(r.body);
  if (!body) co_return entry_error(400, "Invalid JSON");
  auto asked = new_entry_id(*body);
  if (auto* refused = std::get_if<http::Response>(&asked)) co_return std::move(*refused);
  const std::string& id = std::get<std::string>(asked);
  auto exists = [&entries, &id] { return entries.store().get_blocking(id).has_value(); };
  // The store lookup runs on the blocking pool, not on the loop.
  const bool taken = co_await base::run_blocking(exists);
  // The taken-id check comes before entry_from, so an existing id answers 409 even when the rest
  // of the body would be refused.
  if (taken) co_return entry_error(409, "Entry '" + id + "' already exists");
  auto made = entry_from(*body, id);
  if (auto* why = std::get_if<std::string>(&made)) co_return entry_error(400, *why);
  try {
    stats::Entry entry = std::move(std::get<stats::Entry>(made));
    // The service's created object is answered as the service returned it.
    bj::object created = co_await entries.create_entry(std::move(entry));
    co_return http::Response::json(200, bj::object{{"status", "ok"}, {"entry", std::move(created)}});
  } catch (const stats::ServiceError& e) {
    co_return refusal(e, true);
  }
}

asio::awaitable<http::Reply> update_entry(EntriesRoutes& routes, http::Request& r) {
  stats::EntryService& entries = entry_service(routes);
  auto body = base::json::parse_object(r.body);
  if (!body) co_return entry_error(400, "Invalid JSON");
  auto fields = update_fields(*body);
  if (auto* why = std::get_if<std::string>(&fields)) co_return entry_error(400, *why);
  try {
    // A default-constructed Caller stands for the dashboard in the service's update.
    stats::Caller dashboard;
    bj::object updated =
        co_await entries.update_entry(entry_id_of(r), std::move(std::get<bj::object>(fields)), dashboard);
    // The updated entry is masked like the list's entries before it is answered.
    co_return http::Response::json(200, bj::object{{"status", "ok"}, {"entry", masked_entry(std::move(updated))}});
  } catch (const stats::ServiceError& e) {
    co_return refusal(e, true);
  }
}

// The entry service's answer to `operation` on the path's entry unchanged,
// or its refusal.
using Operation = asio::awaitable<bj::object> (*)(stats::EntryService&, std::string);
// Only ServiceError becomes an answer here; any other exception leaves the coroutine.
asio::awaitable<http::Reply> pass_through(EntriesRoutes& routes, http::Request& r, Operation operation) {
  stats::EntryService& entries = entry_service(routes);
  try {
    bj::object answer = co_await operation(entries, entry_id_of(r));
    co_return http::Response::json(200, answer);
  } catch (const stats::ServiceError& e) {
    co_return refusal(e, false);
  }
}

asio::awaitable<http::Reply> delete_entry(EntriesRoutes& routes, http::Request& r) {
  // The second argument is passed as an empty value-initialised argument.
  return pass_through(routes, r,
                      [](stats::EntryService& s, std::string id) { return s.delete_entry(std::move(id), {}); });
}

asio::awaitable<http::Reply> regenerate_key(EntriesRoutes& routes, http::Request& r) {
  // The service's answer, which may carry the new key, is passed through unchanged.
  return pass_through(routes, r,
                      [](stats::EntryService& s, std::string id) { return s.regenerate_key(std::move(id), {}); });
}

asio::awaitable<http::Reply> resume_entry(EntriesRoutes& routes, http::Request& r) {
  // Resume takes only the id.
  return pass_through(routes, r, [](stats::EntryService& s, std::string id) { return s.resume_entry(std::move(id)); });
}

asio::awaitable<http::Reply> quota_status(EntriesRoutes& routes, http::Request& r) {
  // The quota status is answered exactly as the service builds it.
  return pass_through(routes, r,
                      [](stats::EntryService& s, std::string id) { return s.get_entry_quota_status(std::move(id)); });
}

// Each handler receives the one shared EntriesRoutes. The {entry_id} segment is read back through
// entry_id_of.
constexpr Route<EntriesRoutes> ENTRY_ROUTES[] = {
    {"GET", "/admin/entries", list_entries},
    {"GET", "/admin/entries/{entry_id}", get_entry},
    {"POST", "/admin/entries", create_entry},
    {"PUT", "/admin/entries/{entry_id}", update_entry},
    {"DELETE", "/admin/entries/{entry_id}", delete_entry},
    {"POST", "/admin/entries/{entry_id}/regenerate-key", regenerate_key},
    {"POST", "/admin/entries/{entry_id}/resume", resume_entry},
    {"GET", "/admin/entries/{entry_id}/quota-status", quota_status},
};

}  // namespace

http::Router build_entries_router(AdminContext& ctx, bool is_dashboard) {
  // The router keeps the EntriesRoutes alive through the shared pointer; the AdminContext inside
  // it is held only by reference.
  return router_of(std::make_shared<EntriesRoutes>(EntriesRoutes{ctx, is_dashboard}), ENTRY_ROUTES);
}

}  // namespace lumaro::admin
