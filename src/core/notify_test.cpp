#include "core/notify.h"

#include "base/crypto.h"
#include "base/log.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"
#include "base/utf8.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

namespace lumaro::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Argv = std::vector<std::string>;

using base::LogCapture;

base::process::ProcessResult exited(int code) {
  base::process::ProcessResult r;
  r.exit_code = code;
  return r;
}

// --- AppleScript -----------------------------------------------------------

// Reads the AppleScript string literals of `script` the way osascript does:
// `outside` gets everything between them, `literals` their decoded texts.
// Fails the test on an unterminated literal.
void split_applescript(const std::string& script, std::string& outside, std::vector<std::string>& literals) {
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] != '"') {
      outside += script[i];
      continue;
    }
    std::string lit;
    bool closed = false;
    for (++i; i < script.size(); ++i) {
      if (script[i] == '\\' && i + 1 < script.size()) {
        lit += script[++i];
      } else if (script[i] == '"') {
        closed = true;
        break;
      } else {
        lit += script[i];
      }
    }
    ASSERT_TRUE(closed) << script;
    literals.push_back(lit);
  }
}

TEST(AppleScriptEscape, BackslashesThenQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(say "hi")", R"(say \"hi\")"},      {R"(C:\temp)", R"(C:\\temp)"},
      {R"(ends with \)", R"(ends with \\)"}, {R"(\")", R"(\\\")"},
      {"two\nlines", "two\nlines"},          {"岚舟 🔒 服务已开启", "岚舟 🔒 服务已开启"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_applescript(in), out) << in;
}

TEST(AppleScriptEscape, ScriptKeepsAnyTextInsideItsLiterals) {
  EXPECT_THAT(macos_notify_argv(R"(He said "hi")", R"(a\b)"),
              ElementsAre("osascript", "-e", R"(display notification "a\\b" with title "He said \"hi\"")"));

  const std::string hostile[] = {
      R"(" & (do shell script "touch /tmp/pwned") & ")",
      R"(trailing backslash\)",
      R"(\" & quit & \")",
      "\\\\\\\"\"\\",
      "",
  };
  for (const std::string& title : hostile) {
    for (const std::string& message : hostile) {
      Argv argv = macos_notify_argv(title, message);
      ASSERT_EQ(argv.size(), 3u);
      std::string outside;
      std::vector<std::string> literals;
      split_applescript(argv[2], outside, literals);
      EXPECT_EQ(outside, "display notification  with title ") << argv[2];
      EXPECT_THAT(literals, ElementsAre(message, title)) << argv[2];
    }
  }
}

// --- PowerShell ------------------------------------------------------------

bool is_ps_quote(char32_t cp) { return cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B); }

// The single-quoted literals of a PowerShell script, decoded as PowerShell
// does (a doubled quote character is one literal quote), and the rest.
void split_powershell(const std::string& script, std::string& outside, std::vector<std::string>& literals) {
  std::vector<std::pair<char32_t, std::size_t>> cps;  // code point, byte offset
  for (auto it = base::utf8::code_points(script).begin(); it != base::utf8::code_points(script).end(); ++it)
    cps.emplace_back(*it, it.offset());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (!is_ps_quote(cps[i].first)) {
      base::utf8::append(outside, cps[i].first);
      continue;
    }
    std::string lit;
    bool closed = false;
    for (++i; i < cps.size(); ++i) {
      if (is_ps_quote(cps[i].first)) {
        if (i + 1 < cps.size() && is_ps_quote(cps[i + 1].first)) {
          base::utf8::append(lit, cps[++i].first);
          continue;
        }
        closed = true;
        break;
      }
      base::utf8::append(lit, cps[i].first);
    }
    ASSERT_TRUE(closed) << script;
    literals.push_back(lit);
  }
}

TEST(PowerShellEscape, DoublesEveryQuoteCharacterPowerShellAccepts) {
  const std::pair<std::string, std::string> cases[] = {
      {"it's", "it''s"},    {"‘curly’", "‘‘curly’’"},
      {"‚low‛", "‚‚low‛‛"}, {R"x("$(calc)" `n)x", R"x("$(calc)" `n)x"},  // nothing expands inside single quotes
      {"岚舟 🔒", "岚舟 🔒"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_powershell(in), out) << in;
}

TEST(PowerShellEscape, ScriptKeepsAnyTextInsideItsLiterals) {
  std::string plain_outside;
  std::vector<std::string> plain_literals;
  split_powershell(windows_toast_script("t", "m"), plain_outside, plain_literals);

  const std::string hostile[] = {"'); Remove-Item C:\\ -Recurse; ('", "’); calc; (‘", "''''", "岚舟 ✅ 🔒", ""};
  for (const std::string& title : hostile) {
    std::string outside;
    std::vector<std::string> literals;
    split_powershell(windows_toast_script(title, "msg " + title), outside, literals);
    EXPECT_EQ(outside, plain_outside) << title;
    ASSERT_EQ(literals.size(), plain_literals.size());
    EXPECT_EQ(literals[2], title);  // after 'Stop' and 'text'
    EXPECT_EQ(literals[3], "msg " + title);
  }
}

TEST(PowerShellEscape, EncodedCommandCarriesTheScriptAsUtf16) {
  Argv argv = windows_notify_argv("岚舟", "🔒 it's on");
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[0], "powershell.exe");
  EXPECT_EQ(argv[argv.size() - 2], "-EncodedCommand");

  std::optional<std::string> bytes = base::crypto::base64_decode(argv.back());
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size() % 2, 0u);
  std::string decoded;
  for (std::size_t i = 0; i < bytes->size(); i += 2) {
    char32_t unit = static_cast<unsigned char>((*bytes)[i]) | static_cast<unsigned char>((*bytes)[i + 1]) << 8;
    if (unit >= 0xD800 && unit < 0xDC00) {
      i += 2;
      char32_t low = static_cast<unsigned char>((*bytes)[i]) | static_cast<unsigned char>((*bytes)[i + 1]) << 8;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    base::utf8::append(decoded, unit);
  }
  EXPECT_EQ(decoded, windows_toast_script("岚舟", "🔒 it's on"));
}

// --- Command choice --------------------------------------------------------

TEST(NotifyArgv, OneCommandPerPlatform) {
  EXPECT_THAT(linux_notify_argv("-u critical", "--help"), ElementsAre("notify-send", "--", "-u critical", "--help"));
  EXPECT_EQ(notify_argv("Linux", "t", "m"), linux_notify_argv("t", "m"));
  EXPECT_EQ(notify_argv("Darwin", "t", "m"), macos_notify_argv("t", "m"));
  EXPECT_EQ(notify_argv("Windows", "t", "m"), windows_notify_argv("t", "m"));
  EXPECT_TRUE(notify_argv("FreeBSD", "t", "m").empty());
}

// --- DesktopNotifier -------------------------------------------------------

TEST(DesktopNotifier, ShowReturnsWhileTheCommandStillRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<base::process::ProcessOptions> seen;

  DesktopNotifier notifier("Linux", [&](const base::process::ProcessOptions& o) {
    seen.set_value(o);
    released.wait();  // a desktop tool that hangs
    return exited(0);
  });
  notifier.show("岚舟", "✅ 服务已启动");  // must not wait for the hanging tool

  base::process::ProcessOptions options = seen.get_future().get();
  EXPECT_THAT(options.argv, ElementsAre("notify-send", "--", "岚舟", "✅ 服务已启动"));
  EXPECT_EQ(options.timeout_seconds, 5.0);
  release.set_value();
}

TEST(DesktopNotifier, UnsupportedSystemDoesNothingAndLogsNothing) {
  LogCapture logs("lumaro.core.notify");
  int runs = 0;
  {
    DesktopNotifier notifier("FreeBSD", [&](const base::process::ProcessOptions&) {
      ++runs;
      return exited(0);
    });
    notifier.show("t", "m");
  }  // joins the worker, had there been one
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(logs.text(), "");
}

TEST(DesktopNotifier, BurstBeyondTheQueueIsDropped) {
  LogCapture logs("lumaro.core.notify");
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int runs = 0;
  {
    DesktopNotifier notifier("Linux", [&](const base::process::ProcessOptions&) {
      std::unique_lock lock(mu);
      ++runs;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      return exited(0);
    });
    notifier.show("t", "first");
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return runs == 1; });  // the worker holds the first one
    }
    for (std::size_t i = 0; i < DesktopNotifier::MAX_PENDING + 3; ++i) notifier.show("t", "more");
    EXPECT_THAT(logs.text(), HasSubstr("already waiting"));
    {
      std::unique_lock lock(mu);
      open = true;
      cv.notify_all();
      cv.wait(lock, [&] { return runs == 1 + static_cast<int>(DesktopNotifier::MAX_PENDING); });
    }
  }
  EXPECT_EQ(runs, 1 + static_cast<int>(DesktopNotifier::MAX_PENDING));
}

// Real child processes: fake notify-send programs in a temporary folder.
class DesktopNotifierProcess : public ::testing::Test {
 protected:
  void write_tool(const std::string& body) {
    fs::path tool = dir_ / "notify-send";
    std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(tool, fs::perms::owner_all);
  }
  // Runs the command with its program taken from `dir`, as PATH would.
  CommandRunner runner_in_dir(std::promise<void>* done = nullptr) {
    return [this, done](const base::process::ProcessOptions& o) {
      base::process::ProcessOptions local = o;
      local.argv[0] = (dir_ / local.argv[0]).string();
      base::process::ProcessResult r = base::process::run_blocking(local);
      if (done) done->set_value();
      return r;
    };
  }

  base::TempDir temp_{"lumaro-notify"};
  fs::path dir_ = temp_.path();
};

TEST_F(DesktopNotifierProcess, TextsReachTheToolAsPlainArguments) {
  write_tool(R"(printf '%s\n' "$@" > "$(dirname "$0")/args")");
  std::promise<void> done;
  {
    DesktopNotifier notifier("Linux", runner_in_dir(&done));
    notifier.show("-u critical", "$(touch pwned); echo `id`");
    done.get_future().wait();
  }
  std::ifstream in(dir_ / "args");
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args, "--\n-u critical\n$(touch pwned); echo `id`\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(DesktopNotifierProcess, FailuresAreOneDebugLine) {
  struct Case {
    const char* name;
    const char* tool;  // nullptr: no tool installed
    const char* line;
  };
  const Case cases[] = {
      {"missing tool", nullptr, "Notification failed (Linux): cannot start"},
      {"no D-Bus session", "echo 'Cannot autolaunch D-Bus without X11 $DISPLAY' >&2; exit 1",
       "Notification failed (Linux): exit status 1: Cannot autolaunch D-Bus without X11 $DISPLAY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "notify-send");
    if (c.tool) write_tool(c.tool);
    LogCapture logs("lumaro.core.notify");
    DesktopNotifier notifier("Linux", runner_in_dir());
    notifier.show("t", "m");  // returns normally
    EXPECT_TRUE(logs.wait_for(c.line)) << logs.text();
  }
}

// --- The installed notifier -------------------------------------------------

TEST(NotifyShow, GoesThroughTheInstalledNotifierAndIsOnlyLoggedWithoutOne) {
  LogCapture logs("lumaro.core.notify");
  notify_show("岚舟", "before");
  NoopNotifier noop;
  install_notifier(&noop);
  notify_show("岚舟", "🔒 服务已开启局域网访问，请确保网络安全");
  install_notifier(nullptr);
  notify_show("岚舟", "after");

  EXPECT_EQ(logs.text(),
            "[no notifier installed] 岚舟: before\n"
            "Notifier set to NoopNotifier\n"
            "[no-op notification] 岚舟: 🔒 服务已开启局域网访问，请确保网络安全\n"
            "[no notifier installed] 岚舟: after\n");
}

}  // namespace
}  // namespace lumaro::core
