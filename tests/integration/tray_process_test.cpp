// Ondova-Pro without arguments: the tray process with its real gateway
// child (Ondova-Pro --server), on a temporary data directory.
#include "app/app_instance.h"
#include "app/port_manager.h"
#include "app/supervision_files.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/resources.h"
#include "base/run_coro.h"
#include "base/temp_dir.h"
#include "base/yaml.h"
#include "fakes/orvex_release.h"
#include "fakes/server_under_test.h"
#include "fakes/test_client.h"
#include "fakes/test_server.h"
#include "fakes/tray_under_test.h"
#include "http/client.h"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

namespace lumaro {
namespace {

namespace asio = boost::asio;
using fakes::eventually;
using fakes::TrayUnderTest;

int status_of(int port) {
  return base::run_coro([&]() -> asio::awaitable<int> {
    http::Client client(co_await asio::this_coro::executor);
    http::Timeouts t;
    t.connect = t.read = t.total = 3;
    http::ClientRequest request("GET", "http://127.0.0.1:" + std::to_string(port) + "/_service/status", {}, {}, t);
    auto r = co_await client.request(std::move(request));
    co_return r ? r.value().status : 0;
  }());
}

int status_of_path(int port, const std::string& path) {
  return base::run_coro([&]() -> asio::awaitable<int> {
    http::Client client(co_await asio::this_coro::executor);
    http::Timeouts t;
    t.connect = t.read = t.total = 2;
    http::ClientRequest request("GET", "http://127.0.0.1:" + std::to_string(port) + path, {}, {}, t);
    auto r = co_await client.request(std::move(request));
    co_return r ? r.value().status : 0;
  }());
}

std::optional<app::LockState> lock_of(const TrayUnderTest& t) {
  return app::AppInstanceManager(t.data_dir()).read_blocking();
}

std::string port_status(const TrayUnderTest& t) {
  auto s = app::PortManager(t.data_dir(), "/proc/self/exe", base::system_clock()).read_blocking();
  return s ? s->status : "";
}

// The tray is up: its record, a running service answering on the port.
bool serving(const TrayUnderTest& t, pid_t tray) {
  auto lock = lock_of(t);
  return lock && lock->tray && lock->tray->pid == tray && lock->server && lock->server->status == "running" &&
         t.server_pid() && lock->server->pid == *t.server_pid();
}

constexpr double START = 60;  // seconds: a sanitized gateway starts slowly on a loaded machine

// --help, -h and --version answer on standard output and exit 0; any other
// argument prints the usage on standard error and exits 2. None starts the
// tray, the gateway or a browser, or writes to the data directory.
TEST(TrayProcess, HelpAndVersionStartNothing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // what standard output begins with
    std::string err;  // what standard error begins with
  };
  const std::string usage = "Usage: Ondova-Pro [--server]\n";
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--server", "--help"}, 0, usage, ""},
      {{"--version"}, 0, "Ondova-Pro " + base::version() + "\n", ""},
      {{"--verbose"}, 2, "", "Ondova-Pro: unknown argument '--verbose'\n\n" + usage},
      {{"--server", "extra"}, 2, "", "Ondova-Pro: unknown argument 'extra'\n\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    base::TempDir root("lumaro-args");
    std::filesystem::create_directories(root / "bin");
    const auto browser = root / "bin" / "xdg-open";
    std::ofstream(browser) << "#!/bin/sh\necho \"$@\" >> '" << (root / "browser.log").string() << "'\n";
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    base::process::ProcessOptions options;
    options.argv = {LUMARO_GATEWAY_BINARY};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.env = std::map<std::string, std::string>{{"PATH", (root / "bin").string() + ":/usr/bin:/bin"},
                                                     {"HOME", (root / "home").string()},
                                                     {"ONDOVA_SERVER_DATA_DIR", (root / "data").string()},
                                                     {"ONDOVA_SERVER_LOG_DIR", (root / "logs").string()},
                                                     {"LU_WEB_URL", "http://127.0.0.1:9"}};
    for (const char* inherited : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(inherited)) (*options.env)[inherited] = value;
    }
    options.timeout_seconds = 30;
    auto result = base::process::run_blocking(options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_TRUE(result.out.starts_with(c.out)) << result.out;
    if (c.out.empty()) {
      EXPECT_EQ(result.out, "");
    }
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "");
    }
    if (c.out == usage) {
      for (const char* named : {"--server", "ONDOVA_SERVER_DATA_DIR", "LU_HOST", "LU_PORT", "LU_SERVICE_TOKEN"}) {
        EXPECT_NE(result.out.find(named), std::string::npos) << named;
      }
    }
    for (const char* made : {"data", "logs", "home", "browser.log"}) {
      EXPECT_FALSE(std::filesystem::exists(root / made)) << made;
    }
  }
}

TEST(TrayProcess, SupervisesItsGatewayChild) {
  TrayUnderTest t(LUMARO_GATEWAY_BINARY);
  const int first = t.launch();
  ASSERT_TRUE(eventually([&] { return serving(t, t.pid(first)); }, START)) << t.log_text();
  const pid_t child = *t.server_pid();
  EXPECT_EQ(status_of(t.service_port()), 200);
  EXPECT_EQ(port_status(t), "active");
  // The dashboard is up: pre-started, or started first by the sign-in page
  // that a signed-out launch opens (its callback names the dashboard's port).
  EXPECT_TRUE(eventually(
      [&] {
        const std::string log = t.log_text();
        return log.find("Dashboard started → http://127.0.0.1:") != std::string::npos ||
               log.find("Login URL: ") != std::string::npos;
      },
      START))
      << t.log_text();

  // A second tray gives way.
  const int second = t.launch();
  auto exited = t.wait_exit(second, 30);
  ASSERT_TRUE(exited) << t.log_text();
  EXPECT_EQ(exited->exit_code, 0);
  EXPECT_TRUE(t.wait_for_log("⚠️  岚舟已在运行中，请检查系统托盘", 5));
  EXPECT_EQ(lock_of(t)->tray->pid, t.pid(first));
  // Without a tray icon to look at, it names the running instance and where
  // its dashboard answers.
  EXPECT_TRUE(t.wait_for_log("   运行中的实例：PID " + std::to_string(t.pid(first)) + "\n", 5)) << t.log_text();
  std::smatch dashboard;
  const std::string log = t.log_text();
  ASSERT_TRUE(
      std::regex_search(log, dashboard, std::regex("   Dashboard：http://127\\.0\\.0\\.1:(\\d+)/admin/dashboard\n")))
      << log;
  EXPECT_EQ(status_of_path(std::stoi(dashboard[1]), "/admin/auth/login"), 200);

  // A killed service is restarted.
  ::kill(child, SIGKILL);
  EXPECT_TRUE(t.wait_for_notice("岚舟 ⚠️ 服务异常停止，正在自动重启 (1/3)...", 10)) << t.log_text();
  ASSERT_TRUE(eventually([&] { return t.server_pid() && *t.server_pid() != child && serving(t, t.pid(first)); }, 30))
      << t.log_text();
  EXPECT_EQ(status_of(t.service_port()), 200);
  const pid_t restarted = *t.server_pid();

  // SIGTERM quits: the service stopped through its endpoint.
  t.signal(first, SIGTERM);
  exited = t.wait_exit(first, 60);
  ASSERT_TRUE(exited) << t.log_text();
  EXPECT_EQ(exited->exit_code, 0) << t.log_text();
  EXPECT_TRUE(t.wait_for_log("Service stopped (via IPC)", 1)) << t.log_text();
  EXPECT_TRUE(eventually([&] { return fakes::process_ended(restarted); }, 10));
  auto lock = lock_of(t).value();
  EXPECT_FALSE(lock.tray);
  EXPECT_EQ(lock.server->status, "stopped");
  EXPECT_EQ(port_status(t), "released") << t.log_text();
  auto user = base::yaml::load_file_blocking(t.data_dir() / "user_config.yaml");
  EXPECT_EQ(user.at("server").at("was_running"), true);
}

TEST(TrayProcess, TheServiceOutlivesAKilledTrayAndIsAdopted) {
  TrayUnderTest t(LUMARO_GATEWAY_BINARY);
  const int first = t.launch();
  ASSERT_TRUE(eventually([&] { return serving(t, t.pid(first)); }, START)) << t.log_text();
  const pid_t child = *t.server_pid();
  t.signal(first, SIGKILL);
  ASSERT_TRUE(t.wait_exit(first, 10));
  EXPECT_EQ(status_of(t.service_port()), 200);

  const int next = t.launch();
  ASSERT_TRUE(eventually([&] { return serving(t, t.pid(next)); }, START)) << t.log_text();
  EXPECT_EQ(*t.server_pid(), child);  // adopted, not started again
  t.signal(next, SIGTERM);
  auto exited = t.wait_exit(next, 60);
  ASSERT_TRUE(exited) << t.log_text();
  EXPECT_EQ(exited->exit_code, 0);
  EXPECT_TRUE(eventually([&] { return fakes::process_ended(child); }, 10)) << t.log_text();
}

// The data directory a gateway's status names; "" when it does not answer.
std::string data_dir_named(int port) {
  return base::run_coro([&]() -> asio::awaitable<std::string> {
    http::Client client(co_await asio::this_coro::executor);
    http::Timeouts t;
    t.connect = t.read = t.total = 3;
    http::ClientRequest request("GET", "http://127.0.0.1:" + std::to_string(port) + "/_service/status", {}, {}, t);
    auto r = co_await client.request(std::move(request));
    if (!r || r.value().status != 200) co_return "";
    auto body = base::json::parse_object(r.value().body);
    co_return body ? base::json::get_string(*body, "data_dir") : "";
  }());
}

// A second installation whose port.state and server.pid name the first
// one's running gateway (a copied data directory): its tray neither adopts
// nor signals that gateway, serves its own on another port, and stops only
// its own at quit.
TEST(TrayProcess, AnotherDataDirectorysGatewayIsNeitherAdoptedNorSignalled) {
  TrayUnderTest first(LUMARO_GATEWAY_BINARY);
  const int a = first.launch();
  ASSERT_TRUE(eventually([&] { return serving(first, first.pid(a)); }, START)) << first.log_text();
  const pid_t first_gateway = *first.server_pid();
  const int first_port = first.service_port();

  TrayUnderTest second(LUMARO_GATEWAY_BINARY);
  base::files::atomic_write_blocking(
      second.data_dir() / "port.state",
      "allocated_port: " + std::to_string(first_port) + "\nport_range:\n- 8788\n- 8988\nstatus: active\nversion: 1\n");
  base::files::atomic_write_blocking(second.data_dir() / "server.pid", std::to_string(first_gateway));
  const int b = second.launch();
  ASSERT_TRUE(
      eventually([&] { return serving(second, second.pid(b)) && *second.server_pid() != first_gateway; }, START))
      << second.log_text();
  const auto second_port =
      app::PortManager(second.data_dir(), "/proc/self/exe", base::system_clock()).get_allocated_port();
  ASSERT_TRUE(second_port);
  EXPECT_NE(*second_port, first_port);
  EXPECT_TRUE(std::filesystem::equivalent(data_dir_named(*second_port), second.data_dir()));
  EXPECT_TRUE(std::filesystem::equivalent(data_dir_named(first_port), first.data_dir()));

  second.signal(b, SIGTERM);
  auto exited = second.wait_exit(b, 60);
  ASSERT_TRUE(exited) << second.log_text();
  EXPECT_EQ(exited->exit_code, 0) << second.log_text();
  const std::string log = second.log_text();
  EXPECT_EQ(log.find("Adopted port " + std::to_string(first_port)), std::string::npos) << log;
  EXPECT_EQ(log.find("→ pid=" + std::to_string(first_gateway) + " "), std::string::npos) << log;
  EXPECT_EQ(log.find("(PID " + std::to_string(first_gateway) + ")"), std::string::npos) << log;
  EXPECT_FALSE(fakes::process_ended(first_gateway));
  EXPECT_EQ(status_of(first_port), 200);
  EXPECT_TRUE(serving(first, first.pid(a))) << first.log_text();
}

// A listener of user nobody (65534) on a loopback port of its own: it
// answers every request with `answer` and reports each request's first
// line. Forked from this threaded test, the child makes system calls only.
class OtherUsersListener {
 public:
  explicit OtherUsersListener(const std::string& answer) {
    int port_pipe[2], request_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(request_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) serve(answer.data(), answer.size(), port_pipe[1], request_pipe[1]);
    ::close(port_pipe[1]);
    ::close(request_pipe[1]);
    requests_ = request_pipe[0];
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port)) port_ = port;
    ::close(port_pipe[0]);
  }
  ~OtherUsersListener() {
    ::kill(pid_, SIGKILL);  // our own child, not yet reaped: the pid is still its
    ::waitpid(pid_, nullptr, 0);
    ::close(requests_);
  }
  OtherUsersListener(const OtherUsersListener&) = delete;
  OtherUsersListener& operator=(const OtherUsersListener&) = delete;

  // 0 when the listener could not start.
  int port() const { return port_; }
  // The first lines of the requests it received so far.
  std::string requests() const {
    ::fcntl(requests_, F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(requests_, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

 private:
  [[noreturn]] static void serve(const char* answer, std::size_t size, int port_out, int requests_out) {
    constexpr long NOBODY = 65534;
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, NOBODY) != 0 ||
        ::syscall(SYS_setuid, NOBODY) != 0)
      ::_exit(1);
    // Created after the change of user: the kernel's table names nobody as its owner.
    const int listener = static_cast<int>(::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::syscall(SYS_bind, listener, &address, sizeof address) != 0 ||
        ::syscall(SYS_listen, listener, 16) != 0 || ::syscall(SYS_getsockname, listener, &address, &length) != 0)
      ::_exit(1);
    const std::uint16_t port = ntohs(address.sin_port);
    ::syscall(SYS_write, port_out, &port, sizeof port);
    for (;;) {
      const int client = static_cast<int>(::syscall(SYS_accept, listener, nullptr, nullptr));
      if (client < 0) continue;
      char head[4096];
      const long n = ::syscall(SYS_read, client, head, sizeof head);
      if (n > 0) {
        long line = 0;
        while (line < n && head[line] != '\r') ++line;
        ::syscall(SYS_write, requests_out, head, line);
        ::syscall(SYS_write, requests_out, "\n", 1);
        ::syscall(SYS_write, client, answer, size);
      }
      ::syscall(SYS_close, client);
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int requests_ = -1;
};

// Another local user listens on the recorded port and answers the status
// probe with this data directory's name: the tray does not take it for its
// gateway, serves its own on another port, and never asks it to stop.
TEST(TrayProcess, AnotherUsersListenerOnTheRecordedPortIsNotTakenForTheGateway) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another user (nobody, 65534) here";
  TrayUnderTest t(LUMARO_GATEWAY_BINARY);
  const std::string status =
      R"({"status": "running", "data_dir": )" + base::json::dump(boost::json::value(t.data_dir().string())) + "}";
  OtherUsersListener foreign("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(status.size()) + "\r\nConnection: close\r\n\r\n" + status);
  ASSERT_NE(foreign.port(), 0);
  // The tray's own port comes from a range of this test's, not from 8788-8988,
  // where other tests' gateways may take a port between its scan and its bind.
  const fakes::PortHold first(app::DEFAULT_PORT);
  const int low = fakes::free_port();
  base::files::atomic_write_blocking(t.data_dir() / "port.state", "allocated_port: " + std::to_string(foreign.port()) +
                                                                      "\nport_range:\n- " + std::to_string(low) +
                                                                      "\n- " + std::to_string(low + 10) +
                                                                      "\nstatus: active\nversion: 1\n");
  const int tray = t.launch();
  ASSERT_TRUE(eventually([&] { return serving(t, t.pid(tray)); }, START)) << t.log_text();
  const auto own = app::PortManager(t.data_dir(), "/proc/self/exe", base::system_clock()).get_allocated_port();
  ASSERT_TRUE(own);
  EXPECT_NE(*own, foreign.port());
  EXPECT_TRUE(std::filesystem::equivalent(data_dir_named(*own), t.data_dir()));
  EXPECT_NE(t.log_text().find("Port " + std::to_string(foreign.port()) + " is held by another program"),
            std::string::npos)
      << t.log_text();

  t.signal(tray, SIGTERM);
  auto exited = t.wait_exit(tray, 60);
  ASSERT_TRUE(exited) << t.log_text();
  EXPECT_EQ(exited->exit_code, 0) << t.log_text();
  const std::string asked = foreign.requests();
  EXPECT_NE(asked.find("GET /_service/status"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("/_service/stop"), std::string::npos) << asked;
}

// The dashboard's port, once the tray has logged its start.
std::optional<std::uint16_t> dashboard_port(const TrayUnderTest& t) {
  static const std::regex started("Dashboard started → http://127\\.0\\.0\\.1:(\\d+)");
  std::smatch m;
  const std::string log = t.log_text();
  if (!std::regex_search(log, m, started)) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

// A gateway started by hand on the configured port, with no port.state, is
// adopted by the tray. The dashboard's LAN switch stops it; the watchdog
// starts the tray's own gateway on the new bind host and on that same port,
// the one agents were given, and the dashboard's health view agrees.
TEST(TrayProcess, TheLanSwitchBringsAnAdoptedGatewayBackOnItsPort) {
  base::TempDir config("lumaro-tray-config");
  const std::string token = "tray-lan-token";
  TrayUnderTest t(LUMARO_GATEWAY_BINARY,
                  {{"ONDOVA_SERVER_CONFIG_DIR", config.path().string()}, {"LU_SERVICE_TOKEN", token}});
  const int port = t.service_port();
  std::filesystem::remove(t.data_dir() / "port.state");
  std::ofstream(config.path() / "default.yaml") << "server: {host: 127.0.0.1, port: " << port << "}\n";
  fakes::ServerUnderTestOptions by_hand;
  by_hand.env = {{"ONDOVA_SERVER_DATA_DIR", t.data_dir().string()},
                 {"ONDOVA_SERVER_CONFIG_DIR", config.path().string()},
                 {"LU_PORT", std::to_string(port)}};
  by_hand.ready_timeout = START;
  fakes::ServerUnderTest outside(LUMARO_GATEWAY_BINARY, by_hand);

  t.launch();
  // Found running at launch: its port becomes the recorded one.
  auto recorded = [&] {
    return app::PortManager(t.data_dir(), "/proc/self/exe", base::system_clock()).get_allocated_port();
  };
  ASSERT_TRUE(eventually([&] { return recorded() == port; }, START)) << t.log_text();
  std::optional<std::uint16_t> dash;
  ASSERT_TRUE(eventually([&] { return (dash = dashboard_port(t)).has_value(); }, START)) << t.log_text();
  const http::Headers admin{{"X-Service-Token", token}, {"Content-Type", "application/json"}};
  auto toggled = fakes::call_local(*dash, "POST", "/admin/lan-toggle", admin, R"({"enabled": true})");
  ASSERT_EQ(toggled.status, 200) << toggled.body;
  EXPECT_EQ(base::json::parse_object(toggled.body).value_or(boost::json::object{})["restarting"], true);
  ASSERT_TRUE(outside.wait_for_exit(START)) << outside.stderr_text();
  ASSERT_TRUE(t.wait_for_notice("岚舟 ⚠️ 服务异常停止，正在自动重启 (1/3)...", START))
      << t.log_text();

  // Whenever the health view says alive, the gateway answers on the port.
  boost::json::object seen;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = fakes::call_local(*dash, "GET", "/admin/service-health", admin);
        seen = base::json::parse_object(r.body).value_or(boost::json::object{});
        return seen["alive"] == true;
      },
      START))
      << t.log_text();
  EXPECT_EQ(seen["host"], "0.0.0.0");
  EXPECT_EQ(status_of(port), 200) << t.log_text();
  EXPECT_EQ(status_of_path(port, "/health"), 200);
  EXPECT_EQ(recorded(), port);
  ASSERT_TRUE(lock_of(t) && lock_of(t)->server);
  EXPECT_EQ(lock_of(t)->server->host, "0.0.0.0");
}

// port.state names `low`, which another program holds, with `status`: the
// gateway moves. Its new port comes from a range of the test's own above
// `low` (8788 held), not from 8788-8988, where other tests' gateways may
// take a port.
struct TakenRecordedPort {
  TakenRecordedPort(const TrayUnderTest& t, const std::string& status) {
    base::files::atomic_write_blocking(t.data_dir() / "port.state", "allocated_port: " + std::to_string(low) +
                                                                        "\nport_range:\n- " + std::to_string(low) +
                                                                        "\n- " + std::to_string(low + 10) +
                                                                        "\nstatus: " + status + "\nversion: 1\n");
  }
  const fakes::PortHold first{app::DEFAULT_PORT};
  const int low = fakes::free_port();
  const fakes::PortHold other_program{static_cast<std::uint16_t>(low)};
};

// The port agents were given is held by another program while the tray is
// stopped: the tray starts its gateway on another port, says so in its log
// with the port that was taken, the overview warns, and an app configured
// at the old port is listed as needing to be applied again.
TEST(TrayProcess, AMoveAwayFromATakenPortIsWarnedAndTheAppsLeftBehindNeedApplying) {
  const std::string token = "tray-move-token";
  TrayUnderTest t(LUMARO_GATEWAY_BINARY, {{"LU_SERVICE_TOKEN", token}});
  const TakenRecordedPort taken(t, "released");
  const int low = taken.low;
  // Claude Code, configured at the old port.
  const auto claude = t.bin_dir() / "claude";
  std::ofstream(claude) << "#!/bin/sh\necho '2.1.0 (Claude Code)'\n";
  std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(t.home() / ".claude");
  std::ofstream(t.home() / ".claude" / "settings.json")
      << R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:)" << low << R"(", "ANTHROPIC_API_KEY": "lu-old"}})";

  const int tray = t.launch();
  ASSERT_TRUE(eventually([&] { return serving(t, t.pid(tray)); }, START)) << t.log_text();
  const auto moved = app::PortManager(t.data_dir(), "/proc/self/exe", base::system_clock()).get_allocated_port();
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, low);
  EXPECT_NE(t.log_text().find("[WARNING] lumaro.app.port_manager: Port " + std::to_string(low) +
                              " is held by another program; the gateway moves to port " + std::to_string(*moved)),
            std::string::npos)
      << t.log_text();

  std::optional<std::uint16_t> dash;
  ASSERT_TRUE(eventually([&] { return (dash = dashboard_port(t)).has_value(); }, START)) << t.log_text();
  const http::Headers admin{{"X-Service-Token", token}};
  auto overview = base::json::parse_object(fakes::call_local(*dash, "GET", "/admin/overview/data", admin).body);
  ASSERT_TRUE(overview);
  boost::json::object warned;
  for (const auto& a : overview->at("alerts").as_array())
    if (a.at("type") == "port_moved") warned = a.as_object();
  EXPECT_EQ(warned["from"], low) << base::json::dump(*overview);
  EXPECT_EQ(warned["port"], *moved);
  EXPECT_EQ(warned["severity"], "warning");

  auto listed = base::json::parse_object(fakes::call_local(*dash, "GET", "/admin/config-apps/list", admin).body);
  ASSERT_TRUE(listed);
  boost::json::object claude_code;
  for (const auto& a : listed->at("apps").as_array())
    if (a.at("id") == "claude-code") claude_code = a.as_object();
  ASSERT_FALSE(claude_code.empty());
  EXPECT_EQ(claude_code["installed"], true) << base::json::dump(claude_code);
  EXPECT_EQ(claude_code["needs_apply"], true) << base::json::dump(claude_code);
  EXPECT_EQ(claude_code["gateway_port"], *moved);
  EXPECT_EQ(claude_code["detected"].at("gateway_ports"), (boost::json::array{low}));
  EXPECT_EQ(base::json::get_string(claude_code, "needs_apply_note"),
            "配置指向端口 " + std::to_string(low) + "，网关现在在端口 " + std::to_string(*moved));
}

// The gateways serving the tray's data directory now: its binary's service
// processes started for that directory.
std::vector<pid_t> gateways_of(const TrayUnderTest& t) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (app::is_our_service_process(pid, t.binary(), t.data_dir())) found.push_back(pid);
  }
  return found;
}

// The dashboard's overview (GET /admin/overview/data) with the service token.
boost::json::object overview_of(std::uint16_t dashboard, const std::string& token) {
  auto r = fakes::call_local(dashboard, "GET", "/admin/overview/data", {{"X-Service-Token", token}});
  return base::json::parse_object(r.body).value_or(boost::json::object{});
}

// The overview's alerts of one type.
std::vector<boost::json::object> alerts_of(const boost::json::object& overview, const std::string& type) {
  std::vector<boost::json::object> found;
  if (const auto* alerts = overview.if_contains("alerts"); alerts && alerts->is_array())
    for (const auto& a : alerts->get_array())
      if (a.is_object() && base::json::get_string(a.as_object(), "type") == type) found.push_back(a.as_object());
  return found;
}

// A default.yaml broken by hand (a flow map never closed) leaves the tray
// up: its notice and the dashboard's overview name the file and the line,
// no gateway is started on it, and the file stays as the user left it.
TEST(TrayProcess, ABrokenDefaultYamlIsReportedAndLeftAsItIs) {
  const std::string token = "tray-broken-config-token";
  TrayUnderTest t(LUMARO_GATEWAY_BINARY, {{"LU_SERVICE_TOKEN", token}});
  const std::filesystem::path file = t.data_dir() / "default.yaml";
  const std::string broken = "server:\n  host: 127.0.0.1\nmodels: {flash: m1, pro: m2\nlogging:\n  level: INFO\n";
  base::files::atomic_write_blocking(file, broken);

  const int tray = t.launch();
  // The parser finds the map unclosed where the next key starts.
  const std::string reason = "配置文件无法加载（文件未改动）: " + file.string() +
                             ": invalid YAML at line 4, column 8: end of map flow not found";
  ASSERT_TRUE(t.wait_for_notice("岚舟 服务自动启动失败: " + reason, START)) << t.log_text();
  std::optional<std::uint16_t> dash;
  ASSERT_TRUE(eventually([&] { return (dash = dashboard_port(t)).has_value(); }, START)) << t.log_text();
  const http::Headers admin{{"X-Service-Token", token}};
  auto overview = base::json::parse_object(fakes::call_local(*dash, "GET", "/admin/overview/data", admin).body);
  ASSERT_TRUE(overview);
  std::string stopped;
  for (const auto& a : overview->at("alerts").as_array())
    if (a.at("type") == "gateway_stopped") stopped = base::json::get_string(a.as_object(), "message");
  EXPECT_EQ(stopped, "网关未运行：" + reason) << base::json::dump(*overview);
  // The defaults it runs on are not the user's: nothing drawn from their models.
  EXPECT_TRUE(alerts_of(*overview, "main_model_unserved").empty()) << base::json::dump(*overview);
  EXPECT_EQ(overview->at("status").at("running"), false);
  EXPECT_EQ(t.server_pid(), std::nullopt);
  EXPECT_TRUE(gateways_of(t).empty());

  t.signal(tray, SIGTERM);
  auto exited = t.wait_exit(tray, 60);
  ASSERT_TRUE(exited) << t.log_text();
  EXPECT_EQ(exited->exit_code, 0) << t.log_text();
  EXPECT_FALSE(lock_of(t)->tray) << "the instance lock was left behind";
  EXPECT_EQ(base::files::read_text_blocking(file), broken);
}

// A configuration file broken by hand while the gateway runs, then the
// gateway killed: each of the watchdog's restarts names the file and line
// (notice and overview) and starts nothing, the overview draws nothing from
// models the files no longer say, and the file stays as the user left it.
// Mended (with a provider for the main models), the menu's start serves,
// and the tray runs on what the files say now.
class TrayBrokenWhileRunning : public ::testing::TestWithParam<const char*> {};

TEST_P(TrayBrokenWhileRunning, EachRestartNamesTheFileAndTheMendedFileServes) {
  const std::string token = "tray-broken-later-token";
  TrayUnderTest t(LUMARO_GATEWAY_BINARY, {{"LU_SERVICE_TOKEN", token}});
#if defined(__SANITIZE_THREAD__)
  const bool menu = false;  // GTK does not run under ThreadSanitizer
#else
  const bool menu = TrayUnderTest::display_available();
#endif
  // The menu's start needs the tray drawn; without it the test ends once
  // the watchdog has given up.
  if (menu) t.start_display();
  const int tray = t.launch();
  ASSERT_TRUE(eventually([&] { return serving(t, t.pid(tray)); }, START)) << t.log_text();
  const pid_t child = *t.server_pid();
  std::optional<std::uint16_t> dash;
  ASSERT_TRUE(eventually([&] { return (dash = dashboard_port(t)).has_value(); }, START)) << t.log_text();
  // The shipped main models, which no provider serves yet: the user's own
  // configuration, alerted.
  EXPECT_EQ(alerts_of(overview_of(*dash, token), "main_model_unserved").size(), 3u);

  const std::filesystem::path file = t.data_dir() / GetParam();
  const std::string before = base::files::read_text_blocking(file).value_or("");
  const std::string broken = "server:\n  host: 127.0.0.1\nmodels: {flash: m1, pro: m2\nlogging:\n  level: INFO\n";
  base::files::atomic_write_blocking(file, broken, 0600);
  ::kill(child, SIGKILL);

  const std::string reason = "配置文件无法加载（文件未改动）: " + file.string() +
                             ": invalid YAML at line 4, column 8: end of map flow not found";
  ASSERT_TRUE(t.wait_for_notice("岚舟 ❌ 服务多次重启失败，请手动检查", START)) << t.log_text();
  std::vector<std::string> failed;
  for (const auto& n : t.notices())
    if (n.starts_with("岚舟 ⚠️ 自动重启失败: ")) failed.push_back(n);
  EXPECT_EQ(failed, std::vector<std::string>(3, "岚舟 ⚠️ 自动重启失败: " + reason)) << t.log_text();
  const auto overview = overview_of(*dash, token);
  const auto stopped = alerts_of(overview, "gateway_stopped");
  ASSERT_EQ(stopped.size(), 1u) << base::json::dump(overview);
  EXPECT_EQ(base::json::get_string(stopped[0], "message"), "网关未运行：" + reason);
  EXPECT_TRUE(alerts_of(overview, "main_model_unserved").empty()) << base::json::dump(overview);
  EXPECT_EQ(overview.at("status").at("running"), false);
  // Nothing spawned: the record still names the killed gateway.
  EXPECT_EQ(t.server_pid(), child);
  EXPECT_TRUE(gateways_of(t).empty());
  EXPECT_EQ(base::files::read_text_blocking(file), broken);
  if (!menu) return;

  const std::string provider =
      "  acme: {openai_url: 'http://127.0.0.1:9/v1', models: [doubao-seed-2-0-lite-260428, deepseek-v4-flash-260425, "
      "deepseek-v4-pro-260425]}\n";
  std::string mended = before;
  if (file.filename() == "default.yaml") {
    const auto at = mended.find("providers: {}\n");
    ASSERT_NE(at, std::string::npos) << mended;
    mended.replace(at, std::string("providers: {}\n").size(), "providers:\n" + provider);
  } else {
    mended += "providers:\n" + provider;
  }
  base::files::atomic_write_blocking(file, mended, 0600);
  // Enabled once the watchdog's give-up has reached the menu.
  ASSERT_TRUE(eventually(
      [&] {
        try {
          t.probe_ok("click start");
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      30))
      << t.log_text();
  ASSERT_TRUE(eventually([&] { return t.server_pid() != child && serving(t, t.pid(tray)); }, START)) << t.log_text();
  EXPECT_EQ(status_of(t.service_port()), 200) << t.log_text();
  const auto serving_overview = overview_of(*dash, token);
  EXPECT_TRUE(alerts_of(serving_overview, "gateway_stopped").empty()) << base::json::dump(serving_overview);
  EXPECT_TRUE(alerts_of(serving_overview, "main_model_unserved").empty()) << base::json::dump(serving_overview);
}

INSTANTIATE_TEST_SUITE_P(TrayProcess, TrayBrokenWhileRunning, ::testing::Values("default.yaml", "user_config.yaml"),
                         [](const auto& info) {
                           return std::string(info.param) == "default.yaml" ? "DefaultYaml" : "UserConfigYaml";
                         });

// A tray killed while its gateway starts on the port it moves to (the
// recorded and active one taken; the gateway held before it answers) leaves that
// gateway where port.state does not point. The next tray finds it by the
// server record and adopts it once it answers, instead of starting a second
// gateway on the same data directory; its quit ends it.
TEST(TrayProcess, AGatewayLeftStartingOnANewPortIsAdoptedNotDoubled) {
  TrayUnderTest t(LUMARO_GATEWAY_BINARY);
  const TakenRecordedPort taken(t, "active");
  const int low = taken.low;
  auto recorded_port = [&] {
    return app::PortManager(t.data_dir(), "/proc/self/exe", base::system_clock()).get_allocated_port();
  };
  const int killed = t.launch();
  pid_t left = 0;
  int moved = 0;
  ASSERT_TRUE(eventually(
      [&] {
        auto lock = lock_of(t);
        if (!lock || !lock->server || lock->server->status != "starting" || !lock->server->pid || !lock->server->port)
          return false;
        left = static_cast<pid_t>(*lock->server->pid);
        moved = static_cast<int>(*lock->server->port);
        return true;
      },
      START))
      << t.log_text();
  // The tray held first, so that it cannot record the port once the gateway
  // answers; the gateway held once it listens, before it answers anyone.
  ::kill(t.pid(killed), SIGSTOP);
  ASSERT_TRUE(app::is_our_service_process(left, t.binary(), t.data_dir()));
  struct KillLeft {
    std::optional<base::process::ProcessIdentity> id;
    ~KillLeft() {
      if (id) base::process::signal_recorded_blocking(*id, SIGKILL);
    }
  } kill_left{base::process::read_identity_blocking(left)};
  ASSERT_NE(moved, low);
  ASSERT_TRUE(eventually([&] { return app::is_port_in_use("127.0.0.1", moved); }, START)) << t.log_text();
  ::kill(left, SIGSTOP);
  t.signal(killed, SIGKILL);
  ASSERT_TRUE(t.wait_exit(killed, 10));
  ASSERT_EQ(recorded_port(), low);

  const int next = t.launch();
  ::kill(left, SIGCONT);
  ASSERT_TRUE(eventually([&] { return serving(t, t.pid(next)); }, START)) << t.log_text();
  EXPECT_EQ(t.server_pid(), left);
  EXPECT_EQ(gateways_of(t), std::vector<pid_t>{left});
  EXPECT_EQ(recorded_port(), moved);
  EXPECT_EQ(status_of(moved), 200);

  t.signal(next, SIGTERM);
  auto exited = t.wait_exit(next, 60);
  ASSERT_TRUE(exited) << t.log_text();
  EXPECT_EQ(exited->exit_code, 0) << t.log_text();
  EXPECT_TRUE(eventually([&] { return fakes::process_ended(left); }, 10)) << t.log_text();
  EXPECT_TRUE(gateways_of(t).empty());
}

// A configured local provider is started about 15 s after launch, and quit
// leaves no server of it running.
TEST(TrayProcess, StartsConfiguredLocalServersAndStopsThemAtQuit) {
  base::TempDir home("lumaro-tray-home");
  const std::filesystem::path config_dir = home.path() / "config";
  std::filesystem::create_directories(config_dir);
  TrayUnderTest t(LUMARO_GATEWAY_BINARY,
                  {{"HOME", home.path().string()}, {"ONDOVA_SERVER_CONFIG_DIR", config_dir.string()}});
  const std::filesystem::path runner_dir = t.data_dir() / "orvex" / "linux-cpu";
  std::filesystem::create_directories(runner_dir / "deps" / "linux-cpu" / "bin");
  {
    std::ofstream(runner_dir / "orvex-linux-cpu") << fakes::orvex_runner_script();
    std::filesystem::permissions(runner_dir / "orvex-linux-cpu", std::filesystem::perms::owner_all);
    std::ofstream(runner_dir / "fake-mode") << "ok";
    std::ofstream(runner_dir / "deps" / "linux-cpu" / "bin" / "llama-server.conf") << "";
    std::filesystem::copy_file(LUMARO_FAKE_LLAMA_SERVER, runner_dir / "deps" / "linux-cpu" / "bin" / "llama-server");
  }
  const int port = fakes::free_port();
  std::ofstream(config_dir / "default.yaml") << "providers:\n  local-one: {openai_url: 'http://127.0.0.1:" << port
                                             << "/v1', api_key: local, models: [m.gguf], local_llm: true}\n";
  const auto launched = std::chrono::steady_clock::now();
  const int tray = t.launch();
  ASSERT_TRUE(eventually([&] { return status_of_path(port, "/health") == 200; }, START + 30)) << t.log_text();
  EXPECT_GE(std::chrono::steady_clock::now() - launched, std::chrono::seconds(14));
  std::ifstream pid_in(home.path() / ".orvex" / "linux-cpu.pid");
  pid_t server = 0;
  pid_in >> server;
  ASSERT_GT(server, 0);
  // A failed check must not leave the server behind.
  struct KillLeft {
    std::optional<base::process::ProcessIdentity> id;
    ~KillLeft() {
      if (id) base::process::signal_recorded_blocking(*id, SIGKILL);
    }
  } kill_left{base::process::read_identity_blocking(server)};

  t.signal(tray, SIGTERM);
  ASSERT_TRUE(t.wait_exit(tray, 60)) << t.log_text();
  EXPECT_TRUE(eventually([&] { return ::kill(server, 0) != 0; }, 5)) << t.log_text();
  EXPECT_NE(status_of_path(port, "/health"), 200);
}

}  // namespace
}  // namespace lumaro
