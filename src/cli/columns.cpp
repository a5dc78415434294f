/*
 * Lays out the tool's table cells and times, measuring text in code points through base::utf8
 * rather than in bytes, and renders a clock's local time with strftime.
 */
#include "cli/columns.h"

#include <ctime>

#include "base/utf8.h"

namespace lumaro::cli {

std::string ljust(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t length = base::utf8::length(s);
  // Counted in code points: "名称" is 2 long, so a width of 20 adds 18 blanks.
  if (length < width) out.append(width - length, ' ');
  return out;
}

std::string rjust(std::string_view s, std::size_t width) {
  std::size_t length = base::utf8::length(s);
  std::string out = length < width ? std::string(width - length, ' ') : std::string();
  out += s;
  return out;
}

std::string cut(std::string_view s, std::size_t max_chars) { return std::string(base::utf8::cut(s, max_chars)); }

std::string local_time_text(const base::Clock& clock, double epoch_seconds, const char* format) {
  std::tm tm = clock.local_time(epoch_seconds);
  char buffer[64];
  // When the formatted text does not fit in the 64-byte buffer, strftime returns 0 and the result
  // is empty.
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

}  // namespace lumaro::cli
