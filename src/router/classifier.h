// The request classifier: one Chat Completions call to the classifier
// role's model decides whether a text request belongs to an enabled
// category or is simple, medium or complex. Trivial follow-ups are
// answered locally; a failed call or an unusable answer yields
// ("general", "simple", 0.5) and counts a failure of the classifier role.
// Every decision is recorded as a request of the client "classifier".
// Owned by the routing pipeline; borrows the process's Dispatcher and the
// statistics tracker; runs on the event loop of the request it classifies.
#pragma once

#include "config/config.h"
#include "http/client.h"
#include "router/classifier_text.h"
#include "stats/category.h"
#include "stats/stats_tracker.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::stats {
class StatsTracker;
}

namespace lumaro::router {

class Dispatcher;

inline constexpr double CLASSIFIER_CONFIDENCE_THRESHOLD = 0.7;
inline constexpr int CLASSIFIER_MAX_TOKENS = 100;
inline constexpr double CLASSIFIER_TIMEOUT_SECONDS = 15;

class Classifier {
 public:
  Classifier(Dispatcher& dispatcher, stats::StatsTracker& tracker) : dispatcher_(dispatcher), tracker_(tracker) {}

  // Errors of the call and of its answer give the failure result. Cancelled
  // (its request ended), the call throws operation_aborted and leaves no
  // trace. `categories` are the enabled ones, in the category cache's order.
  // `view` must stay alive until the call completes.
  boost::asio::awaitable<ClassifierResult> classify_v3(const config::AppConfig& cfg, const RequestView& view,
                                                       http::Client& client,
                                                       const std::vector<stats::Category>& categories);

 private:
  struct Call;  // the model and provider of one classification

  ClassifierResult fast_path(const Call& call);
  // `upstream`: how the provider itself failed the call, when it did.
  ClassifierResult failure(const config::AppConfig& cfg, const Call& call, std::string_view kind,
                           std::string_view error, double latency_ms, bool count_failure = true,
                           std::optional<stats::UpstreamFailure> upstream = std::nullopt);
  void record_success(const Call& call, std::string_view type, std::string_view source_model, double latency_ms,
                      std::int64_t input_tokens, std::int64_t output_tokens, std::string_view token_source);

  Dispatcher& dispatcher_;
  stats::StatsTracker& tracker_;
};

}  // namespace lumaro::router
