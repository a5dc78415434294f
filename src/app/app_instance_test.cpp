/*
 * Tests the tray lock in app.lock by writing records straight into a temporary data directory and
 * reading them back through AppInstanceManager. A FakeClock makes heartbeat ages exact. The
 * parent's pid gives a live pid that is not this process's, and a reaped child gives a dead one.
 * The cases cover the 90 s edge, this process's own record, managers that never held the lock,
 * unreadable documents, partial server updates, a tray record lost and rewritten, and eight
 * processes of this binary racing for the lock.
 */
#include "app/app_instance.h"

#include "base/files.h"
#include "base/temp_dir.h"
#include "fakes/eventually.h"
#include "fakes/own_cases.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace lumaro::app {
namespace {

using base::FakeClock;
using base::TempDir;
namespace fs = std::filesystem;

// A pid that no process has: a child that has ended and been reaped.
pid_t dead_pid() {
  // The child leaves at once with _exit, so it runs none of the test's exit handlers and flushes
  // none of its buffers.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void write_lock(const TempDir& dir, const std::string& text) {
  base::files::atomic_write_blocking(dir / "app.lock", text);
}

// The tray's start time and heartbeat are both set to `heartbeat`. The fixed server record lets
// each case check that acquiring the lock keeps the server member as it was.
LockState held_by(pid_t pid, double heartbeat) {
  LockState s;
  s.tray = TrayState{pid, heartbeat, heartbeat};
  ServerState server;
  server.pid = 4242;
  server.port = 8790;
  server.status = "running";
  server.started_at = 5.0;
  s.server = server;
  return s;
}

TEST(AppInstance, ATrayRecordIsLiveForLessThanNinetySeconds) {
  // The holder is the parent of this test: a live pid that is not ours.
  const pid_t other = ::getppid();
  struct Case {
    const char* name;
    pid_t holder;
    double heartbeat_age;  // seconds before now; the heartbeat 0 when negative
    bool second_tray_gets_it;
  };
  // 89 s is under HEARTBEAT_TIMEOUT, so it is live. 90 s is stale because a record 90 s old or
  // older counts as stale. A heartbeat of 0 is as old as it can be. A dead pid loses the lock even
  // with a heartbeat 1 s old.
  const Case cases[] = {
      {"89 s old", other, 89, false},
      {"90 s old", other, 90, true},
      {"heartbeat 0", other, -1, true},
      {"dead pid, fresh heartbeat", dead_pid(), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    // For example, with heartbeat_age 90 the heartbeat is clock.now() - 90, which is exactly the
    // timeout.
    const double heartbeat = c.heartbeat_age < 0 ? 0 : clock.now() - c.heartbeat_age;
    write_lock(dir, dump_lock_state(held_by(c.holder, heartbeat)));
    AppInstanceManager mgr(dir.path(), clock);
    EXPECT_EQ(mgr.is_another_tray_running(), !c.second_tray_gets_it);
    EXPECT_EQ(mgr.acquire_tray_lock(), c.second_tray_gets_it);
    auto state = mgr.read_blocking();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->server);  // the server record is always kept
    EXPECT_EQ(state->server->pid, 4242);
    EXPECT_EQ(state->server->status, "running");
    // A won lock rewrites the tray record with this process's pid. A lost one leaves the holder's
    // record.
    EXPECT_EQ(state->tray->pid, c.second_tray_gets_it ? ::getpid() : c.holder);
  }
}

TEST(AppInstance, OwnRecordIsHeldAndRefreshed) {
  TempDir dir;
  FakeClock clock;
  // A record with this process's own pid, 30 s old, is neither another tray nor stale. So
  // cleanup_stale_lock removes nothing and acquire_tray_lock succeeds over it.
  write_lock(dir, dump_lock_state(held_by(::getpid(), clock.now() - 30)));
  AppInstanceManager mgr(dir.path(), clock);
  EXPECT_FALSE(mgr.is_another_tray_running());
  EXPECT_FALSE(mgr.cleanup_stale_lock());
  EXPECT_TRUE(mgr.acquire_tray_lock());
  EXPECT_EQ(mgr.read_blocking()->tray->heartbeat_at, clock.now());
  clock.advance(10);
  // The clock is 10 s on, and the refresh must write the new now as the heartbeat.
  mgr.refresh_heartbeat();
  EXPECT_EQ(mgr.read_blocking()->tray->heartbeat_at, clock.now());
  // Release drops only the tray member; the server record stays.
  mgr.release_tray_lock();
  EXPECT_FALSE(mgr.read_blocking()->tray);
  EXPECT_TRUE(mgr.read_blocking()->server);
}

TEST(AppInstance, AManagerThatNeverHeldTheLockTouchesNothing) {
  TempDir dir;
  FakeClock clock;
  const std::string text = dump_lock_state(held_by(::getppid(), clock.now()));
  write_lock(dir, text);
  AppInstanceManager mgr(dir.path(), clock);
  clock.advance(5);
  // held_ is still false, so refresh and release must leave the file byte for byte as written.
  mgr.refresh_heartbeat();
  mgr.release_tray_lock();
  EXPECT_EQ(base::files::read_text_blocking(dir / "app.lock"), text);
}

TEST(AppInstance, UnreadableDocumentsAreAFreeLock) {
  // The cases are a YAML sequence, a plain scalar, a pid that is not a number, and broken flow
  // syntax. read_blocking gives std::nullopt for each, and the lock counts as free.
  for (const std::string text : {"- a\n- b\n", "just text\n", "tray: {pid: abc}\n", "{{{"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    FakeClock clock;
    write_lock(dir, text);
    AppInstanceManager mgr(dir.path(), clock);
    EXPECT_FALSE(mgr.read_blocking());
    EXPECT_TRUE(mgr.cleanup_stale_lock());
    EXPECT_TRUE(mgr.acquire_tray_lock());
    EXPECT_EQ(mgr.read_blocking()->tray->pid, ::getpid());
  }
}

TEST(AppInstance, ServerStateUpdates) {
  struct Case {
    const char* name;
    std::vector<ServerUpdate> updates;
    ServerState expected;
    double advance = 0;  // seconds between the updates
  };
  // Every new FakeClock reads the same start time, so t0 equals the clock time of each case at its
  // first update.
  const double t0 = FakeClock().now();
  const Case cases[] = {
      {"lan host", {{.host = "0.0.0.0"}}, {.host = "0.0.0.0", .lan_enabled = true}},
      {"loopback host", {{.host = "0.0.0.0"}, {.host = "127.0.0.1"}}, {}},
      {"given flag wins", {{.host = "0.0.0.0", .lan_enabled = false}}, {.host = "0.0.0.0"}},
      {"running twice keeps the first time",
       {{.status = "running"}, {.status = "running"}},
       {.status = "running", .started_at = t0},
       7},
      {"stopped clears", {{.status = "running"}, {.status = "stopped"}}, {}},
      {"starting leaves it", {{.status = "running"}, {.status = "starting"}}, {.status = "starting", .started_at = t0}},
      {"pid and port cleared",
       {{.pid = 12, .port = 8790}, {.pid = std::optional<long long>{}, .port = std::optional<long long>{}}},
       {}},
      {"unknown status", {{.status = "paused"}}, {}},
      {"empty status stays", {{.status = ""}}, {.status = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    AppInstanceManager mgr(dir.path(), clock);
    for (const auto& u : c.updates) {
      mgr.update_server_state(u);
      clock.advance(c.advance);
    }
    auto s = mgr.read_blocking()->server.value();
    EXPECT_EQ(s.pid, c.expected.pid);
    EXPECT_EQ(s.port, c.expected.port);
    EXPECT_EQ(s.host, c.expected.host);
    EXPECT_EQ(s.lan_enabled, c.expected.lan_enabled);
    EXPECT_EQ(s.status, c.expected.status);
    EXPECT_EQ(s.started_at, c.expected.started_at);
  }
  // Read from a file: "paused" becomes "stopped", "" stays, unknown members go.
  TempDir dir;
  // The version 3 must survive a rewrite, while the unknown member "extra" is dropped.
  write_lock(dir, "server:\n  status: paused\n  extra: 1\nversion: 3\n");
  AppInstanceManager mgr(dir.path());
  EXPECT_EQ(mgr.read_blocking()->server->status, "stopped");
  mgr.update_server_state({.port = 9000});
  const auto text = base::files::read_text_blocking(dir / "app.lock").value();
  EXPECT_EQ(text.find("extra"), std::string::npos) << text;
  EXPECT_NE(text.find("version: 3"), std::string::npos) << text;
}

TEST(AppInstance, ALostTrayRecordIsWrittenBackByItsHolderOnly) {
  TempDir dir;
  FakeClock clock;
  AppInstanceManager tray(dir.path(), clock);
  AppInstanceManager controller(dir.path(), clock);
  ASSERT_TRUE(tray.acquire_tray_lock());
  // The file turned unreadable; the controller's update rewrites it without a tray.
  write_lock(dir, "not: [a, mapping");
  controller.update_server_state({.status = "running"});
  ASSERT_FALSE(controller.read_blocking()->tray);
  clock.advance(10);
  // Only a manager that holds the lock writes its tray record back. It keeps the server status the
  // controller wrote.
  tray.refresh_heartbeat();
  auto state = tray.read_blocking().value();
  ASSERT_TRUE(state.tray);
  EXPECT_EQ(state.tray->pid, ::getpid());
  EXPECT_EQ(state.server->status, "running");
  // The heartbeat was written at +10 s and the clock is now at +95 s, so the record is 85 s old
  // and still live.
  clock.advance(85);  // the record is fresh, so a second tray is refused
  // The own pid is the parent's pid, so this test process's record counts as another tray.
  AppInstanceManager second(dir.path(), clock, ::getppid());
  EXPECT_TRUE(second.is_another_tray_running());

  // Another pid's record is never overwritten.
  write_lock(dir, dump_lock_state(held_by(::getppid(), clock.now())));
  tray.refresh_heartbeat();
  EXPECT_EQ(tray.read_blocking()->tray->pid, ::getppid());
}

// One of the racing processes of the next test: this binary again. It says
// it is ready, opens the starting fifo (which returns for all of them at
// once, when the test opens its other end), tries the lock, writes whether
// it won, and keeps what it won until the test says every process has tried.
TEST(AppInstanceOtherProcess, TriesTheTrayLock) {
  const char* data_dir = std::getenv("LUMARO_LOCK_DATA_DIR");
  // Skipping keeps this case inert in a normal run of the suite.
  if (!data_dir) GTEST_SKIP() << "runs only as a process of OfEightRacingProcessesOneTakesTheLock";
  const fs::path sync = std::getenv("LUMARO_LOCK_SYNC_DIR");
  const std::string me = std::getenv("LUMARO_LOCK_PROCESS");
  base::files::atomic_write_blocking(sync / ("ready-" + me), "");
  // Opening the fifo's read end blocks until the test opens it, so all racers go on at about the
  // same moment.
  const int go = ::open((sync / "go").c_str(), O_RDONLY);
  ASSERT_GE(go, 0);
  ::close(go);
  AppInstanceManager mgr(data_dir);
  const bool got = mgr.acquire_tray_lock();
  base::files::atomic_write_blocking(sync / ("tried-" + me), got ? "won" : "lost");
  // Staying alive keeps the winner's pid live. Otherwise a slower racer could find the holder dead
  // and take the lock as well.
  ASSERT_TRUE(fakes::eventually([&] { return fs::exists(sync / "release"); }, 120));
}

TEST(AppInstance, OfEightRacingProcessesOneTakesTheLock) {
  constexpr int PROCESSES = 8;
  TempDir dir, sync;
  ASSERT_EQ(::mkfifo((sync / "go").c_str(), 0600), 0);
  // Each future gives one child's exit result. Every child runs this binary filtered to the
  // AppInstanceOtherProcess cases.
  std::vector<std::future<base::process::ProcessResult>> children;
  for (int i = 0; i < PROCESSES; ++i) {
    children.push_back(
        fakes::start_own_cases("AppInstanceOtherProcess.*", {{"LUMARO_LOCK_DATA_DIR", dir.path().string()},
                                                             {"LUMARO_LOCK_SYNC_DIR", sync.path().string()},
                                                             {"LUMARO_LOCK_PROCESS", std::to_string(i)}}));
  }
  const auto all_have = [&](const std::string& prefix) {
    for (int i = 0; i < PROCESSES; ++i) {
      if (!fs::exists(sync / (prefix + std::to_string(i)))) return false;
    }
    return true;
  };
  ASSERT_TRUE(fakes::eventually([&] { return all_have("ready-"); }, 120));
  // Opened for reading and writing, it does not wait for a reader; every
  // process waiting to read it goes on now.
  const int go = ::open((sync / "go").c_str(), O_RDWR);
  ASSERT_GE(go, 0);
  // The wait's result is checked only after the children are collected. That way "release" is
  // written, and the children end, even when a racer never reports.
  const bool tried = fakes::eventually([&] { return all_have("tried-"); }, 120);
  ::close(go);
  base::files::atomic_write_blocking(sync / "release", "");
  for (auto& child : children) {
    const auto result = child.get();
    EXPECT_TRUE(result.ok()) << result.out << result.err;
  }
  ASSERT_TRUE(tried);
  int winners = 0;
  for (int i = 0; i < PROCESSES; ++i) {
    // A racer counts as a winner only when its file reads exactly "won".
    winners += base::files::read_text_blocking(sync / ("tried-" + std::to_string(i))) == "won";
  }
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace lumaro::app
