// Resumable download of one file to disk through http::Client, in 64 KiB
// chunks, with progress in the wizard's record. Runs on the caller's loop;
// every file operation goes to the worker pool.
#pragma once

#include "http/client.h"
#include "local_llm/progress.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace lumaro::local_llm {

// A download that failed; the message is the one the wizard shows.
struct DownloadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr double DOWNLOAD_TIMEOUT = 300;  // seconds, per zip download request
inline constexpr double PRECHECK_TIMEOUT = 15;   // seconds, the HEAD before a resume

// Downloads `url` to `dest`. A file already at `dest` is an interrupted
// download: it is resumed with a Range request unless a HEAD shows the
// remote file is smaller or newer, or the server answers 416, or ignores
// the range; then the file is fetched from 0. With a `progress_key`,
// percent and "<n>MB / <total>MB" go into `progress` under that key. Throws
// DownloadError; an interrupted transfer leaves its part for resuming.
boost::asio::awaitable<void> download_zip(http::Client& client, std::string url, std::filesystem::path dest,
                                          DownloadProgress& progress, std::string progress_key);

// Seconds since the epoch of an HTTP date; std::nullopt when it does not parse.
std::optional<long long> parse_http_date(std::string_view text);

}  // namespace lumaro::local_llm
