#include "stats/stats_reporter.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"

namespace lumaro::stats {

namespace {

base::Logger stats_reporter_log() { return base::logger("lumaro.stats.reporter"); }

}  // namespace

StatsReporter::StatsReporter(std::filesystem::path db_path, double interval_seconds, StatsTracker& tracker,
                             const base::Clock& clock)
    : db_path_(std::move(db_path)),
      interval_(std::max(MIN_INTERVAL, interval_seconds)),
      tracker_(tracker),
      clock_(clock) {}

StatsReporter::~StatsReporter() { periodic_.stop_blocking(); }

int StatsReporter::checkpoint_cadence(double interval_seconds) {
  if (interval_seconds <= 0) return 1;
  return std::max(1, static_cast<int>(std::floor(CHECKPOINT_INTERVAL / interval_seconds)));
}

void StatsReporter::start_blocking() {
  {
    std::lock_guard lock(mutex_);
    auto store = std::make_unique<StatsStore>(db_path_, true, clock_);
    store->init_blocking();
    store_ = std::move(store);
  }
  flush_blocking();
  periodic_.start("stats-reporter", interval_, [this] { run_cycle_blocking(); });
}

void StatsReporter::stop_blocking() {
  periodic_.stop_blocking();
  flush_blocking();
  checkpoint_blocking();
  std::lock_guard lock(mutex_);
  if (!store_) return;
  try {
    store_->close_blocking();
  } catch (const std::exception&) {
  }
  store_.reset();
}

void StatsReporter::flush_blocking() {
  std::lock_guard lock(mutex_);
  if (!store_) return;  // records stay queued until a store is open
  auto records = tracker_.drain_records();
  if (records.empty()) return;
  try {
    store_->insert_records_blocking(records);
    stats_reporter_log()->debug("Flushed {} request records", records.size());
  } catch (const SQLite::Exception& e) {
    stats_reporter_log()->error("Flush DB error (re-queuing {} records): {}", records.size(), e.what());
    tracker_.requeue_records(std::move(records));
  } catch (const std::exception& e) {
    // The batch is one transaction, so nothing of it was written.
    stats_reporter_log()->error("Flush error: {}", e.what());
    tracker_.requeue_records(std::move(records));
  }
}

void StatsReporter::checkpoint_blocking() {
  std::lock_guard lock(mutex_);
  if (!store_) return;
  try {
    const std::string result = store_->checkpoint_blocking();
    if (result != "ok") stats_reporter_log()->debug("WAL checkpoint result: {}", result);
  } catch (const std::exception& e) {
    stats_reporter_log()->warn("WAL checkpoint error: {}", e.what());
  }
}

bool StatsReporter::run_cycle_blocking() {
  flush_blocking();
  bool due;
  {
    std::lock_guard lock(mutex_);
    due = ++flushes_since_checkpoint_ >= checkpoint_cadence(interval_);
    if (due) flushes_since_checkpoint_ = 0;
  }
  if (due) checkpoint_blocking();
  return due;
}

}  // namespace lumaro::stats
