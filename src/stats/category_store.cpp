#include "stats/category_store.h"

#include <boost/asio/post.hpp>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/blocking.h"
#include "base/installed.h"
#include "base/json.h"
#include "base/log.h"
#include "stats/schema.h"

namespace lumaro::stats {
namespace bj = boost::json;

namespace {

base::Logger category_store_log() { return base::logger("lumaro.stats.categories"); }

constexpr const char* CREATE_CATEGORIES = R"(CREATE TABLE IF NOT EXISTS categories (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  description TEXT DEFAULT '',
  compact_prompt TEXT DEFAULT '',
  classification_prompt TEXT DEFAULT '',
  model_main TEXT DEFAULT '',
  model_main_provider TEXT DEFAULT '',
  model_backup TEXT DEFAULT '',
  model_backups TEXT DEFAULT '[]',
  scheduling_mode TEXT DEFAULT 'failover',
  enabled INTEGER DEFAULT 0,
  is_builtin INTEGER DEFAULT 0,
  priority INTEGER DEFAULT 50,
  cooldown INTEGER DEFAULT 600,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  main_max_concurrent INTEGER DEFAULT 2,
  backup_max_concurrent INTEGER DEFAULT 2,
  queue_timeout INTEGER DEFAULT 300))";

constexpr ColumnDef CATEGORY_MIGRATIONS[] = {
    {"main_max_concurrent", "INTEGER DEFAULT 2"}, {"backup_max_concurrent", "INTEGER DEFAULT 2"},
    {"queue_timeout", "INTEGER DEFAULT 300"},     {"compress_profile", "TEXT DEFAULT ''"},
    {"model_backups", "TEXT DEFAULT '[]'"},       {"model_main_provider", "TEXT DEFAULT ''"},
};

// display_name is required and keeps its value on a null.
constexpr WritableField WRITABLE[] = {
    {"display_name", FieldKind::text},
    {"description", FieldKind::text, R"("")"},
    {"compact_prompt", FieldKind::text, R"("")"},
    {"classification_prompt", FieldKind::text, R"("")"},
    {"model_main", FieldKind::text, R"("")"},
    {"model_main_provider", FieldKind::text, R"("")"},
    {"model_backup", FieldKind::text, R"("")"},
    {"model_backups", FieldKind::json_list, "[]"},
    {"main_max_concurrent", FieldKind::integer, "2"},
    {"backup_max_concurrent", FieldKind::integer, "2"},
    {"queue_timeout", FieldKind::integer, "300"},
    {"scheduling_mode", FieldKind::text, R"("failover")"},
    {"enabled", FieldKind::boolean, "false"},
    {"priority", FieldKind::integer, "50"},
    {"cooldown", FieldKind::integer, "600"},
    {"compress_profile", FieldKind::text, R"("")"},
};

constexpr const char* INSERT_CATEGORY = R"(INSERT INTO categories (id, display_name, description,
  compact_prompt, classification_prompt, model_main, model_main_provider, model_backup, model_backups,
  scheduling_mode, enabled, is_builtin, priority, cooldown, created_at, updated_at, main_max_concurrent,
  backup_max_concurrent, queue_timeout, compress_profile)
  VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?))";

// Rows come by id; read_all then orders them by the priority each category
// shows, which is not the stored one for 0, NULL or text (those read 50).
constexpr const char* ORDER = " ORDER BY id";

// The integer columns read their default for NULL, '', 0 and anything that
// is not a number: a priority stored as 0 is not "first".
std::int64_t int_or_default(const RowReader& row, std::string_view name, std::int64_t fallback) {
  auto col = row.column(name);
  if (!col || col->isNull()) return fallback;
  std::int64_t value = 0;
  if (col->isInteger()) {
    value = col->getInt64();
  } else if (col->isFloat()) {
    value = static_cast<std::int64_t>(std::trunc(col->getDouble()));
  } else if (col->isText()) {
    auto parsed = to_sql_value(bj::value(col->getString()), FieldKind::integer);
    if (!parsed || !std::holds_alternative<std::int64_t>(*parsed)) return fallback;
    value = std::get<std::int64_t>(*parsed);
  } else {
    return fallback;
  }
  return value == 0 ? fallback : value;
}

bj::array parse_backups(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  auto parsed = base::json::parse(*text);
  if (!parsed || !parsed->is_array()) return {};
  return parsed->get_array();
}

Category read_category(SQLite::Statement& stmt, const RowReader& row) {
  Category c;
  c.id = stmt.getColumn(0).getString();
  c.display_name = stmt.getColumn(1).getString();
  c.description = row.text_or("description", "", true);
  c.compact_prompt = row.text_or("compact_prompt", "", true);
  c.classification_prompt = row.text_or("classification_prompt", "", true);
  c.model_main = row.text_or("model_main", "", true);
  c.model_main_provider = row.text_or("model_main_provider", "", true);
  c.model_backups = parse_backups(row.text("model_backups"));
  c.model_backup = row.text_or("model_backup", "", true);
  c.main_max_concurrent = int_or_default(row, "main_max_concurrent", 2);
  c.backup_max_concurrent = int_or_default(row, "backup_max_concurrent", 2);
  c.queue_timeout = int_or_default(row, "queue_timeout", 300);
  c.scheduling_mode = row.text_or("scheduling_mode", "failover", true);
  c.enabled = row.integer_or("enabled", 0) != 0;
  c.is_builtin = row.integer_or("is_builtin", 0) != 0;
  c.priority = int_or_default(row, "priority", 50);
  c.cooldown = int_or_default(row, "cooldown", 600);
  c.compress_profile = row.text_or("compress_profile", "", true);
  c.created_at = row.real_or("created_at", 0.0);
  c.updated_at = row.real_or("updated_at", 0.0);
  return c;
}

std::vector<Category> read_all(SQLite::Statement& stmt) {
  std::vector<Category> out;
  std::optional<RowReader> reader;
  while (stmt.executeStep()) {
    if (!reader) reader.emplace(stmt);
    out.push_back(read_category(stmt, *reader));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Category& a, const Category& b) { return a.priority < b.priority; });
  return out;
}

std::optional<Category> select_by_id(SQLite::Database& db, std::string_view id) {
  SQLite::Statement q(db, "SELECT * FROM categories WHERE id = ?");
  q.bind(1, std::string(id));
  if (!q.executeStep()) return std::nullopt;
  return read_category(q, RowReader(q));
}

void insert_category(SQLite::Database& db, const Category& c) {
  SQLite::Statement ins(db, INSERT_CATEGORY);
  int i = 0;
  ins.bind(++i, c.id);
  ins.bind(++i, c.display_name);
  ins.bind(++i, c.description);
  ins.bind(++i, c.compact_prompt);
  ins.bind(++i, c.classification_prompt);
  ins.bind(++i, c.model_main);
  ins.bind(++i, c.model_main_provider);
  ins.bind(++i, c.model_backup);
  ins.bind(++i, to_json_text(c.model_backups));
  ins.bind(++i, c.scheduling_mode);
  ins.bind(++i, c.enabled ? 1 : 0);
  ins.bind(++i, c.is_builtin ? 1 : 0);
  ins.bind(++i, static_cast<int64_t>(c.priority));
  ins.bind(++i, static_cast<int64_t>(c.cooldown));
  ins.bind(++i, c.created_at);
  ins.bind(++i, c.updated_at);
  ins.bind(++i, static_cast<int64_t>(c.main_max_concurrent));
  ins.bind(++i, static_cast<int64_t>(c.backup_max_concurrent));
  ins.bind(++i, static_cast<int64_t>(c.queue_timeout));
  ins.bind(++i, c.compress_profile);
  ins.exec();
}

void migrate_single_backups(SQLite::Database& db) {
  try {
    std::vector<std::pair<std::string, std::string>> rows;
    {
      SQLite::Statement q(
          db, "SELECT id, model_backup FROM categories WHERE model_backup IS NOT NULL AND model_backup != ''");
      while (q.executeStep()) rows.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
    }
    int changed = 0;
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement upd(db, "UPDATE categories SET model_backups = ? WHERE id = ?");
    for (const auto& [id, backup] : rows) {
      upd.bind(1, to_json_text(bj::array{bj::value(backup)}));
      upd.bind(2, id);
      changed += upd.exec();
      upd.reset();
    }
    tx.commit();
    if (changed > 0) category_store_log()->info("Migrated {} categories: model_backup → model_backups", changed);
  } catch (const std::exception& e) {
    category_store_log()->warn("Migration model_backup → model_backups failed: {}", e.what());
  }
}

void import_builtins(SQLite::Database& db, double now) {
  // IMMEDIATE: two processes starting together must not both insert.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  int imported = 0;
  int fixed = 0;
  for (const auto& b : builtin_categories()) {
    SQLite::Statement q(db, "SELECT priority, cooldown FROM categories WHERE id = ?");
    q.bind(1, b.id);
    if (!q.executeStep()) {
      Category c;
      c.id = b.id;
      c.display_name = b.display_name;
      c.description = b.description;
      c.compact_prompt = b.compact_prompt;
      c.priority = b.priority;
      c.is_builtin = true;
      c.enabled = false;
      c.created_at = now;
      c.updated_at = now;
      insert_category(db, c);
      ++imported;
      continue;
    }
    const std::int64_t old_priority = q.getColumn(0).isNull() ? 0 : q.getColumn(0).getInt64();
    const std::int64_t old_cooldown = q.getColumn(1).isNull() ? 0 : q.getColumn(1).getInt64();
    if (old_priority <= 100 && old_cooldown <= 10000) continue;
    const std::int64_t new_priority = old_priority > 100 ? b.priority : old_priority;
    const std::int64_t new_cooldown = old_cooldown > 10000 ? 600 : old_cooldown;
    SQLite::Statement upd(db, "UPDATE categories SET priority = ?, cooldown = ?, updated_at = ? WHERE id = ?");
    upd.bind(1, static_cast<int64_t>(new_priority));
    upd.bind(2, static_cast<int64_t>(new_cooldown));
    upd.bind(3, now);
    upd.bind(4, b.id);
    upd.exec();
    category_store_log()->info("Fixed corrupted built-in category '{}': priority {}→{}, cooldown {}→{}", b.id,
                               old_priority, new_priority, old_cooldown, new_cooldown);
    ++fixed;
  }
  tx.commit();
  if (imported > 0) category_store_log()->info("Imported {} built-in categories", imported);
  if (fixed > 0) category_store_log()->info("Fixed {} corrupted built-in categories", fixed);
}

}  // namespace

CategoryStore::CategoryStore(std::shared_ptr<Connection> db, const base::Clock& clock)
    : db_(std::move(db)), clock_(clock) {
  if (!db_) throw std::invalid_argument("CategoryStore needs an open statistics connection");
}

void CategoryStore::init_table_blocking() {
  const double now = clock_.now();
  db_->run_blocking([&](SQLite::Database& db) {
    db.exec(CREATE_CATEGORIES);
    db.exec("CREATE INDEX IF NOT EXISTS idx_cat_enabled ON categories(enabled)");
    auto missing = add_missing_columns_blocking(db, "categories", CATEGORY_MIGRATIONS);
    if (std::find(missing.begin(), missing.end(), "model_backups") != missing.end()) migrate_single_backups(db);
    import_builtins(db, now);
  });
}

Category CategoryStore::create_blocking(Category category) {
  const double now = clock_.now();
  category.created_at = now;
  category.updated_at = now;
  if (category.model_backups.empty() && !category.model_backup.empty())
    category.model_backups = bj::array{bj::value(category.model_backup)};
  db_->run_blocking([&](SQLite::Database& db) { insert_category(db, category); });
  return category;
}

std::optional<Category> CategoryStore::get_blocking(std::string_view id) {
  return db_->run_blocking([&](SQLite::Database& db) { return select_by_id(db, id); });
}

std::vector<Category> CategoryStore::list_all_blocking() {
  return db_->run_blocking([](SQLite::Database& db) {
    SQLite::Statement q(db, std::string("SELECT * FROM categories") + ORDER);
    return read_all(q);
  });
}

std::vector<Category> CategoryStore::list_enabled_blocking() {
  return db_->run_blocking([](SQLite::Database& db) {
    SQLite::Statement q(db, std::string("SELECT * FROM categories WHERE enabled = 1") + ORDER);
    return read_all(q);
  });
}

std::optional<Category> CategoryStore::update_blocking(std::string_view id, const bj::object& changes) {
  std::vector<std::pair<std::string, SqlValue>> assignments;
  std::optional<std::string> new_backup;
  bool backups_given = false;
  for (const auto& [name, value] : changes) {
    const WritableField* field = find_writable(WRITABLE, name);
    if (!field) continue;
    auto given = change_value(*field, value);
    if (!given) continue;
    auto sql_value = to_sql_value(*given, field->kind);
    if (!sql_value) {
      category_store_log()->warn("Category update of '{}': ignoring field '{}' with a value of the wrong type", id,
                                 name);
      continue;
    }
    if (name == "model_backup") new_backup = std::get<std::string>(*sql_value);
    if (name == "model_backups") backups_given = true;
    assignments.emplace_back(field->name, std::move(*sql_value));
  }

  const double now = clock_.now();
  return db_->run_blocking([&](SQLite::Database& db) -> std::optional<Category> {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto stored = select_by_id(db, id);
    if (!stored) return std::nullopt;

    // A single backup fills an empty list, as on create.
    bj::array backups = stored->model_backups;
    if (backups_given)
      for (const auto& [name, value] : assignments)
        if (name == "model_backups") backups = base::json::parse(std::get<std::string>(value))->get_array();
    const std::string backup = new_backup.value_or(stored->model_backup);
    if (backups.empty() && !backup.empty()) {
      std::erase_if(assignments, [](const auto& a) { return a.first == "model_backups"; });
      assignments.emplace_back("model_backups", SqlValue(to_json_text(bj::array{bj::value(backup)})));
    }

    std::string sql = "UPDATE categories SET ";
    for (const auto& [name, value] : assignments) sql += quote_identifier(name) + " = ?, ";
    sql += "updated_at = ? WHERE id = ?";
    SQLite::Statement upd(db, sql);
    int i = 0;
    for (const auto& [name, value] : assignments) bind_value(upd, ++i, value);
    upd.bind(++i, now);
    upd.bind(++i, std::string(id));
    upd.exec();
    auto result = select_by_id(db, id);
    tx.commit();
    return result;
  });
}

bool CategoryStore::delete_category_blocking(std::string_view id) {
  return db_->run_blocking([&](SQLite::Database& db) {
    auto stored = select_by_id(db, id);
    if (!stored) return false;
    if (stored->is_builtin) {
      category_store_log()->warn("Cannot delete built-in category: {}", id);
      return false;
    }
    SQLite::Statement del(db, "DELETE FROM categories WHERE id = ? AND is_builtin = 0");
    del.bind(1, std::string(id));
    return del.exec() > 0;
  });
}

std::optional<Category> CategoryStore::toggle_blocking(std::string_view id) {
  auto stored = get_blocking(id);
  if (!stored) return std::nullopt;
  return update_blocking(id, bj::object{{"enabled", !stored->enabled}});
}

std::int64_t CategoryStore::count_blocking() {
  return db_->run_blocking([](SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT COUNT(*) FROM categories");
    q.executeStep();
    return static_cast<std::int64_t>(q.getColumn(0).getInt64());
  });
}

std::optional<ChangeMarker> CategoryStore::change_marker_blocking() {
  try {
    return db_->run_blocking([](SQLite::Database& db) { return read_change_marker_blocking(db, "categories"); });
  } catch (const std::exception& e) {
    category_store_log()->debug("Category change check failed: {}", e.what());
    return std::nullopt;
  }
}

CategoryCache::CategoryCache(std::shared_ptr<CategoryStore> store, const base::Clock& clock)
    : store_(std::move(store)),
      snapshot_(
          "CategoryCache", [s = store_] { return s->change_marker_blocking(); },
          [s = store_] { return s->list_enabled_blocking(); },
          [this](const Snapshot& fresh) {
            category_store_log()->info("Category cache loaded: {} enabled categories (version={})", fresh->size(),
                                       snapshot_.version());
            std::vector<std::function<void()>> listeners;
            {
              std::lock_guard lock(mutex_);
              listeners = listeners_;
            }
            call_listeners(listeners, "Category", category_store_log());
          },
          clock, CHECK_INTERVAL) {}

void CategoryCache::load_blocking() { snapshot_.load_blocking(); }

boost::asio::awaitable<void> CategoryCache::reload() {
  auto work = [self = shared_from_this()] { self->load_blocking(); };
  co_await base::run_blocking(std::move(work));
}

void CategoryCache::add_reload_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void LoopListenerHandle::close() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mutex);
  gate_->open = false;
}

LoopListenerHandle CategoryCache::add_reload_listener(boost::asio::any_io_executor loop,
                                                      std::function<void()> listener) {
  auto gate = std::make_shared<LoopListenerHandle::Gate>();
  auto shared = std::make_shared<const std::function<void()>>(std::move(listener));
  add_reload_listener([gate, loop = std::move(loop), shared] {
    // Under the gate's lock, so that a closed handle means no post to come.
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    boost::asio::post(loop, [shared] {
      try {
        (*shared)();
      } catch (const std::exception& e) {
        category_store_log()->warn("Category reload listener failed: {}", e.what());
      }
    });
  });
  return LoopListenerHandle(std::move(gate));
}

std::optional<Category> CategoryCache::get_category(std::string_view id) const {
  for (const auto& c : *enabled_categories())
    if (c.id == id) return c;
  return std::nullopt;
}

namespace {

base::Installed<CategoryCache> g_category_cache("CategoryCache");

}  // namespace

void install_category_cache(CategoryCache* cache) { g_category_cache.install(cache); }

CategoryCache& get_category_cache() { return g_category_cache.get(); }

CategoryCache* try_get_category_cache() { return g_category_cache.try_get(); }

}  // namespace lumaro::stats
