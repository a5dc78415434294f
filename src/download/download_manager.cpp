#include "download/download_manager.h"

#include "base/log.h"

#include <algorithm>
#include <utility>

namespace lumaro::download {
namespace {

base::Logger download_manager_log() { return base::logger("lumaro.download"); }

// Percent of a known total, held below 100 until the task is declared done:
// a transfer that has all its bytes may still fail its final check.
std::int64_t progress_percent(std::int64_t received, std::int64_t total) {
  if (total <= 0) return 0;
  received = std::clamp<std::int64_t>(received, 0, total);
  return std::min<std::int64_t>(received * 100 / total, 99);
}

}  // namespace

DownloadManager::DownloadManager(const base::Clock& clock) : clock_(clock) {}

DownloadTask* DownloadManager::find_locked(std::string_view task_id) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const DownloadTask& t) { return t.task_id == task_id; });
  return it == tasks_.end() ? nullptr : &*it;
}

void DownloadManager::add_task(DownloadTask task) {
  const std::string id = task.task_id;
  const std::string label = task.label;
  {
    std::lock_guard lock(mu_);
    if (task.started_at == 0.0) task.started_at = clock_.now();
    if (DownloadTask* existing = find_locked(id)) *existing = std::move(task);
    else tasks_.push_back(std::move(task));
  }
  download_manager_log()->info("Download task added: {} ({})", id, label);
}

void DownloadManager::update_progress(std::string_view task_id, std::int64_t bytes_downloaded,
                                      std::int64_t bytes_total) {
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    DownloadTask* t = find_locked(task_id);
    if (!t) return;
    if (!t->is_active()) {
      ended = true;
    } else {
      t->bytes_downloaded = bytes_downloaded;
      t->bytes_total = bytes_total;
      t->status = STATUS_DOWNLOADING;
      t->progress = progress_percent(bytes_downloaded, bytes_total);
      // An average over the whole task; the first half second is too short
      // to say anything and would show absurd peaks.
      double elapsed = clock_.now() - t->started_at;
      if (elapsed > 0.5) t->speed = static_cast<double>(bytes_downloaded) / elapsed;
    }
  }
  if (ended) download_manager_log()->debug("Progress for ended download task {} ignored", task_id);
}

void DownloadManager::update_speed(std::string_view task_id, double bytes_per_second) {
  std::lock_guard lock(mu_);
  if (DownloadTask* t = find_locked(task_id)) t->speed = bytes_per_second;
}

std::int64_t DownloadManager::increment_retry(std::string_view task_id) {
  std::lock_guard lock(mu_);
  DownloadTask* t = find_locked(task_id);
  return t ? ++t->retry_count : 0;
}

void DownloadManager::set_mirror_switched(std::string_view task_id, bool value) {
  std::lock_guard lock(mu_);
  if (DownloadTask* t = find_locked(task_id)) t->mirror_switched = value;
}

void DownloadManager::set_install_ready(std::string_view task_id, bool value) {
  std::lock_guard lock(mu_);
  if (DownloadTask* t = find_locked(task_id)) t->install_ready = value;
}

void DownloadManager::update_error(std::string_view task_id, std::string text) {
  std::lock_guard lock(mu_);
  if (DownloadTask* t = find_locked(task_id)) t->error = std::move(text);
}

void DownloadManager::complete_task(std::string_view task_id, bool success, std::optional<std::string> error) {
  {
    std::lock_guard lock(mu_);
    DownloadTask* t = find_locked(task_id);
    if (!t) return;
    t->status = success ? STATUS_COMPLETED : STATUS_FAILED;
    if (success) t->progress = 100;
    t->error = success ? std::nullopt : error;
    t->bytes_downloaded = t->bytes_total;
    t->completed_at = clock_.now();
  }
  std::string outcome = success ? "completed" : "failed";
  if (error) outcome += " (" + *error + ")";
  download_manager_log()->info("Download task {}: {}", task_id, outcome);
}

boost::json::array DownloadManager::get_all_tasks() const {
  std::lock_guard lock(mu_);
  boost::json::array out;
  out.reserve(tasks_.size());
  for (const DownloadTask& t : tasks_) out.push_back(t.to_dict());
  return out;
}

boost::json::array DownloadManager::get_active_tasks() const {
  std::lock_guard lock(mu_);
  boost::json::array out;
  for (const DownloadTask& t : tasks_)
    if (t.is_active()) out.push_back(t.to_dict());
  return out;
}

bool DownloadManager::has_active_tasks() const { return !get_active_tasks().empty(); }

void DownloadManager::remove_task(std::string_view task_id) {
  std::lock_guard lock(mu_);
  std::erase_if(tasks_, [&](const DownloadTask& t) { return t.task_id == task_id; });
}

void DownloadManager::clear_completed() {
  std::lock_guard lock(mu_);
  std::erase_if(tasks_, [](const DownloadTask& t) { return !t.is_active(); });
}

}  // namespace lumaro::download
