// The wizard's progress record: one process-wide map from a step key
// ("hwdetect", "runner", "start-server") to percent, status and detail.
// Written from worker threads and request handlers, read by the dashboard's
// progress route: one mutex guards it, readers get a copy.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace lumaro::local_llm {

// A copy of the record: key -> {percent, status, detail}.
boost::json::object get_download_progress();
// Sets one key; percent is clamped to 0..100.
void update_progress(std::string_view key, double percent, std::string_view status, std::string_view detail = "");
void clear_progress(std::string_view key);

}  // namespace lumaro::local_llm
