// The seam to the feedback module: user feedback and configuration reports
// go to the web platform, or wait in its offline queue. Process-wide and
// thread-safe; owned by the composition root. Every method may block (HTTP,
// the queue file): call it off the event loop (base::run_blocking).
#pragma once

#include <boost/json.hpp>

namespace lumaro::core {

class FeedbackService {
 public:
  virtual ~FeedbackService() = default;
  // The module's answer: `status` "ok" (delivered, with `feedback_id`),
  // "queued" (kept for a later resend) or "error", with `message`.
  virtual boost::json::object submit_blocking(boost::json::object payload) = 0;
  // One resend pass over the queue.
  virtual void retry_all_blocking() = 0;
  // The queued items: `id`, `payload`, `retry_count`, `max_retries`,
  // `last_error`, `created_at`.
  virtual boost::json::array pending_blocking() = 0;
};

// Until the platform link provides the module: every submission is answered
// as an error, a retry fails, and nothing is queued.
class UnavailableFeedbackService final : public FeedbackService {
 public:
  boost::json::object submit_blocking(boost::json::object payload) override;
  void retry_all_blocking() override;
  boost::json::array pending_blocking() override { return {}; }
};

// The process's instance of the class above.
FeedbackService& unavailable_feedback();

}  // namespace lumaro::core
