// /admin/categories: routing categories through the category store (which
// stamps updated_at, so the gateway's 3 s check picks every change up), their
// call statistics, and classification texts written by a configured model.
// Every change reloads this process's category cache.
#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
#include <variant>

#include "admin/admin_routers.h"
#include "admin/error_answers.h"
#include "admin/request_fields.h"
#include "admin/route_table.h"
#include "admin/stats_file.h"
#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "http/client.h"
#include "stats/category.h"
#include "stats/category_store.h"

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

base::Logger categories_routes_log() { return base::logger("lumaro.admin.categories"); }

// Refusal text returned when a change would leave a category enabled with an empty model_main;
// update_category and toggle_category both answer it with a 400.
constexpr const char* NEED_MAIN_MODEL = "请先配置主模型后再启用分类";
// Seconds; ask_model uses it for all three timeouts of one prompt request, so one slow model can
// hold generate_prompt for about this long before the next candidate is tried.
constexpr double PROMPT_TIMEOUT = 60;
// Suffixes drawn for an id that is taken before giving up.
constexpr int MAX_ID_DRAWS = 64;

// Text members accepted from create and update bodies; category_from trims most of them, while
// update_of copies them unchanged.
const char* const TEXT_FIELDS[] = {"display_name",          "description",     "compact_prompt",
                                   "classification_prompt", "model_main",      "model_main_provider",
                                   "model_backup",          "scheduling_mode", "compress_profile"};
// Integer members accepted from bodies; category_from maps each name to a Category member, so a
// new entry here also needs a branch in its name chain.
const char* const INTEGER_FIELDS[] = {"main_max_concurrent", "backup_max_concurrent", "queue_timeout", "priority",
                                      "cooldown"};

// `enabled` as sent: a boolean, or 0 or 1.
std::optional<bool> flag_of(const bj::value& v) {
  // Only true, false, 0 and 1 are accepted: 2, "true" or null give std::nullopt, which the callers
  // turn into a 400.
  if (v.is_bool()) return v.get_bool();
  if (v.is_int64() && (v.get_int64() == 0 || v.get_int64() == 1)) return v.get_int64() == 1;
  return std::nullopt;
}

// The category a create body describes (id left empty), or the refusal.
std::variant<stats::Category, std::string> category_from(const bj::object& body) {
  // Every text field must pass text_field_error except model_main_provider, whose errors are
  // ignored because create_with_free_id_blocking clears that member anyway.
  for (const char* k : TEXT_FIELDS)
    if (auto why = text_field_error(body, k); why && std::string_view(k) != "model_main_provider") return *why;
  // Missing members read as empty text and are stripped, so a display_name of "  " counts as empty
  // and is refused below.
  auto trimmed = [&](const char* k) { return std::string(base::text::strip(base::json::get_string(body, k))); };
  stats::Category c;
  c.display_name = trimmed("display_name");
  if (c.display_name.empty()) return std::string("分类名称不能为空");
  c.description = trimmed("description");
  c.compact_prompt = trimmed("compact_prompt");
  c.classification_prompt = trimmed("classification_prompt");
  c.model_main = trimmed("model_main");
  c.model_backup = trimmed("model_backup");
  // Unlike the members above, scheduling_mode and compress_profile are taken as sent without
  // trimming; scheduling_mode falls back to "failover" when absent.
  c.scheduling_mode = base::json::get_string(body, "scheduling_mode", "failover");
  c.compress_profile = base::json::get_string(body, "compress_profile");
  // An integer that integer_field rejects refuses the whole body; one it reports with no value
  // leaves the Category default in place.
  for (const char* k : INTEGER_FIELDS) {
    IntegerField field = integer_field(body, k);
    if (!field.ok()) return field.error;
    if (!field.value) continue;
    // The chain picks the member by name, and any name that is not one of the first four lands on
    // cooldown.
    const std::string_view name(k);
    (name == "main_max_concurrent"     ? c.main_max_concurrent
     : name == "backup_max_concurrent" ? c.backup_max_concurrent
     : name == "queue_timeout"         ? c.queue_timeout
     : name == "priority"              ? c.priority
                                       : c.cooldown) = *field.value;
  }
  // A null enabled counts as absent, so the Category default stays; any other value must pass
  // flag_of.
  if (auto it = body.find("enabled"); it != body.end() && !it->value().is_null()) {
    auto flag = flag_of(it->value());
    if (!flag) return std::string("enabled 必须是布尔值");
    c.enabled = *flag;
  }
  return c;
}

// The updatable members of a PUT body, integers converted; or the refusal.
std::variant<bj::object, std::string> update_of(const bj::object& body) {
  // Only members present in the body end up here, so update_blocking receives a partial object and
  // leaves the other columns alone.
  bj::object changes;
  for (const char* k : TEXT_FIELDS) {
    auto it = body.find(k);
    if (it == body.end()) continue;
    // Unlike create, a null or non-string text member is refused rather than skipped, and the text
    // is neither trimmed nor checked with text_field_error.
    if (!it->value().is_string()) return std::string(k) + " 必须是文本";
    changes[k] = it->value();
  }
  for (const char* k : INTEGER_FIELDS) {
    if (!body.contains(k)) continue;
    IntegerField field = integer_field(body, k);
    // A present integer member with no value (for example null) is refused here, while create
    // skips it.
    if (!field.ok() || !field.value) return std::string(k) + " 必须是整数";
    changes[k] = *field.value;
  }
  if (auto it = body.find("enabled"); it != body.end()) {
    auto flag = flag_of(it->value());
    if (!flag) return std::string("enabled 必须是布尔值");
    // Stored as a real bool, which lets update_category read it back with as_bool without a type
    // check.
    changes["enabled"] = *flag;
  }
  return changes;
}

// Stores `category` under its generated id, or under that id with a suffix
// drawn (from the time, then the draw count) until one is free.
stats::Category create_with_free_id_blocking(stats::CategoryStore& store, stats::Category category,
                                             const base::Clock& clock) {
  // The base id comes from the display name and the clock; the suffix seed uses the same clock
  // reading, so every draw of one call shares that timestamp.
  const std::string base_id = stats::generate_category_id(category.display_name, clock);
  std::string id = base_id;
  const std::string now = base::json::format_double(clock.now());
  // The first pass checks the base id itself; each taken id moves on to the next suffix. With draw
  // 0 the seed is the time alone, and with draw 3 it is the time plus "#3". The base id and at
  // most 64 suffixed ids are tried before the exception.
  for (int draw = 0; store.get_blocking(id); ++draw) {
    if (draw == MAX_ID_DRAWS) throw std::runtime_error("no free category id for '" + base_id + "'");
    std::string seed = draw == 0 ? now : now + "#" + std::to_string(draw);
    // The suffix is the first four hex digits of md5_hex8 of the seed.
    id = base_id + "_" + stats::md5_hex8(seed).substr(0, 4);
  }
  category.id = id;
  // Categories made through this route are never built-in and never keep a provider from the body.
  category.is_builtin = false;
  category.model_main_provider.clear();
  return store.create_blocking(std::move(category));
}

// The time window of the statistics routes, in hours (default 24).
std::optional<std::int64_t> hours_of(const http::Request& r) {
  auto text = r.query_param("hours");
  // With no hours parameter the window is 24 hours; a parameter that is present but not an integer
  // gives std::nullopt, which the routes answer with a 400.
  if (!text) return 24;
  // The query text is wrapped in a one-member object so the body integer rule of integer_field
  // applies to it unchanged.
  bj::object q{{"hours", bj::string(*text)}};
  IntegerField field = integer_field(q, "hours");
  if (!field.ok() || !field.value) return std::nullopt;
  return field.value;
}

// Rounds to one decimal place: 12.34 gives 123.4, which rounds to 123 and returns 12.3.
double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

bj::object category_stats_blocking(SQLite::Database& db, const std::string& id, std::int64_t hours, double since) {
  // SUM over a comparison counts the matching rows. COALESCE turns the NULL that SUM and AVG give
  // over no rows into 0, so an unused category answers all zeros instead of failing on NULL
  // columns.
  SQLite::Statement q(db, R"(SELECT COUNT(*), COALESCE(SUM(status = 'success'), 0),
      COALESCE(SUM(status = 'error'), 0), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0),
      COALESCE(AVG(latency_ms), 0)
    FROM request_log WHERE category_id = ? AND timestamp >= ?)");
  q.bind(1, id);
  q.bind(2, since);
  // An aggregate without GROUP BY always yields exactly one row, so a single step is enough.
  q.executeStep();
  return bj::object{{"category_id", id},
                    {"hours", hours},
                    {"total_calls", q.getColumn(0).getInt64()},
                    {"success_calls", q.getColumn(1).getInt64()},
                    {"error_calls", q.getColumn(2).getInt64()},
                    {"total_input_tokens", q.getColumn(3).getInt64()},
                    {"total_output_tokens", q.getColumn(4).getInt64()},
                    {"avg_latency_ms", one_decimal(q.getColumn(5).getDouble())}};
}

bj::object summary_blocking(SQLite::Database& db, std::int64_t hours, double since) {
  // Rows whose category_id is NULL or empty are counted together under "general". Ties in call
  // count are ordered by category name, so the list order is stable.
  SQLite::Statement q(db, R"(SELECT COALESCE(NULLIF(category_id, ''), 'general') AS category, COUNT(*) AS calls,
      COALESCE(SUM(status = 'success'), 0), COALESCE(SUM(COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0)), 0),
      COALESCE(AVG(latency_ms), 0)
    FROM request_log WHERE timestamp >= ? GROUP BY category ORDER BY calls DESC, category)");
  q.bind(1, since);
  bj::array rows;
  while (q.executeStep())
    rows.push_back(bj::object{{"category_id", q.getColumn(0).getString()},
                              {"total_calls", q.getColumn(1).getInt64()},
                              {"success_calls", q.getColumn(2).getInt64()},
                              {"total_tokens", q.getColumn(3).getInt64()},
                              {"avg_latency_ms", one_decimal(q.getColumn(4).getDouble())}});
  return bj::object{{"hours", hours}, {"categories", std::move(rows)}};
}

// The prompt asks the model to answer with only a JSON object holding compact_prompt and
// classification_prompt; ask_model parses that object, and generate_prompt reads those two keys
// from it.
std::string system_prompt(const std::string& name, const std::string& description) {
  return "你是一个分类规则专家。请为以下分类生成两个版本的判定准则。\n"
         "\n"
         "分类名称: " +
         name +
         "\n"
         "分类描述: " +
         description +
         "\n"
         "\n"
         "## 输出要求\n"
         "\n"
         "### 版本一：紧凑版 (compact_prompt)\n"
         "用一句话（≤80字）概括该分类的核心特征，让分类器快速识别。\n"
         "格式：一句话描述，包含关键领域词和典型场景。\n"
         "\n"
         "### 版本二：详细版 (classification_prompt)\n"
         "完整的分类判定准则，包含：\n"
         "1. 典型特征和关键词列表\n"
         "2. 明确的边界条件\n"
         "3. 2-3 个正例 + 1-2 个反例\n"
         "\n"
         "请仅输出 JSON，格式如下（不要输出其他内容）：\n"
         "{\"compact_prompt\": \"...\", \"classification_prompt\": \"...\"}";
}

// The model's text without a fence of three backticks around it.
std::string unfenced(std::string_view content) {
  std::string text(base::text::strip(content));
  // Text that does not start with a fence is returned stripped and otherwise unchanged.
  if (!text.starts_with("```")) return text;
  std::string kept;
  // Every line starting with three backticks is dropped, including a language tag line:
  // "```json\n{...}\n```" becomes "{...}\n".
  for (const std::string& line : base::text::split(text, "\n"))
    if (!line.starts_with("```")) kept += line + "\n";
  return kept;
}

// One model slot from the config: slot is the config slot name used in log lines, and model is the
// configured model name, which may be empty.
struct Candidate {
  std::string slot;
  std::string model;
};

// One model's answer: the parsed texts, or the error that made it fail.
asio::awaitable<std::variant<bj::object, std::string>> ask_model(const std::string& url, const std::string& key,
                                                                 const std::string& model, const std::string& system,
                                                                 const std::string& user) {
  // The body follows the chat-completions shape, with one system and one user message. max_tokens
  // is capped at 800 and temperature is kept low at 0.3.
  bj::object body{{"model", model},
                  {"messages", bj::array{bj::object{{"role", "system"}, {"content", system}},
                                         bj::object{{"role", "user"}, {"content", user}}}},
                  {"max_tokens", 800},
                  {"temperature", 0.3}};
  http::Client client(co_await asio::this_coro::executor);
  // Trailing slashes are removed before the path is appended, so a base URL ending in "/v1/" and
  // one ending in "/v1" both end in "/v1/chat/completions".
  http::ClientRequest request("POST", std::string(base::text::rstrip(url, "/")) + "/chat/completions",
                              {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}},
                              base::json::dump(body), http::Timeouts{PROMPT_TIMEOUT, PROMPT_TIMEOUT, PROMPT_TIMEOUT});
  auto answer = co_await client.request(std::move(request));
  if (!answer) {
    const auto& e = answer.error();
    // A transport failure becomes its kind name, followed by ": message" only when the client gave
    // a message.
    co_return std::string(http::to_string(e.kind)) + (e.message.empty() ? "" : ": " + e.message);
  }
  // Any status outside 200 to 299 fails this model with only the code, for example "HTTP 503"; the
  // response body is not read.
  if (answer.value().status < 200 || answer.value().status > 299)
    co_return "HTTP " + std::to_string(answer.value().status);
  auto parsed = base::json::parse_object(answer.value().body);
  const bj::value* content = nullptr;
  // Each step of the path choices[0].message.content is checked, so a body that is not JSON, has
  // no choices or has an empty choices array fails with the same message.
  if (parsed)
    if (auto* choices = base::json::get_array(*parsed, "choices"); choices && !choices->empty())
      if (auto* first = choices->at(0).if_object())
        if (auto* message = base::json::get_object(*first, "message")) content = message->if_contains("content");
  if (!content || !content->is_string()) co_return std::string("answer has no choices[0].message.content");
  auto texts = base::json::parse_object(unfenced(content->get_string()));
  if (!texts) co_return std::string("content is not a JSON object");
  co_return std::move(*texts);
}

// The category store; a router without one answers every route that needs
// it with a server error.
stats::CategoryStore& category_store(AdminContext& ctx) {
  // The exception leaves the handler.
  if (!ctx.categories) throw std::runtime_error("CategoryStore not initialized");
  return *ctx.categories;
}

// After every change: this process's cache reads the categories again.
asio::awaitable<void> reload_cache(AdminContext& ctx) {
  // Without a cache in the context, the change is stored but nothing is reloaded here.
  if (ctx.category_cache) co_await ctx.category_cache->reload();
}

std::string category_id_of(const http::Request& r) { return std::string(r.path_param("category_id")); }

asio::awaitable<std::optional<stats::Category>> read_category(stats::CategoryStore& categories, const std::string& id) {
  // The id and store are captured by reference; this is sound only because the coroutine waits for
  // run_blocking to finish before returning.
  auto read = [&categories, &id] { return categories.get_blocking(id); };
  co_return co_await base::run_blocking(read);
}

// The name and description a prompt is written for: the body's, else the
// stored category's (else the id and nothing).
std::pair<std::string, std::string> prompt_subject(const bj::object& body,
                                                   const std::optional<stats::Category>& category,
                                                   const std::string& id) {
  // A member that is present in the body wins even when its value is empty. With no body member
  // and no stored category, the id is used as the name and the description is empty.
  std::string name = body.contains("display_name") ? base::json::get_string(body, "display_name")
                     : category                    ? category->display_name
                                                   : id;
  std::string description = body.contains("description") ? base::json::get_string(body, "description")
                            : category                   ? category->description
                                                         : std::string();
  return {std::move(name), std::move(description)};
}

// The model slots asked in turn to write a category's texts.
std::vector<Candidate> prompt_candidates(const config::ModelsConfig& m) {
  // Candidates are tried in this order and the first success wins, so the pro slots are preferred
  // and the classifier slots come last.
  return {{"pro", m.pro},
          {"pro_backup", m.pro_backup},
          {"flash", m.flash},
          {"flash_backup", m.flash_backup},
          {"classifier", m.classifier},
          {"classifier_backup", m.classifier_backup}};
}

// --- GET /admin/categories, /stats/summary ------------------------------------

asio::awaitable<http::Reply> list_categories(AdminContext& ctx, http::Request&) {
  stats::CategoryStore& categories = category_store(ctx);
  auto list = [&categories] { return categories.list_all_blocking(); };
  std::vector<stats::Category> all = co_await base::run_blocking(list);
  bj::array maps;
  for (const auto& category : all) maps.push_back(category.to_dict());
  // Both counts stay 0 when the process has no category cache. enabled_count comes from the cache,
  // while total_count comes from the store, so the two can differ until the cache is reloaded.
  std::int64_t enabled = 0, version = 0;
  if (ctx.category_cache) {
    enabled = static_cast<std::int64_t>(ctx.category_cache->enabled_categories()->size());
    version = ctx.category_cache->version();
  }
  co_return http::Response::json(200, bj::object{{"categories", std::move(maps)},
                                                 {"enabled_count", enabled},
                                                 {"total_count", static_cast<std::int64_t>(all.size())},
                                                 {"cache_version", version}});
}

asio::awaitable<http::Reply> stats_summary(AdminContext& ctx, http::Request& r) {
  auto hours = hours_of(r);
  if (!hours) co_return error_answer(400, "hours 必须是整数");
  // The window ends now and starts hours times 3600 seconds earlier: hours=24 gives now minus
  // 86400. A negative value puts the start in the future, which matches no rows.
  const double since = ctx.clock->now() - static_cast<double>(*hours) * 3600.0;
  // Hours and since are captured by value because the work runs off the loop inside
  // with_stats_file.
  auto work = with_stats_file([h = *hours, since](stats::StatsStore& file) {
    return file.db()->run_blocking([&](SQLite::Database& db) { return summary_blocking(db, h, since); });
  });
  bj::object answer = co_await base::run_blocking(std::move(work));
  co_return http::Response::json(200, answer);
}

// --- /admin/categories, /admin/categories/{category_id} -----------------------

asio::awaitable<http::Reply> get_category(AdminContext& ctx, http::Request& r) {
  stats::CategoryStore& categories = category_store(ctx);
  const std::string id = category_id_of(r);
  std::optional<stats::Category> category = co_await read_category(categories, id);
  if (!category) co_return error_answer(404, "Category not found");
  co_return http::Response::json(200, category->to_dict());
}

asio::awaitable<http::Reply> create_category(AdminContext& ctx, http::Request& r) {
  stats::CategoryStore& categories = category_store(ctx);
  // Only a JSON object is accepted as a body; anything else is answered as invalid JSON.
  auto body = base::json::parse_object(r.body);
  if (!body) co_return error_answer(400, "Invalid JSON");
  auto made = category_from(*body);
  if (auto* why = std::get_if<std::string>(&made)) co_return error_answer(400, *why);
  // made is moved from inside the blocking call; the coroutine does not use it again after that.
  auto create = [&categories, &made, clock = ctx.clock] {
    return create_with_free_id_blocking(categories, std::move(std::get<stats::Category>(made)), *clock);
  };
  // The cache is reloaded only after the store has written, so the reload sees the new row.
  stats::Category created = co_await base::run_blocking(create);
  co_await reload_cache(ctx);
  categories_routes_log()->info("Category created: {}", created.id);
  co_return http::Response::json(200, bj::object{{"status", "ok"}, {"category", created.to_dict()}});
}

asio::awaitable<http::Reply> update_category(AdminContext& ctx, http::Request& r) {
  stats::CategoryStore& categories = category_store(ctx);
  auto body = base::json::parse_object(r.body);
  if (!body) co_return error_answer(400, "Invalid JSON");
  auto changes = update_of(*body);
  if (auto* why = std::get_if<std::string>(&changes)) co_return error_answer(400, *why);
  // These are the checked members from update_of; they are also what update_blocking receives.
  const bj::object& fields = std::get<bj::object>(changes);
  const std::string id = category_id_of(r);
  std::optional<stats::Category> current = co_await read_category(categories, id);
  if (!current) co_return error_answer(404, "Category not found");
  // The enable rule is checked against the state after the change. A body with only enabled=true
  // on a category whose model_main is empty is refused, and so is a body with model_main="" on a
  // category that is already enabled.
  const bool enabled = fields.contains("enabled") ? fields.at("enabled").as_bool() : current->enabled;
  const std::string model_main =
      fields.contains("model_main") ? std::string(fields.at("model_main").as_string()) : current->model_main;
  if (enabled && model_main.empty()) co_return error_answer(400, NEED_MAIN_MODEL);
  auto update = [&categories, &id, &fields] { return categories.update_blocking(id, fields); };
  std::optional<stats::Category> updated = co_await base::run_blocking(update);
  // The row can disappear between the read above and this write, and that case is also answered
  // with a 404.
  if (!updated) co_return error_answer(404, "Category not found");
  co_await reload_cache(ctx);
  categories_routes_log()->info("Category updated: {}", id);
  co_return http::Response::json(200, bj::object{{"status", "ok"}, {"category", updated->to_dict()}});
}

asio::awaitable<http::Reply> delete_category(AdminContext& ctx, http::Request& r) {
  stats::CategoryStore& categories = category_store(ctx);
  const std::string id = category_id_of(r);
  auto remove = [&categories, &id] { return categories.delete_category_blocking(id); };
  const bool removed = co_await base::run_blocking(remove);
  // The store gives a single bool, so a missing id and a built-in category get the same 400.
  if (!removed) co_return error_answer(400, "Cannot delete: not found or is built-in");
  co_await reload_cache(ctx);
  categories_routes_log()->info("Category deleted: {}", id);
  co_return http::Response::json(200, bj::object{{"status", "ok"}, {"message", "Category '" + id + "' deleted"}});
}

// --- /admin/categories/{category_id}/toggle, /generate-prompt, /stats ---------

asio::awaitable<http::Reply> toggle_category(AdminContext& ctx, http::Request& r) {
  stats::CategoryStore& categories = category_store(ctx);
  const std::string id = category_id_of(r);
  std::optional<stats::Category> current = co_await read_category(categories, id);
  if (!current) co_return error_answer(404, "Category not found");
  // Only the change from disabled to enabled needs a main model; disabling is always allowed.
  if (!current->enabled && current->model_main.empty()) co_return error_answer(400, NEED_MAIN_MODEL);
  auto toggle = [&categories, &id] { return categories.toggle_blocking(id); };
  std::optional<stats::Category> toggled = co_await base::run_blocking(toggle);
  if (!toggled) co_return error_answer(404, "Category not found");
  co_await reload_cache(ctx);
  categories_routes_log()->info("Category {}: {}", id, toggled->enabled ? "enabled" : "disabled");
  co_return http::Response::json(200, bj::object{{"status", "ok"}, {"category", toggled->to_dict()}});
}

asio::awaitable<http::Reply> generate_prompt(AdminContext& ctx, http::Request& r) {
  stats::CategoryStore& categories = category_store(ctx);
  // A missing or malformed body acts as an empty object, so the name and description fall back to
  // the stored category.
  const bj::object body = base::json::parse_object(r.body).value_or(bj::object{});
  const std::string id = category_id_of(r);
  // A failed read gives std::nullopt, and the id then stands in as the name.
  const auto [name, description] = prompt_subject(body, co_await read_category(categories, id), id);
  const std::string system = system_prompt(name, description);
  const std::string user = "请为分类「" + name + "」生成判定准则。";

  // Each model's URL and key come from one provider (the model's, else the
  // default section): a key never goes to another's URL.
  auto cfg = config::get_config();
  // This text is answered when no candidate could be called at all, because every slot lacked a
  // model, a URL or a key.
  std::string last_error = "没有可调用的模型（未配置 OpenAI 地址或 API Key）";
  for (const Candidate& candidate : prompt_candidates(cfg->models)) {
    // Empty slots and models without a URL or key are skipped without being logged, and last_error
    // is not changed for them.
    if (candidate.model.empty()) continue;
    const std::string url = cfg->get_model_url(candidate.model, "openai");
    const std::string key = cfg->get_model_api_key(candidate.model);
    if (url.empty() || key.empty()) continue;
    std::variant<bj::object, std::string> result;
    // An exception from one model counts as that model's failure, so the loop goes on to the next
    // candidate.
    try {
      result = co_await ask_model(url, key, candidate.model, system, user);
    } catch (const std::exception& e) {
      result = std::string(e.what());
    }
    if (auto* texts = std::get_if<bj::object>(&result)) {
      // Only the two named texts and the model that wrote them are returned; any other member in
      // the model's object is dropped.
      co_return http::Response::json(
          200, bj::object{{"status", "ok"},
                          {"compact_prompt", base::json::get_string(*texts, "compact_prompt")},
                          {"classification_prompt", base::json::get_string(*texts, "classification_prompt")},
                          {"model_used", candidate.model}});
    }
    // Only the last failure reaches the 500 answer; the earlier ones appear only as warnings in
    // the log.
    last_error = std::get<std::string>(result);
    categories_routes_log()->warn("Model {} ({}) failed for prompt generation: {}", candidate.model, candidate.slot,
                                  last_error);
  }
  categories_routes_log()->error("All models failed for prompt generation of {}: {}", id, last_error);
  co_return error_answer(500, "所有可用模型均调用失败，请检查模型配置。最后错误: " + last_error);
}

asio::awaitable<http::Reply> category_stats(AdminContext& ctx, http::Request& r) {
  auto hours = hours_of(r);
  if (!hours) co_return error_answer(400, "hours 必须是整数");
  const double since = ctx.clock->now() - static_cast<double>(*hours) * 3600.0;
  // The id is copied into the capture because the request is not used again once the work runs off
  // the loop.
  auto work = with_stats_file([id = category_id_of(r), h = *hours, since](stats::StatsStore& file) {
    return file.db()->run_blocking([&](SQLite::Database& db) { return category_stats_blocking(db, id, h, since); });
  });
  bj::object answer = co_await base::run_blocking(std::move(work));
  co_return http::Response::json(200, answer);
}

constexpr Route<AdminContext> CATEGORY_ROUTES[] = {
    {"GET", "/admin/categories", list_categories},
    {"GET", "/admin/categories/stats/summary", stats_summary},
    {"GET", "/admin/categories/{category_id}", get_category},
    {"POST", "/admin/categories", create_category},
    {"PUT", "/admin/categories/{category_id}", update_category},
    {"DELETE", "/admin/categories/{category_id}", delete_category},
    {"POST", "/admin/categories/{category_id}/toggle", toggle_category},
    {"POST", "/admin/categories/{category_id}/generate-prompt", generate_prompt},
    {"GET", "/admin/categories/{category_id}/stats", category_stats},
};

}  // namespace

// Each route handler gets the same ctx that the router was built with.
http::Router build_categories_router(AdminContext& ctx) { return router_of(ctx, CATEGORY_ROUTES); }

}  // namespace lumaro::admin
