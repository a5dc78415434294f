// The tray's flows against recording fakes: the browser, the account, the
// update checker, the registry, the service, and a dashboard whose port is a
// real socket of this process (listening, or closed so that connections are
// refused). Timings are shrunk through TrayTiming.
#include "app/tray_app.h"

#include "base/log_capture.h"
#include "base/temp_dir.h"
#include "fakes/app_service_fakes.h"
#include "fakes/notice_recorder.h"
#include "fakes/tray_under_test.h"
#include "fakes/update_checker_fakes.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace lumaro::app {
namespace {

using namespace std::chrono_literals;
using fakes::CallJournal;

// A socket on 127.0.0.1: listening (connections are accepted by the kernel)
// or, once closed, a port that refuses them.
class Socket {
 public:
  // Binding port 0 on loopback lets the kernel choose a free port, read back with getsockname. A
  // listening socket has connections completed by the kernel's backlog without any accept, which
  // is enough for a connect probe. A socket closed here leaves a port number that refuses
  // connections.
  explicit Socket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    if (listening) {
      ::listen(fd_, 16);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Closes only a socket still open; the non-listening one was closed in the constructor and
  // marked -1.
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A dashboard that reports `running` and `port`; a start makes it run on
// `port_after_start` (std::nullopt: the start fails); a stop forgets the port.
class FakeDashboard final : public DashboardControl {
 public:
  explicit FakeDashboard(CallJournal& journal) : journal_(journal) {}
  // The start is journalled before the lock is taken. With no port_after_start it fails like a
  // timed-out start and leaves running and port unchanged.
  std::pair<bool, std::string> start_blocking() override {
    journal_.record("dashboard:start");
    std::lock_guard l(mu_);
    if (!port_after_start_) return {false, "Dashboard start timeout"};
    running_ = true;
    port_ = port_after_start_;
    return {true, "ok"};
  }
  // A stop forgets the port, so a later start must take port_after_start.
  void stop_blocking() override {
    journal_.record("dashboard:stop");
    std::lock_guard l(mu_);
    running_ = false;
    port_.reset();
  }
  bool is_running() const override {
    std::lock_guard l(mu_);
    return running_;
  }
  std::optional<int> port() const override {
    std::lock_guard l(mu_);
    return port_;
  }
  // Sets all three fields under one lock, so a flow thread never sees a mix of old and new values.
  void set(bool is_running, std::optional<int> port, std::optional<int> after_start) {
    std::lock_guard l(mu_);
    running_ = is_running;
    port_ = port;
    port_after_start_ = after_start;
  }

 private:
  CallJournal& journal_;
  mutable std::mutex mu_;
  bool running_ = false;
  std::optional<int> port_;
  std::optional<int> port_after_start_;
};

// running and start_ok are atomics because the test thread and the flow threads read and write
// them without a lock.
class FakeService final : public ServiceControl {
 public:
  explicit FakeService(CallJournal& journal) : journal_(journal), dash(journal) {}
  std::pair<bool, std::string> start() override {
    journal_.record("service:start");
    // A refused start leaves running false, which drops the service-ready suffix from the welcome.
    if (!start_ok) return {false, "端口被占用"};
    running = true;
    return {true, "服务已启动"};
  }
  std::pair<bool, std::string> stop() override {
    journal_.record("service:stop");
    running = false;
    return {true, "服务已停止"};
  }
  bool is_running() override { return running; }
  bool wait_ready(double) override { return running.load(); }
  bool check_service_health(std::optional<int>) override { return running.load(); }
  DashboardControl& dashboard() override { return dash; }

  std::atomic<bool> running{false}, start_ok{true};

 private:
  CallJournal& journal_;

 public:
  FakeDashboard dash;
};

class RecordingBrowser final : public BrowserOpener {
 public:
  explicit RecordingBrowser(CallJournal& journal) : journal_(journal) {}
  // Also records into the shared journal, so tests can order browser opens against dashboard and
  // service calls. It always reports success.
  bool open(const std::string& address) override {
    journal_.record("browser:" + address);
    std::lock_guard l(mu_);
    opened_.push_back(address);
    return true;
  }
  std::vector<std::string> opened() const {
    std::lock_guard l(mu_);
    return opened_;
  }

 private:
  CallJournal& journal_;
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

// The session cache appears at the `appears_at`-th read (0: never).
class FakeAccount final : public TrayAccount {
 public:
  std::string session_token() override {
    std::lock_guard l(mu);
    return token;
  }
  std::string device_id() override { return "device-1"; }
  // Counts every read. For example, appears_at 3 gives nothing on reads 1 and 2 and a session with
  // token "tok-new" from read 3 on. A device other than "device-1" throws.
  std::optional<Session> read_cached_session(const std::string& device) override {
    std::lock_guard l(mu);
    ++reads;
    if (device != "device-1") throw std::runtime_error("wrong device");
    if (appears_at == 0 || reads < appears_at) return std::nullopt;
    return Session{"tok-new", user};
  }
  void adopt_session(const Session& session) override {
    std::lock_guard l(mu);
    token = session.session_token;
  }
  // Records the token it was given, and platform_up decides whether the platform confirms.
  bool platform_logout(const std::string& t) override {
    std::lock_guard l(mu);
    logouts.push_back(t);
    return platform_up;
  }
  void clear_session() override {
    std::lock_guard l(mu);
    token.clear();
    cleared = true;
  }
  // The "+" makes encoding visible: it becomes "st%2B1" in a query and "st%252B1" once the
  // callback is itself encoded.
  std::string mint_login_state() override { return "st+1"; }

  std::mutex mu;
  std::string token;
  int appears_at = 0;
  int reads = 0;
  std::optional<boost::json::object> user;
  bool platform_up = true;
  bool cleared = false;
  std::vector<std::string> logouts;
};

// request_redraw does nothing, so redraws touch no display, and the loop comes from the headless
// backend.
class RecordingBackend final : public TrayBackend {
 public:
  void run_loop() override { headless.run_loop(); }
  void end_loop() override { headless.end_loop(); }
  void request_redraw() override {}
  HeadlessTrayBackend headless;
};

// The tray is built lazily from hooks and timing, so a test can change either before its first
// tray() call.
struct Flows {
  explicit Flows(std::string web = "http://platform.test/", bool with_session = false) : web_url(std::move(web)) {
    TrayHooks hooks;
    // Notices go to the journal, for ordering, and to the recorder, which tests read back with the
    // title as a prefix.
    hooks.notify = [this](const std::string& title, const std::string& message) {
      journal.record("notice:" + message);
      notices.record(title, message);
    };
    hooks.load_cached_session = [with_session] { return with_session; };
    // web_url is read under mu because flows read it from their own threads.
    hooks.web_url = [this] {
      std::lock_guard l(mu);
      return web_url;
    };
    hooks.browser = &browser;
    hooks.account = &account;
    hooks.updates = &updates;
    hooks.installer_folder = "/data/downloads";
    hooks.registry_client = [this] { return registry.factories().registry_client(); };
    hooks.splash_status = [this](const std::string& s) { journal.record("splash:" + s); };
    hooks.close_splash = [this](bool hint) { journal.record(hint ? "splash:close+hint" : "splash:close"); };
    hooks.loading_page_folder = pages.path();
    // The watchdog, refresh and prestart intervals are set to a minute so none fires during a
    // test. The waits the tests exercise shrink to fractions of a second: 50 polls at 0.01 s time
    // a sign-in out in about half a second.
    timing.watchdog_interval = 60;
    timing.refresh_interval = 60;
    timing.prestart_delay = 60;
    timing.local_runners_delay = 0;
    timing.quit_wait_pause = 0.01;
    timing.login_dashboard_timeout = 0.5;
    timing.dashboard_timeout = 0.5;
    timing.login_poll_interval = 0.01;
    timing.login_poll_attempts = 50;
    timing.startup_update_delay = 0.05;
    timing.update_notice_delay = 0.05;
    // The lambdas capture this, not the local hooks, so they stay valid after the move.
    this->hooks = std::move(hooks);
  }
  // A running tray is quit and joined before the members go away, since its thread uses the fakes.
  ~Flows() {
    if (runner.joinable()) {
      tray().action_quit();
      runner.join();
    }
  }
  LumaroTray& tray() {
    if (!owned_tray) owned_tray = std::make_unique<LumaroTray>(service, backend, hooks, timing);
    return *owned_tray;
  }
  // run() drives the launch behaviour the tests rely on, such as the update check and the
  // signed-out sign-in.
  void run() {
    tray();
    runner = std::thread([this] { owned_tray->run(); });
  }
  // The dashboard answering on a listening socket.
  void dashboard_answers() { service.dash.set(true, listening.port(), listening.port()); }
  template <class P>
  static bool wait(P pred, double seconds = 5) {
    return fakes::eventually(pred, seconds);
  }
  bool wait_notice(const std::string& notice, double seconds = 5) {
    return wait([&] { return notices.saw(notice); }, seconds);
  }
  // Menu ids of the current model.
  bool menu_has(const std::string& id) {
    // Looks for the id in the menu model as it is built at the moment of the call.
    for (const auto& item : tray().menu_model())
      if (item.id == id) return true;
    return false;
  }

  // Members are declared in order: the journal comes before every fake that records into it, and
  // owned_tray and runner come last so they are destroyed first, before the fakes they use.
  CallJournal journal;
  FakeService service{journal};
  RecordingBackend backend;
  RecordingBrowser browser{journal};
  FakeAccount account;
  fakes::RecordingUpdateChecker updates;
  fakes::FakeAppServices registry;
  base::TempDir pages{"tray-pages"};
  // Listens for the whole test; dashboard_answers reports its port.
  Socket listening{true};
  TrayHooks hooks;
  TrayTiming timing;
  std::mutex mu;
  std::string web_url;
  fakes::NoticeRecorder notices;
  std::unique_ptr<LumaroTray> owned_tray;
  std::thread runner;
};

// An update at version 2.1.0 for the given file; the default file is a .tar.gz archive.
core::UpdateInfo update(std::string file = "Ondova-Pro-2.1.0-linux-x64.tar.gz") {
  return {"2.1.0", std::move(file), "https://dl.test/x", "Ondova-Pro", "Ondova-Pro"};
}

// --- addresses -----------------------------------------------------------------

TEST(TrayFlows, TheBrowserIsSentToTheseAddresses) {
  // The token mixes "/", "+", "=" and "&", so a missed encoding shows. The log check below looks
  // for both its raw prefix and its encoded prefix.
  const std::string token = "tok/+=&x";
  struct Case {
    std::string name;
    std::function<void(Flows&)> act;
    std::string expected;  // "{P}": the dashboard's port
  };
  const std::vector<Case> cases{
      {"sign-in", [](Flows& f) { f.tray().action_login(); },
       "http://platform.test/auth/"
       "login?redirect=http%3A%2F%2F127.0.0.1%3A{P}%2Fadmin%2Fauth%2Fweb-login%3Fstate%3Dst%252B1"},
      {"sign-out", [](Flows& f) { f.tray().action_logout(); },
       "http://platform.test/auth/logout?redirect=http%3A//platform.test/auth/login"},
      {"feedback", [](Flows& f) { f.tray().action_feedback(); }, "http://platform.test/dashboard/feedbacks"},
      {"user centre", [](Flows& f) { f.tray().action_console(); }, "http://platform.test/dashboard"},
      {"dashboard signed in",
       [&token](Flows& f) {
         f.account.token = token;
         f.tray().action_dashboard();
       },
       "http://127.0.0.1:{P}/admin/auth/web-login?session_token=tok%2F%2B%3D%26x&state=st%2B1"},
      {"dashboard signed out", [](Flows& f) { f.tray().action_dashboard(); }, "http://127.0.0.1:{P}/admin/dashboard"},
  };
  for (const auto& c : cases) {
    base::LogCapture logs("lumaro.app.tray");
    Flows f;
    f.service.running = true;
    f.dashboard_answers();
    // Each case gets a fresh Flows with the service running and the dashboard answering, so each
    // action opens exactly one address.
    c.act(f);
    const std::string expected =
        std::regex_replace(c.expected, std::regex(R"(\{P\})"), std::to_string(f.listening.port()));
    EXPECT_TRUE(Flows::wait([&] { return !f.browser.opened().empty(); })) << c.name;
    EXPECT_EQ(f.browser.opened(), std::vector<std::string>{expected}) << c.name;
    f.owned_tray.reset();  // joins the flows
    // Neither the raw nor the encoded token may appear in any tray log line.
    EXPECT_EQ(logs.text().find("tok/"), std::string::npos) << c.name << "\n" << logs.text();
    EXPECT_EQ(logs.text().find("tok%2F"), std::string::npos) << c.name << "\n" << logs.text();
  }
}

// Called on the test thread; rejected addresses never reach the recording browser.
TEST(TrayFlows, OnlyAbsoluteWebAddressesOpen) {
  Flows f;
  EXPECT_FALSE(f.tray().open_browser("/admin/dashboard"));
  EXPECT_FALSE(f.tray().open_browser("file:///etc/passwd"));
  EXPECT_TRUE(f.browser.opened().empty());
  EXPECT_TRUE(f.tray().open_browser("https://platform.test/x"));
}

TEST(TrayFlows, AddressesInLogsLoseTheSessionToken) {
  // Only the exact session_token parameter is masked, wherever it sits in the query; a parameter
  // whose name merely ends in session_token is left as it is.
  EXPECT_EQ(without_session_token("http://h/a?session_token=abc&state=1"), "http://h/a?session_token=***&state=1");
  EXPECT_EQ(without_session_token("http://h/a?x=1&session_token=abc"), "http://h/a?x=1&session_token=***");
  EXPECT_EQ(without_session_token("http://h/a?my_session_token=abc"), "http://h/a?my_session_token=abc");
}

// --- the loading page ------------------------------------------------------------

// The string literal assigned to `target` in the page, its \u escapes decoded.
std::string page_target(const std::string& html) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(html, m, std::regex(R"re(var target = "([^"\n]*)";)re")));
  std::string s = m[1];
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "\\u") == 0) {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 4), nullptr, 16));
      // Skips "u" and the four hex digits; the loop's ++i then passes the backslash.
      i += 5;
    } else if (s.compare(i, 2, "\\\\") == 0) {
      out += '\\';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST(LoadingPage, TheTargetIsAScriptStringThatNoMarkupCanEnd) {
  // The target holds both quote kinds, tags, a closing script tag and a trailing backslash, so it
  // round-trips only if each is escaped inside the script string.
  const std::string target = "http://127.0.0.1:8799/a?x=1&y='\"<b></script><script>alert(1)</script>\\";
  const std::string html = build_loading_html(target);
  EXPECT_EQ(page_target(html), target);
  // The page's own script element is the only one.
  std::size_t scripts = 0;
  // Counts closing script tags; only one means the target's "</script>" was escaped.
  for (std::size_t at = html.find("</script>"); at != std::string::npos; at = html.find("</script>", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u);
  EXPECT_NE(html.find(R"(x=1\u0026y=\u0027\u0022\u003cb\u003e)"), std::string::npos);
  EXPECT_NE(html.find("<title>岚舟 - 正在启动...</title>"), std::string::npos);
}

TEST(LoadingPage, FilesAreOwnerOnlyAndGoAfterTheirLifetimeOrWithTheirOwner) {
  base::TempDir dir("pages");
  std::filesystem::path kept;
  {
    // A 200 ms lifetime lets the removal be seen within the 3 s wait.
    LoadingPages pages(200ms, dir.path());
    const auto soon = pages.write_blocking("<p>1</p>");
    EXPECT_TRUE(std::regex_match(soon.filename().string(), std::regex(R"(ondova-loading-\w{6}\.html)")));
    struct stat st {};
    ASSERT_EQ(::stat(soon.c_str(), &st), 0);
    // Owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(soon);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<p>1</p>");
    EXPECT_TRUE(Flows::wait([&] { return !std::filesystem::exists(soon); }, 3));

    // A lifetime of an hour is still cut short when this LoadingPages object is destroyed at the
    // end of the block.
    LoadingPages long_lived(1h, dir.path());
    kept = long_lived.write_blocking("<p>2</p>");
    EXPECT_TRUE(std::filesystem::exists(kept));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TrayFlows, ADashboardNotAnsweringYetGetsTheLoadingPageUntilQuit) {
  Flows f("http://platform.test/", /*with_session=*/true);
  f.service.running = true;
  Socket refusing(false);
  // The reported port and the port after a restart both refuse, so ensure_dashboard restarts once
  // and times out with a port that never answers.
  f.service.dash.set(true, refusing.port(), refusing.port());  // a restart keeps refusing
  f.run();
  f.tray().action_dashboard();
  ASSERT_TRUE(Flows::wait([&] { return !f.browser.opened().empty(); }));
  const std::string opened = f.browser.opened().front();
  ASSERT_TRUE(opened.starts_with("file://")) << opened;
  const std::filesystem::path file = opened.substr(7);
  EXPECT_EQ(file.parent_path(), f.pages.path());
  std::ifstream in(file);
  EXPECT_EQ(page_target(std::string(std::istreambuf_iterator<char>(in), {})),
            "http://127.0.0.1:" + std::to_string(refusing.port()) + "/admin/dashboard");
  // Quitting the tray must remove the page file.
  f.tray().action_quit();
  f.runner.join();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// --- sign-in ----------------------------------------------------------------------

TEST(TrayFlows, WithoutAWebAddressThePlatformsPagesOnlyNotify) {
  // With no web address, sign-in, feedback and the user centre each give exactly one notice and
  // open nothing.
  Flows f("");
  f.tray().action_login();
  f.tray().action_feedback();
  f.tray().action_console();
  EXPECT_TRUE(Flows::wait([&] { return f.notices.seen().size() == 3; }));
  EXPECT_EQ(f.notices.seen(), std::vector<std::string>(3, "岚舟: 请先在配置中设置 web_url"));
  EXPECT_TRUE(f.browser.opened().empty());

  // No cached session, no administrator hook and no web address, so the launch takes the
  // splash-status branch.
  Flows launch("");  // a signed-out launch
  launch.run();
  EXPECT_TRUE(Flows::wait([&] {
    auto calls = launch.journal.calls();
    return std::find(calls.begin(), calls.end(), "splash:close") != calls.end();
  }));
  // The splash says why, then closes without its hint.
  const auto calls = launch.journal.calls();
  // The status must come before the close, so the search for the close starts at the status.
  const auto status = std::find(calls.begin(), calls.end(), "splash:未配置登录地址");
  ASSERT_NE(status, calls.end()) << ::testing::PrintToString(calls);
  EXPECT_NE(std::find(status, calls.end(), "splash:close"), calls.end()) << ::testing::PrintToString(calls);
  EXPECT_TRUE(launch.notices.saw("岚舟: 请先在配置中设置 web_url"));
}

// A launch without a cached session shows where the user signs in: the
// dashboard itself when a local administrator exists there, else the
// platform's sign-in page.
TEST(TrayFlows, ASignedOutLaunchOpensTheDashboardWhenALocalAdministratorExists) {
  struct Case {
    const char* name;
    std::string web;
    std::function<bool()> has_local_admin;
    std::string expected;  // "{P}": the dashboard's port
  };
  // The last case throws from the administrator check, which counts as no administrator, so the
  // platform's sign-in page opens.
  const std::vector<Case> cases{
      {"no administrator", "http://platform.test/", [] { return false; },
       "http://platform.test/auth/"
       "login?redirect=http%3A%2F%2F127.0.0.1%3A{P}%2Fadmin%2Fauth%2Fweb-login%3Fstate%3Dst%252B1"},
      {"an administrator", "http://platform.test/", [] { return true; }, "http://127.0.0.1:{P}/admin/dashboard"},
      {"an administrator, no web address", "", [] { return true; }, "http://127.0.0.1:{P}/admin/dashboard"},
      {"the check fails", "http://platform.test/", []() -> bool { throw std::runtime_error("unreadable"); },
       "http://platform.test/auth/"
       "login?redirect=http%3A%2F%2F127.0.0.1%3A{P}%2Fadmin%2Fauth%2Fweb-login%3Fstate%3Dst%252B1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flows f(c.web);
    // Set before run(), because tray() builds the tray from the hooks as they are at that moment.
    f.hooks.has_local_admin = c.has_local_admin;
    f.service.running = true;
    f.dashboard_answers();
    f.run();
    ASSERT_TRUE(Flows::wait([&] { return !f.browser.opened().empty(); }));
    // Quitting and joining first makes the list of opened addresses complete when it is compared.
    f.tray().action_quit();
    f.runner.join();
    const std::string expected =
        std::regex_replace(c.expected, std::regex(R"(\{P\})"), std::to_string(f.listening.port()));
    EXPECT_EQ(f.browser.opened(), std::vector<std::string>{expected});
  }
}

TEST(TrayFlows, TheWelcomeNamesTheUserAndTheServiceOnlyWhenItRuns) {
  struct Case {
    std::optional<boost::json::object> user;
    bool start_ok;
    std::string welcome;
  };
  // A failed start adds its failure notice between the prompt and the welcome and drops the
  // service-ready suffix.
  const std::vector<Case> cases{
      {boost::json::object{{"nickname", "测试用户"}, {"phone", "13800000000"}}, true, "✅ 欢迎 测试用户，服务已就绪"},
      {boost::json::object{{"nickname", ""}, {"phone", "13800000000"}}, true, "✅ 欢迎 13800000000，服务已就绪"},
      {std::nullopt, true, "✅ 登录成功，服务已就绪"},
      {boost::json::object{{"nickname", "测试用户"}}, false, "✅ 欢迎 测试用户"},
      {std::nullopt, false, "✅ 登录成功"},
  };
  for (const auto& c : cases) {
    Flows f;
    // The service is not running, so the sign-in flow starts it itself, and start_ok decides the
    // outcome.
    f.dashboard_answers();
    f.service.start_ok = c.start_ok;
    f.account.user = c.user;
    // The session appears on the third poll.
    f.account.appears_at = 3;
    f.tray().action_login();
    // has_session is set just before the welcome is sent, so the tray is reset, joining the flow,
    // before notices are compared.
    ASSERT_TRUE(f.wait([&] { return f.tray().app_state().has_session(); })) << c.welcome;
    f.owned_tray.reset();
    std::vector<std::string> expected{"岚舟: ⏳ 请在浏览器中登录岚舟..."};
    if (!c.start_ok)
      expected.push_back(
          "岚舟: ⚠️ 服务启动失败：端口被占用\n模型服务不可用，但登录仍可完成");
    expected.push_back("岚舟: " + c.welcome);
    EXPECT_EQ(f.notices.seen(), expected);
    EXPECT_EQ(f.account.token, "tok-new");
  }
}

TEST(TrayFlows, SignInOpensThePageOnlyOnceTheDashboardHoldsAPort) {
  {  // no port at all: no page
    Flows f;
    // Not running, no port and no port after a start: the flow ends before opening a page or
    // polling, as reads staying 0 shows.
    f.service.dash.set(false, std::nullopt, std::nullopt);
    f.tray().action_login();
    EXPECT_TRUE(f.wait_notice("岚舟: ⚠️ Dashboard 启动失败，请稍后重试"));
    f.owned_tray.reset();
    EXPECT_TRUE(f.browser.opened().empty());
    EXPECT_EQ(f.account.reads, 0);
  }
  {  // a port that does not answer yet: the page names it, with a warning
    Flows f;
    Socket refusing(false);
    f.service.dash.set(true, refusing.port(), refusing.port());
    f.tray().action_login();
    EXPECT_TRUE(f.wait_notice("岚舟: ⚠️ Dashboard 未就绪，登录后如未跳转请刷新页面"));
    ASSERT_EQ(f.browser.opened().size(), 1u);
    EXPECT_NE(f.browser.opened()[0].find("127.0.0.1%3A" + std::to_string(refusing.port()) + "%2F"), std::string::npos);
  }
}

TEST(TrayFlows, ASignInNeverCompletedTimesOut) {
  Flows f;
  f.service.running = true;
  f.dashboard_answers();
  // Five polls, then the timeout notice; reads counts every poll.
  f.timing.login_poll_attempts = 5;
  f.tray().action_login();
  EXPECT_TRUE(f.wait_notice("岚舟: ⏰ 登录超时，请重新点击登录"));
  EXPECT_EQ(f.account.reads, 5);
  EXPECT_FALSE(f.tray().app_state().has_session());
}

TEST(TrayFlows, QuitEndsASignInPollAtOnce) {
  Flows f("http://platform.test/", /*with_session=*/true);
  f.service.running = true;
  f.dashboard_answers();
  // A 30 s poll interval means the flow is asleep when the quit arrives. The join must finish well
  // within 5 s, so the sleep has to end on the stop request.
  f.timing.login_poll_interval = 30;
  f.run();
  f.tray().action_login();
  ASSERT_TRUE(f.wait_notice("岚舟: ⏳ 请在浏览器中登录岚舟..."));
  const auto before = std::chrono::steady_clock::now();
  f.tray().action_quit();
  f.runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// --- sign-out -----------------------------------------------------------------------

TEST(TrayFlows, SignOutEndsTheLocalSessionWhenThePlatformIsDown) {
  Flows f;
  f.service.running = true;
  f.account.token = "tok-1";
  // The platform does not confirm, yet the local session still ends and the service keeps running.
  f.account.platform_up = false;
  f.tray().app_state().set_session(true);
  f.tray().action_logout();
  EXPECT_TRUE(f.wait_notice("Lumaro: 已登出"));
  EXPECT_EQ(f.account.logouts, std::vector<std::string>{"tok-1"});
  EXPECT_TRUE(f.account.cleared);
  EXPECT_FALSE(f.tray().app_state().has_session());
  EXPECT_TRUE(f.service.running);
  for (const auto& call : f.journal.calls()) EXPECT_NE(call, "service:stop");
}

// --- updates --------------------------------------------------------------------------

TEST(TrayFlows, ManualUpdateCheck) {
  {
    Flows f;
    // The checker reports version 2.1.0 as available.
    f.updates.set_check(update());
    f.tray().action_check_update();
    EXPECT_TRUE(f.wait_notice("岚舟: 🎉 发现新版本 v2.1.0"));
    // set_update_available redraws before the notice is sent, so the menu already offers the
    // update.
    EXPECT_TRUE(f.menu_has("update_available"));
    EXPECT_EQ(f.notices.seen().front(), "岚舟: ⏳ 正在检查更新...");
  }
  {
    Flows f;
    f.tray().action_check_update();
    EXPECT_TRUE(f.wait_notice("岚舟: ✅ 当前已是最新版本"));
    EXPECT_FALSE(f.menu_has("update_available"));
  }
  {  // the product's checker until the platform link exists
    Flows f;
    // The notice ends with this checker's error text.
    core::NoUpdateChecker none;
    f.hooks.updates = &none;
    f.tray().action_check_update();
    EXPECT_TRUE(f.wait_notice("岚舟: ❌ 检查更新失败: 该功能尚未提供"));
  }
}

TEST(TrayFlows, TheLaunchChecksForUpdatesThenSyncsTheRegistry) {
  base::LogCapture logs("lumaro.app.tray");
  Flows f("http://platform.test", /*with_session=*/true);
  // These status fields make up the expected log line.
  f.registry.sync_status = {{"status", "up_to_date"}, {"app_count", 7}};
  const auto start = std::chrono::steady_clock::now();
  f.run();
  ASSERT_TRUE(f.wait_notice("岚舟: ✅ 当前已是最新版本"));
  // At least startup_update_delay plus update_notice_delay, 0.05 s each.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);  // the wait after launch and before the notice
  EXPECT_TRUE(logs.wait_for("Config scripts synced: 7 apps, status=up_to_date", 5s));
  EXPECT_TRUE(Flows::wait([&] { return f.registry.count("registry.close") == 1; }));
  // The registry is opened, synced once and closed, in that order.
  EXPECT_EQ(f.registry.calls(), (std::vector<std::string>{"registry.open", "sync", "registry.close"}));

  Flows found("http://platform.test", true);
  found.updates.set_check(update());
  // A sync that reports false still closes the client.
  found.registry.sync_result = false;
  found.run();
  ASSERT_TRUE(found.wait_notice("岚舟: 🎉 发现新版本 v2.1.0，欢迎下载更新"));
  EXPECT_TRUE(found.menu_has("update_available"));
  EXPECT_TRUE(Flows::wait([&] { return found.registry.count("registry.close") == 1; }));
}

TEST(TrayFlows, TheUpdateItemOffersTheInstaller) {
  {  // downloaded before: offered at once
    Flows f;
    f.updates.set_cached(update());
    // An installer already on disk skips the download, so the checker records no calls.
    f.updates.set_installer("/data/downloads/Ondova-Pro-2.1.0-linux-x64.tar.gz");
    f.tray().action_update_available();
    EXPECT_EQ(f.notices.seen(),
              std::vector<std::string>{"岚舟: ✅ Ondova-Pro v2.1.0 已下载完成！\n点击托盘菜单「安装更新」开始安装"});
    EXPECT_TRUE(f.updates.calls().empty());
    ASSERT_TRUE(f.tray().pending_install());
    EXPECT_EQ(f.tray().pending_install()->label, "Ondova-Pro v2.1.0");
    EXPECT_TRUE(f.menu_has("install_update"));
  }
  {  // downloaded now
    Flows f;
    f.updates.set_cached(update());
    f.tray().action_update_available();
    ASSERT_TRUE(Flows::wait([&] { return f.tray().pending_install().has_value(); }));
    // The path is installer_folder "/data/downloads" joined with the update's file name.
    EXPECT_EQ(f.tray().pending_install()->path, "/data/downloads/Ondova-Pro-2.1.0-linux-x64.tar.gz");
    EXPECT_EQ(f.updates.calls(), std::vector<std::string>{"download:2.1.0"});
    EXPECT_EQ(f.notices.seen().front(), "岚舟: ⏳ 正在下载更新...");
  }
  {  // a download that fails offers nothing
    Flows f;
    f.updates.set_cached(update());
    f.updates.set_download_result(false);
    f.tray().action_update_available();
    EXPECT_TRUE(f.wait_notice("岚舟: ⚠️ 更新下载失败，请稍后重试"));
    EXPECT_FALSE(f.tray().pending_install());
  }
  {
    Flows f;
    f.tray().action_update_available();
    EXPECT_EQ(f.notices.seen(), std::vector<std::string>{"岚舟: 未找到更新信息，请重试"});
  }
}

TEST(TrayFlows, InstallingLaunchesTheInstallerAndQuits) {
  {
    Flows f;
    f.tray().action_install_update();
    EXPECT_EQ(f.notices.seen(), std::vector<std::string>{"岚舟: 未找到待安装的更新文件"});
    EXPECT_TRUE(f.updates.calls().empty());
  }
  {  // started: the tray ends through its quit (which stops the service)
    Flows f("http://platform.test/", /*with_session=*/true);
    // The startup check is moved a minute away so it cannot interleave with the install.
    f.timing.startup_update_delay = 60;
    f.service.running = true;
    f.updates.set_cached(update("Ondova-Pro-2.1.0.AppImage"));
    f.updates.set_installer("/data/downloads/Ondova-Pro-2.1.0.AppImage");
    f.run();
    // The launch first marks the service running; the quit that follows the install must then stop
    // it.
    ASSERT_TRUE(Flows::wait([&] { return f.tray().app_state().service_running(); }));
    f.tray().action_update_available();
    f.tray().action_install_update();
    // The join returns only because the launched installer made the tray quit.
    f.runner.join();
    EXPECT_TRUE(f.notices.saw("岚舟: ⏳ 正在启动 Ondova-Pro v2.1.0 安装程序..."));
    EXPECT_EQ(f.updates.calls(), std::vector<std::string>{"launch:/data/downloads/Ondova-Pro-2.1.0.AppImage"});
    EXPECT_FALSE(f.service.running);
  }
  struct Case {
    std::string file;
    std::string notice;
  };
  for (const Case& c : std::vector<Case>{
           {"Ondova-Pro-2.1.0-linux-x64.tgz",
            "❌ 自动安装启动失败。\n请手动在终端中执行：\ntar -xzf /data/downloads/Ondova-Pro-2.1.0-linux-x64.tgz\ncd "
            "<解压目录> && sudo bash install.sh"},
           {"Ondova-Pro-2.1.0.AppImage", "❌ 安装程序启动失败，请手动运行:\n/data/downloads/Ondova-Pro-2.1.0.AppImage"},
       }) {
    Flows f;
    f.updates.set_cached(update(c.file));
    f.updates.set_installer("/data/downloads/" + c.file);
    // The launch fails, so the manual-steps notice is sent and the pending install stays.
    f.updates.set_launch_result(false);
    f.tray().action_update_available();
    f.tray().action_install_update();
    EXPECT_EQ(f.notices.seen().back(), "岚舟: " + c.notice);
    EXPECT_TRUE(f.tray().pending_install());
  }
}

// --- the dashboard action ------------------------------------------------------------------

TEST(TrayFlows, TheDashboardOpensBeforeAStoppedServiceStarts) {
  Flows f;
  // The dashboard is stopped but can start on the listening port, and the service is stopped. The
  // journal must show the dashboard start, then the browser open, then the service start.
  f.service.dash.set(false, std::nullopt, f.listening.port());
  f.tray().action_dashboard();
  ASSERT_TRUE(Flows::wait([&] { return f.service.running.load(); }));
  f.owned_tray.reset();
  const std::string page = "browser:http://127.0.0.1:" + std::to_string(f.listening.port()) + "/admin/dashboard";
  EXPECT_EQ(f.journal.calls(), (std::vector<std::string>{"dashboard:start", page, "service:start"}));
}

TEST(TrayFlows, ADashboardThatReportsRunningButRefusesIsRestarted) {
  Flows f;
  f.service.running = true;
  Socket dead(false);
  // Reports running on a refusing port and restarts onto the listening one, so the stop comes
  // before the start.
  f.service.dash.set(true, dead.port(), f.listening.port());
  f.tray().action_dashboard();
  ASSERT_TRUE(Flows::wait([&] { return !f.browser.opened().empty(); }));
  f.owned_tray.reset();
  const std::string page = "browser:http://127.0.0.1:" + std::to_string(f.listening.port()) + "/admin/dashboard";
  EXPECT_EQ(f.journal.calls(), (std::vector<std::string>{"dashboard:stop", "dashboard:start", page}));
}

TEST(TrayFlows, ADashboardThatNeverStartsIsReported) {
  Flows f;
  // The dashboard is neither running nor able to start. The flow reports the failure and returns
  // before its service-start step, so the service stays stopped.
  f.service.dash.set(false, std::nullopt, std::nullopt);
  f.tray().action_dashboard();
  EXPECT_TRUE(f.wait_notice("岚舟: ⚠️ Dashboard 启动失败，请稍后重试"));
  f.owned_tray.reset();
  EXPECT_TRUE(f.browser.opened().empty());
  EXPECT_FALSE(f.service.running);
}

}  // namespace
}  // namespace lumaro::app
