#include "stats/stats_store.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/log.h"
#include "stats/schema.h"

namespace lumaro::stats {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

base::Logger stats_store_log() { return base::logger("lumaro.stats"); }

constexpr ColumnDef REQUEST_LOG_MIGRATIONS[] = {
    {"entry_id", "TEXT DEFAULT ''"},
    {"entry_type", "TEXT DEFAULT ''"},
    {"protocol", "TEXT DEFAULT ''"},
    {"source_model", "TEXT DEFAULT ''"},
    {"category_id", "TEXT DEFAULT ''"},
    {"provider", "TEXT DEFAULT ''"},
    {"tokens_saved_by_compress", "INTEGER DEFAULT 0"},
    {"compression_ratio", "REAL DEFAULT 0"},
    {"cache_creation_tokens", "INTEGER DEFAULT 0"},
    {"cache_read_tokens", "INTEGER DEFAULT 0"},
    {"reasoning_tokens", "INTEGER DEFAULT 0"},
};

constexpr ColumnDef HOURLY_MIGRATIONS[] = {
    {"total_cache_creation_tokens", "INTEGER DEFAULT 0"},
    {"total_cache_read_tokens", "INTEGER DEFAULT 0"},
    {"total_reasoning_tokens", "INTEGER DEFAULT 0"},
};

constexpr const char* CREATE_REQUEST_LOG = R"(CREATE TABLE IF NOT EXISTS request_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp REAL NOT NULL,
  client TEXT NOT NULL,
  target_model TEXT NOT NULL,
  classification TEXT,
  status TEXT NOT NULL,
  error_type TEXT DEFAULT '',
  latency_ms REAL DEFAULT 0,
  input_tokens INTEGER DEFAULT 0,
  output_tokens INTEGER DEFAULT 0,
  total_tokens INTEGER DEFAULT 0,
  queue_wait_ms REAL DEFAULT 0))";

constexpr const char* CREATE_HOURLY = R"(CREATE TABLE IF NOT EXISTS model_stats_hourly (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  hour_bucket TEXT NOT NULL,
  model TEXT NOT NULL,
  provider TEXT DEFAULT '',
  total_calls INTEGER DEFAULT 0,
  success_calls INTEGER DEFAULT 0,
  error_calls INTEGER DEFAULT 0,
  total_input_tokens INTEGER DEFAULT 0,
  total_output_tokens INTEGER DEFAULT 0,
  total_cache_creation_tokens INTEGER DEFAULT 0,
  total_cache_read_tokens INTEGER DEFAULT 0,
  total_reasoning_tokens INTEGER DEFAULT 0,
  latency_p50 REAL DEFAULT 0,
  latency_p95 REAL DEFAULT 0,
  latency_p99 REAL DEFAULT 0,
  latency_avg REAL DEFAULT 0,
  latency_max REAL DEFAULT 0,
  UNIQUE(hour_bucket, model, provider)))";

constexpr const char* INSERT_RECORD = R"(INSERT INTO request_log (
  timestamp, client, target_model, classification, status, error_type, latency_ms,
  input_tokens, output_tokens, total_tokens, queue_wait_ms, entry_id, entry_type, protocol,
  source_model, category_id, tokens_saved_by_compress, compression_ratio,
  cache_creation_tokens, cache_read_tokens, reasoning_tokens, provider)
  VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?))";

bool has_column(SQLite::Database& db, std::string_view table, std::string_view column) {
  auto cols = table_columns_blocking(db, table);
  return std::find(cols.begin(), cols.end(), column) != cols.end();
}

// Files made before providers were tracked keyed the hourly table by
// (hour, model); the new key adds the provider, so the table is rebuilt.
void rebuild_hourly_with_provider(SQLite::Database& db) {
  try {
    SQLite::Transaction tx(db);
    db.exec("ALTER TABLE model_stats_hourly RENAME TO model_stats_hourly_legacy");
    db.exec(CREATE_HOURLY);
    db.exec(R"(INSERT INTO model_stats_hourly (hour_bucket, model, provider, total_calls, success_calls,
        error_calls, total_input_tokens, total_output_tokens, latency_p50, latency_p95, latency_p99,
        latency_avg, latency_max)
      SELECT hour_bucket, model, '', total_calls, success_calls, error_calls, total_input_tokens,
        total_output_tokens, latency_p50, latency_p95, latency_p99, latency_avg, latency_max
      FROM model_stats_hourly_legacy)");
    db.exec("DROP TABLE model_stats_hourly_legacy");
    tx.commit();
    stats_store_log()->info("v5.0 migration: model_stats_hourly rebuilt with provider column");
  } catch (const std::exception& e) {
    stats_store_log()->warn("v5.0 migration for model_stats_hourly failed: {}", e.what());
  }
}

void copy_preserving_times(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::last_write_time(to, fs::last_write_time(from));
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// Tables that a rebuild must carry over: the agents' keys, the categories and
// the compression settings cannot be recomputed, unlike request statistics.
constexpr const char* KEPT_TABLES[] = {"entries", "categories", "compress_settings", "compress_profiles",
                                       "compress_stats"};

// Copies each kept table, with its own definition, from the damaged copy
// into the fresh file, as far as its pages can still be read. A table that
// cannot be read whole is copied row by row up to the first unreadable row.
void salvage_tables(SQLite::Database& fresh, const std::string& damaged) {
  try {
    SQLite::Statement attach(fresh, "ATTACH DATABASE ? AS damaged");
    attach.bind(1, damaged);
    attach.exec();
  } catch (const std::exception& e) {
    stats_store_log()->warn("Cannot read the damaged copy {} to recover tables: {}", damaged, e.what());
    return;
  }
  for (const char* table : KEPT_TABLES) {
    try {
      std::string create;
      {
        SQLite::Statement q(fresh, "SELECT sql FROM damaged.sqlite_master WHERE type = 'table' AND name = ?");
        q.bind(1, table);
        if (!q.executeStep()) continue;
        create = q.getColumn(0).getString();
      }
      fresh.exec(create);
      const std::string name = quote_identifier(table);
      int copied = 0;
      try {
        SQLite::Transaction tx(fresh);
        copied = fresh.exec("INSERT INTO main." + name + " SELECT * FROM damaged." + name);
        tx.commit();
      } catch (const SQLite::Exception&) {
        SQLite::Statement rows(fresh, "SELECT rowid FROM damaged." + name);
        SQLite::Statement one(
            fresh, "INSERT OR IGNORE INTO main." + name + " SELECT * FROM damaged." + name + " WHERE rowid = ?");
        try {
          while (rows.executeStep()) {
            one.bind(1, rows.getColumn(0).getInt64());
            copied += one.exec();
            one.reset();
          }
        } catch (const SQLite::Exception& e) {
          stats_store_log()->warn("Recovery of {} stopped at an unreadable row: {}", table, e.what());
        }
      }
      stats_store_log()->info("Recovered {} rows of {} from the damaged database", copied, table);
    } catch (const std::exception& e) {
      stats_store_log()->warn("Cannot recover table {} from the damaged database: {}", table, e.what());
    }
  }
  try {
    fresh.exec("DETACH DATABASE damaged");
  } catch (const std::exception& e) {
    stats_store_log()->debug("Detaching the damaged copy failed: {}", e.what());
  }
}

}  // namespace

void create_stats_tables_blocking(SQLite::Database& db) {
  db.exec(CREATE_REQUEST_LOG);
  add_missing_columns_blocking(db, "request_log", REQUEST_LOG_MIGRATIONS);
  db.exec("CREATE INDEX IF NOT EXISTS idx_req_ts ON request_log(timestamp)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_req_model ON request_log(target_model)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_req_category ON request_log(category_id)");
  // The start-up quota restore sums one entry's rows of the current period.
  db.exec("CREATE INDEX IF NOT EXISTS idx_req_entry_ts ON request_log(entry_id, timestamp)");
  db.exec(CREATE_HOURLY);
  if (!has_column(db, "model_stats_hourly", "provider")) rebuild_hourly_with_provider(db);
  add_missing_columns_blocking(db, "model_stats_hourly", HOURLY_MIGRATIONS);
}

StatsStore::StatsStore(fs::path path, bool run_migrations, const base::Clock& clock)
    : path_(std::move(path)), run_migrations_(run_migrations), clock_(clock) {}

void StatsStore::init_blocking() {
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
  conn_ = std::make_shared<Connection>(path_, open_and_prepare_blocking());
}

std::unique_ptr<SQLite::Database> StatsStore::open_and_prepare_blocking() {
  std::unique_ptr<SQLite::Database> db;
  try {
    db = open_handle_blocking(path_);
    apply_settings_blocking(*db);
    if (run_migrations_) create_stats_tables_blocking(*db);
    return db;
  } catch (const SQLite::Exception& e) {
    if (!is_corruption(e)) throw;
    // Another connection of this process (the shared one of the entry and
    // category stores, or the reporter's) would keep writing to the deleted
    // file while everything opened later saw an empty one.
    const std::size_t own = conn_ && conn_->is_open_blocking() ? 1 : 0;
    if (open_connection_count_blocking(path_) > own)
      throw std::runtime_error("Database corruption detected at " + path_.string() + " (" + e.what() +
                               "), but another connection of this process has it open; it is not rebuilt");
    stats_store_log()->warn("Database corruption detected at {}, rebuilding: {}", path_.string(), e.what());
    // Copied while the handle is still open: closing the last connection
    // may checkpoint and delete the WAL that is part of the evidence.
    copy_corrupt_file(e);
  }
  db.reset();
  if (conn_) conn_->close_blocking();
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(path_.string() + suffix);
  fs::remove(path_);
  db = open_database_blocking(path_);
  salvage_from_copy(*db);
  if (run_migrations_) create_stats_tables_blocking(*db);
  return db;
}

// Reads the kept tables out of a scratch copy of the evidence, so that
// attaching it (which may apply or reset its WAL) leaves the evidence as it was.
void StatsStore::salvage_from_copy(SQLite::Database& fresh) {
  const std::string evidence = path_.string() + ".corrupted";
  const std::string scratch = path_.string() + ".recovering";
  auto remove_scratch = [&] {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(scratch + suffix, ec);
  };
  try {
    remove_scratch();
    fs::copy_file(evidence, scratch);
    if (fs::exists(evidence + "-wal")) fs::copy_file(evidence + "-wal", scratch + "-wal");
    salvage_tables(fresh, scratch);
  } catch (const std::exception& e) {
    stats_store_log()->warn("Cannot recover tables from {}: {}", evidence, e.what());
  }
  remove_scratch();
}

// The damaged file and its WAL are evidence (and may hold entries the user
// wants back): nothing is deleted unless every copy exists.
void StatsStore::copy_corrupt_file(const SQLite::Exception& cause) {
  const fs::path bak = path_.string() + ".corrupted";
  try {
    copy_preserving_times(path_, bak);
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path companion = path_.string() + suffix;
      fs::path companion_bak = bak.string() + suffix;
      if (fs::exists(companion)) copy_preserving_times(companion, companion_bak);
      else fs::remove(companion_bak);  // a stale one would be applied to the new copy
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("Database corruption detected at " + path_.string() + " (" + cause.what() +
                             "), but copying it to " + bak.string() + " failed (" + e.what() +
                             "); the file was left in place");
  }
  stats_store_log()->info("Corrupted database copied to {}", bak.string());
}

void StatsStore::insert_records_blocking(const std::vector<RequestRecord>& records) {
  if (!conn_) throw std::runtime_error("StatsStore not initialized — call init() first");
  if (records.empty()) return;
  try {
    write_batch_blocking(records);
  } catch (const SQLite::Exception& e) {
    if (!is_corruption(e)) throw;
    stats_store_log()->warn("Corruption detected on write, rebuilding connection: {}", e.what());
    conn_->replace_blocking(open_and_prepare_blocking());
    write_batch_blocking(records);
  }
}

// One prepared statement stepped per row inside one transaction: a single
// multi-row INSERT would hit SQLite's bound-variable limit on a large backlog
// and then never drain.
void StatsStore::write_batch_blocking(const std::vector<RequestRecord>& records) {
  conn_->run_blocking([&](SQLite::Database& db) {
    SQLite::Transaction tx(db);
    SQLite::Statement insert(db, INSERT_RECORD);
    for (const auto& r : records) {
      int i = 0;
      insert.bind(++i, r.timestamp);
      insert.bind(++i, r.client);
      insert.bind(++i, r.target_model);
      insert.bind(++i, r.classification);
      insert.bind(++i, r.status);
      insert.bind(++i, r.error_type);
      insert.bind(++i, r.latency_ms);
      insert.bind(++i, static_cast<int64_t>(r.input_tokens));
      insert.bind(++i, static_cast<int64_t>(r.output_tokens));
      insert.bind(++i, static_cast<int64_t>(r.total_tokens));
      insert.bind(++i, r.queue_wait_ms);
      insert.bind(++i, r.entry_id);
      insert.bind(++i, r.entry_type);
      insert.bind(++i, r.protocol);
      insert.bind(++i, r.source_model);
      insert.bind(++i, r.category_id);
      insert.bind(++i, static_cast<int64_t>(r.tokens_saved_by_compress));
      insert.bind(++i, r.compression_ratio);
      insert.bind(++i, static_cast<int64_t>(r.cache_creation_tokens));
      insert.bind(++i, static_cast<int64_t>(r.cache_read_tokens));
      insert.bind(++i, static_cast<int64_t>(r.reasoning_tokens));
      insert.bind(++i, r.provider);
      insert.exec();
      insert.reset();
    }
    tx.commit();
  });
}

bj::array StatsStore::query_stats_blocking(double window_hours, const std::optional<std::string>& model) const {
  if (!conn_) throw std::runtime_error("StatsStore not initialized — call init() first");
  const double cutoff = clock_.now() - window_hours * 3600.0;
  std::string sql = R"(SELECT target_model, COALESCE(provider, '') AS prov, COUNT(*) AS calls,
      SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END),
      SUM(CASE WHEN status = 'error' THEN 1 ELSE 0 END),
      COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0),
      COALESCE(SUM(cache_creation_tokens), 0), COALESCE(SUM(cache_read_tokens), 0),
      COALESCE(SUM(tokens_saved_by_compress), 0), COALESCE(SUM(reasoning_tokens), 0),
      COALESCE(AVG(latency_ms), 0), COALESCE(MAX(latency_ms), 0)
    FROM request_log WHERE timestamp >= ?)";
  if (model) sql += " AND target_model = ?";
  sql += " GROUP BY prov, target_model ORDER BY calls DESC, target_model, prov";

  return conn_->run_blocking([&](SQLite::Database& db) {
    SQLite::Statement q(db, sql);
    q.bind(1, cutoff);
    if (model) q.bind(2, *model);
    bj::array rows;
    while (q.executeStep()) {
      bj::object row;
      row["model"] = q.getColumn(0).getString();
      row["provider"] = q.getColumn(1).getString();
      row["total_calls"] = q.getColumn(2).getInt64();
      row["success_calls"] = q.getColumn(3).getInt64();
      row["error_calls"] = q.getColumn(4).getInt64();
      row["total_input_tokens"] = q.getColumn(5).getInt64();
      row["total_output_tokens"] = q.getColumn(6).getInt64();
      row["total_cache_creation_tokens"] = q.getColumn(7).getInt64();
      row["total_cache_read_tokens"] = q.getColumn(8).getInt64();
      row["total_compress_saved_tokens"] = q.getColumn(9).getInt64();
      row["total_reasoning_tokens"] = q.getColumn(10).getInt64();
      row["latency_avg"] = round2(q.getColumn(11).getDouble());
      row["latency_max"] = round2(q.getColumn(12).getDouble());
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

std::string StatsStore::checkpoint_blocking() {
  if (!conn_ || !conn_->is_open_blocking()) return "no-conn";
  try {
    return conn_->run_blocking([&](SQLite::Database& db) -> std::string {
      SQLite::Statement q(db, "PRAGMA wal_checkpoint(PASSIVE)");
      if (!q.executeStep()) return "ok";
      int busy = q.getColumn(0).getInt();
      int wal_frames = q.getColumn(1).getInt();
      int done = q.getColumn(2).getInt();
      if (busy) {
        stats_store_log()->debug("WAL checkpoint busy: {}/{} frames checkpointed", done, wal_frames);
        return "busy";
      }
      return "ok";
    });
  } catch (const std::exception& e) {
    stats_store_log()->warn("WAL checkpoint failed: {}", e.what());
    return "error";
  }
}

void StatsStore::close_blocking() {
  if (conn_) conn_->close_blocking();
}

}  // namespace lumaro::stats
