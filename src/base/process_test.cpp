#include "base/process.h"
#include "base/files.h"
#include "base/process_child.h"

#include "base/run_coro.h"
#include "base/temp_dir.h"
#include "base/utf8.h"
#include "fakes/eventually.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace lumaro::base::process {
namespace {

ProcessResult sh(const std::string& script, double timeout = 0) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.timeout_seconds = timeout;
  return run_blocking(o);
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
      {"head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2", 0, std::string(300000, 'a'),
       std::string(300000, 'b')},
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
  EXPECT_TRUE(run_blocking({.argv = {"/bin/true"}}).ok());
  EXPECT_EQ(run_blocking({.argv = {"false"}}).exit_code, 1);  // found through PATH
}

// Output reaches the callback while the program still runs, and a character
// written in two halves arrives whole.
TEST(Process, OutputCallbackSeesPiecesAsTheyArriveWithSplitCharactersWhole) {
  ProcessOptions o;
  // "下" is E4 B8 8B: its first byte comes in one write, the rest later.
  o.argv = {"/bin/sh", "-c",
            "printf 'a 10%%\\r'; sleep 0.3; printf '\\344'; sleep 0.3; printf '\\270\\213 50%%\\r\\377'"};
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
  o.on_out = [&](std::string_view text) { seen.emplace_back(std::string(text), std::chrono::steady_clock::now()); };
  const auto started = std::chrono::steady_clock::now();
  const auto r = run_blocking(o);
  ASSERT_TRUE(r.ok()) << r.error;
  std::string joined;
  for (const auto& [text, at] : seen) joined += text;
  EXPECT_EQ(joined, "a 10%\r\xe4\xb8\x8b 50%\r\xef\xbf\xbd");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().first, "a 10%\r");
  EXPECT_LT(seen.front().second - started, std::chrono::milliseconds(250));
  for (const auto& [text, at] : seen) EXPECT_TRUE(utf8::is_valid(text)) << text;
}

TEST(Process, StdinIsFedAndEndsWithEof) {
  const std::string big(1 << 20, 'z');
  ProcessResult r = run_blocking({.argv = {"/bin/cat"}, .stdin_data = big});
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, big);
  // A child that never reads its input must not hurt us (no SIGPIPE death).
  r = run_blocking({.argv = {"/bin/true"}, .stdin_data = big});
  EXPECT_TRUE(r.ok()) << r.error;
  // Without data the child reads an empty input, not ours.
  r = run_blocking({.argv = {"/bin/cat"}});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");
}

TEST(Process, ExplicitEnvironmentAndWorkingFolder) {
  const auto dir = std::filesystem::canonical(testing::TempDir());
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo \"$FOO|$HOME|$(pwd)\""};
  o.env = std::map<std::string, std::string>{{"FOO", "bar baz"}};
  o.cwd = dir;
  const ProcessResult r = run_blocking(o);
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
    const ProcessResult r = run_blocking(c.options);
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

TEST(Process, OutputIsBoundedPerStreamWhileTheChildRunsOn) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "yes | head -c 300000; yes e | head -c 200000 >&2; echo gone >&2"};
  options.max_output_bytes = 1000;
  const ProcessResult r = run_blocking(options);
  EXPECT_TRUE(r.ok()) << r.error;
  std::string first;
  while (first.size() < 1000) first += "y\n";
  EXPECT_EQ(r.out, first.substr(0, 1000));
  EXPECT_EQ(r.err.size(), 1000u);
  EXPECT_EQ(r.err.find("gone"), std::string::npos);

  const ProcessResult endless = [] {
    ProcessOptions o;
    o.argv = {"yes"};
    o.max_output_bytes = 4096;
    o.timeout_seconds = 0.5;
    return run_blocking(o);
  }();
  EXPECT_TRUE(endless.timed_out);
  EXPECT_EQ(endless.out.size(), 4096u);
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
  ProcessResult r = run_blocking(o);
  std::istringstream in(r.out);
  pid_t pid, pgid, sid;
  in >> pid >> pgid >> sid;
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(sid, pid);

  o.new_session = false;
  r = run_blocking(o);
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

// Long-lived children.

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Line {
  OutputStream stream;
  std::string text;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << (l.stream == OutputStream::out ? "out:" : "err:") << l.text;
}

ChildOptions shell(const std::string& script, std::vector<Line>* lines = nullptr) {
  ChildOptions o{.argv = {"/bin/sh", "-c", script}, .env = {{"PATH", "/usr/bin:/bin"}}};
  if (lines) {
    o.out = o.err = Stdio::lines;
    o.on_line = [lines](OutputStream stream, std::string text) { lines->push_back({stream, std::move(text)}); };
  }
  return o;
}

std::unique_ptr<Child> start(asio::any_io_executor ex, ChildOptions options) {
  auto started = Child::start_blocking(std::move(ex), std::move(options));
  if (!started) throw std::runtime_error(started.error().message);
  return std::move(*started);
}

// Runs `task` on `io` (the Child's executor) until it is done.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    result = std::move(value);
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// True once `pid` is no child of ours any more, i.e. it has been reaped.
bool reaped_within(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(Child, DeliversOutputAsLinesBeforeTheExitIsReported) {
  struct Case {
    std::string script;
    std::vector<std::string> out;
    std::vector<std::string> err = {};
  };
  const Case cases[] = {
      {"echo one; echo two >&2; printf 'crlf\\r\\n'; printf 'no end'", {"one", "crlf", "no end"}, {"two"}},
      // One character written in two pieces with a pause between them.
      {"printf '\\345\\262'; sleep 0.3; printf '\\232舟\\n'", {"岚舟"}},
      {"printf 'x\\377y\\n' >&2", {}, {"x\xEF\xBF\xBDy"}},
      // A line over the limit comes in pieces, cut before a character.
      {"head -c " + std::to_string(Child::MAX_LINE_BYTES - 1) + " /dev/zero | tr '\\0' a; printf '岚b\\n'",
       {std::string(Child::MAX_LINE_BYTES - 1, 'a'), "岚b"}},
  };
  for (const auto& c : cases) {
    std::vector<Line> lines;
    const ExitStatus status = run_coro([&]() -> asio::awaitable<ExitStatus> {
      auto child = start(co_await asio::this_coro::executor, shell(c.script, &lines));
      co_return co_await child->wait();
    }());
    EXPECT_EQ(status, (ExitStatus{0, 0})) << c.script;
    // The order within each stream is kept; between the two it is not known.
    std::vector<std::string> out, err;
    for (const auto& l : lines) (l.stream == OutputStream::out ? out : err).push_back(l.text);
    EXPECT_EQ(out, c.out) << c.script;
    EXPECT_EQ(err, c.err) << c.script;
  }
}

TEST(Child, GetsOnlyItsEnvironmentAndItsOwnSession) {
  std::vector<Line> lines;
  auto options = shell("env; cut -d' ' -f5,6 /proc/$$/stat; echo $$", &lines);
  options.env = {{"ONLY", "this one"}, {"PATH", "/usr/bin:/bin"}};
  run_coro([&]() -> asio::awaitable<void> {
    auto child = start(co_await asio::this_coro::executor, options);
    co_await child->wait();
  }());
  ASSERT_GE(lines.size(), 2u);
  const std::string pid = lines.back().text;
  lines.pop_back();
  EXPECT_EQ(lines.back().text, pid + " " + pid);  // group and session are its own
  lines.pop_back();
  std::set<std::string> env;
  for (const auto& l : lines) env.insert(l.text);
  // The shell may add PWD, SHLVL and _ of its own.
  EXPECT_TRUE(env.count("ONLY=this one"));
  for (const auto& name : {"HOME=", "LU_LOG_LEVEL="}) {
    for (const auto& e : env) EXPECT_FALSE(e.starts_with(name)) << e;
  }
}

TEST(Child, GetsNoDescriptorButItsStandardOnes) {
  // One descriptor without close-on-exec, as a careless library leaves them.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  for (Stdio err : {Stdio::null, Stdio::lines, Stdio::inherit}) {
    // The shell lists its own descriptors while it waits for ls (`; true`
    // keeps it from handing its process over to ls).
    std::vector<Line> lines;
    auto options = shell("ls /proc/$$/fd; true", &lines);
    options.err = err;
    run_coro([&]() -> asio::awaitable<void> {
      auto child = start(co_await asio::this_coro::executor, options);
      co_await child->wait();
    }());
    std::set<std::string> descriptors;
    for (const auto& l : lines) descriptors.insert(l.text);
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
  }
  ::close(leaked);
}

TEST(Child, GroupEscalationLeavesNothingOfTheGroup) {
  enum class Stop { terminate, terminate_blocking, sigterm_then_wait };
  // The grandchild reports its pid once it ignores SIGTERM; the child waits
  // for it.
  struct Case {
    const char* name;
    std::string script;
    Stop stop;
    int term_signal;
  };
  const std::string both_stubborn = "trap '' TERM; sh -c 'echo $$; exec sleep 30' & wait; wait";
  const std::string stubborn_grandchild = "sh -c 'trap \"\" TERM; echo $$; exec sleep 30' & wait";
  const Case cases[] = {
      {"both ignore SIGTERM", both_stubborn, Stop::terminate, SIGKILL},
      {"both ignore SIGTERM, blocking", both_stubborn, Stop::terminate_blocking, SIGKILL},
      {"only the grandchild ignores it", stubborn_grandchild, Stop::terminate, SIGTERM},
      // The rest of the group goes when the child is reaped.
      {"SIGTERM to the group, then a wait", stubborn_grandchild, Stop::sigterm_then_wait, SIGTERM},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    std::vector<Line> lines;
    auto child = start(io.get_executor(), shell(c.script, &lines));
    while (lines.empty()) io.run_one();  // the grandchild's pid
    const pid_t grandchild = std::stoi(lines.front().text);
    ExitStatus status;
    switch (c.stop) {
      case Stop::terminate: status = run_on(io, child->terminate(300ms)); break;
      case Stop::terminate_blocking: status = child->terminate_blocking(300ms); break;
      case Stop::sigterm_then_wait:
        ASSERT_TRUE(child->signal_group(SIGTERM));
        status = run_on(io, child->wait());
        break;
    }
    EXPECT_EQ(status.term_signal, c.term_signal) << c.name;
    EXPECT_EQ(child->exit_status(), status) << c.name;
    EXPECT_TRUE(ends_within(grandchild, 5000)) << c.name << ": grandchild " << grandchild << " survived";
    EXPECT_FALSE(child->signal_group(SIGKILL)) << "the group id is no longer ours";
    EXPECT_FALSE(child->signal(SIGKILL));
  }
}

TEST(Child, DestroyedWhileRunningItsGroupIsKilledAndReaped) {
  asio::io_context io;
  std::vector<Line> lines;
  auto child = start(io.get_executor(), shell("trap '' TERM; sleep 30 & echo $!; wait", &lines));
  while (lines.empty()) io.run_one();
  const pid_t grandchild = std::stoi(lines.front().text);
  const pid_t pid = child->pid();
  child.reset();
  EXPECT_TRUE(ends_within(grandchild, 5000));
  EXPECT_TRUE(reaped_within(pid, 5s)) << "left a zombie";
}

TEST(Child, ALineHandlerMayDestroyTheChild) {
  asio::io_context io;
  std::unique_ptr<Child> child;
  std::vector<std::string> got;
  int calls_finished = 0;
  auto options = shell("echo one; echo two; sleep 30");
  options.out = Stdio::lines;
  // Three captures: the handler lives on the heap, where a handler freed
  // during its own call would show.
  options.on_line = [&child, &got, &calls_finished](OutputStream, std::string line) {
    got.push_back(std::move(line));
    child.reset();  // kills and reaps it
    ++calls_finished;
  };
  child = start(io.get_executor(), options);
  io.run();  // until its output has ended
  EXPECT_EQ(got, std::vector<std::string>{"one"});
  EXPECT_EQ(calls_finished, 1);
}

TEST(Child, WaitsFromAnotherThreadWhileTheLoopReadsItsOutput) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::vector<Line> lines;  // touched on the loop thread only, read after it has ended
  auto child = start(io.get_executor(), shell("echo hello; exit 7", &lines));
  EXPECT_EQ(child->wait_blocking(), (ExitStatus{7, 0}));
  EXPECT_EQ(child->exit_status(), (ExitStatus{7, 0}));
  // On the loop: the wait there finds it reaped and delivers what is left.
  std::optional<ExitStatus> on_loop;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        on_loop = co_await child->wait();
        child.reset();
      },
      asio::detached);
  guard.reset();
  loop.join();
  EXPECT_EQ(on_loop, (ExitStatus{7, 0}));
  EXPECT_EQ(lines, (std::vector<Line>{{OutputStream::out, "hello"}}));
}

TEST(Child, StartFailuresAreValues) {
  asio::io_context io;
  struct Case {
    ChildOptions options;
    std::string in_error;
  };
  const Case cases[] = {
      {{.argv = {"/nonexistent/lumaro-tool"}}, "/nonexistent/lumaro-tool"},
      {{.argv = {}}, "no program"},
      {{.argv = {"/bin/true"}, .cwd = fs::path("/nonexistent/folder")}, "/nonexistent/folder"},
      {{.argv = {"/bin/cat"}, .in = Stdio::lines}, "standard input"},
  };
  for (const auto& c : cases) {
    auto started = Child::start_blocking(io.get_executor(), c.options);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message.find(c.in_error), std::string::npos) << started.error().message;
  }
}

TEST(Child, WritesItsOutputToFilesAppendingToWhatIsThere) {
  asio::io_context io;
  TempDir dir{"lumaro-child-files"};
  const fs::path out = dir / "out.log", err = dir / "err.log";
  { std::ofstream(out) << "before\n"; }
  auto options = shell("echo to-out; echo to-err >&2");
  options.out = options.err = Stdio::file;
  options.out_file = out;
  options.err_file = err;
  auto child = start(io.get_executor(), options);
  EXPECT_EQ(child->wait_blocking(), (ExitStatus{0, 0}));
  EXPECT_EQ(files::read_text_blocking(out), "before\nto-out\n");
  EXPECT_EQ(files::read_text_blocking(err), "to-err\n");
  EXPECT_EQ(fs::status(err).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  options.err_file = dir / "missing-folder" / "err.log";
  auto started = Child::start_blocking(io.get_executor(), options);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find("missing-folder"), std::string::npos);
}

TEST(Child, IsRunningReapsOnceAndGivesTheSignalAsANegativeCode) {
  asio::io_context io;
  auto child = start(io.get_executor(), {.argv = {"/bin/sleep", "30"}});
  EXPECT_TRUE(child->is_running());
  EXPECT_TRUE(child->signal_group(SIGKILL));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (child->is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(child->is_running());
  EXPECT_TRUE(reaped_within(child->pid(), 0s));
  EXPECT_EQ(child->exit_status()->code(), -SIGKILL);
  EXPECT_EQ((ExitStatus{3, 0}).code(), 3);
  EXPECT_FALSE(child->signal_group(SIGTERM));  // its group id may be someone else's now
}

TEST(Child, LeftRunningOutlivesTheChildAndIsStillReaped) {
  asio::io_context io;
  TempDir dir{"lumaro-left-running"};
  const std::string answered = (dir.path() / "answered").string();
  // It shows that it still runs by answering SIGUSR1 with a file.
  auto options =
      ChildOptions{.argv = {"/bin/sh", "-c",
                            "trap ': > \"$0\"' USR1; : > \"$0.ready\"; while :; do /bin/sleep 0.05; done", answered},
                   .kill_on_destroy = false};
  auto child = start(io.get_executor(), options);
  const pid_t pid = child->pid();
  EXPECT_TRUE(fakes::eventually([&] { return std::filesystem::exists(answered + ".ready"); }));
  child.reset();
  EXPECT_EQ(::kill(pid, SIGUSR1), 0);
  EXPECT_TRUE(fakes::eventually([&] { return std::filesystem::exists(answered); }));
  EXPECT_TRUE(process_alive(pid));
  EXPECT_FALSE(reaped_within(pid, 0s));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(reaped_within(pid, 5s)) << "left a zombie";
}

TEST(RecordedProcess, IsSignalledOnlyWhileItIsStillThatProcess) {
  asio::io_context io;
  // A command name with spaces and parentheses in it, as /proc shows it.
  TempDir dir{"lumaro-identity"};
  const fs::path odd = dir / "a) b (c";
  fs::create_symlink("/bin/sleep", odd);
  auto child = start(io.get_executor(), {.argv = {odd.string(), "30"}});
  const ProcessIdentity real = child->identity();
  ASSERT_EQ(read_identity_blocking(child->pid()), real);
  ASSERT_NE(real.start_time, 0u);

  // The same pid with another start time stands for a process that has
  // gone and whose pid was taken by this one.
  const ProcessIdentity reused{real.pid, real.start_time + 1};
  EXPECT_EQ(signal_recorded_blocking(reused, SIGTERM), SignalOutcome::not_ours);
  EXPECT_EQ(signal_recorded_blocking(real, SIGKILL), SignalOutcome::sent);
  // Had SIGTERM reached it, it would have ended by SIGTERM.
  EXPECT_EQ(child->wait_blocking(), (ExitStatus{-1, SIGKILL}));
  EXPECT_NE(signal_recorded_blocking(real, SIGKILL), SignalOutcome::sent);
  EXPECT_EQ(read_identity_blocking(real.pid), std::nullopt);
}

}  // namespace
}  // namespace lumaro::base::process
