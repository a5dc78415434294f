#include "stats/stats_reporter.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "stats/test_support.h"

namespace lumaro::stats {
namespace {

using testing_support::TempDir;

using testing_support::rec;

int rows(const std::filesystem::path& path) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT COUNT(*) FROM request_log").getInt();
}

TEST(StatsReporterTest, CheckpointCadenceFollowsTheInterval) {
  struct Case {
    double interval;
    int cadence;
  };
  for (auto [interval, cadence] : {Case{300, 2}, Case{1000, 1}, Case{120, 5}, Case{600, 1}, Case{0, 1}, Case{1, 600}})
    EXPECT_EQ(StatsReporter::checkpoint_cadence(interval), cadence) << interval;
}

TEST(StatsReporterTest, ShortIntervalsAreClampedToOneSecond) {
  TempDir dir;
  StatsTracker tracker;
  EXPECT_EQ(StatsReporter(dir / "stats.db", 0.0, tracker).interval(), 1.0);
  EXPECT_EQ(StatsReporter(dir / "stats.db", 0.2, tracker).interval(), 1.0);
  EXPECT_EQ(StatsReporter(dir / "stats.db", 30, tracker).interval(), 30.0);
}

TEST(StatsReporterTest, StartAndStopEachFlushWhatIsPending) {
  TempDir dir;
  StatsTracker tracker;
  StatsReporter reporter(dir / "stats.db", 300, tracker);
  reporter.flush_blocking();  // no store yet: the records wait
  tracker.add_record(rec(1));
  tracker.add_record(rec(2));
  reporter.flush_blocking();
  EXPECT_EQ(tracker.pending_records(), 2u);

  reporter.start_blocking();
  EXPECT_EQ(rows(dir / "stats.db"), 2);
  tracker.add_record(rec(3));
  reporter.stop_blocking();  // does not wait for the 300 s interval
  EXPECT_EQ(rows(dir / "stats.db"), 3);
  EXPECT_EQ(tracker.pending_records(), 0u);
}

TEST(StatsReporterTest, FailedFlushKeepsTheRecordsForTheNextOne) {
  TempDir dir;
  StatsTracker tracker;
  StatsReporter reporter(dir / "stats.db", 300, tracker);
  reporter.start_blocking();

  SQLite::Database other(dir / "stats.db", SQLite::OPEN_READWRITE);
  other.exec("DROP TABLE request_log");
  for (int i = 0; i < 3; ++i) tracker.add_record(rec(i));
  reporter.flush_blocking();
  EXPECT_EQ(tracker.pending_records(), 3u);

  create_stats_tables_blocking(other);
  reporter.flush_blocking();
  EXPECT_EQ(tracker.pending_records(), 0u);
  EXPECT_EQ(rows(dir / "stats.db"), 3);
  reporter.stop_blocking();
}

TEST(StatsReporterTest, EveryCycleFlushesAndCheckpointsAtTheCadence) {
  TempDir dir;
  StatsTracker tracker;
  StatsReporter reporter(dir / "stats.db", 300, tracker);
  reporter.start_blocking();
  std::vector<bool> checkpoints;
  for (int i = 0; i < 4; ++i) {
    tracker.add_record(rec(i));
    checkpoints.push_back(reporter.run_cycle_blocking());
  }
  EXPECT_EQ(checkpoints, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(rows(dir / "stats.db"), 4);
  reporter.stop_blocking();
}

}  // namespace
}  // namespace lumaro::stats
