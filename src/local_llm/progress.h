// The local-runner wizard's progress record: step key ("hwdetect", "runner",
// "start-server") -> percent, status and detail. Owned by the local servers
// of the process (main::LocalServers, or a test) and lent by reference to the
// runner tools, the servers and the wizard's routes. Written from worker
// threads and coroutines, read by the progress route: one mutex guards it,
// readers get a copy.
#pragma once

#include <boost/json/object.hpp>

#include <mutex>
#include <string_view>

namespace lumaro::local_llm {

class DownloadProgress {
 public:
  DownloadProgress() = default;
  DownloadProgress(const DownloadProgress&) = delete;
  DownloadProgress& operator=(const DownloadProgress&) = delete;

  // A copy of the record: key -> {percent, status, detail}.
  boost::json::object get_download_progress() const;
  // Sets one key; percent is clamped to 0..100.
  void update_progress(std::string_view key, double percent, std::string_view status, std::string_view detail = "");
  void clear_progress(std::string_view key);

 private:
  mutable std::mutex mu_;
  boost::json::object steps_;
};

}  // namespace lumaro::local_llm
