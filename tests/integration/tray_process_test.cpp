// Ondova-Pro without arguments: the tray process with its real gateway
// child (Ondova-Pro --server), on a temporary data directory.
#include "app/app_instance.h"
#include "app/port_manager.h"
#include "base/files.h"
#include "base/run_coro.h"
#include "base/yaml.h"
#include "fakes/tray_under_test.h"
#include "http/client.h"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <signal.h>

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

std::optional<app::LockState> lock_of(const TrayUnderTest& t) { return app::AppInstanceManager(t.data_dir()).read(); }

std::string port_status(const TrayUnderTest& t) {
  auto s = app::PortManager(t.data_dir(), "/proc/self/exe", base::system_clock()).read();
  return s ? s->status : "";
}

// The tray is up: its record, a running service answering on the port.
bool serving(const TrayUnderTest& t, pid_t tray) {
  auto lock = lock_of(t);
  return lock && lock->tray && lock->tray->pid == tray && lock->server && lock->server->status == "running" &&
         t.server_pid() && lock->server->pid == *t.server_pid();
}

constexpr double START = 60;  // seconds: a sanitized gateway starts slowly on a loaded machine

TEST(TrayProcess, SupervisesItsGatewayChild) {
  TrayUnderTest t(LUMARO_GATEWAY_BINARY);
  const int first = t.launch();
  ASSERT_TRUE(eventually([&] { return serving(t, t.pid(first)); }, START)) << t.log_text();
  const pid_t child = *t.server_pid();
  EXPECT_EQ(status_of(t.service_port()), 200);
  EXPECT_EQ(port_status(t), "active");
  EXPECT_TRUE(t.wait_for_log("Dashboard started → http://127.0.0.1:", START)) << t.log_text();

  // A second tray gives way.
  const int second = t.launch();
  auto exited = t.wait_exit(second, 30);
  ASSERT_TRUE(exited) << t.log_text();
  EXPECT_EQ(exited->exit_code, 0);
  EXPECT_TRUE(t.wait_for_log("⚠️  岚舟已在运行中，请检查系统托盘", 5));
  EXPECT_EQ(lock_of(t)->tray->pid, t.pid(first));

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
  EXPECT_TRUE(eventually([&] { return ::kill(restarted, 0) != 0; }, 10));
  auto lock = lock_of(t).value();
  EXPECT_FALSE(lock.tray);
  EXPECT_EQ(lock.server->status, "stopped");
  EXPECT_EQ(port_status(t), "released");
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
  EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }, 10)) << t.log_text();
}

}  // namespace
}  // namespace lumaro
