#include "download/download_task.h"

namespace lumaro::download {

boost::json::object DownloadTask::to_dict() const {
  boost::json::object o;
  o.reserve(14);
  o["task_id"] = task_id;
  o["label"] = label;
  o["type"] = type;
  o["status"] = status;
  o["progress"] = progress;
  o["bytes_downloaded"] = bytes_downloaded;
  o["bytes_total"] = bytes_total;
  o["speed"] = speed;
  o["retry_count"] = retry_count;
  o["mirror_switched"] = mirror_switched;
  o["install_ready"] = install_ready;
  if (error) o["error"] = *error;
  else o["error"] = nullptr;
  o["started_at"] = started_at;
  o["completed_at"] = completed_at;
  return o;
}

}  // namespace lumaro::download
