#include "base/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace lumaro::base::process {
namespace {

ProcessResult sh(const std::string& script, double timeout = 0) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.timeout_seconds = timeout;
  return run(o);
}

// Waits (event-driven, bounded) until `pid` has ended; true when it did.
bool ends_within(pid_t pid, int timeout_ms) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, timeout_ms) == 1;
  ::close(fd);
  return ended;
}

TEST(Process, CapturesOutputAndExitCode) {
  struct Case {
    std::string script;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0", 0, "", ""},
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"printf '岚舟'; printf 'x' >&2", 0, "岚舟", "x"},
      // More than a pipe buffer on both streams at once must not stall.
      {"head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2", 0,
       std::string(300000, 'a'), std::string(300000, 'b')},
  };
  for (const auto& c : cases) {
    const ProcessResult r = sh(c.script);
    EXPECT_FALSE(r.spawn_failed) << r.error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_EQ(r.ok(), c.exit_code == 0);
  }
  EXPECT_TRUE(run({.argv = {"/bin/true"}}).ok());
  EXPECT_EQ(run({.argv = {"false"}}).exit_code, 1);  // found through PATH
}

TEST(Process, StdinIsFedAndEndsWithEof) {
  const std::string big(1 << 20, 'z');
  ProcessResult r = run({.argv = {"/bin/cat"}, .stdin_data = big});
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, big);
  // A child that never reads its input must not hurt us (no SIGPIPE death).
  r = run({.argv = {"/bin/true"}, .stdin_data = big});
  EXPECT_TRUE(r.ok()) << r.error;
  // Without data the child reads an empty input, not ours.
  r = run({.argv = {"/bin/cat"}});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");
}

TEST(Process, ExplicitEnvironmentAndWorkingFolder) {
  const auto dir = std::filesystem::canonical(testing::TempDir());
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo \"$FOO|$HOME|$(pwd)\""};
  o.env = std::map<std::string, std::string>{{"FOO", "bar baz"}};
  o.cwd = dir;
  const ProcessResult r = run(o);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, "bar baz||" + dir.string() + "\n");
}

TEST(Process, StartFailuresAreValues) {
  struct Case {
    ProcessOptions options;
    std::string in_error;
  };
  const Case cases[] = {
      {{.argv = {"/nonexistent/lumaro-tool", "--x"}}, "/nonexistent/lumaro-tool"},
      {{.argv = {"lumaro-no-such-program"}}, "lumaro-no-such-program"},
      {{.argv = {}}, "no program"},
      {{.argv = {"/bin/true"}, .cwd = std::filesystem::path("/nonexistent/folder")}, "/nonexistent/folder"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run(c.options);
    EXPECT_TRUE(r.spawn_failed);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find(c.in_error), std::string::npos) << r.error;
  }
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  // The shell starts a grandchild and reports its pid before hanging.
  const ProcessResult r = sh("sleep 30 & echo $!; sleep 5; wait", 0.5);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
  const pid_t grandchild = std::stoi(r.out);
  EXPECT_TRUE(ends_within(grandchild, 5000)) << "grandchild " << grandchild << " survived";
}

TEST(Process, BackgroundGrandchildDoesNotHoldTheCallerUp) {
  // The grandchild keeps the output pipe open; the result comes when the
  // child itself exits.
  const ProcessResult r = sh("sleep 30 & echo $!; echo done");
  EXPECT_TRUE(r.ok()) << r.error;
  const pid_t grandchild = std::stoi(r.out);
  EXPECT_NE(r.out.find("done\n"), std::string::npos);
  ::kill(grandchild, SIGKILL);
}

TEST(Process, SignalDeathIsReported) {
  const ProcessResult r = sh("kill -TERM $$");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_FALSE(r.error.empty());
}

TEST(Process, NewSessionOrOnlyNewGroup) {
  // Fields 5 and 6 of /proc/<pid>/stat are the process group and session.
  const std::string script = "echo $$; cut -d' ' -f5,6 /proc/$$/stat";
  ProcessOptions o{.argv = {"/bin/sh", "-c", script}};
  ProcessResult r = run(o);
  std::istringstream in(r.out);
  pid_t pid, pgid, sid;
  in >> pid >> pgid >> sid;
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(sid, pid);

  o.new_session = false;
  r = run(o);
  std::istringstream in2(r.out);
  in2 >> pid >> pgid >> sid;
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(sid, ::getsid(0));
}

TEST(Process, ProcessAlive) {
  EXPECT_TRUE(process_alive(::getpid()));
  EXPECT_TRUE(process_alive(1));  // not ours, still alive
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(process_alive(child));
}

}  // namespace
}  // namespace lumaro::base::process
