// The tray menu as data: build_menu_model turns the application state, the
// cached update, the pending installer and the launch-at-login status into
// the ordered list of entries a backend renders; CallbackDispatcher maps an
// entry's action id to the tray's handler for it. Every redraw builds the
// whole list again, so the menu shows the state of the moment it was built.
// Both are stateless after construction; any thread.
#pragma once

#include "app/app_state.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::app {

struct MenuItemDef {
  std::string id;
  std::string label;
  std::string action;
  bool enabled = true;
  std::optional<bool> checked;  // absent: not a check item
  bool is_separator = false;
  bool is_default = false;
  bool operator==(const MenuItemDef&) const = default;
};

// A downloaded installer waiting to be launched.
struct PendingInstall {
  std::string path;
  std::optional<std::string> label;
};

// `latest_version` is the cached update's version, absent when no update is
// cached. Pure.
std::vector<MenuItemDef> build_menu_model(const AppState& state, const std::optional<std::string>& latest_version,
                                          const std::optional<PendingInstall>& pending_install, bool launch_at_login);

// One handler per menu action; an empty one is an action this tray does not
// offer (it is logged and ignored).
struct TrayActions {
  std::function<void()> login, start, stop, dashboard, console, logout, toggle_launch, feedback, update_available,
      install_update, check_update, about, quit;
};

class CallbackDispatcher {
 public:
  explicit CallbackDispatcher(TrayActions actions) : actions_(std::move(actions)) {}

  // The action ids this dispatcher knows, in menu order.
  static const std::array<std::string_view, 13>& action_ids();

  // False for an id outside the table, which runs nothing; otherwise runs the
  // action on the calling thread and gives true.
  bool execute(std::string_view action) const;
  // A callable for the renderer that runs execute(action); it must not
  // outlive this dispatcher.
  std::function<void()> make_handler(std::string action) const;

 private:
  TrayActions actions_;
};

}  // namespace lumaro::app
