#include "core/gateway_client.h"

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "http/client.h"

#include <boost/json/parse.hpp>

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumaro::core {
namespace {

namespace asio = boost::asio;

base::Logger gateway_client_log() { return base::logger("lumaro.gateway_client"); }

std::string service_url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(config::get_config()->server.port) + path;
}

asio::awaitable<std::optional<boost::json::value>> fetch_json(std::string method, std::string path, double timeout,
                                                              const char* what) {
  try {
    http::Client client(co_await asio::this_coro::executor);
    http::ClientRequest request(std::move(method), service_url(path), {}, {},
                                http::Timeouts{timeout, timeout, timeout});
    auto r = co_await client.request(std::move(request));
    if (!r) {
      gateway_client_log()->debug(
          "Failed to fetch {} from main service: {}", what,
          r.error().message.empty() ? std::string(http::to_string(r.error().kind)) : r.error().message);
      co_return std::nullopt;
    }
    if (r.value().status != 200) co_return std::nullopt;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.value().body, ec);
    if (ec) co_return std::nullopt;
    co_return v;
  } catch (const std::exception& e) {
    gateway_client_log()->debug("Failed to fetch {} from main service: {}", what, e.what());
    co_return std::nullopt;
  }
}

}  // namespace

asio::awaitable<std::optional<boost::json::value>> fetch_stats_from_service(double timeout) {
  return fetch_json("GET", "/_service/stats", timeout, "stats");
}

asio::awaitable<std::optional<boost::json::value>> fetch_health_from_service(double timeout) {
  return fetch_json("GET", "/health", timeout, "health");
}

asio::awaitable<std::optional<boost::json::object>> fetch_entry_activity_from_service(double timeout) {
  std::optional<boost::json::value> answer =
      co_await fetch_json("GET", "/_service/entry-activity", timeout, "entry activity");
  if (!answer || !answer->is_object()) co_return std::nullopt;
  auto* activity = answer->get_object().if_contains("activity");
  if (!activity) co_return boost::json::object{};
  if (!activity->is_object()) co_return std::nullopt;
  co_return activity->get_object();
}

asio::awaitable<bool> ping_service(double timeout) {
  try {
    http::Client client(co_await asio::this_coro::executor);
    http::ClientRequest request("POST", service_url("/_service/ping"), {}, {},
                                http::Timeouts{timeout, timeout, timeout});
    auto r = co_await client.request(std::move(request));
    co_return r&& r.value().status == 200;
  } catch (const std::exception&) {
    co_return false;
  }
}

namespace {

// POST /_service/stop with X-Stop-Token (left out when empty): the status,
// or the failure's text when nothing answered.
asio::awaitable<std::variant<int, std::string>> post_stop(std::string stop_token, double timeout) {
  http::Client client(co_await asio::this_coro::executor);
  http::Headers headers;
  if (!stop_token.empty()) headers.emplace_back("X-Stop-Token", stop_token);
  http::ClientRequest request("POST", service_url("/_service/stop"), std::move(headers), {},
                              http::Timeouts{timeout, timeout, timeout});
  auto r = co_await client.request(std::move(request));
  if (r) co_return r.value().status;
  co_return r.error().message.empty() ? std::string(http::to_string(r.error().kind)) : r.error().message;
}

// Runs `task` to its end on a loop of this thread's own; an error escaping
// it is one warning "<failure>: <error>".
void run_here_blocking(asio::awaitable<void> task, std::string failure) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), [&failure](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      gateway_client_log()->warn("{}: {}", failure, ex.what());
    }
  });
  io.run();
}

}  // namespace

bool post_service_stop_blocking(const std::string& stop_token, double timeout) {
  const std::string failure = "LAN toggle: IPC stop failed (will need manual restart)";
  bool answered = false;
  auto stop = [&]() -> asio::awaitable<void> {
    auto result = co_await post_stop(stop_token, timeout);
    answered = std::holds_alternative<int>(result);
    if (answered) gateway_client_log()->info("LAN toggle: IPC stop sent to main service");
    else gateway_client_log()->warn("{}: {}", failure, std::get<std::string>(result));
  };
  run_here_blocking(stop(), failure);
  return answered;
}

bool stop_service_and_wait_blocking(const std::filesystem::path& data_dir, double wait) {
  std::string token(base::text::strip(base::files::read_text_blocking(data_dir / ".stop_token").value_or("")));
  bool gone = false;
  auto stop = [&]() -> asio::awaitable<void> {
    auto result = co_await post_stop(token, 3.0);
    // Nothing answers: nothing is left to stop.
    if (!std::holds_alternative<int>(result)) {
      gone = true;
      co_return;
    }
    if (int status = std::get<int>(result); status != 200) {
      gateway_client_log()->warn("Gateway refused the stop request (HTTP {})", status);
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < static_cast<int>(wait * 10); ++i) {
      const bool alive = co_await ping_service(1.0);
      if (!alive) {
        gone = true;
        co_return;
      }
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::use_awaitable);
    }
    gateway_client_log()->warn("Gateway still answers {}s after the stop request", wait);
  };
  run_here_blocking(stop(), "Gateway stop failed");
  return gone;
}

asio::awaitable<void> notify_main_entry_cache_reload(double timeout) {
  int port = 0;
  try {
    port = config::get_config()->server.port;
    http::Client client(co_await asio::this_coro::executor);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/_service/entry-cache-reload";
    auto r =
        co_await client.request(http::ClientRequest("POST", url, {}, {}, http::Timeouts{timeout, timeout, timeout}));
    if (!r) {
      gateway_client_log()->warn(
          "Main service IPC notify failed: {} (port={}). Auto-detection fallback will catch up within 3s.",
          r.error().message.empty() ? std::string(http::to_string(r.error().kind)) : r.error().message, port);
    } else if (r.value().status != 200) {
      gateway_client_log()->warn(
          "Main service entry-cache-reload returned HTTP {} (port={}). Auto-detection fallback will catch up within "
          "3s.",
          r.value().status, port);
    }
  } catch (const std::exception& e) {
    gateway_client_log()->warn(
        "Main service IPC notify failed: {} (port={}). Auto-detection fallback will catch up within 3s.", e.what(),
        port);
  }
}

void notify_main_entry_cache_reload_blocking(double timeout) {
  asio::io_context io;
  asio::co_spawn(io, notify_main_entry_cache_reload(timeout), asio::detached);
  io.run();
}

}  // namespace lumaro::core
