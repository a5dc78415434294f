/*
 * Keeps the wizard's per-step progress in one JSON object, with every read and write under a
 * single mutex.
 */
#include "local_llm/progress.h"

#include <algorithm>

namespace lumaro::local_llm {

boost::json::object DownloadProgress::get_download_progress() const {
  std::lock_guard lock(mu_);
  return steps_;
}

void DownloadProgress::update_progress(std::string_view key, double percent, std::string_view status,
                                       std::string_view detail) {
  boost::json::object step;
  // Clamped before locking, for example 120 becomes 100; the whole step replaces any earlier entry
  // for the key.
  step["percent"] = std::clamp(percent, 0.0, 100.0);
  step["status"] = status;
  step["detail"] = detail;
  std::lock_guard lock(mu_);
  steps_[key] = std::move(step);
}

void DownloadProgress::clear_progress(std::string_view key) {
  std::lock_guard lock(mu_);
  steps_.erase(key);
}

}  // namespace lumaro::local_llm
