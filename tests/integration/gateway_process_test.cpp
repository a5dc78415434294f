// The gateway binary from start to stop: readiness, the stop token's life
// cycle and refusals, through the same loopback HTTP the tray uses.
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "fakes/run_coro.h"
#include "fakes/server_under_test.h"
#include "http/client.h"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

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

fakes::ServerUnderTest start(std::map<std::string, std::string> env = {}) {
  fakes::ServerUnderTestOptions options;
  options.env = std::move(env);
  options.env.emplace("LU_LOG_LEVEL", "INFO");  // the shutdown line is looked for
  return fakes::ServerUnderTest(LUMARO_GATEWAY_BINARY, options);
}

TEST(GatewayProcess, ServesAndStopsWithItsToken) {
  std::string first_token;
  {
    auto gw = start();
    EXPECT_EQ(call("GET", gw.base_url() + "/ready").status, 200);
    auto health = call("GET", gw.base_url() + "/health");
    ASSERT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(base::json::parse(health.body)->at("version"), "1.0.0");
    EXPECT_EQ(call("GET", gw.base_url() + "/admin/anything").status, 404);

    fs::path token_file = gw.data_dir() / ".stop_token";
    auto token = base::files::read_text(token_file);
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

    auto stop = call("POST", gw.base_url() + "/_service/stop", {{"X-Stop-Token", first_token}});
    EXPECT_EQ(stop.status, 200);
    EXPECT_EQ(base::json::parse(stop.body)->at("status"), "stopping");
    EXPECT_TRUE(gw.stop());
    ASSERT_TRUE(gw.exit_status());
    EXPECT_EQ(gw.exit_status()->exit_code, 0) << gw.stderr_text();
    EXPECT_FALSE(fs::exists(token_file));
    EXPECT_NE(gw.stderr_text().find("Lumaro shutdown complete"), std::string::npos);
  }
  auto again = start();
  auto second = base::files::read_text(again.data_dir() / ".stop_token");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first_token);
}

TEST(GatewayProcess, LiveFiguresComeFromTheStores) {
  fs::path data = fs::temp_directory_path() / ("lumaro-live-" + std::to_string(::getpid()));
  fs::create_directories(data);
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
  fs::remove_all(data);
}

TEST(GatewayProcess, ServesWithoutAStopTokenFile) {
  // A folder where the token file should be: the write fails, the gateway
  // still comes up, and stop requests are refused.
  fs::path data = fs::temp_directory_path() / ("lumaro-notoken-" + std::to_string(::getpid()));
  fs::create_directories(data / ".stop_token");
  {
    auto gw = start({{"ONDOVA_SERVER_DATA_DIR", data.string()}});
    EXPECT_EQ(call("GET", gw.base_url() + "/ready").status, 200);
    EXPECT_EQ(call("POST", gw.base_url() + "/_service/stop", {{"X-Stop-Token", ""}}).status, 403);
    EXPECT_NE(gw.stderr_text().find("Failed to generate IPC stop token"), std::string::npos);
  }
  fs::remove_all(data);
}

// An installed copy (bin/ beside share/lumaro/) reads its configuration from
// the data directory, seeded from the packaged default.yaml on first start.
TEST(GatewayProcess, PackagedCopySeedsItsDataDirectory) {
  fs::path root = fs::temp_directory_path() / ("lumaro-pkg-" + std::to_string(::getpid()));
  fs::remove_all(root);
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
    auto seeded = base::files::read_text(gw.data_dir() / "default.yaml");
    ASSERT_TRUE(seeded);
    EXPECT_EQ(seeded->find("bundled-token"), std::string::npos);
    auto user = base::files::read_text(gw.data_dir() / "user_config.yaml");
    ASSERT_TRUE(user);
    EXPECT_NE(user->find("bundled-token"), std::string::npos);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace lumaro
