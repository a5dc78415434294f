// One open SQLite connection to the statistics file, shared by the stores of
// a process. Owned through std::shared_ptr by the StatsStore that opened it
// and borrowed by the entry, category and compression stores. Any thread:
// every use runs under the connection's mutex, so one store operation (a
// statement or a transaction) never interleaves with another thread's.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace lumaro::stats {

// Thrown by Connection::run_blocking after close_blocking().
class ConnectionClosed : public std::runtime_error {
 public:
  ConnectionClosed() : std::runtime_error("statistics database connection is closed") {}
};

// How many Connection objects of this process hold `path` open. Recovery
// never deletes or replaces a file that another of them still uses.
std::size_t open_connection_count_blocking(const std::filesystem::path& path);

class SymlinkRefused : public std::runtime_error {
 public:
  explicit SymlinkRefused(const std::filesystem::path& path)
      : std::runtime_error("refusing to open the statistics database through a symbolic link: " + path.string()) {}
};

class Connection {
 public:
  Connection(std::filesystem::path path, std::unique_ptr<SQLite::Database> db);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs fn(SQLite::Database&) with the connection to itself.
  template <class F>
  decltype(auto) run_blocking(F&& fn) {
    std::lock_guard lock(mutex_);
    if (!db_) throw ConnectionClosed();
    return fn(*db_);
  }

  // Swaps in a freshly opened database (the reporter's reconnect after a
  // corruption error), or null to let go of the file; the old handle is closed.
  void replace_blocking(std::unique_ptr<SQLite::Database> db);

  void close_blocking() { replace_blocking(nullptr); }

  bool is_open_blocking() const {
    std::lock_guard lock(mutex_);
    return db_ != nullptr;
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  const std::string registry_key_;
  mutable std::mutex mutex_;
  std::unique_ptr<SQLite::Database> db_;
};

// Opens `path` read-write (created when missing) with the settings every
// connection to the statistics file uses: WAL journal, synchronous NORMAL,
// busy timeout 15000 ms. A new file is created owner-only (0600), and an
// existing one and its -wal/-shm files are narrowed to 0600: they hold the
// entries' keys. SQLite gives -wal/-shm the main file's mode. The file and
// its companions are never reached through a symbolic link (one planted in
// the data folder would redirect the keys elsewhere): SymlinkRefused.
// Throws SQLite::Exception for database errors and std::system_error for
// file errors.
std::unique_ptr<SQLite::Database> open_database_blocking(const std::filesystem::path& path);
// The two halves of open_database_blocking: the handle (file created 0600, modes
// narrowed) and the settings, for callers that must keep a handle open
// while they deal with a failure of the settings.
std::unique_ptr<SQLite::Database> open_handle_blocking(const std::filesystem::path& path);
void apply_settings_blocking(SQLite::Database& db);

// True for errors that mean the file's content is damaged: SQLITE_CORRUPT
// and SQLITE_NOTADB (extended codes included).
bool is_corruption(const SQLite::Exception& e);
bool is_corruption_code(int sqlite_code);

inline constexpr int BUSY_TIMEOUT_MS = 15000;

}  // namespace lumaro::stats
