/*
 * Runs each token sub-command as one TokenCommands method: it opens a TokenDatabase for its own
 * run, reads through the entry store, makes changes through the entry service, and prints aligned
 * text or indented JSON depending on the context's json flag. run_coro drives each service
 * awaitable to completion on the calling thread. Usage figures come from a separate StatsReader
 * connection opened without migrations and queried per entry from the start of the day, week or
 * month. list, get and remove close the database before the next step opens the reader or a fresh
 * database. A ServiceError becomes an error line on the output stream and exit status 1.
 */
#include "cli/token_commands.h"

#include <boost/json/array.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/run_coro.h"
#include "base/text.h"
#include "cli/columns.h"
#include "cli/token_database.h"
#include "cli/token_format.h"
#include "stats/quota.h"
#include "stats/stats_store.h"

namespace lumaro::cli {
namespace {

namespace bj = boost::json;

// Sixty '=' characters that frame the text blocks of create, get and regenerate_key.
const std::string TOKEN_RULE(60, '=');

// Maps a protocol to the gateway route that agents using it call; an unknown protocol gives an
// empty string, which create prints and puts into JSON unchanged.
const char* proxy_route(const std::string& protocol) {
  if (protocol == "anthropic") return "POST /v1/messages";
  if (protocol == "openai") return "POST /v1/chat/completions";
  if (protocol == "responses") return "POST /v1/responses";
  return "";
}

// Turns a limit given on the command line into its stored form: 0 becomes -1 and every other value
// is kept, so 0 and -1 both store as -1, while 5000 stays 5000.
std::int64_t stored_limit(std::int64_t limit) { return limit == 0 ? -1 : limit; }

// Only the exact text "on" gives 1; any other value, "off" or a misspelling alike, gives 0.
std::int64_t compress_value(const std::string& option) { return option == "on" ? 1 : 0; }

// Callers print this line only when compress_enabled is not -1, the unset value; 1 reads as on and
// any other value as off.
std::string compress_line(std::int64_t compress) {
  return std::string("  压缩:         ") + (compress == 1 ? "开启" : "关闭") + "\n";
}

// The statistics of the three periods, on a second connection opened without migrations.
struct EntryUse {
  // Each period is empty when the entry had no request in it.
  std::optional<PeriodStats> today, week, month;
};

// Read-only statistics access for one command: the constructor opens and initialises the store
// without migrations, and the destructor closes it and swallows any exception so that a failing
// close cannot leave the destructor.
class StatsReader {
 public:
  StatsReader(const config::AppConfig& cfg, const base::Clock& clock)
      : store_(cfg.stats.db_path, /*run_migrations=*/false, clock) {
    store_.init_blocking();
  }
  ~StatsReader() {
    try {
      store_.close_blocking();
    } catch (...) {
    }
  }
  // Aggregates the request log of entry_id at or after start, which callers take from
  // stats::period_start; the result is empty when there was no request.
  std::optional<PeriodStats> since(const std::string& entry_id, double start) {
    return period_stats_blocking(*store_.db(), entry_id, start);
  }

 private:
  stats::StatsStore store_;
};

}  // namespace

std::string agent_base_url(const config::AppConfig& cfg, const std::string& protocol) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(cfg.server.port);
  return protocol == "anthropic" ? origin : origin + "/v1/";
}

TokenCommands::TokenCommands(CliContext& context, AgentAuth& auth, std::string agent_id)
    : ctx_(context), auth_(auth), agent_id_(std::move(agent_id)) {}

// Uses two-space indentation and writes non-ASCII characters as they are, without escaping them.
void TokenCommands::print_json(const bj::value& value) {
  ctx_.out << base::json::dump_indented(value, 2, /*ensure_ascii=*/false) << "\n";
}

// Validates any given id, fills a new custom entry from the options and their defaults, creates it
// through the service, and prints the new key. The key is generated from the id and stored as
// hash, prefix and full text. Exits 1 on a bad or duplicate id, a service token mismatch or a
// ServiceError.
int TokenCommands::create(const TokenOptions& o) {
  // Only a user-supplied id is checked; a generated id is agent- followed by the hex from
  // token_hex(4).
  if (o.id && !stats::is_valid_entry_id(*o.id)) {
    ctx_.out << ENTRY_ID_RULE_ERROR << "\n";
    return 1;
  }
  auto cfg = ctx_.config();
  TokenDatabase db(*cfg, ctx_.data_dir(), ctx_.clock);
  const std::string id = o.id ? *o.id : "agent-" + base::crypto::token_hex(4);
  const std::string name = o.name ? *o.name : "Agent Token (" + o.protocol + ")";
  // The id is looked up before the service call so that a duplicate gets its own message;
  // create_entry can still throw a ServiceError afterwards.
  if (db.store().get_blocking(id)) {
    ctx_.out << "错误: Entry ID '" << id << "' 已存在\n";
    return 1;
  }

  stats::Entry entry;
  entry.id = id;
  entry.name = name;
  entry.type = "custom";
  entry.protocol = o.protocol;
  entry.routing_policy = o.routing.value_or("auto");
  entry.routing_provider = o.provider.value_or("");
  entry.routing_model = o.model.value_or("");
  entry.quota_type = o.quota_type.value_or("unlimited");
  entry.quota_period = o.quota_period.value_or("daily");
  // An absent limit defaults to -1, and stored_limit turns a given 0 into -1 as well.
  entry.quota_token_limit = stored_limit(o.quota_token_limit.value_or(-1));
  entry.quota_call_limit = stored_limit(o.quota_call_limit.value_or(-1));
  // -1 marks the compress option as not given, which also hides the compress line in the text
  // output.
  entry.compress_enabled = o.compress ? compress_value(*o.compress) : -1;
  entry.description = o.description ? *o.description : "由 CLI 创建 (" + o.protocol + ")";
  entry.tags = split_tags(o.tags.value_or(""));
  const std::string key = stats::generate_api_key(id);

  // An empty exclusive value counts as not given. A non-empty one must match the environment's
  // service token, compared in constant time, and it binds the entry to the calling agent as
  // owner.
  if (o.exclusive && !o.exclusive->empty()) {
    // Both must be set; the value never reaches the output or the log.
    const std::string& own = ctx_.env.service_token;
    if (own.empty() || !base::crypto::constant_time_equals(*o.exclusive, own)) {
      ctx_.err << "错误: 无效的 LU_SERVICE_TOKEN，无法创建专属令牌。\n"
               << "请确认提供的 service token 与本机 LU_SERVICE_TOKEN 环境变量一致。\n";
      return 1;
    }
    entry.exclusive = 1;
    entry.owner_agent = agent_id_;
  }
  // Warnings about a malformed addition go to the error stream; the stored result is raw JSON
  // text, a Python-style dict or an empty string.
  entry.additional = parse_addition(o.addition.value_or(""), ctx_.err);
  entry.api_key_hash = stats::hash_api_key(key);
  entry.api_key_prefix = stats::prefix_api_key(key);
  entry.api_key = key;
  entry.status = "active";

  try {
    // Nothing reaches the database before this call, so every earlier return leaves the store
    // unchanged.
    base::run_coro(db.service().create_entry(entry));
  } catch (const stats::ServiceError& e) {
    ctx_.out << "错误: " << e.what() << "\n";
    return 1;
  }

  const std::string base_url = agent_base_url(*cfg, entry.protocol);
  // JSON mode prints every field, including the full API key, and skips the text block.
  if (ctx_.json) {
    print_json(bj::object{{"api_key", key},
                          {"base_url", base_url},
                          {"entry_id", id},
                          {"name", name},
                          {"protocol", entry.protocol},
                          {"proxy_route", proxy_route(entry.protocol)},
                          {"port", cfg->server.port},
                          {"routing_policy", entry.routing_policy},
                          {"routing_provider", entry.routing_provider},
                          {"routing_model", entry.routing_model},
                          {"quota_type", entry.quota_type},
                          {"quota_period", entry.quota_period},
                          {"quota_token_limit", entry.quota_token_limit},
                          {"quota_call_limit", entry.quota_call_limit},
                          {"compress_enabled", entry.compress_enabled},
                          {"description", entry.description},
                          {"tags", bj::value_from(entry.tags)},
                          {"exclusive", entry.exclusive},
                          {"owner_agent", entry.owner_agent},
                          {"additional", entry.additional}});
    return 0;
  }
  std::ostream& out = ctx_.out;
  out << "\n" << TOKEN_RULE << "\n  ✅ 令牌创建成功\n" << TOKEN_RULE << "\n";
  out << "  名称:         " << name << "\n";
  out << "  Entry ID:     " << id << "\n";
  out << "  协议:         " << entry.protocol << "\n";
  out << "  代理端点:     " << proxy_route(entry.protocol) << "\n";
  // Defaults are left out of the text block: auto routing, an unlimited quota, unset compress and
  // a non-exclusive entry.
  if (entry.routing_policy != "auto") out << "  路由策略:     " << routing_text(entry) << "\n";
  if (entry.quota_type != "unlimited") out << "  配额限额:     " << quota_text(entry) << "\n";
  if (entry.compress_enabled != -1) out << compress_line(entry.compress_enabled);
  if (entry.exclusive) out << "  🔒 专属令牌:   是（仅本应用可通过 CLI 修改协议/路由/Key 或删除）\n";
  out << "\n  🔑 API Key:   " << key << "\n";
  out << "  🌐 Base URL:  " << base_url << "\n\n";
  out << "  智能体环境变量配置示例:\n";
  // Only anthropic gets ANTHROPIC_ variables; every other protocol, responses included, is shown
  // with OPENAI_ variables.
  const char* var = entry.protocol == "anthropic" ? "ANTHROPIC" : "OPENAI";
  out << "    export " << var << "_API_KEY=" << key << "\n";
  out << "    export " << var << "_BASE_URL=" << base_url << "\n";
  out << TOKEN_RULE << "\n\n";
  return 0;
}

// Lists non-system entries with today's use. The entry database is closed before the statistics
// reader opens, and today holds one slot per entry in the same order, so index i pairs them.
int TokenCommands::list() {
  auto cfg = ctx_.config();
  std::vector<stats::Entry> entries;
  {
    TokenDatabase db(*cfg, ctx_.data_dir(), ctx_.clock);
    entries = db.store().list_all_blocking(/*exclude_system=*/true);
  }
  std::vector<std::optional<PeriodStats>> today;
  {
    StatsReader reader(*cfg, ctx_.clock);
    // One day start is computed once and shared by every entry's query.
    const double start = stats::period_start("daily", ctx_.clock);
    for (const stats::Entry& e : entries) today.push_back(reader.since(e.id, start));
  }

  if (ctx_.json) {
    bj::array rows;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const stats::Entry& e = entries[i];
      bj::object row{{"entry_id", e.id},
                     {"name", e.name},
                     {"protocol", e.protocol},
                     {"status", e.status},
                     {"api_key_prefix", e.api_key_prefix},
                     {"routing_policy", e.routing_policy},
                     {"quota_type", e.quota_type},
                     {"quota_period", e.quota_period},
                     {"quota_token_limit", e.quota_token_limit},
                     {"quota_call_limit", e.quota_call_limit},
                     {"compress_enabled", e.compress_enabled},
                     {"created_at", e.created_at},
                     {"exclusive", e.exclusive},
                     {"owner_agent", e.owner_agent}};
      // stats_today is left out when the entry had no request today, whereas get writes null in
      // that case.
      if (today[i]) row["stats_today"] = today[i]->to_json();
      rows.push_back(std::move(row));
    }
    print_json(rows);
    return 0;
  }
  std::ostream& out = ctx_.out;
  // In JSON mode an empty list prints []; only text mode prints the no-token message.
  if (entries.empty()) {
    out << "暂无令牌\n";
    return 0;
  }
  out << "\n"
      << ljust("Entry ID", 24) << " " << ljust("名称", 20) << " " << ljust("协议", 10) << " " << ljust("状态", 8) << " "
      << ljust("路由", 14) << " " << rjust("今日", 10) << "\n"
      << std::string(100, '-') << "\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const stats::Entry& e = entries[i];
    // Control characters are escaped first. The name is cut to 16 so that the lock mark of an
    // exclusive entry still fits in the 20-wide column.
    std::string name = cut(cut(escape_controls(e.name), 16) + (e.exclusive ? "🔒" : ""), 20);
    // A quota-paused entry shows a pause marker in place of its stored status.
    std::string status = e.is_quota_paused() ? "⏸超额" : e.status;
    // Shows the call count, a slash and the token total from group_thousands, or "-" when there
    // was no request today.
    std::string use =
        today[i] ? std::to_string(today[i]->total_calls) + "/" + stats::group_thousands(today[i]->total_tokens()) : "-";
    out << ljust(e.id, 24) << " " << ljust(name, 20) << " " << ljust(e.protocol, 10) << " " << ljust(status, 8) << " "
        << ljust(cut(routing_text(e), 12), 14) << " " << rjust(use, 10) << "\n";
  }
  out << "\n";
  return 0;
}

// Shows one entry in full with its use today, this week and this month; a missing id exits 1. A
// period without requests is null in JSON and skipped in text.
int TokenCommands::get(const std::string& entry_id) {
  auto cfg = ctx_.config();
  std::optional<stats::Entry> found;
  {
    TokenDatabase db(*cfg, ctx_.data_dir(), ctx_.clock);
    found = db.store().get_blocking(entry_id);
  }
  if (!found) {
    ctx_.out << "错误: Entry ID '" << entry_id << "' 不存在\n";
    return 1;
  }
  const stats::Entry& e = *found;
  EntryUse use;
  {
    // Three queries on one reader connection, each starting from its own period start.
    StatsReader reader(*cfg, ctx_.clock);
    use.today = reader.since(e.id, stats::period_start("daily", ctx_.clock));
    use.week = reader.since(e.id, stats::period_start("weekly", ctx_.clock));
    use.month = reader.since(e.id, stats::period_start("monthly", ctx_.clock));
  }
  const std::string base_url = agent_base_url(*cfg, e.protocol);
  if (ctx_.json) {
    print_json(bj::object{{"entry_id", e.id},
                          {"name", e.name},
                          {"protocol", e.protocol},
                          {"status", e.status},
                          {"api_key", e.api_key},
                          {"api_key_prefix", e.api_key_prefix},
                          {"base_url", base_url},
                          {"type", e.type},
                          {"routing_policy", e.routing_policy},
                          {"routing_provider", e.routing_provider},
                          {"routing_model", e.routing_model},
                          {"description", e.description},
                          {"tags", bj::value_from(e.tags)},
                          {"compress_enabled", e.compress_enabled},
                          {"quota_type", e.quota_type},
                          {"quota_period", e.quota_period},
                          {"quota_token_limit", e.quota_token_limit},
                          {"quota_call_limit", e.quota_call_limit},
                          {"quota_paused_at", e.quota_paused_at},
                          {"created_at", e.created_at},
                          {"updated_at", e.updated_at},
                          {"exclusive", e.exclusive},
                          {"owner_agent", e.owner_agent},
                          {"additional", e.additional},
                          {"stats_today", stats_json(use.today)},
                          {"stats_week", stats_json(use.week)},
                          {"stats_month", stats_json(use.month)}});
    return 0;
  }
  // Format pattern for local_time_text, used for the pause, creation and update times.
  const char* seconds = "%Y-%m-%d %H:%M:%S";
  std::ostream& out = ctx_.out;
  out << "\n" << TOKEN_RULE << "\n  🔑 令牌详情: " << e.id << "\n" << TOKEN_RULE << "\n";
  out << "  名称:         " << e.name << "\n";
  out << "  Entry ID:     " << e.id << "\n";
  out << "  协议:         " << e.protocol << "\n";
  out << "  状态:         " << e.status << (e.is_quota_paused() ? " (⏸ 超额暂停)" : "") << "\n";
  out << "  类型:         " << e.type << "\n";
  if (e.exclusive) out << "  🔒 专属令牌:   是（由 agent '" << e.owner_agent << "' 创建）\n";
  // The full key is printed only when the entry holds it; the prefix line is always printed.
  if (!e.api_key.empty()) out << "  API Key:      " << e.api_key << "\n";
  out << "  Key 前缀:     " << e.api_key_prefix << "\n";
  out << "  Base URL:     " << base_url << "\n";
  out << "  路由策略:     " << routing_text(e) << "\n";
  // The provider and model lines need the specific_model policy and a provider; the model line
  // prints even when the model is empty.
  if (e.routing_policy == "specific_model" && !e.routing_provider.empty()) {
    out << "  指定 Provider: " << e.routing_provider << "\n";
    out << "  指定 Model:    " << e.routing_model << "\n";
  }
  out << "  配额限额:     " << quota_text(e) << "\n";
  // A positive quota_paused_at marks a pause; 0 or less means none.
  if (e.quota_paused_at > 0)
    out << "  超额暂停时间: " << local_time_text(ctx_.clock, e.quota_paused_at, seconds) << "\n";
  if (e.compress_enabled != -1) out << compress_line(e.compress_enabled);
  if (!e.description.empty()) out << "  描述:         " << e.description << "\n";
  if (!e.tags.empty()) out << "  标签:         " << base::text::join(e.tags, ", ") << "\n";
  if (!e.additional.empty()) {
    std::string shown = e.additional;
    // Valid JSON is re-indented with 14 spaces and trimmed of surrounding whitespace; text that
    // does not parse is shown unchanged.
    if (auto parsed = base::json::parse(e.additional))
      shown = std::string(base::text::strip(base::json::dump_indented(*parsed, 14, /*ensure_ascii=*/false)));
    out << "  关联扩展:     " << shown << "\n";
  }
  // Label and pointer pairs let one loop print today, week and month in that order, skipping
  // periods without requests.
  const std::pair<const char*, const std::optional<PeriodStats>*> periods[] = {
      {"今日", &use.today}, {"本周", &use.week}, {"本月", &use.month}};
  for (const auto& [label, stats] : periods) {
    if (!*stats) continue;
    const PeriodStats& s = **stats;
    out << "  ── " << label << " ──\n";
    out << "    调用: " << s.total_calls << " (成功 " << s.success << " / 失败 " << s.error << ")  ⚡" << s.flash_calls
        << " 🟠" << s.medium_calls << " 🔥" << s.pro_calls << "\n";
    out << "    Token: " << stats::group_thousands(s.total_tokens()) << " (入 "
        << stats::group_thousands(s.total_input_tokens) << " / 出 " << stats::group_thousands(s.total_output_tokens)
        << ")\n";
    // An average of 0 is left out, whether the query gave NULL or a real 0.
    if (s.avg_latency_ms != 0) out << "    平均延迟: " << s.avg_latency_ms << " ms\n";
  }
  out << "  创建时间:     " << local_time_text(ctx_.clock, e.created_at, seconds) << "\n";
  out << "  更新时间:     " << local_time_text(ctx_.clock, e.updated_at, seconds) << "\n";
  out << TOKEN_RULE << "\n\n";
  return 0;
}

// Gathers only the given options into a fields object for update_entry. In parallel it builds an
// echo list of each field and its shown value in the order set, which text mode prints after
// success. Existence is checked first so that a missing id gets its own message. If no option is
// given, it exits 1 without calling the service.
int TokenCommands::update(const TokenOptions& o) {
  auto cfg = ctx_.config();
  TokenDatabase db(*cfg, ctx_.data_dir(), ctx_.clock);
  if (!db.store().get_blocking(o.entry_id)) {
    ctx_.out << "错误: Entry ID '" << o.entry_id << "' 不存在\n";
    return 1;
  }
  bj::object fields;
  std::vector<std::pair<std::string, std::string>> echo;  // field and its shown value, in order
  // Text values are copied verbatim, so an option given as an empty string is still sent.
  auto text = [&](const char* field, const std::optional<std::string>& value) {
    if (!value) return;
    fields[field] = *value;
    echo.emplace_back(field, *value);
  };
  auto number = [&](const char* field, std::int64_t value) {
    fields[field] = value;
    echo.emplace_back(field, std::to_string(value));
  };
  text("name", o.name);
  text("protocol", o.protocol_option);
  text("routing_policy", o.routing);
  text("status", o.status);
  text("description", o.description);
  text("routing_provider", o.provider);
  text("routing_model", o.model);
  text("quota_type", o.quota_type);
  text("quota_period", o.quota_period);
  // Limits pass through stored_limit, so a given 0 is sent as -1.
  if (o.quota_token_limit) number("quota_token_limit", stored_limit(*o.quota_token_limit));
  if (o.quota_call_limit) number("quota_call_limit", stored_limit(*o.quota_call_limit));
  if (o.compress) number("compress_enabled", compress_value(*o.compress));
  // A tags value that is empty or holds only commas still sends an empty list.
  if (o.tags) {
    std::vector<std::string> tags = split_tags(*o.tags);
    fields["tags"] = bj::value_from(tags);
    echo.emplace_back("tags", tags_repr(tags));
  }
  // The parsed addition goes through text, so an addition that yields nothing sends an empty
  // string instead of being skipped.
  if (o.addition) text("additional", parse_addition(*o.addition, ctx_.err));
  if (fields.empty()) {
    ctx_.out << "错误: 未指定任何要修改的字段\n";
    return 1;
  }
  bj::object result;
  try {
    // update, remove, regenerate_key and pause name the caller as cli plus this agent's id; create
    // and resume pass no caller.
    result = base::run_coro(db.service().update_entry(o.entry_id, fields, stats::Caller{"cli", agent_id_}));
  } catch (const stats::ServiceError& e) {
    ctx_.out << "错误: " << e.what() << "\n";
    return 1;
  }
  if (ctx_.json) {
    // JSON mode prints the service's result object, not the echo list.
    print_json(result);
    return 0;
  }
  ctx_.out << "✅ 令牌 '" << o.entry_id << "' 已更新\n";
  for (const auto& [field, value] : echo) ctx_.out << "   " << field << ": " << value << "\n";
  return 0;
}

// Deletes only after three checks in order: the entry exists, an exclusive entry belongs to this
// agent, and auth_ confirms. The lookup database is closed before the confirmation, and a fresh
// one is opened for the delete.
int TokenCommands::remove(const std::string& entry_id) {
  auto cfg = ctx_.config();
  std::optional<stats::Entry> entry;
  {
    TokenDatabase db(*cfg, ctx_.data_dir(), ctx_.clock);
    entry = db.store().get_blocking(entry_id);
  }
  if (!entry) {
    ctx_.out << "错误: Entry ID '" << entry_id << "' 不存在\n";
    return 1;
  }
  if (entry->exclusive && entry->owner_agent != agent_id_) {
    ctx_.out << "错误: 专属令牌 '" << entry->name << "' 仅能由创建者 (" << entry->owner_agent << ") 通过 CLI 删除\n";
    return 1;
  }
  // A refusal exits 1 without printing anything here.
  if (!auth_.check_confirm_delete(entry_id, entry->name)) return 1;
  TokenDatabase db(*cfg, ctx_.data_dir(), ctx_.clock);
  try {
    base::run_coro(db.service().delete_entry(entry_id, stats::Caller{"cli", agent_id_}));
  } catch (const stats::ServiceError& e) {
    ctx_.out << "错误: " << e.what() << "\n";
    return 1;
  }
  ctx_.out << "已删除令牌: " << entry_id << "\n";
  return 0;
}

// Replaces the key after the same confirmation that remove uses, but a refusal prints a cancelled
// message and exits 0. The new key comes from the api_key field of the service result and is shown
// with the base URL for the entry's protocol.
int TokenCommands::regenerate_key(const std::string& entry_id) {
  auto cfg = ctx_.config();
  TokenDatabase db(*cfg, ctx_.data_dir(), ctx_.clock);
  std::optional<stats::Entry> entry = db.store().get_blocking(entry_id);
  if (!entry) {
    ctx_.out << "错误: Entry ID '" << entry_id << "' 不存在\n";
    return 1;
  }
  if (!auth_.check_confirm_delete(entry_id, entry->name)) {
    ctx_.out << "已取消\n";
    return 0;
  }
  bj::object result;
  try {
    result = base::run_coro(db.service().regenerate_key(entry_id, stats::Caller{"cli", agent_id_}));
  } catch (const stats::ServiceError& e) {
    ctx_.out << "错误: " << e.what() << "\n";
    return 1;
  }
  const std::string key = base::json::get_string(result, "api_key");
  const std::string base_url = agent_base_url(*cfg, entry->protocol);
  if (ctx_.json) {
    print_json(bj::object{{"entry_id", entry_id}, {"api_key", key}, {"base_url", base_url}});
    return 0;
  }
  std::ostream& out = ctx_.out;
  out << "\n" << TOKEN_RULE << "\n  🔄 API Key 已重新生成\n" << TOKEN_RULE << "\n";
  out << "  Entry ID:     " << entry_id << "\n";
  out << "  🔑 New Key:   " << key << "\n";
  out << "  🌐 Base URL:  " << base_url << "\n";
  out << TOKEN_RULE << "\n\n";
  return 0;
}

// The pause is a plain status update, and no existence check comes first, so an unknown id can
// surface only as a ServiceError.
int TokenCommands::pause(const std::string& entry_id) {
  auto cfg = ctx_.config();
  TokenDatabase db(*cfg, ctx_.data_dir(), ctx_.clock);
  try {
    bj::object fields{{"status", "paused"}};
    base::run_coro(db.service().update_entry(entry_id, fields, stats::Caller{"cli", agent_id_}));
  } catch (const stats::ServiceError& e) {
    ctx_.out << "错误: " << e.what() << "\n";
    return 1;
  }
  if (ctx_.json) print_json(bj::object{{"entry_id", entry_id}, {"status", "paused"}});
  else ctx_.out << "⏸  令牌 '" << entry_id << "' 已暂停\n";
  return 0;
}

// The success output is fixed text and is not read back from the service's result.
int TokenCommands::resume(const std::string& entry_id) {
  auto cfg = ctx_.config();
  TokenDatabase db(*cfg, ctx_.data_dir(), ctx_.clock);
  try {
    base::run_coro(db.service().resume_entry(entry_id));
  } catch (const stats::ServiceError& e) {
    ctx_.out << "错误: " << e.what() << "\n";
    return 1;
  }
  if (ctx_.json) print_json(bj::object{{"entry_id", entry_id}, {"status", "active"}, {"reset", true}});
  else ctx_.out << "▶  令牌 '" << entry_id << "' 已恢复（当前周期统计已清零）\n";
  return 0;
}

}  // namespace lumaro::cli
