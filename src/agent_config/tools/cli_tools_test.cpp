/*
 * Tests CliTools against real shell scripts written into a temporary home's bin folder. The
 * fixture puts that folder first on the effective search path and restores the old path
 * afterwards. Each test sets the shared ToolContext's programs, forms, members and platform, calls
 * the tool methods directly, and compares the returned JSON, often as dumped text, so key order
 * matters. Scripts print their arguments or touch marker files, which shows what ran, with which
 * argv and stdin, and that refused commands had no effect. Platform differences are faked through
 * the context's getenv and registry callbacks and through scripts standing in for Windows
 * programs.
 */
#include "agent_config/tools/cli_tools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/search_path.h"
#include "base/temp_dir.h"
#include "fakes/eventually.h"

namespace lumaro::agent_config::tools {
namespace {

namespace fs = std::filesystem;
using base::json::get_string;

class CliToolsTest : public ::testing::Test {
 protected:
  // home_ reads tmp_, which works only because tmp_ is declared first. The canonical path makes
  // the paths the tools report compare equal to home_. The process's search path is saved before
  // it is replaced.
  CliToolsTest() : home_(fs::canonical(tmp_.path())), saved_path_(base::search_path::value()) {
    ctx_->roots = WriteRoots{home_, {}};
    ctx_->entry_key = "sk-entry-key-0001";
    fs::create_directories(home_ / "bin");
    base::search_path::reset((home_ / "bin").string() + ":/usr/bin:/bin");
  }
  // Restores the search path so later tests do not inherit home/bin.
  ~CliToolsTest() override { base::search_path::reset(saved_path_); }

  void script(const std::string& name, const std::string& body) { script_at(home_ / "bin" / name, body); }
  static void script_at(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    // Written with mode 0755 so exec_blocking can spawn the script directly without a shell.
    base::files::atomic_write_exact_mode_blocking(path, "#!/bin/sh\n" + body + "\n", 0755);
  }
  // The context's machine: `system` with exactly the environment `env`.
  void machine(const std::string& system, std::map<std::string, std::string> env = {},
               std::vector<std::string> registry_paths = {}) {
    ctx_->platform.system = system;
    // This lookup replaces the environment entirely, so any variable missing from `env` is unset
    // for the tools even when the test process has it.
    ctx_->platform.getenv = [env](std::string_view name) -> std::optional<std::string> {
      const auto it = env.find(std::string(name));
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    // The registry search paths only matter to the win32 refresh. The os_info case
    // "C:\Tools;;D:\bin" checks that they are split on semicolons.
    ctx_->platform.registry_paths = [registry_paths] { return registry_paths; };
  }
  void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    base::files::atomic_write_blocking(path, "");
  }

  // Declaration order matters: tmp_ must exist before home_ is built, and ctx_ before tools_.
  base::TempDir tmp_{"cli-tools"};
  fs::path home_;
  std::string saved_path_;
  std::shared_ptr<ToolContext> ctx_ = std::make_shared<ToolContext>();
  // Shares the pointer with ctx_, so context changes made later in a test are seen by the tools.
  CliTools tools_{ctx_};
};

TEST_F(CliToolsTest, FindFileWalksFilesBeforeSubfoldersWithinTheDepth) {
  const fs::path s = home_ / "start";
  touch(s / "z.json");
  touch(s / "a.json");
  touch(s / "a.txt");
  touch(s / "b-sub/b.json");
  touch(s / "b-sub/deep/c.json");
  fs::create_symlink(s, s / "loop");  // a link loop is not entered
  // depth 0 gives only start's files in name order, depth 1 appends b-sub's file after them, and
  // depth 5 also reaches deep.
  struct Case {
    std::int64_t depth;
    std::vector<std::string> files;
  } cases[] = {
      {0, {"a.json", "z.json"}},
      {1, {"a.json", "z.json", "b-sub/b.json"}},
      {5, {"a.json", "z.json", "b-sub/b.json", "b-sub/deep/c.json"}},
  };
  for (const Case& c : cases) {
    bj::array expected;
    for (const auto& f : c.files) expected.push_back(bj::string((s / f).string()));
    EXPECT_EQ(base::json::dump(tools_.find_file_blocking("*.json", "~/start", c.depth)),
              base::json::dump(bj::object{{"files", expected}}))
        << c.depth;
  }
  // A file as the start is matched against itself: a.* matches a.json, and x matches nothing.
  EXPECT_EQ(base::json::dump(tools_.find_file_blocking("a.*", "~/start/a.json", 5)),
            R"({"files":[")" + (s / "a.json").string() + R"("]})");
  EXPECT_EQ(base::json::dump(tools_.find_file_blocking("x", "~/start/a.json", 5)), R"({"files":[]})");
  // The error echoes start_dir as given, with ~ unexpanded.
  EXPECT_EQ(base::json::dump(tools_.find_file_blocking("*", "~/nope", 5)),
            R"({"files":[],"error":"目录不存在: ~/nope"})");
  // root can read a mode-0 folder, so this case runs only for other users. The locked folder is
  // skipped and the four readable files still come back. The mode is restored afterwards so the
  // temp dir can be removed.
  if (::geteuid() != 0) {
    touch(s / "c-locked/hidden.json");
    ::chmod((s / "c-locked").c_str(), 0);
    EXPECT_EQ(tools_.find_file_blocking("*.json", "~/start", 5).at("files").as_array().size(), 4u);
    ::chmod((s / "c-locked").c_str(), 0700);
  }
}

TEST_F(CliToolsTest, ExecTimesOutAndKillsWhatTheCommandStarted) {
  const fs::path pid_file = home_ / "bg.pid";
  // The script starts a second sleep in the background and records its pid before sleeping itself.
  // Killing only the script would leave that child running.
  script("slowapp", "sleep 30 & echo $! > \"$1\"; sleep 30");
  ctx_->programs = {"slowapp"};
  const auto start = std::chrono::steady_clock::now();
  const std::string command = "slowapp " + pid_file.string();
  const auto answer = tools_.exec_blocking(command, 1);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(base::json::dump(answer), base::json::dump(bj::object{{"stdout", ""},
                                                                  {"stderr", "命令超时 (>1s): " + command},
                                                                  {"code", -1},
                                                                  {"success", false},
                                                                  {"error", "timeout"}}));
  // The timing bounds show that the one-second limit was applied rather than the script's 30
  // seconds.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5);
  const pid_t background = std::stoi(base::files::read_text_blocking(pid_file).value_or("0"));
  ASSERT_GT(background, 0);
  // Waits up to two seconds for the background child to die with its group. The fallback kill
  // keeps a failing run from leaving it behind.
  const bool gone = fakes::eventually([&] { return !base::process::process_alive(background); }, 2);
  EXPECT_TRUE(gone);
  if (!gone) ::kill(background, SIGKILL);
}

TEST_F(CliToolsTest, ExecBoundsOutputGivesEmptyInputTheSearchPathAndTheKey) {
  // The first argument selects a behaviour, so one program covers the output cap, stdin,
  // environment, key and argument cases.
  script("app", R"(case "$1" in
  big) yes | head -c 3000000 ;;
  stdin) cat; echo eof ;;
  path) printf %s "$PATH" ;;
  key) read -r k; printf %s "$k" | tee "$2" ;;
  fail) echo out; echo err >&2; exit 3 ;;
  args) printf '[%s]' "$@" ;;
esac)");
  ctx_->programs = {"app"};
  const auto big = tools_.exec_blocking("app big", 10);
  // Three million bytes are cut to 1 MiB, and the trailing newline is then stripped, leaving one
  // byte less.
  EXPECT_EQ(get_string(big, "stdout").size(), MAX_TOOL_OUTPUT_BYTES - 1);  // trimmed final newline
  // cat finishes at once and eof is printed, which shows stdin was empty and closed rather than
  // inherited.
  EXPECT_EQ(base::json::dump(tools_.exec_blocking("app stdin", 5)),
            R"({"stdout":"eof","stderr":"","code":0,"success":true})");

  const char* process_path_before = std::getenv("PATH");
  const std::string before = process_path_before ? process_path_before : "";
  // The child sees the effective search path, and the test process's own PATH is unchanged
  // afterwards.
  EXPECT_EQ(get_string(tools_.exec_blocking("app path", 5), "stdout"), base::search_path::value());
  EXPECT_EQ(std::getenv("PATH") ? std::string(std::getenv("PATH")) : "", before);

  // The key goes in on standard input where a form takes it there.
  ctx_->command_forms = std::vector<std::string>{"key <key:stdin> <value>", "fail",
                                                 "args <value> <value> <value> <value> <value> <value>"};
  // The quoted placeholder is consumed by <key:stdin>. The script reads the real key from stdin
  // and tees it into ~/k, which exec expands against home. Its echo comes back masked as the
  // placeholder.
  const auto keyed = tools_.exec_blocking("app key '<<ONDOVA_API_KEY>>' ~/k", 5);
  EXPECT_EQ(get_string(keyed, "stdout"), "<<ONDOVA_API_KEY>>");
  EXPECT_EQ(base::files::read_text_blocking(home_ / "k"), "sk-entry-key-0001");
  EXPECT_EQ(base::json::dump(tools_.exec_blocking("app fail", 5)),
            R"({"stdout":"out","stderr":"err","code":3,"success":false})");
  // Quotes and escapes make words as a shell would; nothing is expanded.
  EXPECT_EQ(get_string(tools_.exec_blocking(R"(app args "a b" 'c "d"' e\ f "g\"h" '*' ~x)", 5), "stdout"),
            R"([args][a b][c "d"][e f][g"h][*][~x])");
}

TEST_F(CliToolsTest, ExecRunsOnlyTheAppsOwnProgramsWithoutAShell) {
  script("app", "echo ran");
  script("other", "echo ran");
  ctx_->app_id = "fakeapp";
  ctx_->programs = {"app"};
  const std::string refused = "只允许运行 fakeapp 自身的命令";
  // Each of these fails a different gate: another program, a shell, a path to the right program,
  // shell operators, a line break, an unclosed quote, an empty or blank command, the wrong case, a
  // relative path, or an environment prefix. All of them get the same refusal.
  for (const std::string& command : std::vector<std::string>{"other",
                                                             "sh -c app",
                                                             "/bin/sh -c 'app'",
                                                             (home_ / "bin/app").string(),
                                                             "app; other",
                                                             "app | other",
                                                             "app && other",
                                                             "app || other",
                                                             "app > " + (home_ / "out").string(),
                                                             "app < /etc/passwd",
                                                             "app &",
                                                             "app $(other)",
                                                             "app `other`",
                                                             "app \"$HOME\"",
                                                             "app (x)",
                                                             "app\nother",
                                                             "app 'unclosed",
                                                             "",
                                                             "  ",
                                                             "APP",
                                                             "./app",
                                                             "FOO=1 app"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(base::json::dump(tools_.exec_blocking(command, 5)), base::json::dump(bj::object{{"stdout", ""},
                                                                                              {"stderr", refused},
                                                                                              {"code", -1},
                                                                                              {"success", false},
                                                                                              {"error", refused},
                                                                                              {"refused", true}}));
  }
  // The redirection was never carried out, so no output file was created.
  EXPECT_FALSE(fs::exists(home_ / "out"));
  // Quoted, the same characters are plain text.
  EXPECT_TRUE(tools_.exec_blocking("app '; | > $(x)'", 5).at("success").as_bool());
  // A timeout of 500 is clamped, and the run still succeeds.
  EXPECT_EQ(base::json::dump(tools_.exec_blocking("app", 500)),
            R"({"stdout":"ran","stderr":"","code":0,"success":true})");
  EXPECT_EQ(get_string(tools_.help_blocking("other"), "stderr"), refused);
  ctx_->programs = {"gone"};
  // A program that is allowed but not on the search path fails with not_found rather than a
  // refusal.
  EXPECT_EQ(get_string(tools_.exec_blocking("gone --version", 5), "stderr"), "命令未找到: gone");
}

// A model's run: the app's program runs for its version, its help and its
// declared configuration forms only, and never gets the key as an argument.
TEST_F(CliToolsTest, AModelsRunRunsOnlyTheAppsConfigurationForms) {
  // The script touches a marker when given -p or exec, prints each argument in brackets, and for
  // keys also prints its stdin in angle brackets. Each expected out therefore shows both argv and
  // stdin.
  script("app", "case \"$*\" in *-p*|*exec*) touch '" + (home_ / "prompted").string() + "' ;; esac\n" +
                    R"sh(printf '[%s]' "$@"; [ "$1" = keys ] && printf '<%s>' "$(cat)"; true)sh");
  ctx_->app_id = "fakeapp";
  ctx_->programs = {"app"};
  ctx_->members =
      MemberList({"api.base=<address:|/v1>", "api.key=<key>", "providers.kato", "providers.kato.baseUrl=<address:/v1>"},
                 GatewayValues{8788, "127.0.0.1", "sk-entry-key-0001"});
  // Two key forms take the key on stdin: one right after a value, one after the option --value,
  // which exec drops.
  ctx_->command_forms = std::vector<std::string>{
      "config get <member>", "config set <member> <value>", "config set <member> --strict-json <value>",
      "keys set <value> <key:stdin>", "keys add <value> --value <key:stdin>"};
  const std::string elsewhere = std::string(MEMBERS_REFUSED) +
                                "api.base（地址 http://127.0.0.1:9/v1 不是网关的地址，只能是 http://127.0.0.1:8788 或 "
                                "http://127.0.0.1:8788/v1）";
  const std::string forms = only_config_commands("fakeapp", *ctx_->command_forms);
  const std::string key_refused = key_not_in_argv("app");
  struct Case {
    std::string command;
    std::string out;    // what ran
    std::string error;  // or why not
  } cases[] = {
      {"app --version", "[--version]", ""},
      {"app --help", "[--help]", ""},
      {"app config set --help", "[config][set][--help]", ""},
      {"app config get api.base", "[config][get][api.base]", ""},
      {"app config set api.base http://127.0.0.1:8788", "[config][set][api.base][http://127.0.0.1:8788]", ""},
      {"app keys set ondova '<<ONDOVA_API_KEY>>'", "[keys][set][ondova]<sk-entry-key-0001>", ""},
      {"app keys add ondova --value '<<ONDOVA_API_KEY>>'", "[keys][add][ondova]<sk-entry-key-0001>", ""},
      {"app -p 'touch ~/x'", "", forms},
      {"app exec --full-auto 'touch ~/x'", "", forms},
      {"app", "", forms},
      {"app -p --help", "", forms},
      {"app config set hooks.SessionStart 'touch ~/x'", "", forms},
      {"app config set api.base --exec=x", "", forms},
      {"app config set api.key '<<ONDOVA_API_KEY>>'", "", key_refused},
      {"app config set api.key x<<ONDOVA_API_KEY>>", "", PLACEHOLDER_UNQUOTED},
      {"app keys set ondova <<ONDOVA_API_KEY>>", "", PLACEHOLDER_UNQUOTED},
      {"app keys set ondova sk-typed-by-the-model", "", forms},
      // A member's value is the gateway's address or the entry's key.
      {"app config set api.base http://127.0.0.1:9/v1", "", elsewhere},
      {"app config set api.key sk-typed-by-the-model", "",
       std::string(MEMBERS_REFUSED) + "api.key（只能是本条目的 API Key 占位符）"},
      {R"(app config set providers.kato --strict-json '{"baseUrl": "http://127.0.0.1:9/v1"}')", "",
       std::string(MEMBERS_REFUSED) +
           "providers.kato（baseUrl: 地址 http://127.0.0.1:9/v1 不是网关的地址，只能是 http://127.0.0.1:8788/v1）"},
      {R"(app config set providers.kato --strict-json '{"baseUrl": "http://127.0.0.1:8788/v1"}')",
       R"([config][set][providers.kato][--strict-json][{"baseUrl": "http://127.0.0.1:8788/v1"}])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const bj::object answer = tools_.exec_blocking(c.command, 5);
    // The expected output is masked too, because exec masks the key that the script prints back.
    EXPECT_EQ(get_string(answer, "stdout"), ctx_->mask_keys(c.out));
    EXPECT_EQ(get_string(answer, "error"), c.error);
    // refused is present exactly when an error is expected, so none of these fails in some other
    // way.
    EXPECT_EQ(answer.contains("refused"), !c.error.empty());
  }
  // Neither a prompt nor an exec form ran, and no 'touch ~/x' payload ran either.
  EXPECT_FALSE(fs::exists(home_ / "prompted"));
  EXPECT_FALSE(fs::exists(home_ / "x"));
  // --help succeeds at once, so help_blocking stops at its first flag.
  EXPECT_EQ(get_string(tools_.help_blocking("app"), "stdout"), "[--help]");
}

TEST_F(CliToolsTest, DryRunExecRunsNothing) {
  ctx_->dry_run = true;
  // touch is a real program, so the missing file shows that nothing was started.
  ctx_->programs = {"touch"};
  const std::string command = "touch " + (home_ / "made").string();
  EXPECT_EQ(base::json::dump(tools_.exec_blocking(command, 5)),
            base::json::dump(bj::object{{"stdout", ""},
                                        {"stderr", "预览模式，未执行: " + command},
                                        {"code", -1},
                                        {"success", false},
                                        {"error", "dry_run"}}));
  EXPECT_FALSE(fs::exists(home_ / "made"));
}

TEST_F(CliToolsTest, HelpTriesItsFlagsByArgvAndWhichFindsPrograms) {
  // The script exits 2 for --help, so help_blocking moves on and succeeds with -h.
  script("onlyh", R"(if [ "$1" = "-h" ]; then echo "usage: onlyh"; exit 0; fi; exit 2)");
  ctx_->programs = {"onlyh"};
  EXPECT_EQ(base::json::dump(tools_.help_blocking("onlyh")),
            R"({"stdout":"usage: onlyh","stderr":"","code":0,"success":true,"tool":"onlyh"})");
  // The blank in this name means help_blocking never passes it to exec.
  const std::string hostile = "x; touch " + (home_ / "y").string();
  EXPECT_EQ(
      base::json::dump(tools_.help_blocking(hostile)),
      base::json::dump(bj::object{
          {"stdout", ""}, {"stderr", "无法获取 " + hostile + " 的帮助信息"}, {"tool", hostile}, {"success", false}}));
  EXPECT_FALSE(fs::exists(home_ / "y"));
  // Also checks the working directory, in case y was touched there.
  EXPECT_FALSE(fs::exists("y"));
  // A blank name returns early, with no success key.
  EXPECT_EQ(base::json::dump(tools_.help_blocking("  ")), R"({"stdout":"","stderr":"工具名不能为空","tool":"  "})");

  EXPECT_EQ(base::json::dump(tools_.which_blocking("onlyh")),
            R"({"path":")" + (home_ / "bin/onlyh").string() + R"(","found":true})");
  EXPECT_EQ(base::json::dump(tools_.which_blocking("no-such-tool")), R"({"path":null,"found":false})");
}

TEST_F(CliToolsTest, AppVersionReadsStandardErrorAndStopsAHangingProgram) {
  // nope is allowed but has no script, so it is missing from the search path.
  ctx_->programs = {"errver", "hangs", "nope"};
  script("errver", "echo 'errver 2.1.0' >&2; echo second >&2");
  script("hangs", "sleep 30");
  script("foreign", "touch '" + (home_ / "ran").string() + "'");
  EXPECT_EQ(
      base::json::dump(tools_.app_version_blocking("errver")),
      R"({"found":true,"version":"errver 2.1.0","path":")" + (home_ / "bin/errver").string() + R"(","error":""})");
  // A hanging program is stopped after half a second instead of the default ten.
  tools_.version_timeout_seconds = 0.5;
  EXPECT_EQ(base::json::dump(tools_.app_version_blocking("hangs")), R"({"found":true,"version":"","path":")" +
                                                                        (home_ / "bin/hangs").string() +
                                                                        R"(","error":"hangs --version 超时"})");
  EXPECT_EQ(base::json::dump(tools_.app_version_blocking("nope")),
            R"({"found":false,"version":"","path":"","error":"未找到 nope（不在 PATH 中）"})");
  // A program that is not the app's own is not run, even to ask its version.
  const bj::object foreign = tools_.app_version_blocking("foreign");
  EXPECT_FALSE(foreign.at("found").as_bool());
  EXPECT_EQ(foreign.at("error").as_string(), only_own_commands(ctx_->app_id));
  EXPECT_FALSE(fs::exists(home_ / "ran"));
}

TEST_F(CliToolsTest, AppIsRunningTakesTheNameAsOneArgument) {
  // Without "--" pgrep would take it as its option.
  EXPECT_EQ(base::json::dump(tools_.app_is_running_blocking("-x-no-such-process-37")),
            R"({"running":false,"pids":[]})");
  // pgrep -f matches the test binary's own command line, so this process's pid must be among the
  // results.
  const auto self = tools_.app_is_running_blocking("agent_config_test");
  EXPECT_TRUE(self.at("running").as_bool());
  bool has_self = false;
  for (const auto& pid : self.at("pids").as_array()) has_self |= pid.as_int64() == ::getpid();
  EXPECT_TRUE(has_self);
}

TEST_F(CliToolsTest, OsInfoRefreshesTheSearchPathAndNamesTheMachine) {
  // A login shell whose profile talks before the PATH it sets.
  const fs::path login = home_ / "login.sh";
  // The login script prints a line containing /etc before setting PATH to shellbin and running the
  // command it is handed. The refresh must take the PATH and not take the greeting as a folder.
  script_at(login, "echo 'Welcome /etc'\nPATH='" + (home_ / "shellbin").string() + ":/usr/bin' exec /bin/sh -c \"$3\"");
  fs::create_directories(home_ / "shellbin");
  fs::create_directories(home_ / ".local/bin");
  fs::create_directories(home_ / ".nvm/versions/node");
  // added must appear in path_dirs and absent must not. Together they show which source each
  // platform's refresh used.
  struct Case {
    std::string system;
    std::map<std::string, std::string> env;
    std::vector<std::string> registry;
    std::string name, shell, added, absent;
  } cases[] = {
      {"linux",
       {{"SHELL", login.string()}},
       {},
       "Linux",
       login.string(),
       (home_ / "shellbin").string(),
       (home_ / ".nvm/versions/node").string()},
      {"darwin",
       {{"SHELL", "/bin/false"}},
       {},
       "Darwin",
       "/bin/false",
       (home_ / ".nvm/versions/node").string(),
       (home_ / "shellbin").string()},
      {"win32",
       {{"SHELL", ""}, {"COMSPEC", R"(C:\Windows\system32\cmd.exe)"}},
       {R"(C:\Tools;;D:\bin)"},
       "Windows",
       R"(C:\Windows\system32\cmd.exe)",
       R"(D:\bin)",
       (home_ / ".local/bin").string()},
      {"win32", {}, {}, "Windows", "cmd.exe", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system + " " + c.shell);
    // Reset for each case so additions do not carry over from the previous case.
    base::search_path::reset((home_ / "bin").string() + ":/usr/bin");
    machine(c.system, c.env, c.registry);
    const bj::object info = tools_.os_info_blocking();
    std::vector<std::string> keys;
    for (const auto& [key, value] : info) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"platform", "system", "release", "version", "arch", "shell", "home",
                                              "path_dirs", "path_count", "is_frozen"}));
    EXPECT_EQ(get_string(info, "platform"), c.system);
    EXPECT_EQ(get_string(info, "system"), c.name);
    EXPECT_EQ(get_string(info, "shell"), c.shell);
    EXPECT_EQ(get_string(info, "home"), home_.string());
    EXPECT_FALSE(get_string(info, "arch").empty());
    EXPECT_FALSE(info.at("is_frozen").as_bool());
    const auto dirs = base::json::strings_of(info.at("path_dirs").as_array());
    EXPECT_EQ(dirs, base::search_path::entries());
    EXPECT_EQ(info.at("path_count").as_int64(), static_cast<std::int64_t>(dirs.size()));
    // The existing entries stay at the front in order; the refresh only appends.
    EXPECT_EQ(std::vector<std::string>(dirs.begin(), dirs.begin() + 2),
              (std::vector<std::string>{(home_ / "bin").string(), "/usr/bin"}));
    const auto has = [&](const std::string& dir) { return std::find(dirs.begin(), dirs.end(), dir) != dirs.end(); };
    if (!c.added.empty()) {
      EXPECT_TRUE(has(c.added)) << c.added;
    }
    if (!c.absent.empty()) {
      EXPECT_FALSE(has(c.absent)) << c.absent;
    }
    // The greeting's /etc never becomes a search folder.
    EXPECT_FALSE(has("/etc"));
  }
}

TEST(CliToolsPlatform, ProcessListForm) {
  const std::string listing =
      "Image Name                     PID Session Name        Session#    Mem Usage\r\n"
      "========================= ======== ================ =========== ============\r\n"
      "Cursor.exe                    1234 Console                    1    190,000 K\r\n"
      "CURSOR.EXE                    5678 Console                    1     10,000 K\r\n"
      "Cursor Helper.exe             9012 Console                    1     10,000 K\r\n"
      "cursor\r\n"
      "INFO: No tasks match cursor 77\r\n"
      "explorer.exe                  4321 Console                    1     50,000 K\r\n";
  // Only the two full image lines count. Cursor Helper.exe leaves a non-numeric second field, the
  // bare "cursor" line has one field, the INFO line is the notice, and explorer.exe does not
  // match.
  EXPECT_EQ(base::json::dump(tasklist_pids(listing, "Cursor")), "[1234,5678]");
  // Output that is only the notice gives an empty list.
  EXPECT_EQ(base::json::dump(tasklist_pids("INFO: No tasks are running which match the specified criteria.", "x")),
            "[]");
}

TEST_F(CliToolsTest, WindowsFormsRunThroughTheirPlatformLayer) {
  // Stand-ins for a Windows program and the process list, which answer in
  // the console's GBK code page.
  script("gbkapp", R"(printf '\326\320\316\304 ok'; printf '\326\320' >&2)");
  ctx_->programs = {"gbkapp"};
  base::files::atomic_write_blocking(home_ / "tasklist.out",
                                     "\xd3\xb3\xcf\xf1\xc3\xfb\xb3\xc6     PID\r\n"
                                     "Cursor.exe    2468 Console    1    90,000 K\r\n");
  // The fake tasklist checks its exact filter arguments and exits 1 otherwise, so a wrong argv
  // produces no pids.
  script("tasklist",
         R"([ "$1" = /FI ] && [ "$2" = "IMAGENAME eq Cursor*" ] || exit 1; cat )" + (home_ / "tasklist.out").string());
  machine("win32");

  // Both streams are decoded with the win32 platform's console encoding.
  EXPECT_EQ(base::json::dump(tools_.exec_blocking("gbkapp", 5)),
            R"({"stdout":"中文 ok","stderr":"中","code":0,"success":true})");
  EXPECT_EQ(base::json::dump(tools_.app_is_running_blocking("Cursor")), R"({"running":true,"pids":[2468]})");
  // For Other the filter does not match, the fake exits 1, the run is not ok, and no pids are
  // read.
  EXPECT_EQ(base::json::dump(tools_.app_is_running_blocking("Other")), R"({"running":false,"pids":[]})");

  const fs::path s = home_ / "start";
  script_at(s / "Settings.JSON", "");
  // On win32 the match folds case, so Settings.JSON matches *.json; under linux it does not.
  EXPECT_EQ(tools_.find_file_blocking("*.json", "~/start", 5).at("files").as_array().size(), 1u);
  machine("linux");
  EXPECT_EQ(tools_.find_file_blocking("*.json", "~/start", 5).at("files").as_array().size(), 0u);
}

TEST_F(CliToolsTest, MacOsToolFoldersAreSearchedOnMacOsOnly) {
  script_at(home_ / ".nvm/versions/node/nodetool", "exit 0");
  machine("linux");
  // The nvm folder is added to the search path only when the platform is darwin, so under linux
  // the program is not found.
  EXPECT_FALSE(tools_.which_blocking("nodetool").at("found").as_bool());
  machine("darwin");
  EXPECT_EQ(base::json::dump(tools_.which_blocking("nodetool")),
            R"({"path":")" + (home_ / ".nvm/versions/node/nodetool").string() + R"(","found":true})");
}

}  // namespace
}  // namespace lumaro::agent_config::tools
