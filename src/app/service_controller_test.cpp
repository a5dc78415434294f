#include "app/service_controller.h"

#include "app/supervision_files.h"
#include "base/files.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"
#include "fakes/eventually.h"
#include "fakes/test_client.h"
#include "fakes/test_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lumaro::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::TempDir;

class FakeConfig final : public ServiceConfig {
 public:
  std::string bind_host() override { return host; }
  int configured_port() override { return port.load(); }
  void set_port(int p) override { port = p; }
  std::optional<std::string> start_problem() override {
    if (!problem && host_in_files) host = *host_in_files;
    return problem;
  }
  std::string host = "127.0.0.1";
  std::atomic<int> port{0};
  std::optional<std::string> problem;        // why the files cannot be read
  std::optional<std::string> host_in_files;  // taken up by a read that succeeds
};

class RecordingDashboard final : public DashboardControl {
 public:
  std::pair<bool, std::string> start_blocking() override {
    ++starts;
    running = true;
    return {true, "Dashboard started"};
  }
  void stop_blocking() override {
    ++stops;
    running = false;
  }
  bool is_running() const override { return running; }
  std::optional<int> port() const override { return 8799; }
  std::atomic<int> starts{0}, stops{0};
  std::atomic<bool> running{false};
};

int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool alive_within(pid_t pid, bool alive, std::chrono::milliseconds limit) {
  return fakes::eventually([&] { return is_process_alive(pid) == alive; },
                           std::chrono::duration<double>(limit).count());
}

struct Fixture {
  explicit Fixture(std::string mode = "") {
    port = free_port();
    PortState s;
    s.allocated_port = port;
    s.status = "active";
    base::files::atomic_write_blocking(dir / "port.state", dump_port_state(s));
    config.port = port;
    options.data_dir = dir.path();
    options.program = LUMARO_FAKE_SERVICE;
    options.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"FAKE_SERVICE_MODE", mode}};
    options.cwd = dir.path();
    options.ready_timeout = 10;
    options.ipc_timeout = 1;
    options.stop_timeout = 2;
    options.ready_poll = 0.05;
  }
  ServiceController& controller() {
    if (!ctl) ctl = std::make_unique<ServiceController>(options, config, dashboard);
    return *ctl;
  }
  std::optional<ServerState> server() { return AppInstanceManager(dir.path()).read_blocking().value().server; }
  std::string port_status() {
    return PortManager(dir.path(), "/bin/true", base::system_clock()).read_blocking()->status;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  TempDir dir;
  int port = 0;
  FakeConfig config;
  RecordingDashboard dashboard;
  ServiceControllerOptions options;
  std::unique_ptr<ServiceController> ctl;
};

// The fake gateway started by the test itself, as an earlier tray left it;
// `data_dir` is the directory it serves (the fixture's unless given).
std::unique_ptr<base::process::Child> spawn_service(asio::io_context& io, const Fixture& f, const std::string& mode,
                                                    std::optional<fs::path> data_dir = std::nullopt) {
  base::process::ChildOptions o;
  o.argv = {LUMARO_FAKE_SERVICE, "--server"};
  o.env = {{"LU_PORT", std::to_string(f.port)},
           {"ONDOVA_SERVER_DATA_DIR", data_dir.value_or(f.dir.path()).string()},
           {"FAKE_SERVICE_MODE", mode}};
  auto started = base::process::Child::start_blocking(io.get_executor(), o);
  if (!started) throw std::runtime_error(started.error().message);
  auto child = std::move(*started);
  base::files::atomic_write_blocking(f.dir / "server.pid", std::to_string(child->pid()));
  return child;
}

bool answers(int port) {
  return fakes::eventually([&] { return is_port_in_use("127.0.0.1", port); }, 5);
}

TEST(ServiceController, StartsStopsThroughTheEndpointAndRecordsIt) {
  Fixture f;
  auto& c = f.controller();
  EXPECT_EQ(c.start(), (std::pair<bool, std::string>{true, "服务已启动 → " + f.url()}));
  const pid_t pid = c.child_pid().value();
  EXPECT_EQ(read_server_pid_blocking(f.dir.path()), pid);
  auto server = f.server().value();
  EXPECT_EQ(server.status, "running");
  EXPECT_EQ(server.pid, pid);
  EXPECT_EQ(server.port, f.port);
  EXPECT_EQ(f.port_status(), "active");
  EXPECT_EQ(f.dashboard.starts, 1);
  EXPECT_TRUE(c.is_running());
  EXPECT_TRUE(c.check_service_health());
  // Started again while it answers: nothing new.
  EXPECT_EQ(c.start(), (std::pair<bool, std::string>{true, "服务已在运行: " + f.url()}));
  EXPECT_EQ(c.child_pid(), pid);

  EXPECT_EQ(c.stop(), (std::pair<bool, std::string>{true, "服务已停止"}));
  EXPECT_TRUE(alive_within(pid, false, 5s));
  EXPECT_FALSE(fs::exists(f.dir / "server.pid"));
  server = f.server().value();
  EXPECT_EQ(server.status, "stopped");
  EXPECT_EQ(server.pid, std::nullopt);
  EXPECT_EQ(server.port, std::nullopt);
  EXPECT_EQ(f.port_status(), "released");
  EXPECT_EQ(f.dashboard.stops, 0);  // the endpoint path leaves the dashboard up
  EXPECT_FALSE(c.is_running());
}

// Configuration files that cannot be read: the start says which and spawns
// nothing; once they read, the next start serves on what they say.
TEST(ServiceController, AStartOnFilesThatCannotBeReadSpawnsNothing) {
  Fixture f;
  f.config.problem =
      (f.dir / "user_config.yaml").string() + ": invalid YAML at line 3, column 1: end of map flow not found";
  f.config.host_in_files = "0.0.0.0";
  auto& c = f.controller();
  const std::string refused = "配置文件无法加载（文件未改动）: " + *f.config.problem;
  EXPECT_EQ(c.start(), (std::pair<bool, std::string>{false, refused}));
  EXPECT_EQ(c.start_failure(), refused);
  EXPECT_EQ(c.child_pid(), std::nullopt);
  EXPECT_FALSE(fs::exists(f.dir / "server.pid"));
  EXPECT_FALSE(is_port_in_use("127.0.0.1", f.port));
  EXPECT_EQ(f.dashboard.starts, 0);

  f.config.problem.reset();
  EXPECT_EQ(c.start(), (std::pair<bool, std::string>{true, "服务已启动 → " + f.url()}));
  EXPECT_EQ(c.start_failure(), std::nullopt);
  EXPECT_EQ(f.server().value().host, "0.0.0.0");
  c.stop();
}

TEST(ServiceController, StopWithNothingRunningStillRecordsTheStop) {
  Fixture f;
  auto& c = f.controller();
  c.instance_manager().update_server_state({.pid = 99, .port = f.port, .status = "running"});
  EXPECT_EQ(c.stop(), (std::pair<bool, std::string>{true, "服务已停止"}));
  EXPECT_EQ(f.server()->status, "stopped");
  EXPECT_EQ(f.server()->pid, std::nullopt);
  EXPECT_EQ(f.port_status(), "released");
}

TEST(ServiceController, ALanBindHostIsProbedAndShownAsLoopback) {
  Fixture f;
  f.config.host = "0.0.0.0";
  auto& c = f.controller();
  EXPECT_EQ(c.start(), (std::pair<bool, std::string>{true, "服务已启动 → " + f.url()}));
  auto server = f.server().value();
  EXPECT_EQ(server.host, "0.0.0.0");
  EXPECT_TRUE(server.lan_enabled);
  EXPECT_EQ(c.start(), (std::pair<bool, std::string>{true, "服务已在运行: " + f.url()}));
  c.stop();
}

TEST(ServiceController, StopFallsBackToSignals) {
  struct Case {
    const char* mode;
    bool remove_token;
  };
  const Case cases[] = {
      {"", true},                // 403, then SIGTERM
      {"ignore_stop", false},    // accepted, still answering after the wait
      {"ignore_sigterm", true},  // SIGKILL after SIGTERM
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Fixture f(c.mode);
    auto& ctl = f.controller();
    ASSERT_TRUE(ctl.start().first);
    const pid_t pid = ctl.child_pid().value();
    if (c.remove_token) fs::remove(f.dir / ".stop_token");
    EXPECT_EQ(ctl.stop(), (std::pair<bool, std::string>{true, "服务已停止"}));
    EXPECT_TRUE(alive_within(pid, false, 5s));
    EXPECT_EQ(f.dashboard.stops, 1);
    EXPECT_EQ(f.server()->status, "stopped");
    EXPECT_FALSE(fs::exists(f.dir / "server.pid"));
  }
}

// A service that accepted the stop but is slow to close (a busy machine)
// times out the status probe while it still listens: the stop waits until
// its port is closed, so nothing answers there after the stop reports.
TEST(ServiceController, AStopWaitsForAServiceThatIsSlowToClose) {
  Fixture f("slow_stop:2");
  f.options.stop_timeout = 10;
  auto& c = f.controller();
  ASSERT_TRUE(c.start().first);
  const pid_t pid = c.child_pid().value();
  EXPECT_EQ(c.stop(), (std::pair<bool, std::string>{true, "服务已停止"}));
  EXPECT_FALSE(is_port_in_use("127.0.0.1", f.port));
  EXPECT_FALSE(c.is_running());
  EXPECT_EQ(f.port_status(), "released");
  EXPECT_EQ(f.dashboard.stops, 0);  // it ended through the endpoint, not by signals
  EXPECT_TRUE(alive_within(pid, false, 5s));
}

TEST(ServiceController, FailedAndSlowStarts) {
  {
    Fixture f("exit:1");
    EXPECT_EQ(f.controller().start(), (std::pair<bool, std::string>{false, "服务进程异常退出 (code=1)"}));
    EXPECT_FALSE(fs::exists(f.dir / "server.pid"));
    EXPECT_EQ(f.server()->status, "stopped");
    EXPECT_EQ(f.controller().child_pid(), std::nullopt);
  }
  {
    Fixture f("slow:1");
    EXPECT_EQ(f.controller().start(), (std::pair<bool, std::string>{true, "服务已启动 → " + f.url()}));
    f.controller().stop();  // the child outlives its controller
  }
  {
    Fixture f("slow:3");
    f.options.ready_timeout = 0.5;
    EXPECT_EQ(f.controller().start(), (std::pair<bool, std::string>{true, "服务启动中 → " + f.url()}));
    EXPECT_EQ(f.server()->status, "starting");
    EXPECT_EQ(f.dashboard.starts, 0);
    EXPECT_TRUE(f.controller().wait_ready(10));
    f.controller().stop();
  }
  {
    Fixture f;
    f.options.program = "/nonexistent/ondova";
    auto [ok, message] = f.controller().start();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(message.starts_with("启动失败: ")) << message;
  }
}

// A slow start on a new port (the recorded one held by another program):
// until the child answers it is found on its own port while the record
// keeps the apps' port; once it answers, the move is recorded.
TEST(ServiceController, ASlowStartOnANewPortIsRecordedOnceItAnswers) {
  Fixture f("slow:2");
  f.options.ready_timeout = 0.5;
  const int served = f.port;
  const fakes::PortHold first(DEFAULT_PORT);
  const fakes::PortHold other_program(static_cast<std::uint16_t>(served));
  PortState s;
  s.allocated_port = served;
  s.status = "released";
  const int low = fakes::free_port();
  s.port_range = {low, low + 10};
  base::files::atomic_write_blocking(f.dir / "port.state", dump_port_state(s));
  auto read_record = [&] {
    return PortManager(f.dir.path(), "/bin/true", base::system_clock()).read_blocking().value();
  };

  auto& c = f.controller();
  auto [ok, message] = c.start();
  ASSERT_TRUE(ok) << message;
  ASSERT_NE(f.config.port, served);
  EXPECT_EQ(message, "服务启动中 → http://127.0.0.1:" + std::to_string(f.config.port));
  EXPECT_EQ(c.get_active_port(), f.config.port.load());
  EXPECT_EQ(read_record().allocated_port, served);
  EXPECT_EQ(read_record().moved_from, std::nullopt);

  EXPECT_TRUE(c.wait_ready(10));
  EXPECT_TRUE(c.is_running());
  EXPECT_EQ(read_record().allocated_port, f.config.port);
  EXPECT_EQ(read_record().moved_from, served);
  EXPECT_EQ(c.stop(), (std::pair<bool, std::string>{true, "服务已停止"}));
}

// The readiness waits run on the controller's clock: a service that never
// answers is reported as starting once the clock passes the start's timeout,
// and wait_ready() gives up at its own.
TEST(ServiceController, ReadinessWaitsEndWhenTheClockPassesTheirTimeout) {
  base::FakeClock clock;
  base::FakeSleeper sleeper(clock);
  Fixture f("never_answer");
  f.options.clock = &clock;
  f.options.sleeper = &sleeper;
  f.options.ready_timeout = 30;
  auto& c = f.controller();
  std::pair<bool, std::string> started;
  std::thread starter([&] { started = c.start(); });
  ASSERT_TRUE(sleeper.wait_for_sleepers(1));  // asked once, no answer
  sleeper.advance(29);
  ASSERT_TRUE(sleeper.wait_for_sleepers(1));  // asked again, still waiting
  sleeper.advance(1);
  starter.join();
  EXPECT_EQ(started, (std::pair<bool, std::string>{true, "服务启动中 → " + f.url()}));
  EXPECT_EQ(f.server()->status, "starting");
  EXPECT_EQ(f.dashboard.starts, 0);

  bool ready = true;
  std::thread waiter([&] { ready = c.wait_ready(10); });
  ASSERT_TRUE(sleeper.wait_for_sleepers(1));
  sleeper.advance(10);
  waiter.join();
  EXPECT_FALSE(ready);
  EXPECT_TRUE(c.stop().first);
}

TEST(ServiceController, AdoptsAnAnsweringServiceWithoutSpawning) {
  asio::io_context io;
  Fixture f;
  auto earlier = spawn_service(io, f, "");
  ASSERT_TRUE(answers(f.port));
  auto& c = f.controller();
  EXPECT_EQ(c.start(), (std::pair<bool, std::string>{true, "服务已在运行: " + f.url()}));
  EXPECT_EQ(c.child_pid(), std::nullopt);
  EXPECT_EQ(f.dashboard.starts, 0);
  EXPECT_TRUE(c.is_running());
  EXPECT_EQ(c.stop().first, true);
  EXPECT_EQ(earlier->wait_blocking(), (base::process::ExitStatus{0, 0}));
}

// A tray that ended while its gateway started on a port it was moving to
// left that gateway where port.state does not point, named only by the
// server record. The next start adopts it once it answers there, or stops
// one that never answers before it starts its own: never two on one
// directory. One the record shows answering before is not waited for (a
// wait here would outlast the test).
TEST(ServiceController, AStartSettlesTheGatewayAnEarlierTrayLeftStarting) {
  struct Case {
    const char* mode;
    const char* status;  // of the server record
    double ready_timeout;
    bool adopted;
  };
  const Case cases[] = {
      {"slow:1", "starting", 3, true},
      {"never_answer", "starting", 3, false},
      {"never_answer", "running", 600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.status);
    asio::io_context io;
    Fixture f;
    f.options.ready_timeout = c.ready_timeout;
    const int recorded = f.port;
    const int moved = free_port();
    f.port = moved;
    auto left = spawn_service(io, f, c.mode);
    f.port = recorded;
    AppInstanceManager(f.dir.path()).update_server_state({.pid = left->pid(), .port = moved, .status = c.status});

    auto& ctl = f.controller();
    auto [ok, message] = ctl.start();
    ASSERT_TRUE(ok) << message;
    const auto record = PortManager(f.dir.path(), "/bin/true", base::system_clock()).read_blocking().value();
    if (c.adopted) {
      EXPECT_EQ(message, "服务已在运行: http://127.0.0.1:" + std::to_string(moved));
      EXPECT_EQ(ctl.child_pid(), std::nullopt);
      EXPECT_EQ(f.server()->pid, left->pid());
      EXPECT_EQ(f.server()->status, "running");
      EXPECT_EQ(f.config.port, moved);
      EXPECT_EQ(record.allocated_port, moved);
      EXPECT_EQ(record.moved_from, recorded);
      EXPECT_TRUE(left->is_running());
    } else {
      EXPECT_EQ(message, "服务已启动 → " + f.url());
      EXPECT_TRUE(fakes::eventually([&] { return !left->is_running(); })) << "the unanswering gateway was left";
      ASSERT_TRUE(ctl.child_pid());
      EXPECT_EQ(f.server()->pid, *ctl.child_pid());
      EXPECT_EQ(record.allocated_port, recorded);
    }
    EXPECT_TRUE(ctl.stop().first);
    EXPECT_TRUE(fakes::eventually([&] { return !left->is_running(); }));
  }
}

// A service found answering on the configured port while port.state names
// no active port (started by hand, or its record gone or released) is the
// one agents use: once it ends (the LAN switch stops it), the restart keeps
// its port instead of allocating another.
TEST(ServiceController, ARestartKeepsThePortOfAnAdoptedService) {
  struct Case {
    const char* name;
    bool released_record;  // else no port.state at all
    bool found_by_start;   // else by is_running(), as the tray's launch finds it
  };
  for (const Case& k :
       {Case{"no record, found running", false, false}, Case{"released record, adopted by start", true, true}}) {
    SCOPED_TRACE(k.name);
    asio::io_context io;
    Fixture f;
    fs::remove(f.dir / "port.state");
    if (k.released_record) {
      PortState s;
      s.allocated_port = free_port();
      s.status = "released";
      base::files::atomic_write_blocking(f.dir / "port.state", dump_port_state(s));
    }
    auto outside = spawn_service(io, f, "");
    fs::remove(f.dir / "server.pid");  // not started by a controller
    ASSERT_TRUE(answers(f.port));
    auto& c = f.controller();
    if (k.found_by_start) {
      EXPECT_EQ(c.start(), (std::pair<bool, std::string>{true, "服务已在运行: " + f.url()}));
    } else {
      EXPECT_TRUE(c.is_running());
    }
    ::kill(outside->pid(), SIGTERM);
    outside->wait_blocking();
    EXPECT_EQ(c.start(), (std::pair<bool, std::string>{true, "服务已启动 → " + f.url()}));
    EXPECT_EQ(f.config.port, f.port);
    auto record = PortManager(f.dir.path(), "/bin/true", base::system_clock()).read_blocking().value();
    EXPECT_EQ(record.allocated_port, f.port);
    EXPECT_EQ(record.status, "active");
    c.stop();
  }
}

TEST(ServiceController, EndsItsOwnStaleChildAndReusesThePort) {
  asio::io_context io;
  Fixture f;
  auto stale = spawn_service(io, f, "silent_after:0.2");
  ASSERT_TRUE(answers(f.port));
  ASSERT_TRUE(fakes::eventually([&] { return fs::exists(f.dir / ".silent"); }));
  auto& c = f.controller();
  EXPECT_EQ(c.start(), (std::pair<bool, std::string>{true, "服务已启动 → " + f.url()}));
  EXPECT_EQ(stale->wait_blocking().code(), -SIGKILL);  // silent, it no longer heard SIGTERM
  EXPECT_NE(c.child_pid(), stale->pid());
  c.stop();
}

TEST(ServiceController, NeverSignalsAForeignListenerNamedInThePidFile) {
  asio::io_context io;
  Fixture f;
  asio::ip::tcp::acceptor foreign(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(f.port)});
  // This test process listens and is named: it is no service, so it is
  // left alone and the service moves to another port.
  base::files::atomic_write_blocking(f.dir / "server.pid", std::to_string(::getpid()));
  auto& c = f.controller();
  auto [ok, message] = c.start();
  EXPECT_TRUE(ok) << message;
  EXPECT_NE(f.config.port, f.port);
  EXPECT_TRUE(c.is_running());
  EXPECT_EQ(c.stop().first, true);
  EXPECT_TRUE(foreign.is_open());
}

// Messages the controller logged that announce a signal.
std::vector<std::string> kills(const base::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& m : log.messages())
    if (m.starts_with("[kill]")) out.push_back(m);
  return out;
}

// Another data directory's gateway on the recorded port (port.state copied
// with the directory, or a second installation): it answers the status
// probe, and may even be the pid of a copied server.pid. It is neither
// adopted nor signalled; this controller serves its own on another port.
TEST(ServiceController, AnotherDataDirectorysGatewayIsNeitherAdoptedNorSignalled) {
  for (const bool pid_file_names_it : {false, true}) {
    SCOPED_TRACE(pid_file_names_it ? "server.pid names it" : "no server.pid");
    asio::io_context io;
    Fixture f;
    TempDir other("lumaro-other-data");
    auto foreign = spawn_service(io, f, "", other.path());
    if (!pid_file_names_it) fs::remove(f.dir / "server.pid");
    ASSERT_TRUE(answers(f.port));
    base::LogCapture log("lumaro.app.service_controller", spdlog::level::warn);
    auto& c = f.controller();
    EXPECT_FALSE(c.is_running());
    EXPECT_FALSE(c.check_service_health());
    auto [ok, message] = c.start();
    ASSERT_TRUE(ok) << message;
    EXPECT_TRUE(message.starts_with("服务已启动 → ")) << message;
    EXPECT_NE(f.config.port, f.port);
    ASSERT_TRUE(c.child_pid());
    EXPECT_NE(*c.child_pid(), foreign->pid());
    EXPECT_EQ(read_server_pid_blocking(f.dir.path()), c.child_pid());
    EXPECT_EQ(c.stop(), (std::pair<bool, std::string>{true, "服务已停止"}));
    EXPECT_TRUE(kills(log).empty()) << log.text();
    EXPECT_TRUE(is_process_alive(foreign->pid()));
    EXPECT_TRUE(is_port_in_use("127.0.0.1", f.port));
    ::kill(foreign->pid(), SIGTERM);
    EXPECT_EQ(foreign->wait_blocking(), (base::process::ExitStatus{0, 0}));
  }
}

// A program that is no service of this directory (here this test process)
// listens on the recorded port and answers the status probe with this
// directory's name, as a listener of another local user could: it is not
// taken for the gateway, never asked to stop, and the service moves to a
// free port.
TEST(ServiceController, AListenerThatOnlyNamesThisDirectoryIsNotTheGateway) {
  Fixture f;
  std::atomic<int> stops{0};
  http::Router router;
  router.add("GET", "/_service/status", [&](http::Request&) -> asio::awaitable<http::Reply> {
    co_return http::Response::json(200,
                                   boost::json::object{{"status", "running"}, {"data_dir", f.dir.path().string()}});
  });
  router.add("POST", "/_service/stop", [&](http::Request&) -> asio::awaitable<http::Reply> {
    ++stops;
    co_return http::Response::json(200, boost::json::object{{"status", "stopping"}});
  });
  fakes::TestServer impostor(std::move(router));
  PortState s;
  s.allocated_port = impostor.port();
  s.status = "active";
  // Its own port from a range of this test's: other tests take ports of 8788-8988.
  const fakes::PortHold first(DEFAULT_PORT);
  const int low = fakes::free_port();
  s.port_range = {low, low + 10};
  base::files::atomic_write_blocking(f.dir / "port.state", dump_port_state(s));
  f.config.port = impostor.port();
  base::LogCapture log("lumaro.app.service_controller", spdlog::level::warn);

  auto& c = f.controller();
  EXPECT_FALSE(c.check_service_health());
  EXPECT_FALSE(c.is_running());
  auto [ok, message] = c.start();
  ASSERT_TRUE(ok) << message;
  EXPECT_TRUE(message.starts_with("服务已启动 → ")) << message;
  EXPECT_NE(f.config.port, impostor.port());
  EXPECT_NE(log.text().find("is held by another program"), std::string::npos) << log.text();
  EXPECT_EQ(c.stop(), (std::pair<bool, std::string>{true, "服务已停止"}));
  EXPECT_EQ(stops, 0);
}

// Another program takes the chosen port between the choice and the
// gateway's bind: the start moves on as from any taken port, and the port
// it serves on is recorded with the port the gateway served before (the
// apps' port) as the move, not one it never served. Past a few such ports it
// gives up and says why, leaving the record and the configuration at the
// apps' port; the next start, with the ports free again, serves there. A
// move recorded before that start is kept by it: the apps were not applied
// again.
TEST(ServiceController, APortTakenAtBindMovesTheGatewayOn) {
  struct Case {
    const char* mode;
    std::optional<int> earlier_move;  // moved_from before the start
    bool started;
    int launches;
  } cases[] = {
      {"taken:2", std::nullopt, true, 3},
      {"taken:4", std::nullopt, false, 1 + static_cast<int>(MAX_TAKEN_PORTS)},
      {"taken:4", 18001, false, 1 + static_cast<int>(MAX_TAKEN_PORTS)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.earlier_move ? " after a move" : ""));
    Fixture f(c.mode);
    const int served = f.port;  // the recorded port, where apps were pointed
    // Its ports from a range of this test's: other tests take ports of 8788-8988.
    const fakes::PortHold first(DEFAULT_PORT);
    PortState s;
    s.allocated_port = served;
    s.status = "released";
    s.moved_from = c.earlier_move;
    const int low = fakes::free_port();
    s.port_range = {low, low + 10};
    base::files::atomic_write_blocking(f.dir / "port.state", dump_port_state(s));
    base::LogCapture log("lumaro.app.port_manager", spdlog::level::warn);
    auto read_record = [&] {
      return PortManager(f.dir.path(), "/bin/true", base::system_clock()).read_blocking().value();
    };

    auto& controller = f.controller();
    auto [ok, message] = controller.start();
    EXPECT_EQ(base::files::read_text_blocking(f.dir / ".launches"), std::to_string(c.launches));
    auto record = read_record();
    if (c.started) {
      ASSERT_TRUE(ok) << message;
      EXPECT_EQ(message, "服务已启动 → http://127.0.0.1:" + std::to_string(f.config.port));
      EXPECT_NE(record.allocated_port, served);
      EXPECT_EQ(record.allocated_port, f.config.port);
      EXPECT_EQ(record.moved_from, served);
      EXPECT_TRUE(log.contains("Port " + std::to_string(served) +
                               " is held by another program; the gateway moves to port " +
                               std::to_string(f.config.port)))
          << log.text();
      EXPECT_EQ(controller.start_failure(), std::nullopt);
      EXPECT_EQ(controller.stop(), (std::pair<bool, std::string>{true, "服务已停止"}));
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(message.starts_with("端口 ") && message.ends_with(" 被其他应用占用，请关闭冲突应用后重试")) << message;
    EXPECT_EQ(message.find("端口 " + std::to_string(served) + " "), std::string::npos) << message;
    EXPECT_EQ(controller.start_failure(), message);
    EXPECT_FALSE(controller.is_running());
    // No port the gateway never served is recorded, warned as a move or
    // left in the configuration.
    EXPECT_EQ(record.allocated_port, served);
    EXPECT_EQ(record.moved_from, c.earlier_move);
    EXPECT_EQ(f.config.port, served);
    EXPECT_FALSE(log.contains("the gateway moves to port")) << log.text();

    // The ports are free again: back on the apps' port, the move as it was.
    auto [again, again_message] = controller.start();
    ASSERT_TRUE(again) << again_message;
    EXPECT_EQ(again_message, "服务已启动 → http://127.0.0.1:" + std::to_string(served));
    EXPECT_EQ(f.config.port, served);
    record = read_record();
    EXPECT_EQ(record.allocated_port, served);
    EXPECT_EQ(record.status, "active");
    EXPECT_EQ(record.moved_from, c.earlier_move);
    EXPECT_EQ(controller.start_failure(), std::nullopt);
    EXPECT_EQ(controller.stop(), (std::pair<bool, std::string>{true, "服务已停止"}));
  }
}

// A gateway of this directory that refuses the stop token and is not the
// recorded child (started by hand): nothing on its port is signalled.
TEST(ServiceController, NothingIsSignalledByPortAfterARefusedStop) {
  asio::io_context io;
  Fixture f;
  auto by_hand = spawn_service(io, f, "");
  fs::remove(f.dir / "server.pid");
  ASSERT_TRUE(answers(f.port));
  fs::remove(f.dir / ".stop_token");
  base::LogCapture log("lumaro.app.service_controller", spdlog::level::warn);
  EXPECT_EQ(f.controller().stop(), (std::pair<bool, std::string>{true, "服务已停止"}));
  EXPECT_TRUE(kills(log).empty()) << log.text();
  EXPECT_TRUE(f.controller().check_service_health(f.port));
  ::kill(by_hand->pid(), SIGTERM);
  by_hand->wait_blocking();
}

TEST(ServiceController, APidFileWithLettersIsRemoved) {
  Fixture f;
  base::files::atomic_write_blocking(f.dir / "server.pid", "12ab");
  EXPECT_FALSE(f.controller().is_running());
  EXPECT_FALSE(fs::exists(f.dir / "server.pid"));
}

TEST(ServiceController, AnEndedChildIsReportedOnce) {
  Fixture f;
  auto& c = f.controller();
  ASSERT_TRUE(c.start().first);
  const pid_t pid = c.child_pid().value();
  base::LogCapture log("lumaro.app.service_controller", spdlog::level::warn);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(fakes::eventually([&] { return fakes::process_ended(pid); }));
  EXPECT_FALSE(c.is_running());
  EXPECT_FALSE(c.is_running());
  const auto messages = log.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& m) {
                            return m == "[service] Child process exited pid=" + std::to_string(pid) +
                                            " code=-9 (reaped by poll, was zombie=True)";
                          }),
            1)
      << log.text();
  EXPECT_FALSE(is_process_alive(pid)) << "left a zombie";
  c.stop();
}

TEST(ServiceController, TheChildGetsOnlyItsStandardDescriptorsAndOutlivesTheController) {
  // A descriptor without close-on-exec, as a careless library leaves one.
  Fixture f;
  const fs::path marker = f.dir / "leaked-marker";
  base::files::atomic_write_blocking(marker, "x");
  const int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 3);
  pid_t pid = 0;
  {
    auto& c = f.controller();
    ASSERT_TRUE(c.start().first);
    pid = c.child_pid().value();
    // The fake's own descriptors may take the same numbers: compared by what they open.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code ec;
      EXPECT_NE(fs::read_symlink(e.path(), ec), marker) << e.path();
    }
    f.ctl.reset();
  }
  ::close(leaked);
  // It still serves with the controller gone.
  const auto status = fakes::call_local(f.port, "GET", "/_service/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"pid\":" + std::to_string(pid)), std::string::npos) << status.body;
  EXPECT_TRUE(is_process_alive(pid));
  // A new controller adopts it and stops it.
  EXPECT_EQ(f.controller().stop().first, true);
  EXPECT_TRUE(alive_within(pid, false, 5s));
}

}  // namespace
}  // namespace lumaro::app
