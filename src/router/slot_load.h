// What load balancing reads of the concurrency slots and the live metrics,
// and where category limits are registered. The composition root binds it
// to the process's ConcurrencyLimiter and live-metrics tracker; tests bind
// a table. Implementations live on the event loop that serves requests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace lumaro::control {
class ConcurrencyLimiter;
}

namespace lumaro::router {

class SlotLoad {
 public:
  virtual ~SlotLoad() = default;
  // Free permits of (model, context, provider), as the limiter counts them:
  // an empty provider sums every provider's slot; 2 when no slot matches.
  virtual int available(std::string_view model, std::string_view context, std::string_view provider) const = 0;
  // `queued_requests` of the live-metrics entry under `metrics_key`
  // ("<provider>:<model>", "<category>:<model>" or the bare model); 0 when
  // there is no such entry.
  virtual int queued(std::string_view metrics_key) const = 0;
  // Creates or resizes the slot of (model, context, provider).
  virtual void set_slot(std::string_view model, std::string_view context, int max_concurrent,
                        std::string_view provider) = 0;
};

// The production binding: free permits and slots from the limiter; queue
// lengths from `queued`, the live-metrics lookup (no entry: 0).
class LimiterSlotLoad final : public SlotLoad {
 public:
  using QueuedLookup = std::function<int(std::string_view metrics_key)>;
  LimiterSlotLoad(control::ConcurrencyLimiter& limiter, QueuedLookup queued)
      : limiter_(limiter), queued_(std::move(queued)) {}

  int available(std::string_view model, std::string_view context, std::string_view provider) const override;
  int queued(std::string_view metrics_key) const override { return queued_ ? queued_(metrics_key) : 0; }
  void set_slot(std::string_view model, std::string_view context, int max_concurrent,
                std::string_view provider) override;

 private:
  control::ConcurrencyLimiter& limiter_;
  QueuedLookup queued_;
};

}  // namespace lumaro::router
