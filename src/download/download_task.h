// One long download as the dashboard shows it. A plain record: the registry
// (DownloadManager) holds its own copy and hands out wire-form snapshots.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace lumaro::download {

inline constexpr const char* STATUS_PENDING = "pending";
inline constexpr const char* STATUS_DOWNLOADING = "downloading";
inline constexpr const char* STATUS_COMPLETED = "completed";
inline constexpr const char* STATUS_FAILED = "failed";

struct DownloadTask {
  // "model:<model key>" or "app_update:<installer file name>".
  std::string task_id;
  std::string label;
  std::string type = "model";  // "model" or "app_update"
  std::string status = STATUS_PENDING;
  std::int64_t progress = 0;  // percent; at most 99 until the task completes
  std::int64_t bytes_downloaded = 0;
  std::int64_t bytes_total = 0;  // 0: size unknown
  double speed = 0.0;            // bytes per second
  std::int64_t retry_count = 0;
  bool mirror_switched = false;
  bool install_ready = false;
  // The failure text; while the task runs, callers may put progress notes here.
  std::optional<std::string> error;
  double started_at = 0.0;    // epoch seconds
  double completed_at = 0.0;  // epoch seconds; 0.0 until the task ends

  bool is_active() const { return status == STATUS_PENDING || status == STATUS_DOWNLOADING; }

  // The wire form: the fourteen fields in declaration order; an absent error
  // is null.
  boost::json::object to_dict() const;
};

}  // namespace lumaro::download
