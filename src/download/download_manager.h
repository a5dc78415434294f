// The process's registry of long downloads (compression models, update
// installers), read by the dashboard and `GET /_service/downloads`.
// Owned by the process's composition root and lent by reference to the
// downloaders that report into it; memory only. Any thread: one lock guards
// every operation for its whole body. Borrows a Clock for the start/end
// times and the average speed.
#pragma once

#include "base/clock.h"
#include "download/download_task.h"

#include <boost/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::download {

class DownloadManager {
 public:
  explicit DownloadManager(const base::Clock& clock = base::system_clock());
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Registers the task (started_at defaults to now). A task already
  // registered under the same id is replaced and keeps its place in the list.
  void add_task(DownloadTask task);

  // Operations on an id that is not registered do nothing.

  // Stores both byte counts, marks the task downloading, recomputes progress
  // and the average speed. A report for a task that already ended is
  // ignored: a late report from a transfer thread must not make a finished
  // download look as if it were running again.
  void update_progress(std::string_view task_id, std::int64_t bytes_downloaded, std::int64_t bytes_total);
  void update_speed(std::string_view task_id, double bytes_per_second);
  // The new retry count; 0 for an unknown id.
  std::int64_t increment_retry(std::string_view task_id);
  void set_mirror_switched(std::string_view task_id, bool value = true);
  void set_install_ready(std::string_view task_id, bool value = true);
  // Sets the error text (or progress note); the status stays.
  void update_error(std::string_view task_id, std::string text);
  void complete_task(std::string_view task_id, bool success, std::optional<std::string> error = std::nullopt);

  // Wire-form snapshots, in order of first registration.
  boost::json::array get_all_tasks() const;
  // Only the pending and downloading tasks.
  boost::json::array get_active_tasks() const;
  bool has_active_tasks() const;

  void remove_task(std::string_view task_id);
  // Keeps only the pending and downloading tasks.
  void clear_completed();

 private:
  DownloadTask* find_locked(std::string_view task_id);

  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<DownloadTask> tasks_;  // registration order; a handful of tasks at most
};

}  // namespace lumaro::download
