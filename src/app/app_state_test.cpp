/*
 * Tests AppState through its public setters. It checks the derived state, the menu enablement and
 * the listener calls after each step. The registry slots are checked to start empty and to follow
 * install.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace lumaro::app {
namespace {

using Change = std::pair<State, State>;

TEST(AppState, FlagsMenuAndNotifications) {
  // The fields follow MenuState order: login, logout, start, stop, dashboard, console, exit.
  const MenuState s0_stopped{true, false, true, false, false, false, true};
  const MenuState s0_running{true, false, false, true, false, false, true};
  const MenuState s1{false, true, true, false, false, true, true};
  const MenuState s2{false, true, false, true, false, true, true};
  struct Step {
    const char* action;
    State state;
    MenuState menu;
    std::vector<Change> changes;  // new notifications
  };
  AppState app;
  std::vector<Change> seen;
  app.on_change([&](State a, State b) { seen.push_back({a, b}); });
  auto pending_s1 = s1;
  pending_s1.start_enabled = false;
  const std::pair<std::function<void()>, Step> steps[] = {
      {[] {}, {"fresh", State::S0, s0_stopped, {}}},
      {[&] { app.set_service_running(true); }, {"running without session", State::S0, s0_running, {}}},
      {[&] { app.set_session(true); }, {"sign in while running", State::S2, s2, {{State::S0, State::S2}}}},
      {[&] { app.set_session(false); }, {"sign out while running", State::S0, s0_running, {{State::S2, State::S0}}}},
      {[&] { app.set_service_running(false); }, {"stopped without session", State::S0, s0_stopped, {}}},
      {[&] { app.set_session(true); }, {"sign in", State::S1, s1, {{State::S0, State::S1}}}},
      {[&] { app.set_session(true); }, {"again", State::S1, s1, {}}},
      {[&] { app.set_start_pending(true); }, {"pending", State::S1, pending_s1, {}}},
      {[&] { app.set_service_running(true); }, {"running clears pending", State::S2, s2, {{State::S1, State::S2}}}},
      {[&] { app.clear_session(); }, {"clear", State::S0, s0_running, {{State::S2, State::S0}}}},
  };
  for (const auto& [act, step] : steps) {
    SCOPED_TRACE(step.action);
    // seen is cleared before each action, so each step checks only the notifications it caused.
    seen.clear();
    act();
    EXPECT_EQ(app.state(), step.state);
    EXPECT_EQ(app.get_menu_state(), step.menu);
    EXPECT_EQ(seen, step.changes);
  }
  // set_service_running(true) cleared the pending flag that the pending step set.
  EXPECT_FALSE(app.start_pending());
}

// The dashboard asks for its own sign-in (a local administrator needs no
// platform account): its item is enabled exactly while it serves, in every
// state, and nothing else changes with it.
TEST(AppState, TheDashboardItemFollowsOnlyTheDashboard) {
  for (const bool session : {false, true}) {
    for (const bool running : {false, true}) {
      SCOPED_TRACE(std::string(session ? "session" : "no session") + (running ? ", running" : ", stopped"));
      AppState app;
      int notified = 0;
      app.on_change([&](State, State) { ++notified; });
      app.set_session(session);
      app.set_service_running(running);
      // The menu is taken after setup, and notified is reset, so only the dashboard change is
      // measured.
      const MenuState without = app.get_menu_state();
      EXPECT_FALSE(without.dashboard_enabled);
      notified = 0;
      app.set_dashboard_serving(true);
      MenuState with = app.get_menu_state();
      EXPECT_TRUE(with.dashboard_enabled);
      // With the dashboard item set back, the rest of the menu must equal the menu from before.
      with.dashboard_enabled = false;
      EXPECT_EQ(with, without);
      EXPECT_EQ(notified, 0);
      app.set_dashboard_serving(false);
      EXPECT_FALSE(app.get_menu_state().dashboard_enabled);
    }
  }
}

TEST(AppState, AThrowingListenerDoesNotStopTheNext) {
  AppState app;
  int second = 0;
  app.on_change([](State, State) { throw std::runtime_error("boom"); });
  app.on_change([&](State, State) { ++second; });
  // S0 to S1 notifies both listeners in order. The first one throws, and the second still runs
  // exactly once.
  app.set_session(true);
  EXPECT_EQ(second, 1);
}

TEST(AppState, RegistrySlotsStartEmpty) {
  EXPECT_EQ(service_controller_slot.try_get(), nullptr);
  EXPECT_EQ(app_state_slot.try_get(), nullptr);
  AppState app;
  app_state_slot.install(&app);
  EXPECT_EQ(app_state_slot.try_get(), &app);
  // Installing nullptr empties the slot again, so no later test finds a pointer to this local
  // AppState.
  app_state_slot.install(nullptr);
  EXPECT_EQ(app_state_slot.try_get(), nullptr);
}

}  // namespace
}  // namespace lumaro::app
