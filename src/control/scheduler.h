// The request scheduler: before a front end forwards a request upstream it
// waits here for a permit of the target slot, for at most the queue time-out
// of the request's routing label, and the live metrics' queued and active
// counts follow the request. A front end makes one RequestScheduler per
// request; it borrows the limiter and the metrics observer (both outlive
// it), lives on the gateway's event loop (checked in debug builds: the
// first call binds it to its thread), and owns the request's permit until
// release() or its destruction, whichever comes first.
#pragma once

#include "base/clock.h"
#include "base/loop_affinity.h"
#include "control/limiter.h"
#include "control/model_slot.h"
#include "control/slot_key.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::control {

// The live metrics of the slots, bound by the gateway to StatsTracker
// (inc_/dec_queued, inc_/dec_active, record_timeout with the key's model,
// context and provider). Called on the event loop; must not block.
class SlotObserver {
 public:
  virtual ~SlotObserver() = default;
  virtual void on_queued(const SlotKey& key, int delta) = 0;
  virtual void on_active(const SlotKey& key, int delta) = 0;
  virtual void on_timeout(const SlotKey& key) = 0;
};

// What the scheduler reads of the current configuration and category cache.
struct SchedulerSettings {
  // concurrency.per_model and what the limiter needs to expand it.
  std::shared_ptr<const LimiterConfig> limits;
  // The configuration's queue time-out of a routing label, as
  // ConcurrencyConfig::get_queue_timeout gives it. Unset: the built-in map.
  std::function<double(std::string_view label)> queue_timeout;
  // A category's own queue_timeout from the category cache; std::nullopt
  // when the cache does not hold the category. May throw.
  std::function<std::optional<int>(std::string_view category_id)> category_queue_timeout;
};

struct SchedulerResult {
  bool acquired = false;
  double queue_wait_ms = 0;  // monotonic, start of the wait to its end
  std::string error;         // "" or "queue_timeout"
};

// The built-in `concurrency.queue_timeout` lookup: classification 120,
// simple 300, medium 600, complex 900, any other label 300.
double builtin_queue_timeout(std::string_view label);

// Waits for a permit of `slot` until `deadline` completes, whichever comes
// first, and never loses one: a permit granted just as the deadline fires,
// or as the caller is cancelled, goes straight back to the slot. Returns the
// permit, or an empty Permit at the deadline; rethrows the caller's
// cancellation once nothing is held.
boost::asio::awaitable<Permit> wait_for_permit(ModelSlot& slot, boost::asio::awaitable<void> deadline);

class RequestScheduler {
 public:
  RequestScheduler(ConcurrencyLimiter& limiter, SlotObserver& observer, const base::Clock& clock = base::system_clock())
      : limiter_(limiter), observer_(observer), clock_(clock) {}
  RequestScheduler(const RequestScheduler&) = delete;
  RequestScheduler& operator=(const RequestScheduler&) = delete;
  ~RequestScheduler() { release(); }

  // Waits for a slot of (model, context, provider). `classification` is the
  // routing label exactly as routing returned it; context is the category
  // id ("" outside a category); provider may be "". A request cancelled
  // while it waits (client gone, shutdown) leaves the queued count as it
  // found it, holds no permit, and sees the cancellation rethrown.
  boost::asio::awaitable<SchedulerResult> schedule(std::string model, std::string classification, std::string context,
                                                   std::string provider, const SchedulerSettings& settings);

  // Returns the permit and lowers the active count. Only the first call
  // after an acquired schedule does anything; later calls, and calls
  // without a permit, are harmless.
  void release();

  bool holds_permit() const {
    loop_.check();
    return static_cast<bool>(permit_);
  }

  // Queue time-out in seconds of a routing label: a category label
  // ("cache_cat_<id>", "cat_<id>") whose category has a queue_timeout above
  // 0 takes that; anything else the configuration's lookup.
  static double get_timeout(std::string_view label, const SchedulerSettings& settings);

 private:
  base::LoopAffinity loop_{"RequestScheduler"};
  ConcurrencyLimiter& limiter_;
  SlotObserver& observer_;
  const base::Clock& clock_;
  SlotKey key_;
  Permit permit_;
};

}  // namespace lumaro::control
