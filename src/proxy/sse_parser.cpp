#include "proxy/sse_parser.h"

namespace lumaro::proxy {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes.front() == '\n') start = 1;
  }
  for (std::size_t i = start; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\n' && c != '\r') continue;
    partial_.append(bytes.substr(start, i - start));
    lines.push_back(std::move(partial_));
    partial_.clear();
    start = i + 1;
    if (c == '\r') {
      if (i + 1 < bytes.size()) {
        if (bytes[i + 1] == '\n') start = ++i + 1;
      } else {
        after_cr_ = true;
      }
    }
  }
  partial_.append(bytes.substr(start));
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  after_cr_ = false;
  if (partial_.empty()) return std::nullopt;
  std::string last = std::move(partial_);
  partial_.clear();
  return last;
}

std::optional<std::string_view> data_payload(std::string_view line) {
  constexpr std::string_view prefix = "data:";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

}  // namespace lumaro::proxy
