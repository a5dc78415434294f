// Text layout of the tool's tables and times: padding and cuts count code
// points, as the tables' widths do; times are local "%Y-%m-%d %H:%M[:%S]".
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace lumaro::cli {

// `s` followed (ljust) or preceded (rjust) by blanks up to `width` code
// points; longer text is left whole.
std::string ljust(std::string_view s, std::size_t width);
std::string rjust(std::string_view s, std::size_t width);
// The first `max_chars` code points.
std::string cut(std::string_view s, std::size_t max_chars);
// strftime of the local calendar time of `epoch_seconds`.
std::string local_time_text(const base::Clock& clock, double epoch_seconds, const char* format);

}  // namespace lumaro::cli
