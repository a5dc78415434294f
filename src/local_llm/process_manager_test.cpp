/*
 * Tests ProcessManager's supervision against the fixture's fake local servers: restarts after an
 * outside kill up to the limit, a quit that stops every server and restarts none, refusal to
 * signal a process of another program, a single auto-start of the configured local providers, and
 * removal of legacy autostart entries. Each SupervisionTest builds its manager from short-interval
 * options whose config and LAN callbacks read config_ and lan_ at every call, so a test can change
 * either before the manager reads it. FakeTools records tool runs instead of executing them.
 */
#include "local_llm/process_manager.h"

#include "base/json.h"
#include "base/log_capture.h"
#include "base/process_child.h"
#include "local_llm/local_servers_fixture.h"

#include <boost/json.hpp>

#include <unistd.h>

namespace lumaro::local_llm {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using testing::eventually;
using testing::LocalServersFixture;

// Recorded tool runs; answers launchctl, and a Run key with given values.
class FakeTools : public LocalPlatform {
 public:
  // Every argv is recorded under the mutex and answered with an empty output, so every tool run
  // counts as succeeding; the timeout is ignored.
  std::optional<std::string> run_tool(const std::vector<std::string>& argv, double) override {
    std::lock_guard lock(mu);
    runs.push_back(argv);
    return std::string();
  }
  // Any signal sent through these tools reports failure.
  bool send_signal(pid_t, int) override { return false; }
  // run_key stays nullopt until a test sets it, which the cleanup treats as no registry.
  std::optional<std::vector<std::string>> run_key_values() override { return run_key; }
  bool delete_run_key_value(const std::string& name) override {
    deleted.push_back(name);
    return true;
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> runs;
  std::optional<std::vector<std::string>> run_key;
  std::vector<std::string> deleted;
};

class SupervisionTest : public LocalServersFixture {
 protected:
  SupervisionTest() { config_ = std::make_shared<config::AppConfig>(); }
  // With local false the entry lacks local_llm and its label, so auto-start does not count it:
  // three providers added below yield "found 2".
  void add_provider(const std::string& name, const std::string& label, int port, bool local = true) {
    bj::object entry{{"openai_url", "http://127.0.0.1:" + std::to_string(port) + "/v1"},
                     {"models", bj::array{"m.gguf"}},
                     {"api_key", "local"}};
    if (local) {
      entry["local_llm"] = true;
      entry["local_llm_label"] = label;
    }
    config_->providers.set(name, entry);
  }
  // Intervals are cut to fractions of a second so supervision rounds finish quickly in a test.
  ProcessManagerOptions process_options() {
    ProcessManagerOptions o;
    o.health_check_interval = 0.2;
    o.auto_start_delay = 0.1;
    o.stop_all_grace = 0.6;
    o.stop_all_poll = 0.05;
    o.stop_one_poll = 0.02;
    // The lambdas read config_ and lan_ at each call, so later changes reach the manager.
    o.load_config = [this] { return std::shared_ptr<const config::AppConfig>(config_); };
    o.lan_enabled = [this] { return lan_.load(); };
    return o;
  }
  // Runs ServerManager::start to completion on this thread; an empty label is the one logged as
  // "default".
  bj::object start(int port, const std::string& label = "") {
    return base::run_coro(servers_.start(runner_.string(), port, "127.0.0.1", "m.gguf", 4096, label));
  }

  std::shared_ptr<config::AppConfig> config_;
  std::atomic<bool> lan_ = false;
  ServerManager servers_{options(), progress_};
};

// Order matters: openai_url wins over anthropic_url (8091, not 9000); an empty openai_url falls
// through to anthropic_url (8095); a URL with no port digits, or none at all, gives 8080.
TEST(ProcessManagerRules, PortOfAProvider) {
  const struct {
    std::string openai, anthropic;
    int port;
  } cases[] = {{"http://127.0.0.1:8091/v1", "http://127.0.0.1:9000", 8091},
               {"", "http://localhost:8095", 8095},
               {"http://127.0.0.1/v1", "", 8080},
               {"", "", 8080}};
  for (const auto& c : cases) {
    config::ProviderConfig p;
    p.openai_url = c.openai;
    p.anthropic_url = c.anthropic;
    EXPECT_EQ(ProcessManager::extract_port(p), c.port) << c.openai << " " << c.anthropic;
  }
}

// A server killed from outside comes back with its count carried; after
// the third restart a further death is only reported.
TEST_F(SupervisionTest, ExternalKillRestartsUpToTheLimit) {
  const int port = fakes::free_port();
  add_provider("local", "", port);
  ProcessManager manager(servers_, process_options());
  start(port);
  base::LogCapture logs("lumaro.local_llm.process_manager");
  // Rounds 1 to 3 each replace the killed pid and raise crash_count to the round number; round 4
  // exceeds MAX_CRASH_RESTART (3), so the death is only logged.
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    const auto before = manager.get_child_info("");
    ASSERT_TRUE(before);
    // Read afresh each round, since every restart brings a new pid.
    const pid_t pid = static_cast<pid_t>(before->at("pid").as_int64());
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(gone(pid));
    if (round <= 3) {
      ASSERT_TRUE(eventually([&] {
        const auto now = manager.get_child_info("");
        // Both a new pid and liveness are required, so the old record still being present does not
        // pass.
        return now && now->at("pid").as_int64() != pid && now->at("alive").as_bool();
      }));
      EXPECT_EQ(manager.get_child_info("")->at("crash_count"), round);
      // The restarted server serves on the same port as before.
      EXPECT_EQ(get_status(port), 200);
    } else {
      ASSERT_TRUE(eventually([&] { return logs.contains("Max restart attempts reached for label=default"); }));
      const auto kept = manager.get_child_info("");
      ASSERT_TRUE(kept);  // the record stays, reported at every check
      EXPECT_EQ(kept->at("pid").as_int64(), pid);
      EXPECT_EQ(kept->at("crash_count"), 3);
    }
  }
}

// Quit: SIGTERM, the grace, SIGKILL for the one that ignores it; no restart
// happens meanwhile and the records are cleared.
TEST_F(SupervisionTest, QuitStopsEveryServerAndRestartsNone) {
  const int port = fakes::free_port();
  add_provider("local", "", port);
  // The fake server ignores SIGTERM, which forces the SIGKILL path after the grace.
  set_server_conf("ignore_sigterm=1\n");
  base::FakeClock clock;
  // Only the monitor's and auto-start's waits go through this sleeper; the stop grace runs in real
  // time.
  base::FakeSleeper sleeper(clock);  // the monitor's waits
  auto options = process_options();
  options.sleeper = &sleeper;
  ProcessManager manager(servers_, options);
  start(port);
  const pid_t pid = static_cast<pid_t>(*manager.get_pid(""));
  // Waits until the monitor is asleep between checks, so the quit begins outside a check.
  ASSERT_TRUE(sleeper.wait_for_sleepers(1));  // the monitor waits for its next check
  base::LogCapture logs("lumaro.local_llm.process_manager");
  const auto t0 = std::chrono::steady_clock::now();
  manager.stop_all_blocking();
  // stop_all_grace is 0.6 s, so at least 500 ms elapsed shows the grace was waited before SIGKILL.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));  // waited for SIGTERM
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(logs.contains(fmt::format("Force-killed (SIGKILL) llama-server label=default PID={}", pid)));
  EXPECT_TRUE(manager.list_children().empty());
  // The monitor has ended: three of its intervals pass with no check.
  ASSERT_TRUE(sleeper.wait_for_sleepers(0));
  sleeper.advance(3 * options.health_check_interval);
  // A status of 0 means nothing answers on the port.
  EXPECT_EQ(get_status(port), 0);
  EXPECT_FALSE(logs.contains("Auto-restart attempt"));
  // The state stays for the next launch's auto-start.
  EXPECT_EQ(servers_.get_state("").at("status"), "running");
}

// A recorded pid that belongs to another program is never signalled.
TEST_F(SupervisionTest, OtherProgramsAreNeverSignalled) {
  boost::asio::io_context io;
  base::process::ChildOptions o;
  o.argv = {"/bin/sleep", "30"};
  // A plain sleep process, never started through ServerManager.
  auto sleeper = base::process::Child::start_blocking(io.get_executor(), o);
  ASSERT_TRUE(sleeper);
  ProcessManager manager(servers_, process_options());
  manager.register_child("z", (*sleeper)->pid(), 0, "127.0.0.1", "", "");
  // The pid is recorded, yet stop_one_blocking reports false without signalling it.
  EXPECT_FALSE(manager.stop_one_blocking("z"));
  // Registered again so stop_all_blocking finds a record for it whatever the previous call did to
  // the first.
  manager.register_child("z", (*sleeper)->pid(), 0, "127.0.0.1", "", "");
  manager.stop_all_blocking();
  // Still running proves that neither call signalled it.
  EXPECT_TRUE((*sleeper)->is_running());
  (*sleeper)->signal_group(SIGKILL);
  (*sleeper)->wait_blocking();
}

TEST_F(SupervisionTest, AutoStartStartsTheConfiguredLocalProvidersOnce) {
  const int free = fakes::free_port();
  // A server already answering /health with 200 stands in for a port that is already serving.
  fakes::TestServer serving([] {
    http::Router r;
    r.add("GET", "/health", [](http::Request&) -> boost::asio::awaitable<http::Reply> {
      co_return http::Response::json(200, bj::object{{"status", "ok"}});
    });
    return r;
  }());
  add_provider("lan-one", "", free);
  add_provider("busy", "2", serving.port());
  add_provider("remote", "", fakes::free_port(), /*local=*/false);
  lan_ = true;
  // The saved default state supplies the runner path and port that auto-start uses for lan-one.
  servers_.save_state_blocking(bj::object{{"runner_path", runner_.string()}, {"port", free}}, "");
  ProcessManager manager(servers_, process_options());
  base::LogCapture logs("lumaro.local_llm.process_manager");
  manager.start_all_configured(0.1);
  // A second call while one is scheduled: the check at the end finds the scheduling log only once
  // (first and last match coincide).
  manager.start_all_configured(0.1);
  ASSERT_TRUE(eventually([&] { return logs.contains("Auto-start: lan-one started successfully"); }));
  EXPECT_TRUE(logs.contains("Auto-start: found 2 local_llm provider(s)"));
  EXPECT_TRUE(eventually([&] {
    return logs.contains(fmt::format("Auto-start: busy port {} already serving, skipping", serving.port()));
  }));
  // lan_ is true, so the server was bound to all interfaces.
  EXPECT_EQ(servers_.get_state("").at("host"), "0.0.0.0");  // the LAN preference
  EXPECT_EQ(get_status(free), 200);
  EXPECT_EQ(logs.text().find("Scheduling local LLM auto-start"), logs.text().rfind("Scheduling local LLM auto-start"));
  manager.stop_all_blocking();
}

// A quit while an auto-start runs: the server that start brings up is
// stopped once it is up, not left behind.
TEST_F(SupervisionTest, AServerStartedDuringAQuitIsStoppedToo) {
  const int port = fakes::free_port();
  add_provider("local", "", port);
  // The delay keeps the runner in "starting" long enough for the quit to land mid-start.
  testing::write_file(runner_dir_ / "fake-delay", "0.4");
  auto manager = std::make_unique<ProcessManager>(servers_, process_options());
  base::LogCapture logs("lumaro.local_llm.process_manager");
  manager->start_all_configured(0.05);
  ASSERT_TRUE(eventually([&] { return base::json::get_string(servers_.get_state(""), "status") == "starting"; }));
  manager->stop_all_blocking();
  // Destruction waits for the auto-start thread, whose server must already be stopped by then.
  manager.reset();  // waits for the auto-start
  EXPECT_TRUE(logs.contains("Auto-start: local started successfully"));
  const pid_t pid = pid_file_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid));
}

TEST_F(SupervisionTest, AutoStartSkipsARunnerOutsideTheStore) {
  const int port = fakes::free_port();
  add_provider("local", "", port);
  // An executable runner placed outside the runner store; the saved state below points at it.
  const fs::path stray = tmp_ / "stray" / "orvex-mac-mps";
  testing::write_file(stray, fakes::orvex_runner_script(), fs::perms::owner_all);
  servers_.save_state_blocking(bj::object{{"runner_path", stray.string()}, {"port", port}}, "");
  ProcessManager manager(servers_, process_options());
  base::LogCapture logs("lumaro.local_llm.process_manager");
  manager.start_all_configured(0.05);
  ASSERT_TRUE(eventually([&] { return logs.contains("is not in the runner store, skipping"); }));
  // The runner was not launched, so nothing listens on the port.
  EXPECT_EQ(get_status(port), 0);
}

TEST_F(SupervisionTest, LegacyAutostartCleanup) {
  FakeTools tools;
  const fs::path agents = home_ / "Library" / "LaunchAgents";
  testing::write_file(data_ / "local_llm_autostart.yaml", "x");
  // Without the LaunchAgents folder nothing is done.
  EXPECT_TRUE(ProcessManager::cleanup_legacy_autostart("mac", home_, data_, tools).empty());
  EXPECT_TRUE(fs::exists(data_ / "local_llm_autostart.yaml"));

  testing::write_file(agents / "com.ondova.local-llm.plist", "p");
  testing::write_file(agents / "com.ondova.local-llm-2.plist", "p");
  testing::write_file(agents / "com.other.plist", "p");
  // Only the two matching plists are removed, listed in ascending name order, with one launchctl
  // unload run for each; the yaml goes too.
  EXPECT_EQ(ProcessManager::cleanup_legacy_autostart("mac", home_, data_, tools),
            (std::vector<std::string>{"com.ondova.local-llm-2.plist", "com.ondova.local-llm.plist"}));
  ASSERT_EQ(tools.runs.size(), 2u);
  EXPECT_EQ(tools.runs[0],
            (std::vector<std::string>{"launchctl", "unload", (agents / "com.ondova.local-llm-2.plist").string()}));
  EXPECT_TRUE(fs::exists(agents / "com.other.plist"));
  EXPECT_FALSE(fs::exists(data_ / "local_llm_autostart.yaml"));

  testing::write_file(data_ / "scripts" / "start-local-llm-2.bat", "x");
  // With no registry answer nothing is deleted, not even the script file.
  EXPECT_TRUE(ProcessManager::cleanup_legacy_autostart("win", home_, data_, tools).empty());  // no registry
  EXPECT_TRUE(fs::exists(data_ / "scripts" / "start-local-llm-2.bat"));
  // Only the two prefixed values are deleted; "Other" is kept, and the script now goes too.
  tools.run_key = std::vector<std::string>{"OndovaLocalLLM", "Other", "OndovaLocalLLM_2"};
  EXPECT_EQ(ProcessManager::cleanup_legacy_autostart("win", home_, data_, tools),
            (std::vector<std::string>{"OndovaLocalLLM", "OndovaLocalLLM_2"}));
  EXPECT_FALSE(fs::exists(data_ / "scripts" / "start-local-llm-2.bat"));

  // Other platforms have nothing to clean.
  EXPECT_TRUE(ProcessManager::cleanup_legacy_autostart("linux", home_, data_, tools).empty());
}

}  // namespace
}  // namespace lumaro::local_llm
