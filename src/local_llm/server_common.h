// Pieces shared by the local server code (server_manager, direct_start,
// process_manager): log texts, the start result, one-limit HTTP GETs and the
// readiness wait. Not for other modules.
#pragma once

#include "base/clock.h"
#include "http/client.h"
#include "local_llm/progress.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::local_llm::detail {

// A label as logs show it ("default" for the empty one).
std::string shown(const std::string& label);
double now_seconds();
// The address to probe for a bind host (127.0.0.1 for "0.0.0.0", "::", "").
std::string probe_host(std::string_view host);
// The start result: port, host, bind_host, model_name, the two URLs, context_length.
boost::json::object start_result(int port, const std::string& bind_host, const std::string& model, int context_length);
// GET with one overall limit; std::nullopt when no HTTP answer came.
boost::asio::awaitable<std::optional<http::ClientResponse>> http_get(std::string url, double seconds);
boost::asio::awaitable<void> sleep_for(double seconds);
// The cleaned id of the first model of a /v1/models answer; empty when none.
std::string first_model_id(const http::ClientResponse& r);
// n_ctx of a /props answer of status 200.
std::optional<int> n_ctx_of(const http::ClientResponse& r);
// This process's environment with HOME set to `home` (when not empty).
std::map<std::string, std::string> child_env(const std::filesystem::path& home);

struct ReadinessOptions {
  double wait = 180;  // seconds
  double interval = 2;
  double request_timeout = 10;
  const base::Clock* clock = &base::system_clock();           // measures the wait
  std::function<boost::asio::awaitable<void>(double)> pause;  // between polls; empty: sleep_for
};
// Polls <base_url>/v1/models until it answers 200 (that answer) or the wait
// ends (std::nullopt), with the wizard's progress under "start-server".
boost::asio::awaitable<std::optional<http::ClientResponse>> wait_until_ready(std::string base_url,
                                                                             ReadinessOptions options,
                                                                             DownloadProgress& progress);

}  // namespace lumaro::local_llm::detail
