// Route matching: literal segments and {name} parameters, first match wins.
#include "http/server.h"

#include <boost/json.hpp>

#include <algorithm>

namespace lumaro::http {

namespace {

// "/v1/models/x" -> {"v1", "models", "x"}; "/" -> {""}.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

template <class Segments>
bool matches(const Segments& pattern, const std::vector<std::string_view>& path) {
  if (pattern.size() != path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_parameter(pattern[i])) {
      if (path[i].empty()) return false;
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  return true;
}

bool method_matches(std::string_view route_method, std::string_view method) {
  return route_method == method || (method == "HEAD" && route_method == "GET");
}

}  // namespace

void Router::add(std::string method, std::string_view pattern, Handler handler) {
  Route route{std::move(method), {}, std::move(handler)};
  for (auto segment : split_path(pattern)) route.segments.emplace_back(segment);
  routes_.push_back(std::move(route));
}

void Router::include(const Router& other) { routes_.insert(routes_.end(), other.routes_.begin(), other.routes_.end()); }

Router::Match Router::match(Request& request) const {
  const auto path = split_path(request.path);
  std::vector<std::string_view> allowed;
  for (const auto& route : routes_) {
    if (!matches(route.segments, path)) continue;
    if (!method_matches(route.method, request.method)) {
      if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) {
        allowed.push_back(route.method);
      }
      continue;
    }
    request.path_params.clear();
    for (std::size_t i = 0; i < path.size(); ++i) {
      const auto& segment = route.segments[i];
      if (is_parameter(segment)) {
        request.path_params.emplace(segment.substr(1, segment.size() - 2), std::string(path[i]));
      }
    }
    return Match{&route.handler, std::nullopt};
  }
  if (fallback_) return Match{&fallback_, std::nullopt};
  if (!allowed.empty()) {
    auto response = Response::json(405, boost::json::object{{"detail", "Method Not Allowed"}});
    std::string allow;
    for (auto method : allowed) allow += (allow.empty() ? "" : ", ") + std::string(method);
    response.headers.emplace_back("allow", allow);
    return Match{nullptr, std::move(response)};
  }
  return Match{nullptr, Response::json(404, boost::json::object{{"detail", "Not Found"}})};
}

boost::asio::awaitable<Reply> Router::dispatch(Request& request) const {
  auto found = match(request);
  if (!found.handler) co_return std::move(*found.refusal);
  co_return co_await (*found.handler)(request);
}

}  // namespace lumaro::http
