#include "app/dashboard_server.h"

#include "app/port_manager.h"

#include "base/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <chrono>

namespace lumaro::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

base::Logger dashboard_server_log() { return base::logger("lumaro.app.dashboard"); }

// How long a forced stop waits for work still running to come back.
constexpr std::chrono::seconds DRAIN_LIMIT{10};

std::chrono::milliseconds ms(double seconds) { return std::chrono::milliseconds(static_cast<long>(seconds * 1000)); }

}  // namespace

struct DashboardServer::Runtime {
  asio::io_context io{1};
  std::unique_ptr<http::Server> server;  // touched on the loop thread only
  DashboardApplication* app = nullptr;   // loop thread only, while the loop runs
  std::atomic<bool> started{false};
  std::atomic<int> bound_port{0};  // where the server listens, once started
  std::atomic<bool> should_exit{false};
  std::atomic<bool> alive{true};
  bool ready = false;  // under DashboardServer::mu_
};

bool port_accepts_blocking(int port, double timeout_seconds) {
  return is_port_in_use("127.0.0.1", port, timeout_seconds);
}

DashboardServer::DashboardServer(int preferred_port, AppFactory factory)
    : DashboardServer(preferred_port, std::move(factory), Timing{}) {}

DashboardServer::DashboardServer(int preferred_port, AppFactory factory, Timing timing)
    : preferred_port_(preferred_port), factory_(std::move(factory)), timing_(timing) {}

DashboardServer::~DashboardServer() { stop_blocking(); }

std::optional<int> DashboardServer::find_port() const {
  if (preferred_port_ == 0) return 0;  // bound where the system chooses
  for (int offset = 0; offset < DASHBOARD_PORT_RANGE; ++offset) {
    int candidate = preferred_port_ + offset;
    if (!port_accepts_blocking(candidate, 0.3)) return candidate;
  }
  return std::nullopt;
}

bool DashboardServer::is_running() const {
  std::lock_guard lock(mu_);
  return runtime_ && runtime_->started && runtime_->alive;
}

std::optional<int> DashboardServer::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

void DashboardServer::set_ready(const std::shared_ptr<Runtime>& rt) {
  {
    std::lock_guard lock(mu_);
    rt->ready = true;
  }
  ready_cv_.notify_all();
}

std::pair<bool, std::string> DashboardServer::start_blocking() {
  std::shared_ptr<Runtime> rt;
  int port = 0;
  {
    std::unique_lock lock(mu_);
    if (runtime_ && runtime_->alive) {
      if (runtime_->started) return {true, "Dashboard already running on port " + std::to_string(*port_)};
      if (runtime_->ready && port_ && port_accepts_blocking(*port_, 0.5))
        return {true, "Dashboard already running on port " + std::to_string(*port_)};
      return {false, "Dashboard is starting in background (lifespan init in progress)"};
    }
    if (thread_.joinable()) thread_.join();  // a thread that has ended
    auto chosen = find_port();
    if (!chosen) return {false, "No available port for dashboard"};
    port = *chosen;
    port_ = port ? std::optional<int>(port) : std::nullopt;  // port 0: known once bound
    rt = runtime_ = std::make_shared<Runtime>();
    thread_ = std::thread([this, rt, port] { run_server(rt, port); });
  }

  {
    std::unique_lock lock(mu_);
    if (!ready_cv_.wait_for(lock, ms(timing_.ready_timeout), [&] { return rt->ready; }))
      return {false, DASHBOARD_START_TIMEOUT};
  }
  // Ready without a listener of ours: whatever answers on the port now is
  // another program.
  if (!rt->started) return {false, "Dashboard port " + std::to_string(port) + " not accessible"};
  port = rt->bound_port;
  for (int attempt = 0; attempt < timing_.connect_tries; ++attempt) {
    if (port_accepts_blocking(port, 0.3))
      return {true, "Dashboard started → http://127.0.0.1:" + std::to_string(port) + "/admin/dashboard"};
    std::this_thread::sleep_for(ms(timing_.retry_pause));
  }
  dashboard_server_log()->warn("Dashboard port {} not accessible after 8s", port);
  return {false, "Dashboard port " + std::to_string(port) + " not accessible"};
}

void DashboardServer::run_server(std::shared_ptr<Runtime> rt, int port) {
  std::unique_ptr<DashboardApplication> app;
  try {
    app = factory_();
    rt->app = app.get();
    http::ServerOptions server_options;
    server_options.shutdown_grace = 2;  // stop_blocking() waits 3 s for the thread
    // The application's start-up runs before the port is bound, so the ready
    // signal means serving (or failed), never "connect and wait".
    asio::co_spawn(
        rt->io,
        [&]() -> asio::awaitable<void> {
          co_await app->start_up();
          if (rt->should_exit) co_return;
          rt->server = std::make_unique<http::Server>(rt->io, app->router(), app->middleware(), server_options);
          const int bound = listen(*rt, port);
          rt->bound_port = bound;
          rt->server->start();
          rt->started = true;
          set_ready(rt);
          // Serving already: what the application adds here never stops it.
          try {
            co_await app->serving(bound);
          } catch (const std::exception& e) {
            dashboard_server_log()->warn("Dashboard serving hook failed: {}", e.what());
          }
        },
        [&](std::exception_ptr e) {
          if (!e) return;
          set_ready(rt);
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            dashboard_server_log()->error("Dashboard server error: {}", ex.what());
          }
          rt->io.stop();
        });
    rt->io.run();
    // A stop forced after the grace period can leave work behind: a blocking
    // step still running on the worker pool posts its completion to this
    // loop when done, so the loop (and the application it resumes) must
    // outlive it.
    rt->io.restart();
    rt->io.run_for(DRAIN_LIMIT);
    if (!rt->io.stopped())
      dashboard_server_log()->warn("Dashboard work still running {}s after the stop", DRAIN_LIMIT.count());
    rt->app = nullptr;
    dashboard_server_log()->info("Dashboard server.serve() returned (should_exit={}, started={})",
                                 rt->should_exit ? "True" : "False", rt->started ? "True" : "False");
  } catch (const std::exception& e) {
    dashboard_server_log()->error("Dashboard server error: {}", e.what());
  }
  rt->server.reset();
  rt->started = false;
  if (app) {
    try {
      app->shut_down_blocking();
    } catch (const std::exception& e) {
      dashboard_server_log()->error("Dashboard shutdown failed: {}", e.what());
    }
  }
  rt->alive = false;
  set_ready(rt);
  dashboard_server_log()->info("Dashboard server thread exited");
}

int DashboardServer::listen(Runtime& rt, int chosen) {
  // The port was free when chosen, but the application's start-up ran since:
  // a port taken meanwhile passes to the next free one, as the choice would.
  // Port 0 is the system's choice, known once bound.
  boost::system::error_code error;
  for (int candidate = chosen; candidate < preferred_port_ + DASHBOARD_PORT_RANGE; ++candidate) {
    auto bound = rt.server->listen_blocking("127.0.0.1", static_cast<std::uint16_t>(candidate));
    if (bound) {
      const int port = *bound;
      if (port != chosen) {
        if (chosen != 0)
          dashboard_server_log()->info("Dashboard port {} was taken during start-up; serving on {}", chosen, port);
        std::lock_guard lock(mu_);
        if (runtime_.get() == &rt && !rt.should_exit) port_ = port;
      }
      return port;
    }
    error = bound.error();
    if (chosen == 0 || error != boost::asio::error::address_in_use) break;
  }
  throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(chosen) + ": " + error.message());
}

void DashboardServer::stop_blocking() {
  std::shared_ptr<Runtime> rt;
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    rt = runtime_;
    thread = std::move(thread_);
    port_.reset();
  }
  if (rt) {
    rt->should_exit = true;
    // A raw pointer: a handler still queued when the loop has ended is
    // destroyed with the loop, and must not keep the loop's owner alive.
    asio::post(rt->io, [raw = rt.get()] {
      if (raw->server) raw->server->stop();
      if (raw->app) raw->app->stopping();
    });
  }
  if (thread.joinable()) {
    // Requests still running after the grace period are cut: no thread of
    // the dashboard outlives stop_blocking().
    bool ended;
    {
      std::unique_lock lock(mu_);
      ended = ready_cv_.wait_for(lock, ms(timing_.stop_grace), [&] { return !rt->alive; });
    }
    if (!ended) rt->io.stop();
    thread.join();
    dashboard_server_log()->info("Dashboard server stopped");
  }
}

}  // namespace lumaro::app
