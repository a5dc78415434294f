// Small owner-only SQLite stores (audit trail, sessions, admin keys):
// the file is created 0600 before SQLite sees it, in WAL with synchronous
// NORMAL, and every operation opens its own short-lived connection. Stateless
// functions; any thread (they block on disk).
#pragma once

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <span>
#include <string_view>

namespace lumaro::core {

// Creates the folder, the file and the schema (statements run in one
// transaction; each must be idempotent). Logs "<label> initialized at" at
// debug; on failure logs "Failed to initialize <label>" at error and throws
// std::runtime_error.
void init_private_db_blocking(const std::filesystem::path& path, std::span<const char* const> schema,
                              std::string_view label, std::string_view logger_name);

// A connection to the store, initialising it first when the file is missing.
SQLite::Database open_private_db_blocking(const std::filesystem::path& path, std::span<const char* const> schema,
                                          std::string_view label, std::string_view logger_name);

}  // namespace lumaro::core
