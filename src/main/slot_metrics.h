// The scheduler's queued and active counts and its time-outs, kept in the
// process's live metrics. One instance per process, shared by every request's
// scheduler; called on the event loop (the tracker locks for itself).
#pragma once

#include "config/config.h"
#include "control/scheduler.h"
#include "stats/stats_tracker.h"

#include <memory>

namespace lumaro::stats {
class CategoryCache;
}

namespace lumaro::main {

class TrackerSlotObserver final : public control::SlotObserver {
 public:
  explicit TrackerSlotObserver(stats::StatsTracker& tracker) : tracker_(tracker) {}
  void on_queued(const control::SlotKey& key, int delta) override;
  void on_active(const control::SlotKey& key, int delta) override;
  void on_timeout(const control::SlotKey& key) override;

 private:
  stats::StatsTracker& tracker_;
};

// The scheduler's view of one configuration snapshot and of `categories`
// (borrowed; without it no category has a queue time-out of its own).
control::SchedulerSettings scheduler_settings(std::shared_ptr<const config::AppConfig> cfg,
                                              stats::CategoryCache* categories = nullptr);

}  // namespace lumaro::main
