// StatsStore: the one opener of the statistics file. It opens (and, when the
// file is damaged, rebuilds) the connection, creates and migrates
// request_log and the legacy hourly table, writes request records in
// batches, and answers window queries. A process's start-up owns one store
// and hands db() to the entry, category and compression stores; the reporter
// owns a second one; dashboard and command-line queries use short-lived
// instances opened without migrations. Methods may be called from any
// thread (the connection serialises them); init_blocking and close_blocking by the owner.
#pragma once

#include <boost/json/array.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "stats/connection.h"
#include "stats/records.h"

namespace lumaro::stats {

class StatsStore {
 public:
  explicit StatsStore(std::filesystem::path path, bool run_migrations = true,
                      const base::Clock& clock = base::system_clock());
  StatsStore(const StatsStore&) = delete;
  StatsStore& operator=(const StatsStore&) = delete;

  // Creates the parent folder, opens the connection and, unless built with
  // run_migrations false, creates and migrates the tables. A file SQLite
  // reports as corrupt (SQLITE_CORRUPT, SQLITE_NOTADB) is copied with its
  // -wal and -shm files to "<path>.corrupted" (and "-wal"/"-shm" beside it)
  // and replaced by a fresh one holding whatever rows of the entries,
  // categories and compression tables could still be read. The file is never
  // replaced while another connection of this process has it open, nor when
  // a copy fails: init_blocking then throws std::runtime_error and nothing is deleted.
  // A symbolic link in place of the file throws SymlinkRefused. Other
  // failures throw (SQLite::Exception, std::system_error).
  void init_blocking();

  // The open connection (null before init_blocking). Shared with the stores built on it.
  std::shared_ptr<Connection> db() const { return conn_; }
  const std::filesystem::path& path() const { return path_; }

  // Writes the records in one transaction and commits. A corruption error
  // reopens the connection and retries once (the reopen follows init's
  // rules: the file is replaced only when no other connection of the process
  // has it open); other errors, and a second failure, throw. Throws std::runtime_error before init_blocking.
  void insert_records_blocking(const std::vector<RequestRecord>& records);

  // Per provider and target model over the last `window_hours`, by call
  // count descending: model, provider, total_calls, success_calls,
  // error_calls, token totals, latency_avg, latency_max (2 decimals).
  boost::json::array query_stats_blocking(double window_hours = 24, const std::optional<std::string>& model = {}) const;

  // A passive WAL checkpoint: "ok", "busy", "no-conn" or "error". Never throws.
  std::string checkpoint_blocking();

  // Closes the connection for every store that shares it.
  void close_blocking();

 private:
  std::unique_ptr<SQLite::Database> open_and_prepare_blocking();
  void copy_corrupt_file(const SQLite::Exception& cause);
  void salvage_from_copy(SQLite::Database& fresh);
  void write_batch_blocking(const std::vector<RequestRecord>& records);

  const std::filesystem::path path_;
  const bool run_migrations_;
  const base::Clock& clock_;
  std::shared_ptr<Connection> conn_;
};

// Creates and migrates request_log (with its indexes) and model_stats_hourly.
// Idempotent; used by every store opened with migrations.
void create_stats_tables_blocking(SQLite::Database& db);

}  // namespace lumaro::stats
