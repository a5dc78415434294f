#include "router/slot_load.h"

#include "control/limiter.h"
#include "stats/stats_tracker.h"

namespace lumaro::router {

int LimiterSlotLoad::available(std::string_view model, std::string_view context, std::string_view provider) const {
  return limiter_.available(model, context, provider);
}

int LimiterSlotLoad::queued(std::string_view model, std::string_view context, std::string_view provider) const {
  return static_cast<int>(
      tracker_.queued_requests({std::string(provider), std::string(context), std::string(model)}));
}

void LimiterSlotLoad::set_slot(std::string_view model, std::string_view context, int max_concurrent,
                               std::string_view provider) {
  limiter_.set_slot(model, context, max_concurrent, provider);
}

}  // namespace lumaro::router
