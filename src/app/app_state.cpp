/*
 * Derives the tray state and the menu from atomic flags. It also tells listeners about changes of
 * the derived state. Setters change the flags under mu_ and compare the state before and after.
 * They call notify only after the lock is released, so a listener may read the holder without
 * blocking on mu_. Getters load the atomics directly and take no lock.
 */
#include "app/app_state.h"

#include "base/log.h"

namespace lumaro::app {

std::string_view to_string(State s) {
  switch (s) {
    case State::S0: return "S0";
    case State::S1: return "S1";
    case State::S2: return "S2";
  }
  // This is reached only for a value outside the three enumerators.
  return "S0";
}

// No session always gives S0, whether or not the service runs. A session gives S2 while it runs
// and S1 otherwise.
State AppState::derive(bool session, bool running) {
  if (!session) return State::S0;
  return running ? State::S2 : State::S1;
}

State AppState::state() const { return derive(has_session_.load(), service_running_.load()); }

MenuState AppState::get_menu_state() const {
  const bool session = has_session_.load();
  const bool running = service_running_.load();
  // The fields are filled in MenuState order. Login shows without a session, logout and console
  // need one, start and stop follow `running`, and exit is always enabled.
  MenuState menu{!session, session, !running, running, dashboard_serving_.load(), session, true};
  // A start under way disables Start even while the service is stopped.
  if (start_pending_.load()) menu.start_enabled = false;
  return menu;
}

void AppState::notify(State before, State after) const {
  if (before == after) return;
  for (const auto& listener : listeners_) {
    // A throwing listener is logged and skipped, so the listeners after it still run.
    try {
      listener(before, after);
    } catch (const std::exception& e) {
      base::logger("lumaro.app.state")->error("State listener error: {}", e.what());
    }
  }
}

void AppState::set_session(bool has_session) {
  State before, after;
  {
    std::lock_guard lock(mu_);
    before = state();
    has_session_ = has_session;
    after = state();
  }
  notify(before, after);
}

void AppState::set_service_running(bool running) {
  State before, after;
  {
    std::lock_guard lock(mu_);
    before = state();
    service_running_ = running;
    // Once running, a pending start is over, so the flag is cleared in the same locked step.
    if (running) start_pending_ = false;
    after = state();
  }
  notify(before, after);
}

// This does not notify: pending does not enter the derived state, it only changes the menu.
void AppState::set_start_pending(bool pending) {
  std::lock_guard lock(mu_);
  start_pending_ = pending;
}

void AppState::set_dashboard_serving(bool serving) { dashboard_serving_ = serving; }

void AppState::on_change(Listener listener) { listeners_.push_back(std::move(listener)); }

}  // namespace lumaro::app
