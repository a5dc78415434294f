// User feedback to the web platform, with an offline queue: what the
// platform cannot take now (no address or service token, network failure,
// server error) waits in `pending_feedbacks.json` in the data directory (at
// most FEEDBACK_QUEUE_LIMIT items, the oldest dropped first) and
// is sent again by resend passes; a client-error refusal is final. Two
// processes share the file: each read-change-write holds the sidecar lock
// `pending_feedbacks.json.lock` (never across a request), a pass applies its
// outcomes by item id to the file as it is then, and a pass lock taken with
// a try keeps two processes from passing at once. Within the process one
// mutex serialises passes and every read-change-write. Thread-safe; every
// method blocks (HTTP, the queue file): call it off the event loop.
#pragma once

#include "base/clock.h"
#include "config/config.h"
#include "core/feedback_service.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace lumaro::sync {

inline constexpr int FEEDBACK_MAX_RETRIES = 10;
inline constexpr double FEEDBACK_RETRY_INTERVAL = 300;
inline constexpr double FEEDBACK_TIMEOUT = 15;
inline constexpr const char* FEEDBACK_QUEUE_FILE = "pending_feedbacks.json";
// Items the queue holds at most; queuing one more drops the oldest.
inline constexpr std::size_t FEEDBACK_QUEUE_LIMIT = 100;
inline constexpr const char* FEEDBACK_API = "/api/feedback";

// What the platform interface reports about the system, for `os_info`.
struct OsFacts {
  std::string system;       // "Linux", "Darwin", "Windows", ...
  std::string release;      // kernel release (Linux)
  std::string mac_version;  // product version (macOS)
  int windows_major = -1;   // Windows version, -1 when unknown
  int windows_minor = -1;
  std::string platform_id;  // e.g. "linux", "darwin", "win32"
};
// "macOS <version>", "Windows <major>.<minor>", "Linux / <release>", or the
// platform identifier when the system is another one or a lookup failed.
std::string os_info_from(const OsFacts& facts);
// This machine's facts (uname).
OsFacts this_os();

struct FeedbackOptions {
  std::filesystem::path data_dir;  // empty: the configured data directory
  // web_url and service_token are read from it at each call.
  std::function<std::shared_ptr<const config::AppConfig>()> config = [] { return config::get_config(); };
  // The signed-in account's id ("" when signed out).
  std::function<std::string()> user_id = [] { return std::string(); };
  std::string app_version;  // empty: the program's version
  const base::Clock* clock = &base::system_clock();
  double timeout = FEEDBACK_TIMEOUT;
};

class Feedback final : public core::FeedbackService {
 public:
  explicit Feedback(FeedbackOptions options = {});
  ~Feedback() override;

  boost::json::object submit_blocking(boost::json::object payload) override;
  void retry_all_blocking() override { retry_pending_blocking({}); }
  boost::json::array pending_blocking() override;

  // One resend pass; a stop ends it after the request in flight (the items
  // not tried stay as they are).
  void retry_pending_blocking(std::stop_token stop);

  const std::filesystem::path& queue_path() const { return queue_path_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path queue_path_;
};

// The thread "feedback-retry": a pass at once, then 300 s after the end of
// each pass, until stop() (or destruction) ends the wait at once; a pass in
// flight ends after its request.
class FeedbackRetryLoop {
 public:
  explicit FeedbackRetryLoop(Feedback& feedback, double interval = FEEDBACK_RETRY_INTERVAL);
  ~FeedbackRetryLoop() { stop(); }
  FeedbackRetryLoop(const FeedbackRetryLoop&) = delete;
  FeedbackRetryLoop& operator=(const FeedbackRetryLoop&) = delete;

  void stop();

 private:
  std::jthread thread_;
};

}  // namespace lumaro::sync
