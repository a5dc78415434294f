#include "core/private_db.h"

#include <SQLiteCpp/Transaction.h>

#include <stdexcept>
#include <string>

#include "base/files.h"
#include "base/log.h"

namespace lumaro::core {
namespace {

// The dashboard and the command-line tool may write at the same moment.
constexpr int PRIVATE_DB_BUSY_MS = 5000;

}  // namespace

void init_private_db_blocking(const std::filesystem::path& path, std::span<const char* const> schema,
                              std::string_view label, std::string_view logger_name) {
  bool created = false;
  try {
    if (path.has_parent_path()) base::files::ensure_dir_blocking(path.parent_path());
    created = base::files::create_private_file_blocking(path);
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE, PRIVATE_DB_BUSY_MS);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=NORMAL");
    SQLite::Transaction tx(db);
    for (const char* sql : schema) db.exec(sql);
    tx.commit();
  } catch (const std::exception& e) {
    // An empty file left by a failed first creation would skip the schema
    // on every later call.
    if (created) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    base::logger(logger_name)->error("Failed to initialize {}: {}", label, e.what());
    throw std::runtime_error("Failed to initialize " + std::string(label) + ": " + e.what());
  }
  base::logger(logger_name)->debug("{} initialized at {}", label, path.string());
}

SQLite::Database open_private_db_blocking(const std::filesystem::path& path, std::span<const char* const> schema,
                                          std::string_view label, std::string_view logger_name) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) init_private_db_blocking(path, schema, label, logger_name);
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE, PRIVATE_DB_BUSY_MS);
  db.exec("PRAGMA synchronous=NORMAL");
  return db;
}

}  // namespace lumaro::core
