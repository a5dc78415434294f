// What the service controller and the tray need of the dashboard server:
// DashboardServer implements it, tests put a recording fake in its place.
// Any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace lumaro::app {

// What the controller needs of the dashboard server.
class DashboardControl {
 public:
  virtual ~DashboardControl() = default;
  virtual std::pair<bool, std::string> start_blocking() = 0;
  virtual void stop_blocking() = 0;
  virtual bool is_running() const = 0;
  virtual std::optional<int> port() const = 0;
};

}  // namespace lumaro::app
