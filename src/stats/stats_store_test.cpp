/*
 * Exercises StatsStore against real files in temporary folders: file modes, connection settings,
 * column and table migrations, batch writes, windowed queries, checkpoints, corruption handling
 * with salvage, and refusal of symbolic links. Small helpers build records and read results back
 * through separate connections or raw bytes, so most assertions check what reached the file rather
 * than what one connection sees. The corruption tests build a file through the entry and category
 * stores, overwrite chosen pages, and then check whether init_blocking copies and rebuilds the
 * file or leaves it alone.
 */
#include "stats/stats_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "fakes/entry_rows.h"
#include "stats/category_store.h"
#include "stats/entry_store.h"
#include "stats/schema.h"
#include "stats/test_support.h"

namespace lumaro::stats {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::UtcClock;

// Builds a minimal record with a fixed client and classification; only timestamp, model, status
// and provider vary, and every other field keeps its RequestRecord default.
RequestRecord record(double ts, std::string model, std::string status, std::string provider = "") {
  RequestRecord r;
  r.timestamp = ts;
  r.client = "e1";
  r.target_model = std::move(model);
  r.classification = "simple";
  r.status = std::move(status);
  r.provider = std::move(provider);
  return r;
}

// Opens its own read-only connection on each call, so the value reflects what is committed to the
// file (the WAL included) rather than the store's connection; only the first column of the first
// row is read.
std::int64_t scalar(const fs::path& path, const std::string& sql) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  SQLite::Statement q(db, sql);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// Keeps only the nine permission bits, so comparisons with 0600 ignore the file-type bits; a
// failed stat is recorded as a test failure.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Binary mode writes the bytes unchanged and truncates any earlier content, which the damage tests
// depend on.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Reads the whole file as raw bytes, so corrupted copies can be compared byte for byte.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StatsStoreTest, NewFileIsOwnerOnlyWithItsWalAndShm) {
  TempDir dir;
  // The parent folder "sub" does not exist yet.
  const fs::path path = dir / "sub" / "stats.db";
  StatsStore store(path);
  store.init_blocking();  // creates the missing parent folder
  // The write makes SQLite create the -wal and -shm files, whose modes are checked next.
  store.insert_records_blocking({record(1, "m", "success")});
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(mode_of(path.string() + "-wal"), 0600);
  EXPECT_EQ(mode_of(path.string() + "-shm"), 0600);
}

TEST(StatsStoreTest, ExistingWideFileIsNarrowed) {
  TempDir dir;
  const fs::path path = dir / "stats.db";
  // An empty file is a valid SQLite database, so init opens it normally; only the 0644 mode is
  // under test.
  write_file(path, "");
  fs::permissions(path, fs::perms(0644));
  StatsStore store(path);
  store.init_blocking();
  EXPECT_EQ(mode_of(path), 0600);
}

TEST(StatsStoreTest, ConnectionSettingsApplyToReadOnlyInstancesToo) {
  TempDir dir;
  StatsStore store(dir / "stats.db", /*run_migrations=*/false);
  store.init_blocking();
  store.db()->run_blocking([](SQLite::Database& db) {
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(db.execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
    EXPECT_EQ(db.execAndGet("PRAGMA busy_timeout").getInt(), 15000);
    // An empty column list shows that no request_log table exists, which is how the test tells
    // that this store skipped the migrations.
    EXPECT_TRUE(table_columns_blocking(db, "request_log").empty());  // no table statements
  });
}

// The hand-made table ends at queue_wait_ms; migration must append every later column after it in
// exactly this order, and the old row must read back empty strings and zeros for the added ones.
TEST(StatsStoreTest, OldRequestLogGainsTheLaterColumnsInOrder) {
  TempDir dir;
  const fs::path path = dir / "stats.db";
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(R"(CREATE TABLE request_log (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL NOT NULL,
        client TEXT NOT NULL, target_model TEXT NOT NULL, classification TEXT, status TEXT NOT NULL,
        error_type TEXT DEFAULT '', latency_ms REAL DEFAULT 0, input_tokens INTEGER DEFAULT 0,
        output_tokens INTEGER DEFAULT 0, total_tokens INTEGER DEFAULT 0, queue_wait_ms REAL DEFAULT 0))");
    db.exec("INSERT INTO request_log (timestamp, client, target_model, status) VALUES (1, 'c', 'old', 'success')");
  }
  StatsStore store(path);
  store.init_blocking();
  store.db()->run_blocking([](SQLite::Database& db) {
    EXPECT_EQ(table_columns_blocking(db, "request_log"), (std::vector<std::string>{"id",
                                                                                   "timestamp",
                                                                                   "client",
                                                                                   "target_model",
                                                                                   "classification",
                                                                                   "status",
                                                                                   "error_type",
                                                                                   "latency_ms",
                                                                                   "input_tokens",
                                                                                   "output_tokens",
                                                                                   "total_tokens",
                                                                                   "queue_wait_ms",
                                                                                   "entry_id",
                                                                                   "entry_type",
                                                                                   "protocol",
                                                                                   "source_model",
                                                                                   "category_id",
                                                                                   "provider",
                                                                                   "tokens_saved_by_compress",
                                                                                   "compression_ratio",
                                                                                   "cache_creation_tokens",
                                                                                   "cache_read_tokens",
                                                                                   "reasoning_tokens"}));
    SQLite::Statement q(db, "SELECT entry_id, provider, reasoning_tokens, compression_ratio FROM request_log");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "");
    EXPECT_EQ(q.getColumn(1).getString(), "");
    EXPECT_EQ(q.getColumn(2).getInt(), 0);
    EXPECT_EQ(q.getColumn(3).getDouble(), 0.0);
    // Each of these indexes must exist exactly once after the migration.
    for (const char* index : {"idx_req_ts", "idx_req_model", "idx_req_category"})
      EXPECT_EQ(db.execAndGet(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + index + "'").getInt(),
                1);
  });
}

// The hourly table lacks provider and total_reasoning_tokens; it is opened twice so that the
// second migration runs on an already rebuilt table.
TEST(StatsStoreTest, LegacyHourlyTableIsRebuiltOnceKeepingItsRows) {
  TempDir dir;
  const fs::path path = dir / "stats.db";
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(R"(CREATE TABLE model_stats_hourly (id INTEGER PRIMARY KEY AUTOINCREMENT, hour_bucket TEXT NOT NULL,
        model TEXT NOT NULL, total_calls INTEGER DEFAULT 0, success_calls INTEGER DEFAULT 0,
        error_calls INTEGER DEFAULT 0, total_input_tokens INTEGER DEFAULT 0, total_output_tokens INTEGER DEFAULT 0,
        latency_p50 REAL DEFAULT 0, latency_p95 REAL DEFAULT 0, latency_p99 REAL DEFAULT 0,
        latency_avg REAL DEFAULT 0, latency_max REAL DEFAULT 0, UNIQUE(hour_bucket, model)))");
    db.exec("INSERT INTO model_stats_hourly (hour_bucket, model, total_calls, latency_max) VALUES ('h1', 'm', 7, 9.5)");
  }
  // Each pass closes its store before the next pass opens the file again.
  for (int open = 0; open < 2; ++open) {
    StatsStore store(path);
    store.init_blocking();
    store.close_blocking();
  }
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  SQLite::Statement q(
      db, "SELECT model, provider, total_calls, latency_max, total_reasoning_tokens FROM model_stats_hourly");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "m");
  EXPECT_EQ(q.getColumn(1).getString(), "");
  EXPECT_EQ(q.getColumn(2).getInt(), 7);
  EXPECT_EQ(q.getColumn(3).getDouble(), 9.5);
  EXPECT_EQ(q.getColumn(4).getInt(), 0);
  // Exactly one row is left, so the second open did not copy the data a second time.
  EXPECT_FALSE(q.executeStep());
  // No intermediate legacy table may remain once the rebuild is done.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'model_stats_hourly_legacy'").getInt(), 0);
}

// The start-up quota restore sums one entry's rows since its period began.
TEST(StatsStoreTest, QuotaRestoreQueryUsesTheEntryTimeIndex) {
  TempDir dir;
  StatsStore store(dir / "stats.db");
  store.init_blocking();
  // EXPLAIN QUERY PLAN puts the plan text in its fourth column (index 3); the lines are joined so
  // that a failure prints the whole plan.
  std::string plan = store.db()->run_blocking([](SQLite::Database& db) {
    SQLite::Statement q(db, R"(EXPLAIN QUERY PLAN SELECT COUNT(*) FROM request_log
                               WHERE entry_id = ? AND timestamp >= ? AND status = 'success')");
    std::string out;
    while (q.executeStep()) out += q.getColumn(3).getString() + "\n";
    return out;
  });
  EXPECT_NE(plan.find("idx_req_entry_ts"), std::string::npos) << plan;
}

// Each store holds its own connection to the same file; both inserts must land, so neither init
// nor write may shut the other out.
TEST(StatsStoreTest, TwoStoresOnOneFileBothWrite) {
  TempDir dir;
  StatsStore a(dir / "stats.db");
  StatsStore b(dir / "stats.db");
  a.init_blocking();
  b.init_blocking();
  a.insert_records_blocking({record(1, "m", "success")});
  b.insert_records_blocking({record(2, "m", "error")});
  EXPECT_EQ(scalar(dir / "stats.db", "SELECT COUNT(*) FROM request_log"), 2);
}

// The exact message is asserted, so any change to its wording in insert_records_blocking must be
// matched here.
TEST(StatsStoreTest, InsertBeforeInitNamesTheProblem) {
  TempDir dir;
  StatsStore store(dir / "stats.db");
  try {
    store.insert_records_blocking({record(1, "m", "success")});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "StatsStore not initialized — call init() first");
  }
}

// 2000 rows of 22 values each are past SQLite's limit of bound variables per
// statement; the batch must still go through.
TEST(StatsStoreTest, LargeBacklogIsWrittenInOneBatch) {
  TempDir dir;
  StatsStore store(dir / "stats.db");
  store.init_blocking();
  std::vector<RequestRecord> records;
  // Timestamps run from 0 to 1999, all far in the past; only the row count is checked.
  for (int i = 0; i < 2000; ++i) records.push_back(record(i, "m", "success"));
  store.insert_records_blocking(records);
  EXPECT_EQ(scalar(dir / "stats.db", "SELECT COUNT(*) FROM request_log"), 2000);
}

TEST(StatsStoreTest, QueryStatsGroupsByProviderAndModelOverTheWindow) {
  TempDir dir;
  // A fixed clock at 100000 seconds makes every record age exact and the 24-hour window boundary
  // predictable.
  UtcClock clock(100'000);
  StatsStore store(dir / "stats.db", true, clock);
  store.init_blocking();
  // Ages are seconds before the fixed clock time; beyond the record() defaults only latency, input
  // tokens and compression-saved tokens are set.
  auto r = [&](double age_s, std::string model, std::string status, std::string provider, double latency,
               std::int64_t in, std::int64_t saved) {
    auto rec = record(clock.now() - age_s, std::move(model), std::move(status), std::move(provider));
    rec.latency_ms = latency;
    rec.input_tokens = in;
    rec.tokens_saved_by_compress = saved;
    return rec;
  };
  // Inside 24 hours m1/p1 has three calls (success, error, timeout), m1/p2 one and m2 with an
  // empty provider one, so m1/p1 sorts first by call count.
  store.insert_records_blocking({
      r(10, "m1", "success", "p1", 100.004, 10, 1),
      r(20, "m1", "error", "p1", 200.0, 0, 0),
      r(30, "m1", "timeout", "p1", 0.0, 0, 0),
      r(40, "m1", "success", "p2", 50.0, 5, 0),
      r(25 * 3600, "m1", "success", "p1", 1.0, 1000, 0),  // outside 24 h
      r(50, "m2", "success", "", 10.0, 1, 0),
  });

  auto rows = store.query_stats_blocking();
  ASSERT_EQ(rows.size(), 3u);
  const auto& top = rows[0].as_object();
  EXPECT_EQ(top.at("model").as_string(), "m1");
  EXPECT_EQ(top.at("provider").as_string(), "p1");
  EXPECT_EQ(top.at("total_calls").as_int64(), 3);
  EXPECT_EQ(top.at("success_calls").as_int64(), 1);
  EXPECT_EQ(top.at("error_calls").as_int64(), 1);  // the timeout counts only in total_calls
  EXPECT_EQ(top.at("total_input_tokens").as_int64(), 10);
  EXPECT_EQ(top.at("total_compress_saved_tokens").as_int64(), 1);
  // (100.004 + 200.0 + 0.0) / 3 = 100.0013, rounded to two decimals gives 100.0; the timeout's
  // zero latency is part of the average.
  EXPECT_DOUBLE_EQ(top.at("latency_avg").as_double(), 100.0);
  EXPECT_DOUBLE_EQ(top.at("latency_max").as_double(), 200.0);

  // Filtering on m1 leaves the p1 and p2 groups and drops m2.
  auto only_m1 = store.query_stats_blocking(24, std::string("m1"));
  ASSERT_EQ(only_m1.size(), 2u);  // one group per provider
  for (const auto& row : only_m1) EXPECT_EQ(row.as_object().at("model").as_string(), "m1");

  EXPECT_EQ(store.query_stats_blocking(24, std::string("absent")).size(), 0u);
  // A 26-hour window takes in the record 25 hours old, so m1/p1 rises from 3 to 4 calls and stays
  // first.
  EXPECT_EQ(store.query_stats_blocking(26).at(0).as_object().at("total_calls").as_int64(), 4);
}

TEST(StatsStoreTest, CheckpointAnswersWithoutWaitingForReaders) {
  TempDir dir;
  StatsStore store(dir / "stats.db");
  // With no connection yet the store answers "no-conn" instead of throwing.
  EXPECT_EQ(store.checkpoint_blocking(), "no-conn");
  store.init_blocking();
  store.insert_records_blocking({record(1, "m", "success")});

  // A separate read-only connection holds an open read transaction, pinning a snapshot of the WAL.
  SQLite::Database reader(dir / "stats.db", SQLite::OPEN_READONLY);
  reader.exec("BEGIN");
  SQLite::Statement q(reader, "SELECT COUNT(*) FROM request_log");
  q.executeStep();  // holds a read transaction
  // This write adds WAL frames past the reader's snapshot, which a passive checkpoint cannot copy
  // back while the reader holds them.
  store.insert_records_blocking({record(2, "m", "success")});
  const std::string result = store.checkpoint_blocking();
  // Either answer passes; the point is that the call returns while the reader still holds its
  // transaction.
  EXPECT_TRUE(result == "ok" || result == "busy") << result;
  reader.exec("COMMIT");

  store.close_blocking();
  // After close_blocking the store again has no connection and answers as it did before init.
  EXPECT_EQ(store.checkpoint_blocking(), "no-conn");
}

TEST(StatsStoreTest, CorruptionIsRecognisedByResultCode) {
  struct Case {
    int code;
    bool corrupt;
  };
  // The extended code SQLITE_CORRUPT_INDEX must count as corruption, while busy, I/O and
  // constraint errors must not, so they can never lead to the file being replaced.
  for (auto [code, corrupt] : {Case{SQLITE_CORRUPT, true}, Case{SQLITE_NOTADB, true}, Case{SQLITE_CORRUPT_INDEX, true},
                               Case{SQLITE_BUSY, false}, Case{SQLITE_IOERR, false}, Case{SQLITE_CONSTRAINT, false}})
    EXPECT_EQ(is_corruption_code(code), corrupt) << code;
}

TEST(StatsStoreTest, CorruptFileIsCopiedWithItsWalAndReplaced) {
  TempDir dir;
  const fs::path path = dir / "stats.db";
  // 8192 bytes of 'x' have no SQLite header, so the open reports the file as corrupt on the first
  // attempt.
  const std::string garbage(8192, 'x');
  write_file(path, garbage);
  write_file(path.string() + "-wal", "wal bytes");
  // A leftover -shm from an older copy must not survive beside the new copy.
  write_file(dir / "stats.db.corrupted-shm", "stale shm of an older copy");

  StatsStore store(path);
  store.init_blocking();

  EXPECT_EQ(read_file(dir / "stats.db.corrupted"), garbage);
  EXPECT_EQ(read_file(dir / "stats.db.corrupted-wal"), "wal bytes");
  EXPECT_NE(read_file(dir / "stats.db.corrupted-shm"), "stale shm of an older copy");
  store.insert_records_blocking({record(1, "m", "success")});
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM request_log"), 1);
  // The rebuilt file is owner-only as well.
  EXPECT_EQ(mode_of(path), 0600);
}

// Damage past the schema page shows only when a write reaches it: the store
// reconnects once, retries, and then reports the error; the file stays.
TEST(StatsStoreTest, CorruptionFoundOnWriteReconnectsOnceAndKeepsTheFile) {
  TempDir dir;
  const fs::path path = dir / "stats.db";
  {
    StatsStore store(path);
    store.init_blocking();
    std::vector<RequestRecord> records;
    // 500 rows with distinct model names spread the table and its indexes over many pages beyond
    // the first.
    for (int i = 0; i < 500; ++i) records.push_back(record(i, "model-" + std::to_string(i), "success"));
    store.insert_records_blocking(records);
    store.close_blocking();
  }
  std::string bytes = read_file(path);
  // The check assumes 4096-byte pages and makes sure there are pages past page 1 to damage.
  ASSERT_GT(bytes.size(), 3 * 4096u);
  // Page 1, which holds the schema, stays intact, so init opens the file and the damage shows only
  // when the insert reaches the overwritten pages.
  std::fill(bytes.begin() + 4096, bytes.end(), '\xAB');  // every page but the first
  write_file(path, bytes);

  StatsStore store(path);
  store.init_blocking();
  try {
    store.insert_records_blocking({record(1, "m", "success")});
    FAIL() << "the damaged table accepted a row";
  } catch (const SQLite::Exception& e) {
    EXPECT_TRUE(is_corruption(e)) << e.what();
  }
  // The reopen after the corruption error still reads page 1, so nothing sends it down the
  // copy-and-replace path: no copy exists and the file is unchanged.
  EXPECT_FALSE(fs::exists(dir / "stats.db.corrupted"));
  EXPECT_EQ(read_file(path), bytes);
}

TEST(StatsStoreTest, CorruptFileStaysWhenItsCopyFails) {
  TempDir dir;
  const fs::path path = dir / "stats.db";
  const std::string garbage(8192, 'x');
  write_file(path, garbage);
  // The existing comment explains the folder; because the copy fails, init throws before anything
  // is deleted or replaced.
  fs::create_directory(dir / "stats.db.corrupted");  // the copy cannot replace a folder

  StatsStore store(path);
  EXPECT_THROW(store.init_blocking(), std::runtime_error);
  // The damaged file is left byte for byte.
  EXPECT_EQ(read_file(path), garbage);
}

// A file holding two entries, the built-in categories, a compression setting
// and 300 request rows, checkpointed so that every page is in the file itself.
void fill_shared_file(const fs::path& path) {
  StatsStore store(path);
  store.init_blocking();
  EntryStore entries(store.db());
  entries.init_table_blocking();
  for (const char* id : {"e1", "e2"}) {
    entries.create_blocking(fakes::entry_row(id));
  }
  CategoryStore(store.db()).init_table_blocking();
  std::vector<RequestRecord> records;
  for (int i = 0; i < 300; ++i) records.push_back(record(i, "model-" + std::to_string(i), "success"));
  store.insert_records_blocking(records);
  store.db()->run_blocking([](SQLite::Database& db) {
    // The table is created directly so the rebuild has a compression table to salvage.
    db.exec("CREATE TABLE compress_settings (key TEXT PRIMARY KEY, value TEXT)");
    db.exec("INSERT INTO compress_settings VALUES ('enabled', '1')");
    // damage_page edits only the main file, so its byte offsets have to reach pages that are
    // really stored there.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  });
  store.close_blocking();
}

// Overwrites one page of the file: the root page of `table`, or page 1
// past its 100-byte header (the schema) when `table` is empty.
void damage_page(const fs::path& path, const std::string& table) {
  // For page 1 with 4096-byte pages, bytes 100 to 4095 are overwritten and the file header is
  // kept; for a root page of 5 the range is 16384 up to 20480, exclusive.
  std::int64_t page_size = scalar(path, "PRAGMA page_size");
  std::int64_t page =
      table.empty() ? 1 : scalar(path, "SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'");
  std::string bytes = read_file(path);
  const std::size_t from = static_cast<std::size_t>((page - 1) * page_size) + (table.empty() ? 100 : 0);
  std::fill(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>((page)*page_size), '\xAB');
  write_file(path, bytes);
}

// An unchanged inode after the refused init shows that the file was neither deleted nor replaced
// by a new one.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// The shared connection of the entry and category stores is open when a
// second store (the reporter's) finds the file damaged: the file must stay,
// or the entry store would go on with a deleted file while every later
// opener saw a fresh one without a single entry.
TEST(StatsStoreTest, DamagedFileInUseByAnotherConnectionIsNotReplaced) {
  TempDir dir;
  const fs::path path = dir / "stats.db";
  fill_shared_file(path);
  // shared keeps a connection open, as a process's start-up store would, while the file is damaged
  // beneath it.
  StatsStore shared(path);
  shared.init_blocking();
  // The healthy bytes are saved before the damage so the page can be mended afterwards.
  const std::string healthy = read_file(path);
  const ino_t inode = inode_of(path);
  // Damaging the schema page makes any fresh open report corruption.
  damage_page(path, "");

  StatsStore reporter(path);
  // Because another connection of this process has the file open, init throws instead of copying
  // and replacing it.
  EXPECT_THROW(reporter.init_blocking(), std::runtime_error);
  EXPECT_EQ(inode_of(path), inode);
  EXPECT_FALSE(fs::exists(dir / "stats.db.corrupted"));

  // Restoring the bytes under the still-open connection shows that it, and a fresh reader, still
  // see both entries.
  write_file(path, healthy);  // mend the page: the entries were never touched
  EXPECT_EQ(EntryStore(shared.db()).list_all_blocking().size(), 2u);
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM entries"), 2);
}

// A rebuild (no other connection open) carries the tables that cannot be
// recomputed over into the fresh file.
TEST(StatsStoreTest, RebuildKeepsEntriesCategoriesAndCompressionTables) {
  TempDir dir;
  const fs::path path = dir / "stats.db";
  fill_shared_file(path);
  {
    // An older file: the entry/time index is created, and request_log
    // scanned, at the next open.
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    // The scan that recreates the index hits the damaged request_log root page during init, so
    // this file takes the copy-and-rebuild path rather than failing on a later write.
    db.exec("DROP INDEX idx_req_entry_ts");
  }
  // Only request_log's root page is overwritten; entries, categories and compress_settings stay
  // readable for the salvage.
  damage_page(path, "request_log");

  StatsStore store(path);
  store.init_blocking();
  EXPECT_TRUE(fs::exists(dir / "stats.db.corrupted"));
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM entries"), 2);
  // Every category row of the shared file is carried over, along with both entries and the
  // compression setting.
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM categories"), 11);
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM compress_settings WHERE value = '1'"), 1);
  // request_log is not salvaged and starts empty in the fresh file.
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM request_log"), 0);
  // The store's own connection already sees the rebuilt file, so the entry store built on it lists
  // both entries.
  EXPECT_EQ(EntryStore(store.db()).list_all_blocking().size(), 2u);
}

TEST(StatsStoreTest, SymbolicLinkInPlaceOfTheFileIsRefused) {
  TempDir dir;
  const fs::path elsewhere = dir / "elsewhere.db";
  // Each pass uses a fresh data folder; a link in place of the database or of its -wal file must
  // both be refused.
  for (const char* link : {"stats.db", "stats.db-wal"}) {
    SCOPED_TRACE(link);
    TempDir data;
    fs::create_symlink(elsewhere, data / link);
    StatsStore store(data / "stats.db");
    try {
      store.init_blocking();
      FAIL() << "opened through a link";
    } catch (const SymlinkRefused& e) {
      EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos);
    }
    // Nothing was created at the link target, so the refusal came before any open through the
    // link.
    EXPECT_FALSE(fs::exists(elsewhere));
  }
}

}  // namespace
}  // namespace lumaro::stats
