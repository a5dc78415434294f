/*
 * Checks the server manager from its pure rules (model ids, time limits, labels, tuning, runner
 * progress lines) up to whole starts. The records part covers state files, the port registry and
 * PID files, and the answers of status, kill-by-port and scan. Starts through a runner run a fake
 * program steered by set_mode and by marker files in runner_dir_. Direct-start cases download from
 * two FakeFileServer instances (hub and mirror), then read what the fake llama-server wrote about
 * its argv, environment and pid. A RecordingSupervisor shows which children the manager hands to
 * supervision.
 */
#include "local_llm/server_manager.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "base/process_child.h"
#include "fakes/fake_file_server.h"
#include "local_llm/local_servers_fixture.h"
#include "local_llm/progress.h"
#include "local_llm/run_cli.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>

namespace lumaro::local_llm {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;
using testing::LocalServersFixture;

// Calls arrive from manager threads, so both lists are guarded by mu. Only label, pid and port are
// kept.
class RecordingSupervisor : public Supervisor {
 public:
  void register_child(const std::string& label, pid_t pid, int port, const std::string&, const std::string&,
                      const std::string&) override {
    std::lock_guard lock(mu);
    registered.emplace_back(label, pid, port);
  }
  void unregister_child(const std::string& label) override {
    std::lock_guard lock(mu);
    unregistered.push_back(label);
  }
  std::mutex mu;
  std::vector<std::tuple<std::string, pid_t, int>> registered;
  std::vector<std::string> unregistered;
};

TEST(ServerRules, ModelIdsTimeLimitsLabelsAndTuning) {
  // Backslashes split the path, the upper-case ".GGUF" is dropped and the rest is lower-cased.
  EXPECT_EQ(clean_model_id("C:\\models\\Qwen3-4B-Q4_K_M.GGUF"), "qwen3-4b-q4_k_m");
  EXPECT_EQ(clean_model_id("org/Model.gguf"), "model");

  // 14B and 27B get twice the 8B limit of 900. "" and "tiny" match no size and get the default
  // 600.
  const std::pair<std::string, double> limits[] = {{"qwen3-14b", 1800}, {"Gemma-27B", 1800}, {"qwen3-8b", 900},
                                                   {"qwen3-4b", 450},   {"", 600},           {"tiny", 600}};
  for (const auto& [model, limit] : limits) EXPECT_EQ(start_timeout_for(model), limit) << model;

  // "x..y" fails too, because any ".." substring is refused.
  for (const std::string bad : {"a/b", "a\\b", "..", "x..y"}) EXPECT_FALSE(label_is_safe(bad)) << bad;
  EXPECT_TRUE(label_is_safe(""));
  EXPECT_EQ(state_file_name(""), "local_llm_state.yaml");
  EXPECT_EQ(state_file_name("2"), "local_llm_state_2.yaml");

  // Traces: 16384 MB and 12 cores give ctx 8192, 4 slots and 6 threads. 8192 MB gives 4096 and 2
  // slots; the entry has no cores, so the top-level 20 is halved to 10 and clamped to 8. "cpu" and
  // "igpu" are not GPU backends, so ngl is 0. Two cores halve to 1, which is clamped to 2. Case
  // four keeps the given 1234, and with no cores anywhere the default 4 gives 2 threads.
  const struct {
    std::string hw;
    std::string gpu;
    int ctx;
    Tuning want;
  } tuning[] = {
      {R"({"hardware":[{"vram_mb":16384,"cpu_cores":12}]})", "mps", 0, {99, 8192, 6, 4}},
      {R"({"hardware":[{"vram_mb":8192}],"cpu_cores":20})", "cuda", 0, {99, 4096, 8, 2}},
      {R"({"cpu_cores":2})", "cpu", 0, {0, 2048, 2, 1}},  // no hardware: one slot, threads from the top level
      {R"({"hardware":[{"vram_mb":4000}]})", "igpu", 1234, {0, 1234, 2, 1}},
  };
  for (const auto& t : tuning) {
    const Tuning got = derive_tuning(bj::parse(t.hw).as_object(), t.gpu, t.ctx);
    EXPECT_EQ(std::tie(got.ngl, got.context_length, got.threads, got.slots),
              std::tie(t.want.ngl, t.want.context_length, t.want.threads, t.want.slots))
        << t.hw;
  }
}

TEST(ServerRules, RunnerOutputSetsProgress) {
  const struct {
    std::string segment;
    double percent;
    std::string detail;
  } cases[] = {
      {"下载中... 55.0% (5.5MB / 10.0MB) 5.2 MB/s", 49, "正在下载模型… 55% (5.5MB / 10.0MB) 5.2 MB/s"},
      {"old\r✅ 下载完成", 88, "模型下载完成，启动服务中…"},
      {"✅ 模型已存在", 88, "模型已就绪，启动服务中…"},
      {"🔍 检测硬件...", 2, "正在检测硬件…"},
      {"选择模型: qwen3", 4, "正在选择模型… 选择模型: qwen3"},
      {"开始下载", 5, "准备下载模型…"},
      {"🚀 启动 llama-server", 90, "正在启动推理引擎…"},
      {"等待服务就绪", 92, "等待服务就绪…"},
      {"✅ orvex 服务已启动", 95, "服务已启动"},
      {"✅ 下载完成\r  \r", 88, "模型下载完成，启动服务中…"},  // blank rewrites: the last non-blank part
  };
  for (const auto& c : cases) {
    const auto p = parse_runner_progress(c.segment);
    ASSERT_TRUE(p) << c.segment;
    EXPECT_DOUBLE_EQ(p->percent, c.percent) << c.segment;
    EXPECT_EQ(p->detail, c.detail);
  }
  // A line with no known marker, and a segment that is blank in every part, leave the progress
  // unchanged.
  EXPECT_FALSE(parse_runner_progress("llama-server started"));
  EXPECT_FALSE(parse_runner_progress(" \r "));
}

class ServerRecordsTest : public LocalServersFixture {
 protected:
  ServerRecordsTest() { manager_.set_supervisor(&supervisor_); }
  RecordingSupervisor supervisor_;
  ServerManager manager_{options(), progress_};
};

TEST_F(ServerRecordsTest, PidFilesOfLiveDeadAndZombieProcesses) {
  // Each PID line gives pid, host, port, then more fields including the model path. Writing this
  // test's own pid makes the record count as live.
  const fs::path pid_file = runner_tools::pid_file_path(home_, "mac-mps", "2");
  testing::write_file(pid_file,
                      std::to_string(::getpid()) + " 0.0.0.0 8093 0 llamacpp mps C:\\m\\Qwen3-4B.GGUF 0 99 4096 4\n");
  auto live = manager_.read_running_instance_blocking(runner_, "2");
  ASSERT_TRUE(live);
  EXPECT_EQ(base::json::get_int(*live, "port"), 8093);
  EXPECT_EQ(base::json::get_string(*live, "host"), "0.0.0.0");
  // The model path in the PID file comes back cleaned: "C:\\m\\Qwen3-4B.GGUF" becomes "qwen3-4b".
  EXPECT_EQ(base::json::get_string(*live, "model_name"), "qwen3-4b");
  manager_.cleanup_stale_pid_blocking(runner_, "2");
  // Cleanup keeps the file of a live pid.
  EXPECT_TRUE(fs::exists(pid_file));

  // A child that has ended but is not reaped yet (a zombie), and one reaped.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // Waits until the zombie has actually exited, so the liveness check sees it ended.
  ASSERT_TRUE(fakes::eventually([&] { return fakes::process_ended(zombie); }));
  // Both the zombie and the reaped pid must count as dead: nothing is read and cleanup deletes the
  // file.
  for (const pid_t pid : {zombie, dead}) {
    testing::write_file(pid_file, std::to_string(pid) + " 127.0.0.1 8093 0 llamacpp mps m.gguf 0 99 4096 4\n");
    EXPECT_FALSE(is_process_alive(pid)) << pid;
    EXPECT_FALSE(manager_.read_running_instance_blocking(runner_, "2")) << pid;
    manager_.cleanup_stale_pid_blocking(runner_, "2");
    EXPECT_FALSE(fs::exists(pid_file)) << pid;
  }
  ::waitpid(zombie, nullptr, 0);

  // Unreadable content is deleted too; a runner without the prefix has no file.
  testing::write_file(pid_file, "garbage\n");
  manager_.cleanup_stale_pid_blocking(runner_, "2");
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_FALSE(manager_.read_running_instance_blocking(tmp_ / "llama-runner", ""));
}

TEST_F(ServerRecordsTest, StatesRegistryAndListing) {
  manager_.save_state_blocking(bj::object{{"port", 8090}, {"status", "running"}, {"model_name", "模型"}}, "");
  manager_.save_state_blocking(bj::object{{"port", 8091}, {"status", "starting"}}, "3");
  manager_.save_state_blocking(bj::object{{"port", 8092}, {"status", "running"}}, "gpu");  // never listed
  // "../escape" is refused: no file appears in tmp_ or next to data_, and reading it gives an
  // empty state.
  manager_.save_state_blocking(bj::object{{"port", 1}}, "../escape");                      // refused: not a plain name
  EXPECT_FALSE(fs::exists(tmp_ / "escape.yaml"));
  EXPECT_FALSE(fs::exists(data_ / ".." / "local_llm_state_..yaml"));
  EXPECT_TRUE(manager_.get_state("../escape").empty());
  EXPECT_NE(base::files::read_text_blocking(data_ / "local_llm_state.yaml")->find("模型"), std::string::npos);

  // Only "" and "3" come back, in that order.
  const bj::array states = manager_.list_all_states_blocking();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].at("label"), "");
  EXPECT_EQ(states[1].at("label"), "3");

  manager_.register_instance(8090, "127.0.0.1", "a", "", 0, "/r");
  // Same port, so the entry is replaced. Only this entry has a nonzero pid, which is why the
  // supervisor sees exactly one registration.
  manager_.register_instance(8090, "127.0.0.1", "b", "", ::getpid(), "/r");  // replaces the first
  manager_.register_instance(8095, "127.0.0.1", "c", "7", 0, "/r");
  const bj::array registry = manager_.load_registry_blocking();
  ASSERT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry[0].at("model_name"), "b");
  ASSERT_EQ(supervisor_.registered.size(), 1u);  // only a known pid is supervised

  // 8090 is alive because its pid is this process; 8095 has pid 0 and is listed dead. The state of
  // label "3" adds port 8091 with source "state".
  const bj::array listed = base::run_coro(manager_.list_all_instances());
  ASSERT_EQ(listed.size(), 3u);  // 8090, 8095 from the registry, 8091 from a state
  EXPECT_EQ(listed[0].at("port"), 8090);
  EXPECT_EQ(listed[0].at("alive"), true);
  EXPECT_EQ(listed[1].at("alive"), false);
  EXPECT_EQ(listed[2].at("source"), "state");

  manager_.unregister_instance(8095);
  // The expected list shows that unregistering the unknown port 9999 still unregisters the default
  // label "".
  manager_.unregister_instance(9999);  // no entry: the default label leaves supervision
  EXPECT_EQ(supervisor_.unregistered, (std::vector<std::string>{"7", ""}));
  EXPECT_EQ(manager_.load_registry_blocking().size(), 1u);
}

// The registry and state files keep every update when writers meet.
TEST_F(ServerRecordsTest, ConcurrentRegistrationsLoseNothing) {
  // Four threads each register 10 distinct ports and add 10 distinct state keys, so 40 of each
  // must survive. Any lost read-modify-write would show fewer.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        manager_.register_instance(9000 + t * 10 + i, "127.0.0.1", "m", "", 0, "/r");
        manager_.update_state("", bj::object{{"k" + std::to_string(t) + "_" + std::to_string(i), i}});
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(manager_.load_registry_blocking().size(), 40u);
  EXPECT_EQ(manager_.get_state("").size(), 40u);
}

TEST_F(ServerRecordsTest, StatusReportsWhatAnswers) {
  // The shape status gives when nothing answers: every field but status is null.
  const bj::object stopped{{"status", "stopped"},
                           {"port", nullptr},
                           {"model_name", nullptr},
                           {"uptime_seconds", nullptr},
                           {"runner_path", nullptr}};
  EXPECT_EQ(base::run_coro(manager_.status("")), stopped);

  testing::BusyPorts answering(1);  // answers 404: not running
  fakes::TestServer healthy([] {
    http::Router r;
    r.add("GET", "/health", [](http::Request&) -> asio::awaitable<http::Reply> {
      co_return http::Response::json(200, bj::object{{"status", "ok"}});
    });
    return r;
  }());
  // started_at is 42 s in the past, so the reported uptime must be at least 42.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Case traces: the healthy /health answer gives running even though "starting" was saved. On the
  // port that answers 404, a saved "starting" stays starting with a null model and the runner_path
  // kept, while a saved "running" becomes stopped. A free port with "error" is stopped.
  const struct {
    bj::object state;
    std::string want;
  } cases[] = {
      {{{"port", healthy.port()},
        {"host", "0.0.0.0"},
        {"status", "starting"},
        {"started_at", now - 42},
        {"model_name", "m"},
        {"runner_path", "/r"}},
       "running"},  // 0.0.0.0 is probed on 127.0.0.1
      {{{"port", answering.first()}, {"status", "starting"}, {"runner_path", "/r"}}, "starting"},
      {{{"port", answering.first()}, {"status", "running"}, {"runner_path", "/r"}}, "stopped"},
      {{{"port", fakes::free_port()}, {"status", "error"}}, "stopped"},
  };
  for (const auto& c : cases) {
    manager_.save_state_blocking(c.state, "");
    const bj::object got = base::run_coro(manager_.status(""));
    EXPECT_EQ(got.at("status"), c.want.c_str()) << bj::serialize(c.state);
    if (c.want == "running") {
      EXPECT_GE(got.at("uptime_seconds").as_int64(), 42);
      EXPECT_EQ(got.at("model_name"), "m");
    } else if (c.want == "stopped") {
      EXPECT_EQ(got, stopped);
    } else {
      EXPECT_TRUE(got.at("model_name").is_null());
      EXPECT_EQ(got.at("runner_path"), "/r");
    }
  }
}

// Kill by port ends a llama-server and leaves another program on a port
// running, even when it is the same program under another name.
TEST_F(ServerRecordsTest, KillByPortReachesOnlyLlamaServers) {
  // The same fake server under another name and directory, so only its name tells it apart from
  // ours.
  const fs::path other = tmp_ / "elsewhere" / "other-server";
  testing::link_fake_server(other);
  // The shell starts the server in the background and echoes its pid, which is read back from
  // stdout.
  auto launch = [](const fs::path& exe, int port) {
    base::process::ProcessOptions o;
    o.argv = {"/bin/sh", "-c",
              "setsid '" + exe.string() + "' -m m.gguf -ngl 0 -c 512 -t 1 -np 1 --host 127.0.0.1 --port " +
                  std::to_string(port) + " --reasoning off >/dev/null 2>&1 & echo $!"};
    const auto r = base::process::run_blocking(o);
    return static_cast<pid_t>(std::stol(r.out));
  };
  const int ours_port = fakes::free_port();
  const pid_t ours = launch(bin_ / "llama-server", ours_port);
  const int theirs_port = fakes::free_port();
  const pid_t theirs = launch(other, theirs_port);
  // Both servers must answer 200 within 30 before anything is stopped.
  ASSERT_TRUE(fakes::eventually([&] { return get_status(ours_port) == 200 && get_status(theirs_port) == 200; }, 30));

  // Captures the manager's logger to check the message naming the other program and its pid.
  base::LogCapture logs("lumaro.local_llm.server_manager");
  EXPECT_TRUE(base::run_coro(manager_.kill_by_port("127.0.0.1", ours_port)));
  EXPECT_TRUE(gone(ours));
  EXPECT_FALSE(base::run_coro(manager_.stop_port(theirs_port)));
  EXPECT_TRUE(is_process_alive(theirs));
  EXPECT_TRUE(
      logs.contains(fmt::format("Port {} is held by another program (PID {}); not stopped", theirs_port, theirs)));
  ::kill(theirs, SIGKILL);
}

TEST_F(ServerRecordsTest, ScanSkipsA404YetStopCountsItInUse) {
  testing::BusyPorts ports(1);
  EXPECT_TRUE(base::run_coro(manager_.is_port_in_use("0.0.0.0", ports.first())));
  EXPECT_TRUE(base::run_coro(manager_.scan_local_instances(ports.first(), ports.first() + 1)).empty());
  EXPECT_FALSE(base::run_coro(manager_.is_port_in_use("127.0.0.1", fakes::free_port())));
}

// ---------------------------------------------------------------------------
// Start through the runner

class ServerStartTest : public LocalServersFixture {
 protected:
  ServerStartTest() { manager_.set_supervisor(&supervisor_); }
  // Every start here asks for context 4096, so results and records can be compared with that
  // value.
  bj::object start(int port, const std::string& model = "m.gguf", const std::string& label = "",
                   const std::string& host = "127.0.0.1") {
    return base::run_coro(manager_.start(runner_.string(), port, host, model, 4096, label));
  }
  // Returns the LocalLlmError message, or "" when the start succeeds.
  std::string start_error(int port, const std::string& model = "m.gguf", const std::string& label = "") {
    try {
      start(port, model, label);
    } catch (const LocalLlmError& e) {
      return e.what();
    }
    return "";
  }
  RecordingSupervisor supervisor_;
  // Room for a loaded machine; the test of the readiness limit sets its own.
  ServerManagerOptions options_ = [this] {
    auto o = options();
    o.readiness_wait = 15;
    return o;
  }();
  ServerManager manager_{options_, progress_};
};

TEST_F(ServerStartTest, RunnerStartRecordsTheServerAndReusesIt) {
  const int port = fakes::free_port();
  const bj::object result = start(port, "Qwen3-4B.gguf", "", "0.0.0.0");
  EXPECT_EQ(result.at("port"), port);
  EXPECT_EQ(result.at("host"), "127.0.0.1");
  EXPECT_EQ(result.at("bind_host"), "0.0.0.0");
  EXPECT_EQ(result.at("model_name"), "qwen3-4b");
  EXPECT_EQ(result.at("openai_url").as_string(), "http://127.0.0.1:" + std::to_string(port) + "/v1");
  EXPECT_EQ(result.at("context_length"), 4096);
  const pid_t pid = pid_file_pid();
  ASSERT_GT(pid, 0);
  const bj::object state = manager_.get_state("");
  EXPECT_EQ(state.at("status"), "running");
  EXPECT_EQ(state.at("host"), "0.0.0.0");
  const auto entry = manager_.get_registered_instance(port);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->at("pid"), pid);
  EXPECT_EQ(std::get<1>(supervisor_.registered.back()), pid);
  // The runner's last line, then the readiness wait.
  EXPECT_GE(progress_.get_download_progress().at("start-server").at("percent").to_number<double>(), 90);

  // A second start on that port reuses it: the runner is not asked again.
  set_mode("fail");
  // The runner would now fail, so success with the same pid in the PID file proves the running
  // server was reused.
  EXPECT_EQ(start(port, "Qwen3-4B.gguf").at("port"), port);
  EXPECT_EQ(pid_file_pid(), pid);

  // Stop: the runner's stop ends it, the records go.
  EXPECT_TRUE(base::run_coro(manager_.stop("")));
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(manager_.get_state("").empty());
  EXPECT_FALSE(manager_.get_registered_instance(port));
}

TEST_F(ServerStartTest, RunnerModesAndTheirOutcomes) {
  // "30s" matches the readiness_wait of 30 set below for the failing cases.
  const std::string timeout_text = "模型服务启动超时：daemon 在 30s 内未就绪";
  const struct {
    std::string mode;
    std::string label;
    std::string want;  // empty: started
  } cases[] = {
      {"fail", "", "Runner start failed (exit code 1): runner: cannot start llama-server"},
      {"already_running", "",
       "模型服务已在运行，但无法读取运行中的实例信息。请先停止已有服务（模型路由 → Local llama.cpp → "
       "停止）后重试，或手动检查 ~/.orvex/ 下的 PID 文件。"},
      {"not_ready", "", timeout_text},  // the runner gave up; the readiness wait still runs
      {"hang", "", timeout_text},       // killed at its limit, then the readiness wait
      {"old_runner", "x", ""},          // run again without --label/--model
  };
  // One FakeClock serves every failing case; each pause moves it on.
  base::FakeClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Where the wait is what fails, it runs on a clock that each pause moves
    // on; a loaded machine gets real time to start the server where it
    // should start.
    auto options = options_;
    // Only the hanging runner meets its limit; the others end by themselves
    // and keep the fixture's room for a loaded machine.
    if (c.mode == "hang") options.runner_timeout = 0.5;
    if (!c.want.empty()) {
      options.readiness_wait = 30;
      options.poll_interval = 2;
      options.clock = &clock;
      // Advances the fake clock by the poll interval and returns at once. With wait 30 and
      // interval 2, the last progress detail shows 28s.
      options.pause = [&clock](double seconds) -> boost::asio::awaitable<void> {
        clock.advance(seconds);
        co_return;
      };
    }
    ServerManager manager(options, progress_);
    set_mode(c.mode);
    const int port = fakes::free_port();
    std::string error;
    try {
      base::run_coro(manager.start(runner_.string(), port, "127.0.0.1", "", 4096, c.label));
    } catch (const LocalLlmError& e) {
      error = e.what();
    }
    if (c.want.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(manager.get_state(c.label).at("status"), "running");
      EXPECT_TRUE(base::run_coro(manager.stop(c.label)));
    } else {
      // Only the leading part is compared, since the message may go on with more text.
      EXPECT_EQ(error.substr(0, c.want.size()), c.want);
      EXPECT_EQ(manager.get_state(c.label).at("status"), "error");
      if (c.want == timeout_text) {  // the wait's progress counts the clock's seconds
        EXPECT_EQ(progress_.get_download_progress().at("start-server").at("detail"), "等待服务就绪… (28s)");
      }
    }
  }
}

// The record follows the runner's output while the runner runs: the runner
// holds after its download at 10 % (13) and 55 % (49) and after "service
// started" (95) until the test has seen that step.
TEST_F(ServerStartTest, ProgressRisesWhileTheRunnerDownloads) {
  testing::write_file(runner_dir_ / "fake-steps", "");
  // The start runs on another thread while this thread polls the progress record and releases each
  // step.
  auto started = std::async(std::launch::async, [this] { return start(fakes::free_port()); });
  auto percent = [this] {
    const bj::object all = progress_.get_download_progress();
    const bj::value* p = all.if_contains("start-server");
    return p ? p->at("percent").to_number<double>() : -1.0;
  };
  // 13 is 5 + 0.8 × 10, 49 is 5 + 0.8 × 55, and 95 is the started line.
  const double steps[] = {13, 49, 95};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_TRUE(testing::eventually([&] { return percent() == steps[i]; }, 20))
        << "step " << i + 1 << ": at " << percent();
    testing::write_file(runner_dir_ / ("step-" + std::to_string(i + 1)), "");  // the runner goes on either way
  }
  EXPECT_EQ(started.get().at("model_name"), "m");
  // Then the readiness wait, from 90.
  EXPECT_GE(percent(), 90);
}

TEST_F(ServerStartTest, BusyPortsMoveTheStartOrFailIt) {
  testing::BusyPorts one(1);
  // One busy port moves the start to the next port up.
  EXPECT_EQ(start(one.first()).at("port"), one.first() + 1);
  EXPECT_TRUE(base::run_coro(manager_.stop("")));

  testing::BusyPorts ten(10);
  // With ten busy ports, the error names the range first..first+9.
  EXPECT_EQ(start_error(ten.first()), fmt::format("Ports {}-{} all in use on 127.0.0.1", ten.first(), ten.first() + 9));
}

TEST_F(ServerStartTest, RunnersOutsideTheStoreAndBadLabelsAreRefused) {
  const fs::path copy = tmp_ / "orvex-mac-mps";
  // A runner with the right name but outside the store is refused, because its location is checked
  // as well.
  fs::copy_file(runner_, copy);
  EXPECT_EQ(std::string([&] {
              try {
                base::run_coro(manager_.start(copy.string(), 8080, "127.0.0.1", "", 4096, ""));
              } catch (const LocalLlmError& e) {
                return std::string(e.what());
              }
              return std::string();
            }()),
            "runner_path 必须是已下载的模型服务程序");
  // A label with ".." and a runner path that does not exist also throw.
  EXPECT_THROW(start(8080, "", "../x"), LocalLlmError);
  EXPECT_THROW(base::run_coro(manager_.start((tmp_ / "missing").string(), 8080, "127.0.0.1", "", 4096, "")),
               LocalLlmError);
}

// Two starts of one label at once make one server; the later reuses it.
TEST_F(ServerStartTest, TwoStartsOfOneLabelMakeOneServer) {
  // The delay keeps the first start running while the second arrives. Both starts use label "a",
  // so they must wait for each other.
  testing::write_file(runner_dir_ / "fake-delay", "0.2");
  const int port = fakes::free_port();
  asio::io_context io;
  std::vector<bj::object> results;
  // Both coroutines run on one io_context, and the handler collects their results.
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, manager_.start(runner_.string(), port, "127.0.0.1", "m.gguf", 4096, "a"),
                   [&](std::exception_ptr e, bj::object r) {
                     EXPECT_FALSE(e);
                     results.push_back(std::move(r));
                   });
  io.run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].at("port"), port);
  EXPECT_EQ(results[1].at("port"), port);
  EXPECT_EQ(manager_.load_registry_blocking().size(), 1u);
  std::ifstream server_log(home_ / ".orvex" / "server.log");
  std::string text((std::istreambuf_iterator<char>(server_log)), {});
  // The first and last "listening" positions coincide, so the server log holds at most one start.
  EXPECT_EQ(text.find("listening"), text.rfind("listening")) << text;
}

// ---------------------------------------------------------------------------
// Direct start

class DirectStartTest : public LocalServersFixture {
 protected:
  // One tier row whose size and sha256 match model_, with the hub and mirror URLs pointing at fake
  // servers. manager_ is rebuilt after the options are set so that it copies them.
  DirectStartTest() {
    row_.key = "tiny-1b";
    row_.name = "Tiny-1B-Q4.gguf";
    row_.repo = "org/tiny";
    row_.size_bytes = model_.size();
    row_.min_vram_mb = 0;
    row_.sha256 = base::crypto::sha256_hex(model_);
    tiers_.push_back(row_);
    options_.tiers = &tiers_;
    options_.hub_url = hub_.url() + "/hub";
    options_.mirror_url = mirror_.url() + "/mirror";
    options_.platform = "linux";
    options_.system = nullptr;
    manager_ = std::make_unique<ServerManager>(options_, progress_);
  }
  // The path both servers serve, under their own base prefix.
  std::string url_path(const std::string& base) { return base + "/org/tiny/resolve/main/Tiny-1B-Q4.gguf"; }
  std::string download_error() {
    try {
      base::run_coro(manager().download(row_, models_));
    } catch (const LocalLlmError& e) {
      return e.what();
    }
    return "";
  }
  // Calls download_model_gguf with the progress key fixed to "start-server".
  struct Access {
    ServerManager& m;
    asio::awaitable<fs::path> download(GgufModelTier row, fs::path dir) {
      std::string key = "start-server";
      co_return co_await m.download_model_gguf(std::move(row), std::move(dir), std::move(key));
    }
  };
  Access manager() { return Access{*manager_}; }

  std::string model_ = std::string(200000, 'g');
  GgufModelTier row_;
  std::vector<GgufModelTier> tiers_;
  fakes::FakeFileServer hub_, mirror_;
  fs::path models_ = runner_dir_ / "models";
  ServerManagerOptions options_ = options();
  std::unique_ptr<ServerManager> manager_;
};

TEST_F(DirectStartTest, ModelFilesNeedTheExactSizeAndDigest) {
  // Mirror serves a truncated file: deleted, then the original is used.
  mirror_.set_file(url_path("/mirror"), {.content = model_, .truncate = true});
  hub_.set_file(url_path("/hub"), {.content = model_});
  manager_ = std::make_unique<ServerManager>(options_, progress_);
  EXPECT_EQ(download_error(), "");
  EXPECT_EQ(*base::files::read_text_blocking(models_ / row_.name), model_);

  // Present under another .gguf name with the right digest: no download.
  fs::rename(models_ / row_.name, models_ / "renamed.GGUF");
  hub_.clear_requests();
  mirror_.clear_requests();
  EXPECT_EQ(download_error(), "");
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_TRUE(mirror_.requests().empty());

  // The same size with another digest is not the model: downloaded again.
  testing::write_file(models_ / "renamed.GGUF", std::string(model_.size(), 'x'));
  EXPECT_EQ(download_error(), "");
  EXPECT_FALSE(hub_.requests().empty());

  // Both addresses give a wrong file without an error.
  fs::remove_all(models_);
  // The hub now serves extra bytes and the mirror a truncated file. Both are wrong, the generic
  // failure message appears and no file is left behind.
  hub_.set_file(url_path("/hub"), {.content = model_ + "extra"});
  EXPECT_EQ(download_error(), "模型下载失败: 所有 URL 均不可用");
  EXPECT_FALSE(fs::exists(models_ / row_.name));
  hub_.remove_file(url_path("/hub"));
  mirror_.remove_file(url_path("/mirror"));
  // With both files gone, the error starts with the HTTP 404 message.
  EXPECT_EQ(download_error().rfind("模型下载失败: HTTP 404", 0), 0u);
}

TEST_F(DirectStartTest, PartialDownloadsResumeWith206OrRestartOn200) {
  // Starts from a 5000-byte partial file with only the hub configured. The request asks for
  // "bytes=5000-". With ignore_range the server answers 200 with the full body, and the result
  // must still equal model_ exactly.
  for (const bool ignore_range : {false, true}) {
    SCOPED_TRACE(ignore_range);
    fs::remove_all(models_);
    testing::write_file(models_ / row_.name, model_.substr(0, 5000));
    options_.mirror_url.clear();
    manager_ = std::make_unique<ServerManager>(options_, progress_);
    hub_.clear_requests();
    hub_.set_file(url_path("/hub"), {.content = model_, .ignore_range = ignore_range});
    EXPECT_EQ(download_error(), "");
    EXPECT_EQ(*base::files::read_text_blocking(models_ / row_.name), model_);
    ASSERT_FALSE(hub_.requests().empty());
    EXPECT_EQ(hub_.requests().back().range, "bytes=5000-");
  }
}

TEST_F(DirectStartTest, StartsLlamaServerAsOurChildAndRecordsIt) {
  hub_.set_file(url_path("/hub"), {.content = model_});
  // The earlier line must stay at the start of the log, so the direct start appends to an existing
  // log.
  testing::write_file(home_ / ".orvex" / "server-gpu.log", "earlier run\n");
  RecordingSupervisor supervisor;
  manager_->set_supervisor(&supervisor);
  const int port = fakes::free_port();
  // "TINY-1B" finds the tier row, and context 0 leaves the choice to tuning. The result's model
  // name is the cleaned row name "Tiny-1B-Q4.gguf".
  const auto result =
      base::run_coro(manager_->bypass_runner_start(runner_.string(), port, "127.0.0.1", "TINY-1B", 0, "gpu"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("port"), port);
  EXPECT_EQ(result->at("model_name"), "tiny-1b-q4");
  EXPECT_EQ(result->at("context_length"), 4096);  // no detection tool: defaults

  const auto record = bj::parse(*base::files::read_text_blocking(bin_ / "llama-server.record.json")).as_object();
  const auto& argv = record.at("argv").as_array();
  std::vector<std::string> args;
  for (const auto& a : argv) args.emplace_back(a.as_string());
  // The numbers equal Tuning's member defaults (ngl 99, context 4096, 4 threads, 2 slots), since
  // no detection result was available.
  EXPECT_EQ(
      std::vector<std::string>(args.begin() + 1, args.end()),
      (std::vector<std::string>{"-m", (models_ / row_.name).string(), "-ngl", "99", "-c", "4096", "-t", "4", "-np", "2",
                                "--host", "127.0.0.1", "--port", std::to_string(port), "--reasoning", "off"}));
  // The child gets the target's deps library directory and home_ as HOME.
  EXPECT_EQ(record.at("env").at("LD_LIBRARY_PATH").as_string(), (runner_dir_ / "deps" / "mac-mps" / "lib").string());
  EXPECT_EQ(record.at("env").at("HOME").as_string(), home_.string());
  const pid_t pid = static_cast<pid_t>(record.at("pid").as_int64());

  const auto line = runner_tools::parse_pid_line(
      *base::files::read_text_blocking(runner_tools::pid_file_path(home_, "mac-mps", "gpu")));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->pid, pid);
  EXPECT_EQ(line->model, row_.name);
  EXPECT_EQ(line->gpu_type, "mps");
  // The .orvex directory is limited to its owner.
  EXPECT_EQ((fs::status(home_ / ".orvex").permissions() & fs::perms::all), fs::perms::owner_all);
  const std::string log_text = *base::files::read_text_blocking(home_ / ".orvex" / "server-gpu.log");
  EXPECT_EQ(log_text.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(log_text.find("listening"), std::string::npos);
  EXPECT_EQ(manager_->get_state("gpu").at("status"), "running");
  EXPECT_EQ(manager_->get_registered_instance(port)->at("pid"), pid);
  EXPECT_EQ(supervisor.registered.size(), 2u);  // the server path, then the instance

  // Our own child: stopped by port and reaped, never a zombie.
  EXPECT_TRUE(base::run_coro(manager_->stop_port(port)));
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(manager_->get_registered_instance(port));
}

// A runner too old for --model/--label, or one that reports a labelled
// instance it cannot show, hands over to the direct start.
TEST_F(DirectStartTest, RunnerFallbacksLeadToTheDirectStart) {
  hub_.set_file(url_path("/hub"), {.content = model_});
  for (const auto& [mode, label] : {std::pair<std::string, std::string>{"old_runner", ""}, {"already_running", "b"}}) {
    SCOPED_TRACE(mode);
    set_mode(mode);
    const int port = fakes::free_port();
    const bj::object result =
        base::run_coro(manager_->start(runner_.string(), port, "127.0.0.1", "tiny-1b", 4096, label));
    EXPECT_EQ(result.at("model_name"), "tiny-1b-q4");
    EXPECT_EQ(result.at("port"), port);
    const auto record = bj::parse(*base::files::read_text_blocking(bin_ / "llama-server.record.json")).as_object();
    // argv[1] is "-m", so argv[2] must be the downloaded model path.
    EXPECT_EQ(record.at("argv").at(2).as_string(), (models_ / row_.name).string());
    EXPECT_TRUE(base::run_coro(manager_->stop_port(port)));
  }
}

TEST_F(DirectStartTest, GivesNothingWhenItCannot) {
  // Three cases give nothing: a row without a digest, a model name with no row, and a missing
  // llama-server binary. The last one is also logged.
  tiers_[0].sha256.clear();
  manager_ = std::make_unique<ServerManager>(options_, progress_);
  base::LogCapture logs("lumaro.local_llm.server_manager");
  EXPECT_FALSE(base::run_coro(manager_->bypass_runner_start(runner_.string(), 8080, "127.0.0.1", "tiny-1b", 0, "")));
  EXPECT_FALSE(base::run_coro(manager_->bypass_runner_start(runner_.string(), 8080, "127.0.0.1", "unknown", 0, "")));
  tiers_[0].sha256 = row_.sha256;
  fs::remove(bin_ / "llama-server");
  EXPECT_FALSE(base::run_coro(manager_->bypass_runner_start(runner_.string(), 8080, "127.0.0.1", "tiny-1b", 0, "")));
  EXPECT_TRUE(logs.contains("llama-server not found at"));
}

}  // namespace
}  // namespace lumaro::local_llm
