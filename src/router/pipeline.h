// The routing pipeline: the one routing call of a request. It honours the
// entry's routing policy, sends requests with media to multimodal routing,
// then tries the "/lite" and "/pro" overrides, the exact and semantic
// classification caches and finally the classifier, whose answer picks a
// category or the flash, medium or pro tier.
// One per process, owned by the composition root, built after the
// Dispatcher and destroyed before it; borrows the Dispatcher and the
// statistics tracker, and is lent to the front ends.
// Runs on the gateway's event loop; a request's routing values go to the
// RoutingContext its handler owns.
#pragma once

#include "config/config.h"
#include "http/client.h"
#include "router/classifier.h"
#include "router/exact_cache.h"
#include "router/labels.h"
#include "router/request_view.h"
#include "router/routing_context.h"
#include "stats/entry.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::stats {
class StatsTracker;
}

namespace lumaro::router {

class Dispatcher;

class RoutingPipeline {
 public:
  RoutingPipeline(Dispatcher& dispatcher, stats::StatsTracker& tracker);
  RoutingPipeline(const RoutingPipeline&) = delete;
  RoutingPipeline& operator=(const RoutingPipeline&) = delete;

  // The routing triple of a request. `entry` may be null (policy auto);
  // `model_hint` is the model the client asked for. `cfg` must stay alive
  // until the call completes. Sets ctx's selected backup provider and
  // request modalities for the front end.
  boost::asio::awaitable<RoutingResult> resolve_model(const config::AppConfig& cfg, const boost::json::array& messages,
                                                      http::Client& client, const stats::Entry* entry,
                                                      std::string_view model_hint, RoutingContext& ctx);
  // The same from the reading of the messages, which the caller made (a
  // large request's off the loop) and keeps alive until the call completes.
  boost::asio::awaitable<RoutingResult> resolve_model(const config::AppConfig& cfg, const RequestView& request,
                                                      http::Client& client, const stats::Entry* entry,
                                                      std::string_view model_hint, RoutingContext& ctx);

  ExactCache& exact_cache() { return exact_cache_; }

 private:
  std::optional<RoutingResult> specific_model(const config::AppConfig& cfg, const stats::Entry& entry,
                                              const Modalities& modalities, RoutingContext& ctx);
  // The category's selection with the label prefix + id, or std::nullopt
  // when the category is not enabled or has no main model.
  std::optional<RoutingResult> category_route(const config::AppConfig& cfg, std::string_view id,
                                              std::string_view label_prefix, RoutingContext& ctx);
  // A cached classification served again: its category, or its tier.
  std::optional<RoutingResult> cached_route(const config::AppConfig& cfg, std::string_view result,
                                            std::string_view category_id, std::string_view domain,
                                            std::string_view label_prefix, RoutingContext& ctx);
  std::string select(const config::AppConfig& cfg, std::string_view role, RoutingContext& ctx);

  Dispatcher& dispatcher_;
  Classifier classifier_;
  ExactCache exact_cache_;
};

}  // namespace lumaro::router
