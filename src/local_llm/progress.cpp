#include "local_llm/progress.h"

#include <algorithm>
#include <mutex>

namespace lumaro::local_llm {
namespace {

struct Record {
  std::mutex mu;
  boost::json::object steps;
};

Record& record() {
  static Record r;
  return r;
}

}  // namespace

boost::json::object get_download_progress() {
  auto& r = record();
  std::lock_guard lock(r.mu);
  return r.steps;
}

void update_progress(std::string_view key, double percent, std::string_view status, std::string_view detail) {
  boost::json::object step;
  step["percent"] = std::clamp(percent, 0.0, 100.0);
  step["status"] = status;
  step["detail"] = detail;
  auto& r = record();
  std::lock_guard lock(r.mu);
  r.steps[key] = std::move(step);
}

void clear_progress(std::string_view key) {
  auto& r = record();
  std::lock_guard lock(r.mu);
  r.steps.erase(key);
}

}  // namespace lumaro::local_llm
