// The tray's application state: four flags (a signed-in session, the
// service running, a start under way, the dashboard serving), the state
// S0/S1/S2 derived from the first two, the menu's enablement, and listeners
// told of each change of the derived state. Flags change on many threads under one mutex; listeners run on the
// changing thread, outside it. Also the process-wide slots through which the
// dashboard reaches the tray's state and service controller.
#pragma once

#include "base/installed.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace lumaro::app {

enum class State { S0, S1, S2 };
std::string_view to_string(State s);

struct MenuState {
  bool login_visible;
  bool logout_enabled;
  bool start_enabled;
  bool stop_enabled;
  bool dashboard_enabled;
  bool console_enabled;
  bool exit_enabled;
  bool operator==(const MenuState&) const = default;
};

class AppState {
 public:
  using Listener = std::function<void(State before, State after)>;

  State state() const;
  bool has_session() const { return has_session_.load(); }
  bool service_running() const { return service_running_.load(); }
  bool start_pending() const { return start_pending_.load(); }
  bool dashboard_serving() const { return dashboard_serving_.load(); }
  MenuState get_menu_state() const;

  void set_session(bool has_session);
  void clear_session() { set_session(false); }
  void set_service_running(bool running);
  void set_start_pending(bool pending);
  // The dashboard asks for its own sign-in: its menu item follows only
  // whether it serves. Never notifies (the state stays); the caller redraws.
  void set_dashboard_serving(bool serving);
  // Registered before other threads use the holder.
  void on_change(Listener listener);

 private:
  static State derive(bool session, bool running);
  void notify(State before, State after) const;

  std::mutex mu_;
  std::atomic<bool> has_session_{false};
  std::atomic<bool> service_running_{false};
  std::atomic<bool> start_pending_{false};
  std::atomic<bool> dashboard_serving_{false};
  std::vector<Listener> listeners_;
};

class ServiceController;

// Filled by the tray; empty in every other process.
inline base::Installed<ServiceController> service_controller_slot{"ServiceController"};
inline base::Installed<AppState> app_state_slot{"AppState"};

}  // namespace lumaro::app
