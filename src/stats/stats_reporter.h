// StatsReporter: drains the live tracker's record queue into request_log
// every second, one transaction per flush however many requests ended, and
// keeps the WAL short with a passive checkpoint every ~600 s. A record is in
// the database about a second after its request ended, so the pages agree
// with the live figures and a killed gateway loses at most that second. Runs in the gateway only. Owns its own
// StatsStore (a connection nobody else uses) and its "stats-reporter" thread; borrows the tracker, which must outlive
// it. start/stop from the owner's thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "stats/periodic.h"
#include "stats/stats_store.h"
#include "stats/stats_tracker.h"

namespace lumaro::stats {

class StatsReporter {
 public:
  static constexpr double FLUSH_INTERVAL = 1.0;
  static constexpr double MIN_INTERVAL = 1.0;
  static constexpr double CHECKPOINT_INTERVAL = 600.0;

  // Intervals below 1 s are clamped to 1 s.
  StatsReporter(std::filesystem::path db_path, double interval_seconds, StatsTracker& tracker,
                const base::Clock& clock = base::system_clock());
  StatsReporter(const StatsReporter&) = delete;
  StatsReporter& operator=(const StatsReporter&) = delete;
  ~StatsReporter();

  // Opens the reporter's store (tables created and migrated), flushes once
  // and starts the periodic thread. Throws when the store cannot be opened.
  void start_blocking();
  // Stops and joins the thread, flushes the last records, checkpoints and
  // closes the store. Checkpoint and close errors are ignored.
  void stop_blocking();

  // Moves pending records into request_log; on failure they go back to the
  // tracker's queue for the next flush. Never throws.
  void flush_blocking();
  // A passive WAL checkpoint on the reporter's store. Never throws.
  void checkpoint_blocking();
  // One periodic step: flush, then a checkpoint every checkpoint_cadence()
  // flushes. True when it checkpointed.
  bool run_cycle_blocking();

  double interval() const { return interval_; }
  // floor(CHECKPOINT_INTERVAL / interval), at least 1.
  static int checkpoint_cadence(double interval_seconds);

 private:
  const std::filesystem::path db_path_;
  const double interval_;
  StatsTracker& tracker_;
  const base::Clock& clock_;
  std::mutex mutex_;  // flush and checkpoint, from the thread or the owner
  std::unique_ptr<StatsStore> store_;
  int flushes_since_checkpoint_ = 0;
  PeriodicThread periodic_;
};

}  // namespace lumaro::stats
