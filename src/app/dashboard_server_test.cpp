#include "app/dashboard_server.h"

#include "base/blocking.h"
#include "base/log_capture.h"
#include "fakes/eventually.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace lumaro::app {
namespace {

namespace asio = boost::asio;

// Listeners on `count` consecutive ports from a random base; held while alive.
// The base lies below the kernel's ephemeral range, so neither the outgoing
// connections of tests running beside this one nor their port-0 listeners can
// take the free port next to it between the server's probe and its bind.
struct TakenPorts {
  explicit TakenPorts(int count) {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 50 && acceptors.empty(); ++attempt) {
      base = 10000 + static_cast<int>(rng() % 20000);
      try {
        for (int i = 0; i < count; ++i)
          acceptors.emplace_back(
              io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(base + i)));
      } catch (const std::exception&) {
        acceptors.clear();
      }
    }
  }
  asio::io_context io;
  std::vector<asio::ip::tcp::acceptor> acceptors;
  int base = 0;
};

// An application whose start-up waits until released, and that may fail to build.
struct SlowApp final : DashboardApplication {
  explicit SlowApp(std::atomic<bool>& release) : release(release) {}
  http::Router router() override { return {}; }
  std::vector<http::Middleware> middleware() override { return {}; }
  asio::awaitable<void> start_up() override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!release) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  void shut_down_blocking() override {}
  std::atomic<bool>& release;
};

std::atomic<bool> released{true};

TEST(DashboardServer, PortChoiceSkipsTakenPortsAndGivesUpAfterTwenty) {
  {
    TakenPorts all(DASHBOARD_PORT_RANGE);
    ASSERT_FALSE(all.acceptors.empty());
    DashboardServer server(all.base, [] { return std::make_unique<SlowApp>(released); });
    EXPECT_EQ(server.start_blocking(), std::make_pair(false, std::string("No available port for dashboard")));
    EXPECT_FALSE(server.port());
  }
  TakenPorts first(1);
  ASSERT_FALSE(first.acceptors.empty());
  DashboardServer server(first.base, [] { return std::make_unique<SlowApp>(released); });
  auto [ok, message] = server.start_blocking();
  EXPECT_TRUE(ok) << message;
  EXPECT_EQ(server.port(), first.base + 1);
  server.stop_blocking();
}

// Port 0: the system chooses, and the port reported is the one it serves on.
TEST(DashboardServer, PortZeroServesWhereTheSystemChose) {
  DashboardServer server(0, [] { return std::make_unique<SlowApp>(released); });
  EXPECT_FALSE(server.port());
  auto [ok, message] = server.start_blocking();
  ASSERT_TRUE(ok) << message;
  const int port = server.port().value_or(0);
  ASSERT_GT(port, 0);
  EXPECT_EQ(message, "Dashboard started → http://127.0.0.1:" + std::to_string(port) + "/admin/dashboard");
  EXPECT_TRUE(port_accepts_blocking(port, 1));
  server.stop_blocking();
  EXPECT_FALSE(server.port());
}

// Another program binds the chosen port while the application starts up:
// the dashboard serves on the next port and says so, never reporting the
// other program's listener as its own.
TEST(DashboardServer, APortTakenDuringStartUpPassesToTheNextOne) {
  static std::atomic<bool> release{false};
  TakenPorts free_pair(2);
  ASSERT_FALSE(free_pair.acceptors.empty());
  const int base = free_pair.base;
  free_pair.acceptors.clear();
  DashboardServer server(base, [] { return std::make_unique<SlowApp>(release); });
  std::pair<bool, std::string> started;
  std::thread starter([&] { started = server.start_blocking(); });
  fakes::eventually([&] { return server.port().has_value(); }, 5);
  ASSERT_EQ(server.port(), base);
  asio::io_context io;
  asio::ip::tcp::acceptor intruder(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(base)));
  release = true;
  starter.join();
  EXPECT_EQ(started, std::make_pair(true, "Dashboard started → http://127.0.0.1:" + std::to_string(base + 1) +
                                              "/admin/dashboard"));
  EXPECT_EQ(server.port(), base + 1);
  EXPECT_TRUE(server.is_running());
  server.stop_blocking();
}

TEST(DashboardServer, AStartDuringASlowStartUpReportsItInsteadOfStartingAnother) {
  static std::atomic<bool> release{false};
  std::atomic<int> built{0};
  DashboardServer::Timing quick;
  quick.ready_timeout = 0.2;
  DashboardServer server(
      0,
      [&] {
        ++built;
        return std::make_unique<SlowApp>(release);
      },
      quick);
  EXPECT_EQ(server.start_blocking(), std::make_pair(false, std::string("Dashboard start timeout")));
  EXPECT_EQ(server.start_blocking(),
            std::make_pair(false, std::string("Dashboard is starting in background (lifespan init in progress)")));
  release = true;
  EXPECT_TRUE(fakes::eventually([&] { return server.is_running(); }, 5));
  EXPECT_TRUE(server.start_blocking().first);
  EXPECT_EQ(built, 1);
  server.stop_blocking();
}

TEST(DashboardServer, AFailedStartUpEndsTheThreadAndTheNextStartTriesAgain) {
  std::atomic<int> builds{0};
  DashboardServer::Timing quick;
  quick.connect_tries = 2;
  quick.retry_pause = 0.01;
  DashboardServer server(
      0,
      [&]() -> std::unique_ptr<DashboardApplication> {
        if (++builds == 1) throw std::runtime_error("cannot build");
        return std::make_unique<SlowApp>(released);
      },
      quick);
  base::LogCapture log("lumaro.app.dashboard");
  auto [ok, message] = server.start_blocking();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(message.starts_with("Dashboard port ") && message.ends_with(" not accessible")) << message;
  EXPECT_TRUE(log.contains("Dashboard server error: cannot build"));
  EXPECT_FALSE(server.is_running());
  EXPECT_TRUE(server.start_blocking().first);
  EXPECT_EQ(builds, 2);
  server.stop_blocking();
}

TEST(DashboardServer, StopWithoutStartIsHarmless) {
  base::LogCapture log("lumaro.app.dashboard");
  DashboardServer server(0, [] { return std::make_unique<SlowApp>(released); });
  server.stop_blocking();
  EXPECT_FALSE(log.contains("Dashboard server stopped"));
  EXPECT_FALSE(server.port());
  EXPECT_FALSE(server.is_running());
}

// The tray stops the dashboard, then its destructor asks again: one stop.
TEST(DashboardServer, AStopIsLoggedOnce) {
  base::LogCapture log("lumaro.app.dashboard");
  {
    DashboardServer server(0, [] { return std::make_unique<SlowApp>(released); });
    ASSERT_TRUE(server.start_blocking().first);
    server.stop_blocking();
  }
  auto messages = log.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Dashboard server stopped"), 1);
}

// Background work of the application in a blocking step that outlasts the
// stop's grace period: the forced stop waits for it to come back to the loop
// before the loop and the application go.
struct BusyApp final : DashboardApplication {
  explicit BusyApp(std::atomic<int>& finished) : finished(finished) {}
  http::Router router() override { return {}; }
  std::vector<http::Middleware> middleware() override { return {}; }
  asio::awaitable<void> start_up() override {
    asio::co_spawn(co_await asio::this_coro::executor, busy(), asio::detached);
  }
  asio::awaitable<void> busy() {
    auto slow = [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); };
    co_await base::run_blocking(std::move(slow));
    ++resumed;  // the application is still there
  }
  void shut_down_blocking() override { finished += resumed; }
  std::atomic<int>& finished;
  int resumed = 0;
};

TEST(DashboardServer, AForcedStopWaitsForBlockingWorkToComeBack) {
  std::atomic<int> finished{0};
  {
    DashboardServer::Timing timing;
    timing.stop_grace = 0.1;
    DashboardServer server(
        0, [&] { return std::make_unique<BusyApp>(finished); }, timing);
    ASSERT_TRUE(server.start_blocking().first);
    server.stop_blocking();
  }
  EXPECT_EQ(finished, 1);  // the work came back to the loop before the stop ended
}

}  // namespace
}  // namespace lumaro::app
