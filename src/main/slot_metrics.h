// The scheduler's queued and active counts and its time-outs, kept in the
// process's live metrics, and what load balancing reads of them and of the
// limiter. One instance of each per process, shared by every request; called
// on the event loop (the tracker locks for itself).
#pragma once

#include "config/config.h"
#include "control/limiter.h"
#include "control/scheduler.h"
#include "router/slot_load.h"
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

// The production binding of routing's slot view: free permits and slots from
// the process's limiter, queue lengths from its live-metrics tracker; borrows
// both.
class LimiterSlotLoad final : public router::SlotLoad {
 public:
  LimiterSlotLoad(control::ConcurrencyLimiter& limiter, const stats::StatsTracker& tracker)
      : limiter_(limiter), tracker_(tracker) {}

  int available(std::string_view model, std::string_view context, std::string_view provider) const override;
  int queued(std::string_view model, std::string_view context, std::string_view provider) const override;
  void set_slot(std::string_view model, std::string_view context, int max_concurrent,
                std::string_view provider) override;

 private:
  control::ConcurrencyLimiter& limiter_;
  const stats::StatsTracker& tracker_;
};

// The scheduler's view of one configuration snapshot and of `categories`
// (borrowed; without it no category has a queue time-out of its own).
control::SchedulerSettings scheduler_settings(std::shared_ptr<const config::AppConfig> cfg,
                                              stats::CategoryCache* categories = nullptr);

}  // namespace lumaro::main
