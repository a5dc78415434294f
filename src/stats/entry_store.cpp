#include "stats/entry_store.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <stdexcept>

#include "base/json.h"
#include "base/log.h"
#include "stats/schema.h"

namespace lumaro::stats {
namespace bj = boost::json;

namespace {

base::Logger entry_store_log() { return base::logger("lumaro.stats.entries"); }

constexpr const char* CREATE_ENTRIES = R"(CREATE TABLE IF NOT EXISTS entries (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  protocol TEXT NOT NULL,
  api_key_hash TEXT NOT NULL,
  api_key_prefix TEXT NOT NULL,
  routing_policy TEXT DEFAULT 'auto',
  status TEXT DEFAULT 'active',
  description TEXT DEFAULT '',
  tags TEXT DEFAULT '[]',
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  api_key TEXT DEFAULT ''))";

constexpr ColumnDef ENTRY_MIGRATIONS[] = {
    {"api_key", "TEXT DEFAULT ''"},
    {"metadata", "TEXT DEFAULT '{}'"},
    {"agent_instance_id", "TEXT"},
    {"company_id", "TEXT"},
    {"compress_enabled", "INTEGER DEFAULT -1"},
    {"routing_provider", "TEXT DEFAULT ''"},
    {"routing_model", "TEXT DEFAULT ''"},
    {"quota_type", "TEXT DEFAULT 'unlimited'"},
    {"quota_period", "TEXT DEFAULT 'daily'"},
    {"quota_token_limit", "INTEGER DEFAULT -1"},
    {"quota_call_limit", "INTEGER DEFAULT -1"},
    {"quota_paused_at", "REAL DEFAULT 0.0"},
    {"exclusive", "INTEGER DEFAULT 0"},
    {"owner_agent", "TEXT DEFAULT ''"},
    {"additional", "TEXT DEFAULT ''"},
};

// name, type and protocol are required and have no default; status keeps
// its value on a null, so that a null never re-activates a paused entry.
constexpr WritableField ENTRY_WRITABLE[] = {
    {"name", FieldKind::text},
    {"type", FieldKind::text},
    {"protocol", FieldKind::text},
    {"routing_policy", FieldKind::text, R"("auto")"},
    {"status", FieldKind::text},
    {"description", FieldKind::text, R"("")"},
    {"tags", FieldKind::text_list, "[]"},
    {"metadata", FieldKind::json_object, "{}"},
    {"compress_enabled", FieldKind::integer, "-1"},
    {"routing_provider", FieldKind::text, R"("")"},
    {"routing_model", FieldKind::text, R"("")"},
    {"quota_type", FieldKind::text, R"("unlimited")"},
    {"quota_period", FieldKind::text, R"("daily")"},
    {"quota_token_limit", FieldKind::integer, "-1"},
    {"quota_call_limit", FieldKind::integer, "-1"},
    {"quota_paused_at", FieldKind::real, "0.0"},
    {"additional", FieldKind::json_text, R"("")"},
};

// Names that exist on the record but are never written by update.
constexpr std::string_view KEPT[] = {"id",         "api_key_hash",      "api_key_prefix", "api_key",   "created_at",
                                     "updated_at", "agent_instance_id", "company_id",     "exclusive", "owner_agent"};

constexpr const char* INSERT_ENTRY = R"(INSERT INTO entries (id, name, type, protocol, api_key_hash,
  api_key_prefix, routing_policy, status, description, tags, created_at, updated_at, api_key, metadata,
  agent_instance_id, company_id, compress_enabled, routing_provider, routing_model, quota_type,
  quota_period, quota_token_limit, quota_call_limit, quota_paused_at, exclusive, owner_agent, additional)
  VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?))";

std::vector<std::string> parse_tags(const std::optional<std::string>& text) {
  std::vector<std::string> tags;
  if (!text || text->empty()) return tags;
  auto parsed = base::json::parse(*text);
  if (!parsed || !parsed->is_array()) return tags;
  for (const auto& item : parsed->get_array())
    if (item.is_string()) tags.emplace_back(item.get_string());
  return tags;
}

bj::object parse_metadata(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  return base::json::parse_object(*text).value_or(bj::object{});
}

Entry read_entry(const RowReader& row) {
  Entry e;
  e.id = row.text_or("id", "");
  e.name = row.text_or("name", "");
  e.type = row.text_or("type", "");
  e.protocol = row.text_or("protocol", "");
  e.api_key_hash = row.text_or("api_key_hash", "");
  e.api_key_prefix = row.text_or("api_key_prefix", "");
  e.routing_policy = row.text_or("routing_policy", "auto", true);
  e.routing_provider = row.text_or("routing_provider", "", true);
  e.routing_model = row.text_or("routing_model", "", true);
  e.status = row.text_or("status", "active", true);
  e.description = row.text_or("description", "", true);
  e.tags = parse_tags(row.text("tags"));
  e.created_at = row.real_or("created_at", 0.0);
  e.updated_at = row.real_or("updated_at", 0.0);
  e.api_key = row.text_or("api_key", "");
  e.metadata = parse_metadata(row.text("metadata"));
  e.agent_instance_id = row.text("agent_instance_id");
  e.company_id = row.text("company_id");
  e.compress_enabled = row.integer_or("compress_enabled", -1);
  e.quota_type = row.text_or("quota_type", "unlimited", true);
  e.quota_period = row.text_or("quota_period", "daily", true);
  e.quota_token_limit = row.integer_or("quota_token_limit", -1);
  e.quota_call_limit = row.integer_or("quota_call_limit", -1);
  e.quota_paused_at = row.real_or("quota_paused_at", 0.0);
  e.exclusive = row.integer_or("exclusive", 0);
  e.owner_agent = row.text_or("owner_agent", "", true);
  e.additional = row.text_or("additional", "", true);
  return e;
}

std::vector<Entry> read_entries(SQLite::Statement& stmt) {
  std::vector<Entry> out;
  std::optional<RowReader> reader;
  while (stmt.executeStep()) {
    if (!reader) reader.emplace(stmt);
    out.push_back(read_entry(*reader));
  }
  return out;
}

std::optional<Entry> read_one(SQLite::Statement& stmt) {
  if (!stmt.executeStep()) return std::nullopt;
  return read_entry(RowReader(stmt));
}

std::optional<Entry> select_entry(SQLite::Database& db, std::string_view id) {
  SQLite::Statement q(db, "SELECT * FROM entries WHERE id = ?");
  q.bind(1, std::string(id));
  return read_one(q);
}

}  // namespace

EntryStore::EntryStore(std::shared_ptr<Connection> db, const base::Clock& clock) : db_(std::move(db)), clock_(clock) {
  if (!db_) throw std::invalid_argument("EntryStore needs an open statistics connection");
}

void EntryStore::init_table_blocking() {
  db_->run_blocking([](SQLite::Database& db) {
    db.exec(CREATE_ENTRIES);
    add_missing_columns_blocking(db, "entries", ENTRY_MIGRATIONS);
  });
}

Entry EntryStore::create_blocking(Entry entry) {
  const double now = clock_.now();
  entry.created_at = now;
  entry.updated_at = now;
  db_->run_blocking([&](SQLite::Database& db) {
    SQLite::Statement ins(db, INSERT_ENTRY);
    int i = 0;
    ins.bind(++i, entry.id);
    ins.bind(++i, entry.name);
    ins.bind(++i, entry.type);
    ins.bind(++i, entry.protocol);
    ins.bind(++i, entry.api_key_hash);
    ins.bind(++i, entry.api_key_prefix);
    ins.bind(++i, entry.routing_policy);
    ins.bind(++i, entry.status);
    ins.bind(++i, entry.description);
    ins.bind(++i, to_json_text(bj::value_from(entry.tags)));
    ins.bind(++i, entry.created_at);
    ins.bind(++i, entry.updated_at);
    ins.bind(++i, entry.api_key);
    ins.bind(++i, to_json_text(entry.metadata));
    if (entry.agent_instance_id) ins.bind(++i, *entry.agent_instance_id);
    else ins.bind(++i);
    if (entry.company_id) ins.bind(++i, *entry.company_id);
    else ins.bind(++i);
    ins.bind(++i, static_cast<int64_t>(entry.compress_enabled));
    ins.bind(++i, entry.routing_provider);
    ins.bind(++i, entry.routing_model);
    ins.bind(++i, entry.quota_type);
    ins.bind(++i, entry.quota_period);
    ins.bind(++i, static_cast<int64_t>(entry.quota_token_limit));
    ins.bind(++i, static_cast<int64_t>(entry.quota_call_limit));
    ins.bind(++i, entry.quota_paused_at);
    ins.bind(++i, static_cast<int64_t>(entry.exclusive));
    ins.bind(++i, entry.owner_agent);
    ins.bind(++i, entry.additional);
    ins.exec();
  });
  return entry;
}

std::optional<Entry> EntryStore::get_blocking(std::string_view id) {
  return db_->run_blocking([&](SQLite::Database& db) { return select_entry(db, id); });
}

std::optional<Entry> EntryStore::get_by_api_key_hash_blocking(std::string_view key_hash) {
  return db_->run_blocking([&](SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT * FROM entries WHERE api_key_hash = ? LIMIT 1");
    q.bind(1, std::string(key_hash));
    return read_one(q);
  });
}

std::vector<Entry> EntryStore::list_all_blocking(bool exclude_system) {
  return db_->run_blocking([&](SQLite::Database& db) {
    SQLite::Statement q(db, exclude_system
                                ? "SELECT * FROM entries WHERE type != 'system' ORDER BY type, name"
                                : "SELECT * FROM entries ORDER BY CASE WHEN type = 'system' THEN 0 ELSE 1 END, "
                                  "type, name");
    return read_entries(q);
  });
}

std::optional<Entry> EntryStore::update_blocking(std::string_view id, const bj::object& changes) {
  std::vector<std::pair<const char*, SqlValue>> assignments;
  for (const auto& [name, value] : changes) {
    const WritableField* field = find_writable(ENTRY_WRITABLE, name);
    if (!field) {
      bool known = std::find(std::begin(KEPT), std::end(KEPT), std::string_view(name)) != std::end(KEPT);
      if (known && name != "id") entry_store_log()->debug("Entry update of '{}': field '{}' is not writable", id, name);
      continue;
    }
    auto given = change_value(*field, value);
    if (!given) {
      entry_store_log()->debug("Entry update of '{}': field '{}' keeps its value on null", id, name);
      continue;
    }
    auto sql_value = to_sql_value(*given, field->kind);
    if (!sql_value) {
      entry_store_log()->warn("Entry update of '{}': ignoring field '{}' with a value of the wrong type", id, name);
      continue;
    }
    assignments.emplace_back(field->name, std::move(*sql_value));
  }

  std::string sql = "UPDATE entries SET ";
  for (const auto& [name, value] : assignments) sql += quote_identifier(name) + " = ?, ";
  sql += "updated_at = ? WHERE id = ?";

  const double now = clock_.now();
  return db_->run_blocking([&](SQLite::Database& db) -> std::optional<Entry> {
    SQLite::Transaction tx(db);
    SQLite::Statement upd(db, sql);
    int i = 0;
    for (const auto& [name, value] : assignments) bind_value(upd, ++i, value);
    upd.bind(++i, now);
    upd.bind(++i, std::string(id));
    if (upd.exec() == 0) return std::nullopt;
    auto stored = select_entry(db, id);
    tx.commit();
    return stored;
  });
}

std::optional<std::string> EntryStore::regenerate_key_blocking(std::string_view id) {
  const std::string key = generate_api_key(id);
  const double now = clock_.now();
  bool changed = db_->run_blocking([&](SQLite::Database& db) {
    SQLite::Statement upd(db,
                          "UPDATE entries SET api_key_hash = ?, api_key_prefix = ?, api_key = ?, updated_at = ? "
                          "WHERE id = ?");
    upd.bind(1, hash_api_key(key));
    upd.bind(2, prefix_api_key(key));
    upd.bind(3, key);
    upd.bind(4, now);
    upd.bind(5, std::string(id));
    return upd.exec() > 0;
  });
  if (!changed) return std::nullopt;
  return key;
}

bool EntryStore::delete_entry_blocking(std::string_view id) {
  return db_->run_blocking([&](SQLite::Database& db) {
    SQLite::Statement del(db, "DELETE FROM entries WHERE id = ?");
    del.bind(1, std::string(id));
    return del.exec() > 0;
  });
}

std::optional<ChangeMarker> EntryStore::change_marker_blocking() {
  try {
    return db_->run_blocking([](SQLite::Database& db) { return read_change_marker_blocking(db, "entries"); });
  } catch (const std::exception& e) {
    entry_store_log()->debug("Entry change check failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace lumaro::stats
