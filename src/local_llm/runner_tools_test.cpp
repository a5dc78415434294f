#include "local_llm/runner_tools.h"

#include "base/process.h"
#include "base/temp_dir.h"
#include "fakes/eventually.h"
#include "fakes/orvex_release.h"
#include "fakes/run_coro.h"
#include "http/client.h"
#include "local_llm/zip_archive.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace lumaro::local_llm::runner_tools {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;

TEST(RunnerTools, PidLineRoundTripsAndRejectsMalformedLines) {
  // Eleven fields in PidLine order; streaming and reasoning set to false print as 0.
  const PidLine line{812, "127.0.0.1", 8080, false, "llamacpp", "mps", "Qwen3-4B-Q4_K_M.gguf", false, 99, 4096, 4};
  EXPECT_EQ(format_pid_line(line), "812 127.0.0.1 8080 0 llamacpp mps Qwen3-4B-Q4_K_M.gguf 0 99 4096 4");
  // A trailing newline, as a PID file's line would carry, is accepted.
  EXPECT_EQ(parse_pid_line(format_pid_line(line) + "\n"), line);
  // Rejected in turn: empty text, three fields, a non-numeric pid, a flag of 2, and twelve fields.
  for (const char* bad :
       {"", "812 127.0.0.1 8080", "x 127.0.0.1 8080 0 llamacpp mps m 0 99 4096 4",
        "812 127.0.0.1 8080 2 llamacpp mps m 0 99 4096 4", "812 127.0.0.1 8080 0 llamacpp mps m 0 99 4096 4 extra"})
    EXPECT_EQ(parse_pid_line(bad), std::nullopt) << bad;
}

TEST(RunnerTools, PidFileNamesFollowTheRunner) {
  // The .exe suffix is removed in any case, and a name without the orvex- prefix has no target.
  const std::pair<const char*, std::optional<std::string>> targets[] = {{"/s/orvex-win-igpu.exe", "win-igpu"},
                                                                        {"/s/orvex-mac-mps", "mac-mps"},
                                                                        {"/s/orvex-win-nvidia.EXE", "win-nvidia"},
                                                                        {"/s/runner-mac-mps", std::nullopt}};
  for (const auto& [runner, target] : targets) EXPECT_EQ(pid_target(runner), target) << runner;
  EXPECT_EQ(pid_file_path("/home/u", "win-igpu", ""), "/home/u/.orvex/win-igpu.pid");
  EXPECT_EQ(pid_file_path("/home/u", "win-igpu", "2"), "/home/u/.orvex/win-igpu-2.pid");
  EXPECT_EQ(gpu_type_of("mac-mps"), "mps");
}

TEST(RunnerTools, CommandLines) {
  EXPECT_EQ(start_args(8080, "0.0.0.0", "a", "m.gguf"),
            (std::vector<std::string>{"start", "--daemon", "--port", "8080", "--host", "0.0.0.0", "--label", "a",
                                      "--model", "m.gguf"}));
  // The false flag drops --label and --model; the label here is also empty.
  EXPECT_EQ(start_args(8080, "127.0.0.1", "", "m.gguf", false),
            (std::vector<std::string>{"start", "--daemon", "--port", "8080", "--host", "127.0.0.1"}));
  EXPECT_EQ(stop_args("a"), (std::vector<std::string>{"stop", "--label", "a"}));
  // Fields in LlamaServerOptions order: model path, ngl, context length, threads, slots, host,
  // port, reasoning.
  EXPECT_EQ(llama_server_args({"/m/x.gguf", 99, 4096, 6, 2, "127.0.0.1", 8081, true}),
            (std::vector<std::string>{"-m", "/m/x.gguf", "-ngl", "99", "-c", "4096", "-t", "6", "-np", "2", "--host",
                                      "127.0.0.1", "--port", "8081", "--reasoning", "on"}));
}

// The runner stand-in and the llama-server stand-in, as a runner zip lays
// them out, answering the command lines above.
class RunnerStandInTest : public ::testing::Test {
 protected:
  RunnerStandInTest() {
    // Builds the runner zip for target mac-mps in mode ok and extracts it, so the tests run the
    // extracted layout.
    fakes::write_zip(tmp_ / "r.zip", fakes::runner_zip_members("mac-mps", "ok", LUMARO_FAKE_LLAMA_SERVER));
    extract_zip_blocking(tmp_ / "r.zip", dir_);
  }
  // A failed test must not leave a detached server behind.
  ~RunnerStandInTest() override {
    std::error_code ec;
    // A nonexistent .orvex folder sets ec and the loop does nothing; PID files that do not parse
    // are skipped.
    for (fs::directory_iterator it(home_ / ".orvex", ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream in(it->path());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (const auto line = parse_pid_line(text)) {
        // The kill goes through the identity read for the PID rather than the bare number.
        if (const auto id = base::process::read_identity_blocking(static_cast<pid_t>(line->pid)))
          base::process::signal_recorded_blocking(*id, SIGKILL);
      }
    }
  }
  base::process::ProcessResult run(const std::vector<std::string>& args, const std::string& mode = "ok") {
    std::ofstream(dir_ / "fake-mode", std::ios::trunc) << mode;
    base::process::ProcessOptions o;
    o.argv = {(dir_ / "orvex-mac-mps").string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir_;
    // Only HOME and PATH are passed, so PID files go under home_ and nothing from the test's own
    // HOME is seen.
    o.env = std::map<std::string, std::string>{{"HOME", home_.string()}, {"PATH", std::getenv("PATH")}};
    // Twenty seconds leaves room for a start that waits for the server to become ready.
    o.timeout_seconds = 20;
    return base::process::run_blocking(o);
  }
  // Status and body of a GET, or status 0 when nothing answers.
  std::pair<int, std::string> get(int port, const std::string& path) {
    return fakes::run_coro([&]() -> boost::asio::awaitable<std::pair<int, std::string>> {
      http::Client client(co_await boost::asio::this_coro::executor);
      http::ClientRequest req("GET", "http://127.0.0.1:" + std::to_string(port) + path, {}, {},
                              http::Timeouts{10, 10, 10});
      auto r = co_await client.request(std::move(req));
      // Any client failure, such as a refused connection before the server listens, maps to status
      // 0.
      if (!r) co_return std::pair<int, std::string>{0, ""};
      co_return std::pair<int, std::string>{r.value().status, r.value().body};
    }());
  }
  // Polls through fakes::eventually with a limit of 30, since a killed process may take a while to
  // disappear.
  static bool gone(pid_t pid) {
    return fakes::eventually([&] { return !base::process::process_alive(pid); }, 30);
  }

  base::TempDir tmp_{"lumaro-standin"};
  fs::path dir_ = tmp_ / "mac-mps";
  fs::path home_ = tmp_ / "home";
  fs::path server_conf_ = dir_ / "deps" / "mac-mps" / "bin" / "llama-server.conf";
};

TEST_F(RunnerStandInTest, StartsADetachedServerThatBecomesReadyAndStopsIt) {
  // A 1.5-second readiness delay makes the health endpoint answer 503 for a while after the start
  // returns.
  std::ofstream(server_conf_) << "ready_delay=1.5\n";
  const int port = fakes::free_port();
  // Label a and model m.gguf give the PID file mac-mps-a.pid with model field m.gguf.
  const auto started = run(start_args(port, "127.0.0.1", "a", "m.gguf"));
  ASSERT_TRUE(started.ok()) << started.err;
  // The start's progress output rewrites its line with carriage returns.
  EXPECT_NE(started.out.find("\r"), std::string::npos) << "progress rewritten in place";

  std::ifstream pid_in(pid_file_path(home_, "mac-mps", "a"));
  std::string text((std::istreambuf_iterator<char>(pid_in)), {});
  const auto line = parse_pid_line(text);
  ASSERT_TRUE(line) << text;
  EXPECT_EQ(line->port, port);
  EXPECT_EQ(line->gpu_type, "mps");
  EXPECT_EQ(line->model, "m.gguf");
  // The start has returned while the server still runs, so the server is detached from the runner.
  EXPECT_TRUE(base::process::process_alive(static_cast<pid_t>(line->pid)));

  // Loading: nothing or 503 first, then ready.
  int status = 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int> seen;
  // Polls every 100 ms for up to 15 seconds, recording a status only when it differs from the
  // last, so seen reads like 0, 503, 200.
  while (status != 200 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(15)) {
    status = get(port, std::string(HEALTH_PATH)).first;
    if (seen.empty() || seen.back() != status) seen.push_back(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(status, 200);
  EXPECT_NE(std::find(seen.begin(), seen.end(), 503), seen.end()) << "the readiness delay was not seen";
  EXPECT_EQ(bj::parse(get(port, std::string(MODELS_PATH)).second).at("data").at(0).at("id"), "m.gguf");
  const auto props = bj::parse(get(port, std::string(PROPS_PATH)).second);
  EXPECT_EQ(props.at("n_ctx"), 4096);
  EXPECT_EQ(props.at("total_slots"), 1);

  std::ifstream rec_in(server_conf_.parent_path() / "llama-server.record.json");
  const auto record = bj::parse(std::string((std::istreambuf_iterator<char>(rec_in)), {}));
  const auto& argv = record.at("argv").as_array();
  EXPECT_EQ(argv.at(1), "-m");
  // The runner turns the bare model name into a path inside its models folder before passing -m.
  EXPECT_EQ(argv.at(2), bj::value((dir_ / "models" / "m.gguf").string()));
  // The last argument is the reasoning value, off here.
  EXPECT_EQ(argv.back(), "off");
  // The server inherits the HOME given to the runner.
  EXPECT_EQ(record.at("env").at("HOME"), bj::value(home_.string()));

  EXPECT_TRUE(run(stop_args("a")).ok());
  EXPECT_TRUE(gone(static_cast<pid_t>(line->pid)));
  // Stop removes the PID file, and a second stop finds nothing and exits with 1.
  EXPECT_FALSE(fs::exists(pid_file_path(home_, "mac-mps", "a")));
  EXPECT_EQ(run(stop_args("a")).exit_code, 1) << "nothing left to stop";
}

TEST_F(RunnerStandInTest, AServerIgnoringSigtermOutlivesStop) {
  std::ofstream(server_conf_) << "ignore_sigterm=1\n";
  const int port = fakes::free_port();
  // Empty label and model: the PID file has no label suffix and the runner picks its default
  // model.
  ASSERT_TRUE(run(start_args(port, "127.0.0.1", "", "")).ok());
  std::ifstream pid_in(pid_file_path(home_, "mac-mps", ""));
  std::string text((std::istreambuf_iterator<char>(pid_in)), {});
  const auto line = parse_pid_line(text);
  ASSERT_TRUE(line);
  const auto pid = static_cast<pid_t>(line->pid);
  EXPECT_TRUE(fakes::eventually([&] { return get(port, std::string(HEALTH_PATH)).first == 200; }, 15));
  EXPECT_EQ(line->model, "Qwen3-4B-Q4_K_M.gguf");
  EXPECT_TRUE(run(stop_args("")).ok());
  // Still serving after the stop, so no SIGKILL came with it.
  EXPECT_EQ(get(port, std::string(HEALTH_PATH)).first, 200);
  EXPECT_TRUE(base::process::process_alive(pid));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(gone(pid));
}

TEST_F(RunnerStandInTest, FailureModesAnswerWithTheTextsTheStartLooksFor) {
  struct Case {
    const char* mode;
    int exit_code;
    std::string_view text;
  };
  // already_running is listed twice to check that its standard error holds both the Chinese and
  // the English text.
  const Case cases[] = {
      {"old_runner", 2, FLAG_NOT_DEFINED},
      {"already_running", 1, ALREADY_RUNNING_ZH},
      {"already_running", 1, ALREADY_RUNNING},
      {"not_ready", 1, DID_NOT_BECOME_READY},
      {"fail", 1, "cannot start"},
  };
  for (const auto& c : cases) {
    const auto r = run(start_args(8080, "127.0.0.1", "a", "m.gguf"), c.mode);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.mode;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.mode << ": " << r.err;
  }
  // None of the failed starts leaves a PID file behind.
  EXPECT_FALSE(fs::exists(home_ / ".orvex" / "mac-mps-a.pid"));
}

}  // namespace
}  // namespace lumaro::local_llm::runner_tools
