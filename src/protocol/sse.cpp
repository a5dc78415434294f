#include "protocol/sse.h"

#include "base/json.h"
#include "base/text.h"
#include "http/server.h"

namespace lumaro::protocol {

std::string joined(const Frames& frames) {
  std::string out;
  for (const auto& f : frames) out += f;
  return out;
}

std::string event_frame(std::string_view name, const boost::json::value& data) {
  return http::sse_event(name, base::json::dump(data));
}

std::string data_frame(const boost::json::value& data) { return http::sse_event({}, base::json::dump(data)); }

std::string json_line(const boost::json::value& data) {
  std::string out = base::json::dump(data);
  out += '\n';
  return out;
}

std::optional<std::string_view> data_payload(std::string_view line) {
  constexpr std::string_view PREFIX = "data:";
  if (!line.starts_with(PREFIX)) return std::nullopt;
  return base::text::lstrip(line.substr(PREFIX.size()), " \t");
}

std::size_t complete_events(std::string_view pending) {
  auto at = pending.rfind("\n\n");
  return at == std::string_view::npos ? 0 : at + 2;
}

std::size_t complete_lines(std::string_view pending) {
  auto at = pending.rfind('\n');
  return at == std::string_view::npos ? 0 : at + 1;
}

}  // namespace lumaro::protocol
