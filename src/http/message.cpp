// Request accessors, Response builders and the SSE frame format.
#include "base/json.h"
#include "base/utf8.h"
#include "http/server.h"

namespace lumaro::http {

std::optional<std::string_view> Request::query_param(std::string_view name) const {
  for (const auto& [key, value] : query_params) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view Request::path_param(std::string_view name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? std::string_view() : std::string_view(it->second);
}

Response Response::json(int status, const boost::json::value& body) {
  std::string text = base::json::dump(body);
  // A string taken from outside (a path parameter, a file, a peer) may hold
  // bytes that are not UTF-8; a JSON answer never does. Only strings can
  // hold such bytes, and their replacement needs no escaping.
  if (!base::utf8::is_valid(text)) text = base::utf8::sanitize(text);
  return Response{status, {{"content-type", "application/json"}}, std::move(text)};
}

Response Response::text(int status, std::string body) {
  return Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
}

Response Response::html(int status, std::string body) {
  return Response{status, {{"content-type", "text/html; charset=utf-8"}}, std::move(body)};
}

Response Response::redirect(std::string location, int status) {
  return Response{status, {{"location", std::move(location)}}, {}};
}

Response Response::empty(int status) { return Response{status, {}, {}}; }

std::string sse_event(std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 16);
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  // A line break inside the data would end the field early; each line gets
  // its own "data:" field, which the client joins back with '\n'.
  std::size_t start = 0;
  for (;;) {
    auto end = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

}  // namespace lumaro::http
