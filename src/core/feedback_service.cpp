#include "core/feedback_service.h"

#include <stdexcept>

namespace lumaro::core {

namespace {
constexpr const char* NOT_PROVIDED = "该功能尚未提供";
}

boost::json::object UnavailableFeedbackService::submit_blocking(boost::json::object /*payload*/) {
  return {{"status", "error"}, {"message", NOT_PROVIDED}};
}

void UnavailableFeedbackService::retry_all_blocking() { throw std::runtime_error(NOT_PROVIDED); }

FeedbackService& unavailable_feedback() {
  static UnavailableFeedbackService service;
  return service;
}

}  // namespace lumaro::core
