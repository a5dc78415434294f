#include "core/gateway_client.h"

#include "base/log_capture.h"
#include "config/config.h"
#include "fakes/run_coro.h"
#include "fakes/test_server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace lumaro::core {
namespace {

// The gateway's port as the configuration names it.
void install_config(int port) {
  auto cfg = std::make_shared<config::AppConfig>();
  cfg->server.port = port;
  config::set_config_blocking(cfg);
}

// A stand-in gateway answering the reload notice with `status`.
struct Gateway {
  explicit Gateway(int status) : server(router(status, hits)) {}
  static http::Router router(int status, std::atomic<int>& hits) {
    http::Router r;
    r.add("POST", "/_service/entry-cache-reload",
          [status, &hits](http::Request&) -> boost::asio::awaitable<http::Reply> {
            ++hits;
            co_return http::Response::json(status, boost::json::object{{"status", "ok"}});
          });
    return r;
  }
  std::atomic<int> hits{0};
  fakes::TestServer server;
};

int warnings(const base::LogCapture& log) {
  int n = 0;
  for (auto& m : log.messages()) n += m.find("Auto-detection fallback will catch up within 3s.") != std::string::npos;
  return n;
}

TEST(EntryCacheReloadNotice, ReachesARunningGatewayQuietly) {
  Gateway gateway(200);
  install_config(gateway.server.port());
  base::LogCapture log("lumaro.gateway_client");
  notify_main_entry_cache_reload_blocking();
  EXPECT_EQ(gateway.hits, 1);
  EXPECT_EQ(warnings(log), 0);
}

TEST(EntryCacheReloadNotice, AnErrorAnswerIsOneWarningNamingStatusAndPort) {
  Gateway gateway(500);
  install_config(gateway.server.port());
  base::LogCapture log("lumaro.gateway_client");
  notify_main_entry_cache_reload_blocking();
  ASSERT_EQ(warnings(log), 1);
  EXPECT_TRUE(
      log.contains("Main service entry-cache-reload returned HTTP 500 (port=" + std::to_string(gateway.server.port()) +
                   "). Auto-detection fallback will catch up within 3s."));
}

TEST(EntryCacheReloadNotice, AGatewayThatIsDownIsOneWarning) {
  std::uint16_t port;
  {
    Gateway gone(200);
    port = gone.server.port();
  }
  install_config(port);
  base::LogCapture log("lumaro.gateway_client");
  notify_main_entry_cache_reload_blocking();
  EXPECT_EQ(warnings(log), 1);
  EXPECT_TRUE(log.contains("Main service IPC notify failed: "));
  EXPECT_TRUE(log.contains(" (port=" + std::to_string(port) + "). Auto-detection fallback will catch up within 3s."));
}

TEST(EntryCacheReloadNotice, ASilentGatewayIsGivenUpOnAfterTheTimeout) {
  http::Router r;
  r.add("POST", "/_service/entry-cache-reload", [](http::Request&) -> boost::asio::awaitable<http::Reply> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return http::Response::empty(200);
  });
  http::ServerOptions no_grace;
  no_grace.shutdown_grace = 0;
  fakes::TestServer silent(std::move(r), {}, no_grace);
  install_config(silent.port());
  base::LogCapture log("lumaro.gateway_client");
  notify_main_entry_cache_reload_blocking(0.2);
  EXPECT_EQ(warnings(log), 1);
}

// The fetches give the answer's JSON for a 200 and nothing for any other
// status, a body that is not JSON, or a gateway that is down.
TEST(GatewayFetches, AnswerOnlyForA200WithJson) {
  struct Case {
    int status;
    std::string body;
    bool answered;
  };
  const std::vector<Case> cases = {{200, R"({"activity": {"e1": 2}})", true},
                                   {200, R"({})", true},
                                   {503, R"({"activity": {}})", false},
                                   {200, "not json", false}};
  for (const auto& c : cases) {
    http::Router r;
    for (const char* path : {"/_service/stats", "/_service/entry-activity"})
      r.add("GET", path, [c](http::Request&) -> boost::asio::awaitable<http::Reply> {
        co_return http::Response{c.status, {{"content-type", "application/json"}}, c.body};
      });
    fakes::TestServer server(std::move(r));
    install_config(server.port());
    auto stats = fakes::run_coro(fetch_stats_from_service());
    auto activity = fakes::run_coro(fetch_entry_activity_from_service());
    EXPECT_EQ(stats.has_value(), c.answered) << c.status << " " << c.body;
    EXPECT_EQ(activity.has_value(), c.answered) << c.status << " " << c.body;
    if (c.answered && c.body.find("e1") != std::string::npos) {
      EXPECT_EQ(*activity, (boost::json::object{{"e1", 2}}));
    }
    if (c.answered && c.body == "{}") {
      EXPECT_TRUE(activity->empty());
    }
  }
  std::uint16_t port;
  {
    fakes::TestServer gone(http::Router{});
    port = gone.port();
  }
  install_config(port);
  EXPECT_FALSE(fakes::run_coro(fetch_stats_from_service()).has_value());
  EXPECT_FALSE(fakes::run_coro(ping_service()));
}

}  // namespace
}  // namespace lumaro::core
