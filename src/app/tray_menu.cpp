/*
 * Builds the tray menu as a flat list of entries from the menu state, an optional update version,
 * an optional pending installer and the launch-at-login flag. It also routes a chosen entry's
 * action id to one of the thirteen TrayActions handlers through a fixed table of ids and member
 * pointers. Every id that item() puts into the model appears in that table, so any entry that is
 * not a separator can be dispatched.
 */
#include "app/tray_menu.h"

#include "base/log.h"

#include <utility>

namespace lumaro::app {

namespace {

MenuItemDef item(std::string id, std::string label, bool enabled = true) {
  MenuItemDef d;
  // Copies id before the move on the next line, so id and action hold the same string; the
  // dispatcher looks entries up by action.
  d.id = id;
  d.action = std::move(id);
  d.label = std::move(label);
  d.enabled = enabled;
  return d;
}

// A separator keeps an empty id and action, which match no table entry.
MenuItemDef separator() {
  MenuItemDef d;
  d.is_separator = true;
  return d;
}

using Slot = std::function<void()> TrayActions::*;

// Pairs each action id with a pointer to the TrayActions member that handles it, in menu order;
// execute and action_ids both read this one table.
constexpr std::array<std::pair<std::string_view, Slot>, 13> TABLE{{
    {"login", &TrayActions::login},
    {"start", &TrayActions::start},
    {"stop", &TrayActions::stop},
    {"dashboard", &TrayActions::dashboard},
    {"console", &TrayActions::console},
    {"logout", &TrayActions::logout},
    {"toggle_launch", &TrayActions::toggle_launch},
    {"feedback", &TrayActions::feedback},
    {"update_available", &TrayActions::update_available},
    {"install_update", &TrayActions::install_update},
    {"check_update", &TrayActions::check_update},
    {"about", &TrayActions::about},
    {"quit", &TrayActions::quit},
}};

}  // namespace

std::vector<MenuItemDef> build_menu_model(const AppState& state, const std::optional<std::string>& latest_version,
                                          const std::optional<PendingInstall>& pending_install, bool launch_at_login) {
  const MenuState m = state.get_menu_state();
  std::vector<MenuItemDef> items;
  if (m.login_visible) {
    items.push_back(item("login", "🔑 登录到岚舟"));
    items.back().is_default = true;
  }
  // This separator is pushed even when login is hidden, so a signed-in menu starts with one. That
  // gives 14 entries signed in and 15 signed out, plus one each for an update and an installer.
  items.push_back(separator());
  items.push_back(item("start", "▶ 启动服务", m.start_enabled));
  items.push_back(item("stop", "■ 停止服务", m.stop_enabled));
  items.push_back(separator());
  items.push_back(item("dashboard", "🌐 打开 Dashboard", m.dashboard_enabled));
  items.push_back(item("console", "💻 打开用户中心", m.console_enabled));
  items.push_back(item("logout", "🚪 登出", m.logout_enabled));
  items.push_back(separator());
  items.push_back(item("toggle_launch", "☐ 开机自启"));
  // Only the check state follows launch_at_login; the label keeps its unchecked-box glyph.
  items.back().checked = launch_at_login;
  items.push_back(separator());
  items.push_back(item("feedback", "💬 问题反馈"));
  if (latest_version) items.push_back(item("update_available", "⬇️ 有新版本 v" + *latest_version + " 可用"));
  if (pending_install) {
    // With no installer label, a fixed word is used instead. This entry is made default even when
    // login already is, so two defaults can coexist.
    items.push_back(item("install_update", "🛠️ 安装 " + pending_install->label.value_or("更新")));
    items.back().is_default = true;
  }
  items.push_back(item("check_update", "🔄 检查更新"));
  items.push_back(item("about", "🏷️ 关于岚舟"));
  items.push_back(item("quit", "退出"));
  return items;
}

const std::array<std::string_view, 13>& CallbackDispatcher::action_ids() {
  // Built once from TABLE on the first call; initialization of a local static is thread-safe.
  static const std::array<std::string_view, 13> ids = [] {
    std::array<std::string_view, 13> out;
    for (std::size_t i = 0; i < TABLE.size(); ++i) out[i] = TABLE[i].first;
    return out;
  }();
  return ids;
}

bool CallbackDispatcher::execute(std::string_view action) const {
  for (const auto& [id, slot] : TABLE) {
    if (id != action) continue;
    // Reads the handler through the member pointer from the dispatcher's own copy of the actions.
    const auto& handler = actions_.*slot;
    if (handler) {
      handler();
    } else {
      // A known id with an empty handler is logged yet still counts as handled, so the return
      // value tells unknown ids apart from ones this tray does not offer.
      base::logger("lumaro.app.tray")->warn("Tray action not available: {}", id);
    }
    return true;
  }
  return false;
}

std::function<void()> CallbackDispatcher::make_handler(std::string action) const {
  // Captures this, so the dispatcher must outlive every handler it makes; the id is moved in, so
  // the callable owns its own string.
  return [this, action = std::move(action)] { execute(action); };
}

}  // namespace lumaro::app
