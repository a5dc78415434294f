// The tray's longer flows and its ways into the browser (see tray_app.h).
// Every flow that waits runs on a thread of its own with the tray's stop
// token; none lets an exception reach the tray's loop.

#include "app/dashboard_server.h"
#include "app/tray_app.h"
#include "base/log.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <chrono>

namespace lumaro::app {

namespace {

// Every function here logs under this one channel, which the tests capture by name to check that
// no session token appears.
base::Logger tray_flows_log() { return base::logger("lumaro.app.tray"); }

// Every reserved character percent-encoded (":" and "/" too).
std::string encode_component(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// Percent-encoding that keeps "/".
std::string encode_path(std::string_view text) {
  static constexpr auto SAFE = boost::urls::unreserved_chars + boost::urls::grammar::lut_chars('/');
  return boost::urls::encode(text, SAFE);
}

// Returns empty both when the key is missing and when it holds a non-string, so callers treat the
// two cases alike as absent.
std::string text_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Used in log lines so that an empty version or name shows as "?" instead of vanishing.
std::string or_mark(const std::string& text) { return text.empty() ? "?" : text; }

// A text shorter than the suffix never matches, which also keeps the substr offset in range.
bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Notice sent by every action that needs the platform address when web_url is empty.
constexpr const char* NEED_WEB_URL = "请先在配置中设置 web_url";

}  // namespace

std::string LumaroTray::web_base() const {
  std::string base = hooks_.web_url ? hooks_.web_url() : std::string();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Returns a copy taken under the lock, so a reader on another thread never sees a half-written
// value.
std::optional<core::UpdateInfo> LumaroTray::update_available() const {
  std::lock_guard lock(updates_mu_);
  return update_available_;
}

std::optional<PendingInstall> LumaroTray::pending_install() const {
  std::lock_guard lock(updates_mu_);
  return pending_install_;
}

// The lock covers only the assignment, so it is not held while update_ui runs.
void LumaroTray::set_update_available(std::optional<core::UpdateInfo> info) {
  {
    std::lock_guard lock(updates_mu_);
    update_available_ = std::move(info);
  }
  update_ui();
}

void LumaroTray::set_pending_install(std::optional<PendingInstall> pending) {
  {
    std::lock_guard lock(updates_mu_);
    pending_install_ = std::move(pending);
  }
  update_ui();
}

// --- the browser -----------------------------------------------------------

bool LumaroTray::open_browser(const std::string& address) {
  // The address goes through without_session_token before logging, so a session_token query value
  // shows as "***".
  tray_flows_log()->info("Opening browser: {}", without_session_token(address));
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    tray_flows_log()->error("Refusing to open non-absolute URL: {}", without_session_token(address));
    return false;
  }
  // A missing browser, a browser that throws and a browser that reports failure all give false, so
  // callers never see an exception from here.
  if (!hooks_.browser) return false;
  try {
    if (hooks_.browser->open(address)) return true;
  } catch (const std::exception& e) {
    tray_flows_log()->warn("Failed to open browser: {}", e.what());
    return false;
  }
  tray_flows_log()->warn("Failed to open browser");
  return false;
}

void LumaroTray::open_loading_page(const std::string& target) {
  try {
    if (!hooks_.browser) throw std::runtime_error("no browser");
    const auto file = loading_pages_.write_blocking(build_loading_html(target));
    if (!hooks_.browser->open("file://" + file.string())) throw std::runtime_error("the browser did not start");
    tray_flows_log()->info("Opened loading page for {}", without_session_token(target));
  } catch (const std::exception& e) {
    tray_flows_log()->warn("Failed to open loading page: {}, falling back to direct URL", e.what());
    open_browser(target);
  }
}

// Aims for a dashboard whose port accepts connections within timeout_seconds. A dashboard that
// reports running on a port that refuses a 0.5 s probe is stopped and started again. It then polls
// every 0.3 s until the port answers, the deadline passes or a stop is requested. The result
// carries the last known port even when it is not answering, so callers can still build addresses
// from it.
LumaroTray::DashboardReadiness LumaroTray::ensure_dashboard(std::stop_token stop, double timeout_seconds) {
  auto& dashboard = service_.dashboard();
  if (dashboard.is_running()) {
    if (auto port = dashboard.port()) {
      if (port_accepts_blocking(*port, 0.5)) return {port, true};
      tray_flows_log()->warn("Dashboard reports running but port {} not accessible — restarting", *port);
      dashboard.stop_blocking();
    }
  }
  // Checked again because the stop above may have just cleared the running state.
  if (!dashboard.is_running()) {
    // It also reports failure while an earlier start is still under way.
    auto [ok, message] = dashboard.start_blocking();
    if (ok) {
      tray_flows_log()->info("{}", message);
    } else {
      tray_flows_log()->debug("Dashboard start: {}", message);
    }
  }
  // The deadline uses the injected monotonic clock, so wall-clock changes cannot stretch or cut
  // the wait.
  const double deadline = clock_.monotonic() + timeout_seconds;
  while (clock_.monotonic() < deadline) {
    if (dashboard.is_running()) {
      if (auto port = dashboard.port(); port && port_accepts_blocking(*port, 0.3)) return {port, true};
    }
    // sleep_for gives false on a stop request, which ends the wait early. The port is still
    // returned, with answering false.
    if (!sleep_for(stop, 0.3)) break;
  }
  return {dashboard.port(), false};
}

// A default-constructed stop_token can never be stopped, so only the timeout ends this wait.
std::optional<int> LumaroTray::ensure_dashboard_ready_blocking(double timeout_seconds) {
  return ensure_dashboard(std::stop_token(), timeout_seconds).port;
}

// --- sign-in -----------------------------------------------------------------

void LumaroTray::action_login() {
  tray_flows_log()->info("Login clicked (state={}, session={}, service={})", to_string(app_state_.state()),
                         app_state_.has_session(), app_state_.service_running());
  start_login();
}

// The web_url check runs on the calling thread so that its notice is immediate; only the part that
// waits runs as a flow.
void LumaroTray::start_login() {
  if (web_base().empty()) {
    notify(NEED_WEB_URL);
    return;
  }
  spawn_flow("login-flow", [this](std::stop_token stop) { login_flow(stop); });
}

// With a local administrator the dashboard opens even when web_url is empty. Otherwise the
// platform's sign-in page opens, or, without a web address, the splash status and a notice say
// why. The splash is closed after any of these, including when the first block threw.
void LumaroTray::auto_open_login() {
  try {
    if (has_local_admin()) {
      action_dashboard();
    } else if (web_base().empty()) {
      splash_status("未配置登录地址");
      notify(NEED_WEB_URL);
    } else {
      splash_status("正在打开登录页面...");
      start_login();
    }
  } catch (const std::exception& e) {
    tray_flows_log()->error("Auto-open login failed: {}", e.what());
  }
  try {
    // The user's attention is on the browser now.
    if (hooks_.close_splash) hooks_.close_splash(false);
  } catch (const std::exception& e) {
    tray_flows_log()->debug("Closing the splash failed: {}", e.what());
  }
}

// A missing hook counts as no administrator. A hook that throws is logged and also counts as none,
// so the caller falls through to the platform sign-in.
bool LumaroTray::has_local_admin() const {
  try {
    return hooks_.has_local_admin && hooks_.has_local_admin();
  } catch (const std::exception& e) {
    tray_flows_log()->warn("Checking for a local administrator failed: {}", e.what());
    return false;
  }
}

void LumaroTray::login_flow(std::stop_token stop) {
  try {
    // The callback must name the port this dashboard holds: a port it does
    // not hold could belong to another program, which would receive the
    // session token.
    const DashboardReadiness dashboard = ensure_dashboard(stop, timing_.login_dashboard_timeout);
    // A quit during the wait ends the flow before anything is opened or notified.
    if (stop.stop_requested()) return;
    note_dashboard();  // the sign-in brought it up: the menu offers it at once
    if (!dashboard.port) {
      tray_flows_log()->error("Dashboard has no port; sign-in page not opened");
      notify("⚠️ Dashboard 启动失败，请稍后重试");
      return;
    }
    std::string callback = "http://127.0.0.1:" + std::to_string(*dashboard.port) + "/admin/auth/web-login";
    if (hooks_.account) {
      if (std::string state = hooks_.account->mint_login_state(); !state.empty()) {
        callback += "?state=" + encode_component(state);
      }
    }
    const std::string address = web_base() + "/auth/login?redirect=" + encode_component(callback);
    tray_flows_log()->info("Login URL: {}", address);
    open_browser(address);
    notify("⏳ 请在浏览器中登录岚舟...");
    // The page has already been opened on a port that does not answer yet; this notice tells the
    // user to refresh after signing in.
    if (!dashboard.answering) {
      tray_flows_log()->warn("Dashboard not ready after {} s", timing_.login_dashboard_timeout);
      notify("⚠️ Dashboard 未就绪，登录后如未跳转请刷新页面");
    }

    // Starts the service with a wait for readiness so that the welcome can report it. The extra
    // text is appended to the failure notice only.
    if (!service_.is_running()) start_service_in_flow(true, "\n模型服务不可用，但登录仍可完成");

    // Without an account hook there is no session to poll, so the flow ends once the page is open.
    if (!hooks_.account) return;
    const std::string device = hooks_.account->device_id();
    // Sleeps before each read, for login_poll_attempts reads login_poll_interval apart. For
    // example, 50 attempts at 0.01 s give up after about half a second with the timeout notice. A
    // stop request ends the loop with no notice.
    for (int attempt = 0; attempt < timing_.login_poll_attempts; ++attempt) {
      if (!sleep_for(stop, timing_.login_poll_interval)) return;
      std::optional<TrayAccount::Session> session;
      try {
        // A read that throws uses up one attempt instead of ending the flow.
        session = hooks_.account->read_cached_session(device);
      } catch (const std::exception& e) {
        tray_flows_log()->debug("Reading the session cache failed: {}", e.what());
        continue;
      }
      // A session without a token counts as not signed in yet.
      if (!session || session->session_token.empty()) continue;
      try {
        // A store that fails to adopt the session is only logged; the tray still marks the session
        // as present.
        hooks_.account->adopt_session(*session);
      } catch (const std::exception& e) {
        tray_flows_log()->debug("Updating the account store failed: {}", e.what());
      }
      app_state_.set_session(true);
      std::string name;
      if (session->user) {
        // The nickname is preferred. An empty or missing nickname falls back to the phone, and
        // with neither the welcome names no one.
        name = text_member(*session->user, "nickname");
        if (name.empty()) name = text_member(*session->user, "phone");
      }
      // "Ready" only when it is: a service that failed to start is not.
      const std::string ready = app_state_.service_running() || service_.is_running() ? "，服务已就绪" : "";
      notify(name.empty() ? "✅ 登录成功" + ready : "✅ 欢迎 " + name + ready);
      tray_flows_log()->info("Login completed");
      return;
    }
    notify("⏰ 登录超时，请重新点击登录");
  } catch (const std::exception& e) {
    tray_flows_log()->error("Login flow error: {}", e.what());
  }
}

// Sets start_pending so the tray can show the pending state while the start runs. The catch does
// not rethrow, so the flag is cleared and the UI redrawn both after a normal return and after an
// exception.
void LumaroTray::start_service_in_flow(bool wait_until_ready, const std::string& failure_suffix) {
  app_state_.set_start_pending(true);
  update_ui();
  try {
    auto [ok, message] = service_.start();
    take_dashboard_state();  // started with the service: shown with it
    if (ok) {
      app_state_.set_service_running(true);
      if (wait_until_ready) {
        // The readiness result is only logged; the service already counts as running once the
        // start succeeded.
        const bool ready = service_.wait_ready(timing_.service_ready_timeout);
        tray_flows_log()->info("Service {} after start", ready ? "ready" : "not ready yet");
      }
    } else {
      tray_flows_log()->warn("Service start failed: {}", message);
      notify("⚠️ 服务启动失败：" + message + failure_suffix);
    }
  } catch (const std::exception& e) {
    tray_flows_log()->error("Service start failed: {}", e.what());
    notify(std::string("⚠️ 服务启动失败：") + e.what());
  }
  app_state_.set_start_pending(false);
  update_ui();
}

// --- sign-out ----------------------------------------------------------------

void LumaroTray::action_logout() {
  // The flow ignores its stop token.
  spawn_flow("logout", [this](std::stop_token) {
    try {
      if (hooks_.account) {
        // A platform that cannot be reached does not keep the local session.
        if (std::string token = hooks_.account->session_token(); !token.empty()) {
          // A platform that does not confirm gives only a warning; the local session is still
          // cleared below.
          if (!hooks_.account->platform_logout(token)) {
            tray_flows_log()->warn("Failed to call WEB logout from tray: the platform did not confirm");
          }
        }
      }
      if (const std::string base = web_base(); !base.empty()) {
        try {
          open_browser(base + "/auth/logout?redirect=" + encode_path(base + "/auth/login"));
        } catch (const std::exception& e) {
          tray_flows_log()->debug("Opening the sign-out page failed: {}", e.what());
        }
      }
      // Both the account store and the tray state are cleared; the service is not stopped.
      if (hooks_.account) hooks_.account->clear_session();
      app_state_.clear_session();
      notify("已登出", "Lumaro");
    } catch (const std::exception& e) {
      tray_flows_log()->error("Logout error: {}", e.what());
      notify(std::string("登出失败: ") + e.what(), "Lumaro");
    }
  });
}

// --- the dashboard and the platform's pages -------------------------------

void LumaroTray::action_dashboard() {
  spawn_flow("open-dashboard", [this](std::stop_token stop) { open_dashboard(stop); });
}

void LumaroTray::open_dashboard(std::stop_token stop) {
  try {
    const DashboardReadiness dashboard = ensure_dashboard(stop, timing_.dashboard_timeout);
    if (stop.stop_requested()) return;
    note_dashboard();
    if (!dashboard.port) {
      tray_flows_log()->error("Dashboard did not start");
      notify("⚠️ Dashboard 启动失败，请稍后重试");
      return;
    }
    // The address is always loopback, with the port the dashboard reports.
    const std::string base = "http://127.0.0.1:" + std::to_string(*dashboard.port);
    std::string token;
    try {
      if (hooks_.account) token = hooks_.account->session_token();
    } catch (const std::exception& e) {
      tray_flows_log()->debug("Reading the account store failed: {}", e.what());
    }
    std::string target = base + "/admin/dashboard";
    // With a session token the page goes through web-login, the token percent-encoded so that "/",
    // "+", "=" and "&" cannot split the query. Signed out, it goes straight to /admin/dashboard.
    if (!token.empty()) {
      target = base + "/admin/auth/web-login?session_token=" + encode_component(token);
      // hooks_.account is non-null here, because a non-empty token can only have come from it.
      if (std::string state = hooks_.account->mint_login_state(); !state.empty()) {
        target += "&state=" + encode_component(state);
      }
    }
    // A port that refuses a 0.5 s probe gets the loading page instead, whose script carries the
    // target.
    if (port_accepts_blocking(*dashboard.port, 0.5)) {
      open_browser(target);
    } else {
      open_loading_page(target);
    }
    // The page never waits for the gateway: it starts after the browser opened.
    if (!service_.is_running()) start_service_in_flow(false, "");
  } catch (const std::exception& e) {
    tray_flows_log()->error("Open dashboard failed: {}", e.what());
    notify(std::string("打开 Dashboard 失败: ") + e.what());
  }
}

void LumaroTray::action_console() {
  spawn_flow("open-console", [this](std::stop_token) {
    try {
      if (const std::string base = web_base(); !base.empty()) {
        open_browser(base + "/dashboard");
      } else {
        notify(NEED_WEB_URL);
      }
    } catch (const std::exception& e) {
      tray_flows_log()->error("Open user centre failed: {}", e.what());
    }
  });
}

void LumaroTray::action_feedback() {
  // Unlike the console action, this one runs on the calling thread.
  if (const std::string base = web_base(); !base.empty()) {
    open_browser(base + "/dashboard/feedbacks");
  } else {
    notify(NEED_WEB_URL);
  }
}

// --- updates -----------------------------------------------------------------

void LumaroTray::action_check_update() {
  // Sent before the flow is spawned, so this notice comes before the result.
  notify("⏳ 正在检查更新...");
  spawn_flow("tray-update-check", [this](std::stop_token) { manual_update_check(); });
}

void LumaroTray::manual_update_check() {
  try {
    // A missing checker throws the shared not-provided message, which reaches the user through the
    // catch below.
    if (!hooks_.updates) throw std::runtime_error(core::UPDATES_NOT_PROVIDED);
    if (auto info = hooks_.updates->check_for_update_blocking()) {
      set_update_available(info);
      notify("🎉 发现新版本 v" + info->latest_version);
    } else {
      notify("✅ 当前已是最新版本");
    }
  } catch (const std::exception& e) {
    tray_flows_log()->error("Update check failed: {}", e.what());
    notify(std::string("❌ 检查更新失败: ") + e.what());
  }
}

// Waits startup_update_delay, then checks once. A found update is stored before a second wait of
// update_notice_delay, and the notice and redraw follow that wait. A stop request during either
// wait ends the flow without syncing the registry.
void LumaroTray::startup_update_check(std::stop_token stop) {
  if (!sleep_for(stop, timing_.startup_update_delay)) return;
  try {
    if (!hooks_.updates) throw std::runtime_error(core::UPDATES_NOT_PROVIDED);
    if (auto info = hooks_.updates->check_for_update_blocking()) {
      {
        // Shown from the redraw after the notice.
        std::lock_guard lock(updates_mu_);
        update_available_ = info;
      }
      tray_flows_log()->info("Startup update check: {} → {} v{}", or_mark(info->current_app.value_or("")),
                             or_mark(info->target_app), or_mark(info->latest_version));
      if (!sleep_for(stop, timing_.update_notice_delay)) return;
      notify("🎉 发现新版本 v" + info->latest_version + "，欢迎下载更新");
      update_ui();
    } else {
      tray_flows_log()->info("Startup update check: already up to date");
      if (!sleep_for(stop, timing_.update_notice_delay)) return;
      notify("✅ 当前已是最新版本");
    }
  } catch (const std::exception& e) {
    tray_flows_log()->warn("Startup update check failed: {}", e.what());
  }
  // The registry sync follows the check whether it found an update, found none or threw.
  if (!stop.stop_requested()) sync_registry();
}

void LumaroTray::sync_registry() {
  // Without a factory hook nothing is synced.
  if (!hooks_.registry_client) return;
  try {
    // The inner try lets close_blocking run even when a sync call throws; the outer one catches a
    // factory or a close that throws. Both failures are only logged at debug level.
    std::unique_ptr<auto_config::services::RegistryClient> client = hooks_.registry_client();
    try {
      if (client->sync_all_blocking()) {
        const boost::json::object status = client->sync_status_blocking();
        const auto* count = status.if_contains("app_count");
        const auto* state = status.if_contains("status");
        // app_count logs as 0 unless it is an int64, and status as "?" unless it is a string.
        tray_flows_log()->info("Config scripts synced: {} apps, status={}",
                               count && count->is_int64() ? count->get_int64() : 0,
                               state && state->is_string() ? std::string(state->get_string()) : std::string("?"));
      } else {
        tray_flows_log()->debug("Config scripts not synced; the cache or the built-in catalogue stays in use");
      }
    } catch (const std::exception& e) {
      tray_flows_log()->debug("Config script sync failed: {}", e.what());
    }
    client->close_blocking();
  } catch (const std::exception& e) {
    tray_flows_log()->debug("Config script sync failed: {}", e.what());
  }
}

// An installer already downloaded is offered at once on this thread; otherwise the download runs
// as a flow. The flow captures its own copy of the info, because the local optional ends when this
// function returns.
void LumaroTray::action_update_available() {
  try {
    std::optional<core::UpdateInfo> info = hooks_.updates ? hooks_.updates->get_cached_update() : std::nullopt;
    if (!info) {
      notify("未找到更新信息，请重试");
      return;
    }
    if (auto installer = hooks_.updates->get_downloaded_installer_blocking(info->file_name)) {
      offer_installer(*installer, *info);
      return;
    }
    spawn_flow("update-download", [this, info = *info](std::stop_token) {
      try {
        notify("⏳ 正在下载更新...");
        if (hooks_.updates->download_update_blocking(info)) {
          // The downloaded installer is taken to be installer_folder joined with the update's file
          // name.
          offer_installer(hooks_.installer_folder / info.file_name, info);
        } else {
          notify("⚠️ 更新下载失败，请稍后重试");
        }
      } catch (const std::exception& e) {
        tray_flows_log()->error("Update download failed: {}", e.what());
        notify("⚠️ 更新下载失败，请稍后重试");
      }
    });
  } catch (const std::exception& e) {
    tray_flows_log()->error("Update download failed: {}", e.what());
  }
}

// The label falls back to a fixed name when target_app is empty. For example, target "X" at
// version "2.1.0" gives "X v2.1.0". Setting the pending install also redraws the tray.
void LumaroTray::offer_installer(const std::filesystem::path& path, const core::UpdateInfo& info) {
  const std::string label =
      (info.target_app.empty() ? std::string("Ondova-Pro") : info.target_app) + " v" + info.latest_version;
  notify("✅ " + label + " 已下载完成！\n点击托盘菜单「安装更新」开始安装");
  set_pending_install(PendingInstall{path.string(), label});
  tray_flows_log()->info("Install ready: {}", path.string());
}

// Only a launched installer makes the tray quit. On a failed launch the pending install is kept,
// and the notice gives manual steps: extract-and-run-script steps for a .tar.gz or .tgz archive,
// and the path to run for anything else.
void LumaroTray::action_install_update() {
  try {
    std::optional<PendingInstall> pending = pending_install();
    if (!pending) {
      notify("未找到待安装的更新文件");
      return;
    }
    const std::string label = pending->label.value_or("");
    notify("⏳ 正在启动 " + label + " 安装程序...");
    if (hooks_.updates && hooks_.updates->launch_installer_blocking(pending->path)) {
      tray_flows_log()->info("Installer started; quitting so that it can replace the program");
      action_quit();
      return;
    }
    if (ends_with(pending->path, ".tar.gz") || ends_with(pending->path, ".tgz")) {
      notify("❌ 自动安装启动失败。\n请手动在终端中执行：\ntar -xzf " + pending->path +
             "\ncd <解压目录> && sudo bash install.sh");
    } else {
      notify("❌ 安装程序启动失败，请手动运行:\n" + pending->path);
    }
  } catch (const std::exception& e) {
    tray_flows_log()->error("Install update failed: {}", e.what());
  }
}

}  // namespace lumaro::app
