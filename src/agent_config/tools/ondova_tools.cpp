/*
 * Backs the agent's token tools with the statistics database. Each call that reaches the store
 * opens an OwnDatabase, a connection of its own with the entries table ensured, runs one store
 * operation and turns open or store failures into {error} answers; stored_entry_keys_blocking
 * instead lets them throw. A successful create or delete closes that connection before reloading
 * the context's entry cache. On top of this, with_placeholder records created keys in the
 * context's key table and hides them, and run_token limits reads to the run's own entry and that
 * table.
 */
#include "agent_config/tools/ondova_tools.h"

#include <algorithm>
#include <array>

#include "agent_config/tools/definitions.h"
#include "agent_config/tools/gateway_address.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "stats/entry_auth_cache.h"
#include "stats/entry_store.h"
#include "stats/stats_store.h"

namespace lumaro::agent_config::tools {

namespace {

base::Logger ondova_log() { return base::logger("lumaro.agent-config.ondova-tools"); }

constexpr std::array<const char*, 3> PROTOCOLS = {"openai", "anthropic", "responses"};

std::string base_url_of(const config::AppConfig& cfg) {
  return GatewayAddress::listening_on(cfg.server.host, cfg.server.port).origin() + "/v1/";
}

// A connection of the call's own to the statistics database, with the
// entries table made sure of; closed when the call ends.
class OwnDatabase {
 public:
  // A throw from a constructor skips the destructor, so a failure after the stats connection
  // opened must close it here before rethrowing. A failure in init_blocking itself propagates with
  // nothing closed here.
  explicit OwnDatabase(const config::AppConfig& cfg) : stats_(cfg.stats.db_path) {
    stats_.init_blocking();
    try {
      store_ = std::make_unique<stats::EntryStore>(stats_.db());
      store_->init_table_blocking();
    } catch (...) {
      close();
      throw;
    }
  }
  ~OwnDatabase() { close(); }
  OwnDatabase(const OwnDatabase&) = delete;
  OwnDatabase& operator=(const OwnDatabase&) = delete;

  stats::EntryStore& store() { return *store_; }

 private:
  // Errors while closing are swallowed, so neither the destructor nor the constructor's failure
  // path throws from here.
  void close() noexcept {
    try {
      stats_.close_blocking();
    } catch (...) {
    }
  }
  stats::StatsStore stats_;
  std::unique_ptr<stats::EntryStore> store_;
};

}  // namespace

bj::object OndovaTools::token_create_blocking(const std::string& protocol, const std::string& name) {
  // Checked before the configuration is read or anything is opened, so an unknown protocol leaves
  // no database file behind.
  if (std::find(PROTOCOLS.begin(), PROTOCOLS.end(), protocol) == PROTOCOLS.end()) {
    return bj::object{
        {"error", "不支持的协议: " + protocol + "，可选: " +
                      base::text::join(std::vector<std::string>(PROTOCOLS.begin(), PROTOCOLS.end()), ", ")}};
  }
  const auto cfg = config::get_config();
  const std::string shown_name = name.empty() ? "Agent Token (" + protocol + ")" : name;
  // Answers with the placeholder for an empty id and creates no row; the empty entry_id later
  // keeps with_placeholder from adding it to the key table.
  if (ctx_->dry_run) {
    return bj::object{{"api_key", key_placeholder("")},
                      {"base_url", base_url_of(*cfg)},
                      {"entry_id", ""},
                      {"name", shown_name},
                      {"protocol", protocol},
                      {"dry_run", true}};
  }
  // Held by pointer so the connection can be closed at db.reset(), before the cache reload, while
  // entry is still in scope.
  std::unique_ptr<OwnDatabase> db;
  try {
    db = std::make_unique<OwnDatabase>(*cfg);
  } catch (const std::exception& e) {
    return bj::object{{"error", std::string("数据库初始化失败: ") + e.what()}};
  }
  stats::Entry entry;
  // token_hex(4) gives eight hex digits, which is what the tests' pattern agent-[0-9a-f]{8}
  // expects.
  entry.id = "agent-" + base::crypto::token_hex(4);
  entry.name = shown_name;
  entry.type = "custom";
  entry.protocol = protocol;
  // The key is made from the id, and its hash and prefix are made from the key; the row keeps the
  // plain key alongside them.
  entry.api_key = stats::generate_api_key(entry.id);
  entry.api_key_hash = stats::hash_api_key(entry.api_key);
  entry.api_key_prefix = stats::prefix_api_key(entry.api_key);
  entry.status = "active";
  entry.description = "由 Agent 配置自动创建 (" + protocol + ")";
  try {
    db->store().create_blocking(entry);
  } catch (const std::exception& e) {
    return bj::object{{"error", std::string("创建令牌失败: ") + e.what()}};
  }
  // The call's connection is closed before the cache is reloaded, so the reload never overlaps it.
  db.reset();
  reload_entry_cache();
  ondova_log()->info("已创建令牌: {} ({})", entry.id, protocol);
  return bj::object{{"api_key", entry.api_key},
                    {"base_url", base_url_of(*cfg)},
                    {"entry_id", entry.id},
                    {"name", entry.name},
                    {"protocol", protocol}};
}

bj::object OndovaTools::token_delete_blocking(const std::string& entry_id) {
  if (entry_id.empty()) return bj::object{{"error", "entry_id 不能为空"}};
  bool deleted = false;
  try {
    OwnDatabase db(*config::get_config());
    deleted = db.store().delete_entry_blocking(entry_id);
  } catch (const std::exception& e) {
    // A database that cannot open and a failed delete both answer under the same delete-failed
    // prefix.
    return bj::object{{"error", std::string("删除令牌失败: ") + e.what()}};
  }
  // The cache is reloaded only when a row was removed. Deleting a missing id answers deleted false
  // and leaves the cache alone.
  if (deleted) {
    reload_entry_cache();
    ondova_log()->info("已删除令牌: {}", entry_id);
  }
  return bj::object{{"entry_id", entry_id}, {"deleted", deleted}};
}

void OndovaTools::reload_entry_cache() {
  // With no cache there is nothing to reload. A failed reload is only logged, so the create or
  // delete still answers success.
  if (!ctx_->entry_cache) return;
  try {
    ctx_->entry_cache->reload_blocking();
  } catch (const std::exception& e) {
    // The cache's own change check picks the change up later.
    ondova_log()->warn("令牌缓存刷新失败: {}", e.what());
  }
}

bj::object OndovaTools::token_list_blocking() {
  std::vector<stats::Entry> entries;
  try {
    OwnDatabase db(*config::get_config());
    // System entries are left out. The answer carries each key's prefix but never the key itself.
    entries = db.store().list_all_blocking(/*exclude_system=*/true);
  } catch (const std::exception& e) {
    return bj::object{{"error", std::string("数据库初始化失败: ") + e.what()}, {"tokens", bj::array{}}};
  }
  bj::array tokens;
  for (const stats::Entry& e : entries) {
    tokens.push_back(bj::object{{"entry_id", e.id},
                                {"name", e.name},
                                {"protocol", e.protocol},
                                {"status", e.status},
                                {"api_key_prefix", e.api_key_prefix}});
  }
  return bj::object{{"tokens", std::move(tokens)}};
}

bj::object OndovaTools::token_get_blocking(const std::string& entry_id) {
  if (entry_id.empty()) return bj::object{{"error", "entry_id 不能为空"}};
  const auto cfg = config::get_config();
  std::optional<stats::Entry> entry;
  try {
    OwnDatabase db(*cfg);
    entry = db.store().get_blocking(entry_id);
  } catch (const std::exception& e) {
    return bj::object{{"error", std::string("数据库初始化失败: ") + e.what()}};
  }
  // A missing entry is an error. An entry without a stored key answers an empty api_key string.
  if (!entry) return bj::object{{"error", "令牌 '" + entry_id + "' 不存在"}};
  return bj::object{{"entry_id", entry->id},        {"name", entry->name},
                    {"protocol", entry->protocol},  {"status", entry->status},
                    {"api_key", entry->api_key},    {"api_key_prefix", entry->api_key_prefix},
                    {"base_url", base_url_of(*cfg)}};
}

std::vector<std::string> stored_entry_keys_blocking() {
  // There is no try here, so open and read failures reach the caller. System entries are included,
  // and entries with an empty key are skipped.
  OwnDatabase db(*config::get_config());
  std::vector<std::string> keys;
  for (const stats::Entry& e : db.store().list_all_blocking(/*exclude_system=*/false)) {
    if (!e.api_key.empty()) keys.push_back(e.api_key);
  }
  return keys;
}

namespace {

// A created token as the model sees it: its key joins the run's key table
// and shows as its placeholder.
bj::object with_placeholder(ToolContext& ctx, bj::object answer) {
  // Both fields must be non-empty. Error answers and dry runs (empty entry_id) pass through
  // unchanged and add nothing to the table; a repeated id overwrites its key.
  const std::string id = base::json::get_string(answer, "entry_id");
  const std::string key = base::json::get_string(answer, "api_key");
  if (!id.empty() && !key.empty()) {
    ctx.keys[id] = key;
    answer["api_key"] = key_placeholder(id);
  }
  return answer;
}

// The run's entry or one of its tokens, its key as the placeholder; any
// other entry is refused.
bj::object run_token(const ToolContext& ctx, OndovaTools& tools, const std::string& entry_id) {
  // An empty id skips the table check and gets token_get_blocking's own empty-id error.
  if (entry_id.empty()) return tools.token_get_blocking(entry_id);
  const bool own = entry_id == ctx.entry_id;
  if (!own && !ctx.keys.contains(entry_id)) return bj::object{{"error", TOKEN_NOT_OF_RUN + entry_id}};
  bj::object answer = tools.token_get_blocking(entry_id);
  // Only a non-empty string key is replaced, so an entry without a key still shows "". Reading
  // never adds to the key table.
  if (bj::value* key = answer.if_contains("api_key"); key && key->is_string() && !key->get_string().empty())
    *key = own ? std::string(ENTRY_KEY_PLACEHOLDER) : key_placeholder(entry_id);
  return answer;
}

}  // namespace

void register_ondova_tools(ToolRegistry& registry, std::shared_ptr<ToolContext> context) {
  // The lambdas copy both shared pointers, so context and tools live as long as the registry keeps
  // the tools. token_delete_blocking is not registered here.
  auto tools = std::make_shared<OndovaTools>(context);
  auto text = [](const bj::object& args, const char* name) { return base::json::get_string(args, name); };
  register_blocking_tool(registry, "ondova_token_create", [=](const bj::object& a) {
    return with_placeholder(*context, tools->token_create_blocking(text(a, "protocol"), text(a, "name")));
  });
  register_blocking_tool(registry, "ondova_token_list",
                         [=](const bj::object&) { return tools->token_list_blocking(); });
  register_blocking_tool(registry, "ondova_token_get",
                         [=](const bj::object& a) { return run_token(*context, *tools, text(a, "entry_id")); });
}

}  // namespace lumaro::agent_config::tools
