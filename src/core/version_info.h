// The version record: which version of the desktop program runs and when it
// was released, read afresh on every call from the VERSION file (no cache,
// no state). Serves the About window and the dashboard. Blocking (a stat()
// and a small read); any thread off an event loop.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace lumaro::core {

inline constexpr const char* PRODUCT_NAME = "Ondova-Pro";
inline constexpr const char* WEBSITE_URL = "https://lumaro.app";

// `version`, `product`, `release_date`, `display` and `website`, from the
// first regular VERSION file in `folders` (trimmed; empty or blank falls back
// to `package_version`, then "unknown"); the release date is the file's
// modification date in local time ("2026年3月5日"), empty without a file.
boost::json::object get_about_info_blocking(const std::vector<std::filesystem::path>& folders,
                                            const std::string& package_version);
// The same for this program: the packaged data folder (packaged only), the
// application's folder and the one above it.
boost::json::object get_about_info_blocking();

}  // namespace lumaro::core
