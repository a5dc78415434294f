// Runs the dashboard application on a thread of its own with its own event
// loop, bound to 127.0.0.1 on the preferred port or the first free one of the
// next 19; preferred port 0 lets the system choose (tests), and port() tells
// which once it is bound. Owned by the tray process (run_tray_process); its root hands it the
// factory of the application it serves (built on the server's thread). start,
// stop, is_running and port may be called from any thread, concurrently: one
// lock serialises the state changes, never the waits.
#pragma once

#include "app/dashboard_control.h"
#include "http/server.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumaro::app {

inline constexpr int DEFAULT_DASHBOARD_PORT = 8799;
inline constexpr int DASHBOARD_PORT_RANGE = 20;
// start_blocking()'s message when the dashboard is still starting at the
// end of the wait; it goes on starting.
inline constexpr const char* DASHBOARD_START_TIMEOUT = "Dashboard start timeout";

// What a dashboard server serves: the dashboard's routes, guard and
// lifespan. Built, used and destroyed on the server's thread.
class DashboardApplication {
 public:
  virtual ~DashboardApplication() = default;
  virtual http::Router router() = 0;
  virtual std::vector<http::Middleware> middleware() = 0;
  // Before the port is bound; failures are logged, not raised.
  virtual boost::asio::awaitable<void> start_up() = 0;
  // Once the port is bound and served: `port` is the dashboard's own.
  virtual boost::asio::awaitable<void> serving(int /*port*/) { co_return; }
  // On the loop, when the server is asked to stop: ends the application's
  // background work so that the loop can finish.
  virtual void stopping() {}
  // After the server has stopped.
  virtual void shut_down_blocking() = 0;
};

// True when something accepts a TCP connection on 127.0.0.1:port in time.
bool port_accepts_blocking(int port, double timeout_seconds);

class DashboardServer final : public DashboardControl {
 public:
  using AppFactory = std::function<std::unique_ptr<DashboardApplication>()>;
  struct Timing {
    double ready_timeout = 10;  // seconds start_blocking() waits for the thread to be serving
    int connect_tries = 30;     // then tries to connect, each within 0.3 s,
    double retry_pause = 0.25;  // pausing this long after a failed try
    double stop_grace = 3;      // seconds stop_blocking() gives requests before it ends the loop
  };

  DashboardServer(int preferred_port, AppFactory factory);
  DashboardServer(int preferred_port, AppFactory factory, Timing timing);
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // (ok, message), as the tray shows them.
  std::pair<bool, std::string> start_blocking() override;
  // Asks the server to finish and joins its thread (the loop is ended after
  // the stop grace if requests still hold it); forgets the port.
  void stop_blocking() override;
  bool is_running() const override;
  std::optional<int> port() const override;

 private:
  struct Runtime;
  void run_server(std::shared_ptr<Runtime> rt, int port);
  // Binds `rt`'s server from `chosen` on; the port it listens on. Throws
  // when no port of the range can be bound.
  int listen(Runtime& rt, int chosen);
  std::optional<int> find_port() const;
  void set_ready(const std::shared_ptr<Runtime>& rt);

  const int preferred_port_;
  const AppFactory factory_;
  const Timing timing_;

  mutable std::mutex mu_;
  std::condition_variable ready_cv_;
  std::shared_ptr<Runtime> runtime_;  // of the current or last thread
  std::thread thread_;
  std::optional<int> port_;
};

}  // namespace lumaro::app
