// What load balancing reads of the concurrency slots and the live metrics,
// and where category limits are registered. The composition root binds it
// to the process's ConcurrencyLimiter and live-metrics tracker
// (main::LimiterSlotLoad), so routing needs no concurrency control of its
// own; tests bind a table. Implementations live on the event loop that
// serves requests.
#pragma once

#include <string>
#include <string_view>

namespace lumaro::router {

class SlotLoad {
 public:
  virtual ~SlotLoad() = default;
  // Free permits of (model, context, provider), as the limiter counts them:
  // an empty provider sums every provider's slot; 2 when no slot matches.
  virtual int available(std::string_view model, std::string_view context, std::string_view provider) const = 0;
  // `queued_requests` of the live-metrics entry of exactly (model, context,
  // provider); 0 when there is no such entry.
  virtual int queued(std::string_view model, std::string_view context, std::string_view provider) const = 0;
  // Creates or resizes the slot of (model, context, provider).
  virtual void set_slot(std::string_view model, std::string_view context, int max_concurrent,
                        std::string_view provider) = 0;
};

}  // namespace lumaro::router
