/*
 * Checks the tray menu model and its dispatcher. A table of state combinations goes through
 * build_menu_model, and each result is compared with a compact one-line shape string. Labels are
 * compared exactly. Recording handlers then show that each known id runs only its own action, that
 * unknown ids run nothing and return false, and that a known id without a handler returns true
 * while running nothing.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaro::app {
namespace {

// One entry per item: "-" for a separator, else the id, "!" before a
// disabled one, "*" after a default one, "[x]" / "[ ]" after a check item.
std::string shape(const std::vector<MenuItemDef>& items) {
  // For the signed-out case, login is the default and stop is disabled, which gives "login* -
  // start !stop ..."; a space goes before every entry except the first.
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ' ';
    if (i.is_separator) {
      out += '-';
      continue;
    }
    if (!i.enabled) out += '!';
    out += i.id;
    if (i.is_default) out += '*';
    // checked is optional, so an entry that is not a check item gets no suffix; in the model only
    // toggle_launch sets it.
    if (i.checked) out += *i.checked ? "[x]" : "[ ]";
  }
  return out;
}

// Linear search by id; gives nullptr when no entry has that id.
const MenuItemDef* find(const std::vector<MenuItemDef>& items, const std::string& id) {
  for (const auto& i : items)
    if (i.id == id) return &i;
  return nullptr;
}

TEST(TrayMenu, ModelFollowsStateUpdateAndPendingInstall) {
  struct Case {
    const char* name;
    bool session, running, pending_start;
    std::optional<std::string> update;
    std::optional<PendingInstall> install;
    bool launch;
    // The expected item count: 14 base entries, plus login when signed out, plus one each for an
    // update and an installer.
    std::size_t entries;
    const char* shape;
    bool dashboard_serving = false;
  };
  // The expected shapes show a pending start disabling both start and stop. Being signed in drops
  // login and enables console and logout, while dashboard follows only the serving flag.
  const std::vector<Case> cases = {
      {"signed out",
       false,
       false,
       false,
       {},
       {},
       false,
       15,
       "login* - start !stop - !dashboard !console !logout - toggle_launch[ ] - feedback check_update about quit",
       false},
      {"signed out, service running",
       false,
       true,
       false,
       {},
       {},
       true,
       15,
       "login* - !start stop - !dashboard !console !logout - toggle_launch[x] - feedback check_update about quit",
       false},
      {"signed in, stopped",
       true,
       false,
       false,
       {},
       {},
       false,
       14,
       "- start !stop - !dashboard console logout - toggle_launch[ ] - feedback check_update about quit",
       false},
      {"signed in, running",
       true,
       true,
       false,
       {},
       {},
       false,
       14,
       "- !start stop - !dashboard console logout - toggle_launch[ ] - feedback check_update about quit",
       false},
      {"update and installer", true, false, false, "2.1.0", PendingInstall{"/tmp/i.AppImage", "v2.1.0"}, false, 16,
       "- start !stop - !dashboard console logout - toggle_launch[ ] - feedback update_available install_update* "
       "check_update about quit",
       false},
      {"signed out, installer ready: two defaults",
       false,
       false,
       false,
       {},
       PendingInstall{"/tmp/i", {}},
       false,
       16,
       "login* - start !stop - !dashboard !console !logout - toggle_launch[ ] - feedback install_update* "
       "check_update about quit",
       false},
      {"signed out, the dashboard serving",
       false,
       false,
       false,
       {},
       {},
       false,
       15,
       "login* - start !stop - dashboard !console !logout - toggle_launch[ ] - feedback check_update about quit",
       true},
      {"signed in, running, the dashboard serving",
       true,
       true,
       false,
       {},
       {},
       false,
       14,
       "- !start stop - dashboard console logout - toggle_launch[ ] - feedback check_update about quit",
       true},
      {"start pending, signed out",
       false,
       false,
       true,
       {},
       {},
       false,
       15,
       "login* - !start !stop - !dashboard !console !logout - toggle_launch[ ] - feedback check_update about quit",
       false},
      {"start pending, signed in",
       true,
       false,
       true,
       {},
       {},
       false,
       14,
       "- !start !stop - !dashboard console logout - toggle_launch[ ] - feedback check_update about quit",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh AppState for each case, so no flag carries over from the previous case; all four
    // setters run every time.
    AppState state;
    state.set_session(c.session);
    state.set_service_running(c.running);
    state.set_start_pending(c.pending_start);
    state.set_dashboard_serving(c.dashboard_serving);
    const auto items = build_menu_model(state, c.update, c.install, c.launch);
    EXPECT_EQ(items.size(), c.entries);
    EXPECT_EQ(shape(items), c.shape);
    for (const auto& i : items) {
      if (!i.is_separator) {
        // Checks item()'s rule that id equals action; separators are skipped since both of their
        // strings are empty.
        EXPECT_EQ(i.id, i.action);
      }
    }
  }
}

TEST(TrayMenu, Labels) {
  AppState state;
  // The default state shows login. The installer has no label, so the fallback word appears, and
  // the version gets a "v" prefix inside the update label.
  auto items = build_menu_model(state, "2.1.0", PendingInstall{"/tmp/i", std::nullopt}, false);
  std::vector<std::string> labels;
  for (const auto& i : items)
    if (!i.is_separator) labels.push_back(i.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"🔑 登录到岚舟", "▶ 启动服务", "■ 停止服务", "🌐 打开 Dashboard", "💻 打开用户中心",
                                      "🚪 登出", "☐ 开机自启", "💬 问题反馈", "⬇️ 有新版本 v2.1.0 可用",
                                      "🛠️ 安装 更新", "🔄 检查更新", "🏷️ 关于岚舟", "退出"}));
  // A labelled installer uses its label exactly as given, after the verb.
  items = build_menu_model(state, std::nullopt, PendingInstall{"/tmp/i", "v2.1.0"}, true);
  EXPECT_EQ(find(items, "install_update")->label, "🛠️ 安装 v2.1.0");
  // The launch item's label stays; only the check state follows the status.
  EXPECT_EQ(find(items, "toggle_launch")->label, "☐ 开机自启");
}

TEST(TrayMenu, DispatcherRunsExactlyTheNamedAction) {
  std::vector<std::string> ran;
  TrayActions actions;
  // rec makes a fresh recorder for each id; it captures ran by reference and a pointer to a string
  // literal.
  const auto rec = [&](const char* id) { return [&ran, id] { ran.push_back(id); }; };
  actions.login = rec("login");
  actions.start = rec("start");
  actions.stop = rec("stop");
  actions.dashboard = rec("dashboard");
  actions.console = rec("console");
  actions.logout = rec("logout");
  actions.toggle_launch = rec("toggle_launch");
  actions.feedback = rec("feedback");
  actions.update_available = rec("update_available");
  actions.install_update = rec("install_update");
  actions.check_update = rec("check_update");
  actions.about = rec("about");
  actions.quit = rec("quit");
  // The dispatcher's constructor takes the actions by value, so it holds its own copy.
  const CallbackDispatcher dispatcher(actions);

  // Every id the model emits is in the table and runs only its own action.
  AppState state;
  // With an update version and a default PendingInstall in the default state, the model emits all
  // 13 action ids, so this loop covers the whole table.
  for (const auto& i : build_menu_model(state, "1", PendingInstall{}, false)) {
    if (i.is_separator) continue;
    // Cleared for each item, so each check sees only the effect of that one execute.
    ran.clear();
    EXPECT_TRUE(dispatcher.execute(i.action)) << i.action;
    EXPECT_EQ(ran, std::vector<std::string>{i.action});
  }
  ran.clear();
  // The returned callable runs at once, while the dispatcher is still alive.
  dispatcher.make_handler("stop")();
  EXPECT_EQ(ran, std::vector<std::string>{"stop"});

  ran.clear();
  EXPECT_FALSE(dispatcher.execute("nope"));
  EXPECT_FALSE(dispatcher.execute(""));
  // An id that only contains a known one still fails, because matching is on the whole string.
  EXPECT_FALSE(dispatcher.execute("action_quit"));
  EXPECT_TRUE(ran.empty());
}

TEST(TrayMenu, AnActionNotOfferedIsKnownButRunsNothing) {
  int quits = 0;
  TrayActions actions;
  actions.quit = [&] { ++quits; };
  const CallbackDispatcher dispatcher(actions);
  // about has no handler, so execute logs it, returns true and runs nothing; the quit counter
  // stays at zero.
  EXPECT_TRUE(dispatcher.execute("about"));
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(dispatcher.execute("quit"));
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace lumaro::app
