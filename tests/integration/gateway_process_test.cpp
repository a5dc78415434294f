// The gateway binary from start to stop: readiness, the stop token's life
// cycle and refusals, through the same loopback HTTP the tray uses.
#include "auth/permission.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "config/port_state.h"
#include "fakes/fake_web_platform.h"
#include "fakes/run_coro.h"
#include "fakes/server_under_test.h"
#include "http/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

namespace lumaro {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int status = 0;
  std::string body;
};

Answer call(const std::string& method, const std::string& url, http::Headers headers = {}) {
  return fakes::run_coro([&]() -> boost::asio::awaitable<Answer> {
    http::Client client(co_await boost::asio::this_coro::executor);
    http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.headers = std::move(headers);
    req.timeouts = {5, 10, 5};
    auto r = co_await client.request(std::move(req));
    if (!r) co_return Answer{-1, std::string(http::to_string(r.error().kind)) + ": " + r.error().message};
    co_return Answer{r.value().status, r.value().body};
  }());
}

fakes::ServerUnderTest start(std::map<std::string, std::string> env = {}, bool wait_until_ready = true,
                             fs::path binary = LUMARO_GATEWAY_BINARY) {
  fakes::ServerUnderTestOptions options;
  options.env = std::move(env);
  options.env.emplace("LU_LOG_LEVEL", "INFO");  // the shutdown line is looked for
  options.wait_until_ready = wait_until_ready;
  return fakes::ServerUnderTest(binary, options);
}

// Waits, on the child's exit rather than on the clock, until `done` holds;
// false when it did not within `seconds`.
template <class Done>
bool wait_until(fakes::ServerUnderTest& gw, double seconds, Done done) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    gw.wait_for_exit(0.05);
  }
  return done();
}

bool logged(fakes::ServerUnderTest& gw, const std::string& text) {
  return gw.stderr_text().find(text) != std::string::npos;
}

// A temporary folder, removed at the end of the test.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name)
      : path(fs::temp_directory_path() / ("lumaro-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TEST(GatewayProcess, ServesAndStopsWithItsToken) {
  std::string first_token;
  {
    auto gw = start();
    EXPECT_EQ(call("GET", gw.base_url() + "/ready").status, 200);
    auto health = call("GET", gw.base_url() + "/health");
    ASSERT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(base::json::parse(health.body)->at("version"), "1.0.0");

    // The soft descriptor limit was raised to the hard one.
    auto limits = base::files::read_text_blocking("/proc/" + std::to_string(gw.pid()) + "/limits");
    ASSERT_TRUE(limits);
    auto line = limits->substr(limits->find("Max open files"));
    std::istringstream fields(line.substr(0, line.find('\n')).substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    EXPECT_EQ(call("GET", gw.base_url() + "/admin/anything").status, 404);

    fs::path token_file = gw.data_dir() / ".stop_token";
    auto token = base::files::read_text_blocking(token_file);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 32u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    first_token = *token;

    // Refusals leave the gateway serving.
    for (auto headers : {http::Headers{}, http::Headers{{"X-Stop-Token", "0123456789abcdef0123456789abcdef"}}}) {
      auto refused = call("POST", gw.base_url() + "/_service/stop", headers);
      EXPECT_EQ(refused.status, 403);
      EXPECT_EQ(base::json::parse(refused.body)->at("error"), "Invalid stop token");
    }
    EXPECT_EQ(call("GET", gw.base_url() + "/ready").status, 200);
    // Started on port 0, it names the port it bound beside the token.
    EXPECT_EQ(base::files::read_text_blocking(gw.data_dir() / ".bound_port"), std::to_string(gw.port()));

    auto stop = call("POST", gw.base_url() + "/_service/stop", {{"X-Stop-Token", first_token}});
    EXPECT_EQ(stop.status, 200);
    EXPECT_EQ(base::json::parse(stop.body)->at("status"), "stopping");
    EXPECT_TRUE(gw.stop());
    ASSERT_TRUE(gw.exit_status());
    EXPECT_EQ(gw.exit_status()->exit_code, 0) << gw.stderr_text();
    EXPECT_FALSE(fs::exists(token_file));
    EXPECT_FALSE(fs::exists(gw.data_dir() / ".bound_port"));
    EXPECT_NE(gw.stderr_text().find("Lumaro shutdown complete"), std::string::npos);
  }
  auto again = start();
  auto second = base::files::read_text_blocking(again.data_dir() / ".stop_token");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first_token);
}

// Agents never need the platform: a saved sign-in the platform answers late
// holds the gateway's start no longer than the account start-up's deadline.
TEST(GatewayProcess, ASlowPlatformDoesNotHoldTheStart) {
  fakes::FakeWebPlatform platform;
  auto slow = fakes::PlatformReply::with_json(200, boost::json::object{{"user", fakes::platform_user("u7")}});
  slow.delay = 14;
  platform.on("GET", "/api/user", slow);
  fakes::ServerUnderTestOptions options;
  options.env = {{"LU_WEB_URL", platform.url()}, {"LU_LOG_LEVEL", "INFO"}};
  options.prepare = [](const fs::path& dir) {
    auth::save_cached_session_blocking(dir, "tok-saved", boost::json::object{{"id", "u7"}});
  };
  fakes::ServerUnderTest gw(LUMARO_GATEWAY_BINARY, options);
  // From the start of the account start-up to the bind, by the log's clock
  // (whole seconds): the deadline, where waiting for the platform takes 14.
  const std::string text = gw.stderr_text();
  auto time_of = [&](const std::string& line) -> int {
    auto at = text.find(line);
    if (at == std::string::npos) return -1;
    auto start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    // "2026-12-15 04:57:42 [INFO] ..."
    return std::stoi(text.substr(start + 11, 2)) * 3600 + std::stoi(text.substr(start + 14, 2)) * 60 +
           std::stoi(text.substr(start + 17, 2));
  };
  // On a crowded machine the start-up may not reach the platform before its
  // deadline; the bind still follows the deadline at once.
  const int asked = time_of("Found cached session, attempting auto-login");
  const int gave_up = time_of("Account start-up not done within 5s");
  const int serving = time_of("Serving on http://");
  ASSERT_GE(gave_up, 0) << text;
  ASSERT_GE(serving, 0) << text;
  if (asked >= 0) {
    EXPECT_LE((serving - asked + 86400) % 86400, 6) << text;
  }
  EXPECT_LE((serving - gave_up + 86400) % 86400, 2) << text;
  EXPECT_TRUE(platform.wait_for_requests("GET", "/api/user", 1));
  EXPECT_EQ(call("GET", gw.base_url() + "/v1/models").status, 200);
  EXPECT_TRUE(logged(gw, "continuing in the background"));
  // Stopping does not wait for the platform either.
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(gw.stop());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(), 5.0);
}

TEST(GatewayProcess, LiveFiguresComeFromTheStores) {
  base::TempDir temp{"lumaro-live"};
  const fs::path& data = temp.path();
  std::ofstream(data / "user_config.yaml") << "concurrency:\n  per_model: {m1: 3, 'local::qwen3:8b': 1}\n";
  {
    auto gw = start({{"ONDOVA_SERVER_DATA_DIR", data.string()}});
    auto stats = base::json::parse(call("GET", gw.base_url() + "/_service/stats").body);
    ASSERT_TRUE(stats);
    const auto& models = stats->at("models").as_object();
    ASSERT_TRUE(models.contains("m1")) << base::json::dump(*stats);
    EXPECT_EQ(models.at("m1").at("max_concurrent"), 3);
    ASSERT_TRUE(models.contains("local:qwen3:8b")) << base::json::dump(*stats);
    EXPECT_EQ(models.at("local:qwen3:8b").at("max_concurrent"), 1);
    EXPECT_EQ(stats->at("total_tokens").at("input"), 0);

    auto reload = call("POST", gw.base_url() + "/_service/entry-cache-reload");
    EXPECT_EQ(base::json::parse(reload.body)->at("reloaded"), true);
    EXPECT_EQ(call("GET", gw.base_url() + "/_service/entry-activity").body, R"({"activity":{}})");
    EXPECT_EQ(call("GET", gw.base_url() + "/_service/downloads").body, R"({"downloads":[]})");
    EXPECT_TRUE(fs::exists(data / "stats.db"));
  }
}

TEST(GatewayProcess, ServesWithoutAStopTokenFile) {
  // A folder where the token file should be: the write fails, the gateway
  // still comes up, and stop requests are refused.
  base::TempDir temp{"lumaro-notoken"};
  const fs::path& data = temp.path();
  fs::create_directories(data / ".stop_token");
  {
    auto gw = start({{"ONDOVA_SERVER_DATA_DIR", data.string()}});
    EXPECT_EQ(call("GET", gw.base_url() + "/ready").status, 200);
    EXPECT_EQ(call("POST", gw.base_url() + "/_service/stop", {{"X-Stop-Token", ""}}).status, 403);
    EXPECT_NE(gw.stderr_text().find("Failed to generate IPC stop token"), std::string::npos);
  }
}

// An installed copy (bin/ beside share/lumaro/) reads its configuration from
// the data directory, seeded from the packaged default.yaml on first start.
TEST(GatewayProcess, PackagedCopySeedsItsDataDirectory) {
  base::TempDir temp{"lumaro-pkg"};
  const fs::path& root = temp.path();
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share" / "lumaro" / "config");
  fs::copy_file(LUMARO_GATEWAY_BINARY, root / "bin" / "Ondova-Pro");
  std::ofstream(root / "share" / "lumaro" / "VERSION") << "1.0.0\n";
  std::ofstream(root / "share" / "lumaro" / "config" / "default.yaml")
      << "providers:\n  seeded: {openai_url: 'http://127.0.0.1:9', models: [seed-model]}\n"
         "service_token: bundled-token\n";
  {
    auto gw = fakes::ServerUnderTest(root / "bin" / "Ondova-Pro");
    auto models = call("GET", gw.base_url() + "/v1/models");
    EXPECT_NE(models.body.find("seed-model"), std::string::npos) << models.body;
    auto seeded = base::files::read_text_blocking(gw.data_dir() / "default.yaml");
    ASSERT_TRUE(seeded);
    EXPECT_EQ(seeded->find("bundled-token"), std::string::npos);
    auto user = base::files::read_text_blocking(gw.data_dir() / "user_config.yaml");
    ASSERT_TRUE(user);
    EXPECT_NE(user->find("bundled-token"), std::string::npos);
  }
}

TEST(GatewayProcess, EachStopSignalStopsGracefully) {
  for (int signum : {SIGTERM, SIGINT, SIGHUP}) {
    auto gw = start();
    fs::path token_file = gw.data_dir() / ".stop_token";
    ASSERT_TRUE(fs::exists(token_file));
    gw.signal_child(signum);
    ASSERT_TRUE(gw.wait_for_exit(15)) << signum;
    EXPECT_EQ(gw.exit_status()->exit_code, 0) << signum << gw.stderr_text();
    EXPECT_TRUE(logged(gw, "graceful shutdown starting")) << signum;
    EXPECT_TRUE(logged(gw, "Lumaro shutdown complete")) << signum;
    EXPECT_FALSE(fs::exists(token_file)) << signum;
  }
}

// A request whose body is still arriving was never admitted: the graceful
// stop drops it at once instead of waiting out the grace period for it.
// (A second signal with requests in flight is the shutdown test of the
// Messages front end.)
TEST(GatewayProcess, ARequestStillArrivingDoesNotHoldTheStop) {
  auto gw = start();
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket client(io);
  client.connect({net::ip::make_address("127.0.0.1"), gw.port()});
  const std::string partial = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{";
  net::write(client, net::buffer(partial));

  gw.signal_child(SIGTERM);
  ASSERT_TRUE(gw.wait_for_exit(5)) << gw.stderr_text();
  EXPECT_EQ(gw.exit_status()->exit_code, 0) << gw.stderr_text();
  EXPECT_TRUE(logged(gw, "Lumaro shutdown complete"));
  EXPECT_FALSE(fs::exists(gw.data_dir() / ".stop_token"));
  EXPECT_FALSE(fs::exists(gw.data_dir() / ".bound_port"));
}

// A start-up stage that would wait for long (here: the configuration's
// first-start migration waiting for another holder of user_config.yaml's
// lock) does not keep a stop signal waiting.
TEST(GatewayProcess, SignalDuringStartUpEndsItPromptly) {
  TempDir root("startup");
  fs::create_directories(root.path / "bin");
  fs::create_directories(root.path / "share" / "lumaro" / "config");
  fs::create_directories(root.path / "data");
  fs::copy_file(LUMARO_GATEWAY_BINARY, root.path / "bin" / "Ondova-Pro");
  std::ofstream(root.path / "share" / "lumaro" / "VERSION") << "1.0.0\n";
  std::ofstream(root.path / "share" / "lumaro" / "config" / "default.yaml") << "service_token: bundled-token\n";
  base::files::FileLock held(root.path / "data" / "user_config.yaml");

  auto gw = start({{"ONDOVA_SERVER_DATA_DIR", (root.path / "data").string()}}, /*wait_until_ready=*/false,
                  root.path / "bin" / "Ondova-Pro");
  auto waiting_for_lock = [&] {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(gw.pid()) + "/fd", ec)) {
      if (fs::read_symlink(fd.path(), ec).filename() == "user_config.yaml.lock") return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(gw, 20, waiting_for_lock)) << gw.stderr_text();
  gw.signal_child(SIGTERM);
  ASSERT_TRUE(gw.wait_for_exit(3)) << gw.stderr_text();
  EXPECT_EQ(gw.exit_status()->exit_code, 0) << gw.stderr_text();
  EXPECT_TRUE(logged(gw, "during start-up — exiting"));
  EXPECT_FALSE(fs::exists(root.path / "data" / ".stop_token"));
}

// A second gateway on the same data directory and port cannot bind: it
// ends with an error and leaves the first one's stop token alone.
TEST(GatewayProcess, SecondGatewayLeavesTheFirstOnesToken) {
  auto first = start();
  fs::path token_file = first.data_dir() / ".stop_token";
  auto token = base::files::read_text_blocking(token_file);
  ASSERT_TRUE(token);

  auto second =
      start({{"ONDOVA_SERVER_DATA_DIR", first.data_dir().string()}, {"LU_PORT", std::to_string(first.port())}},
            /*wait_until_ready=*/false);
  ASSERT_TRUE(second.wait_for_exit(30)) << second.stderr_text();
  // The status that tells the tray to move to another port.
  EXPECT_EQ(second.exit_status()->exit_code, config::EXIT_PORT_TAKEN) << second.stderr_text();
  EXPECT_TRUE(logged(second, "Cannot listen on"));

  EXPECT_EQ(base::files::read_text_blocking(token_file), token);
  EXPECT_EQ(base::files::read_text_blocking(first.data_dir() / ".bound_port"), std::to_string(first.port()));
  EXPECT_TRUE(first.stop());  // with the token, not a signal
  EXPECT_EQ(first.exit_status()->exit_code, 0);
  EXPECT_FALSE(fs::exists(token_file));
}

// Nobody reads the gateway's standard error any more: its log lines must
// not end it.
TEST(GatewayProcess, ClosedStandardErrorDoesNotEndIt) {
  auto gw = start();
  gw.close_stderr();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(call("POST", gw.base_url() + "/_service/stop", {{"X-Stop-Token", "wrong"}}).status, 403);  // logs
    EXPECT_EQ(call("GET", gw.base_url() + "/health").status, 200);
  }
  EXPECT_TRUE(gw.stop());
  EXPECT_EQ(gw.exit_status()->exit_code, 0);
  EXPECT_EQ(gw.exit_status()->term_signal, 0);
}

}  // namespace
}  // namespace lumaro
