#include "router/context_windows.h"

#include "fakes/fake_upstream.h"
#include "fakes/run_coro.h"
#include "router/router_testing.h"

#include <gtest/gtest.h>

namespace lumaro::router {
namespace {

using fakes::run_coro;
using testing::make_config;

TEST(ContextWindows, LookupTable) {
  auto cfg = make_config(R"({
    "a": {"models": ["shared", "zeroed"], "model_capabilities": {"shared": {"context_window": 200000}, "zeroed": {"context_window": 0}}},
    "b": {"models": ["shared"], "model_capabilities": {"shared": {"context_window": 64000}, "only-b": {"context_window": 50000}}},
    "c": {"models": ["shared"]}
  })");
  base::FakeClock clock;
  ContextWindows windows(clock);
  struct Case {
    const char* model;
    const char* preferred;
    std::int64_t tokens;
  };
  const Case cases[] = {
      {"shared", "b", 64000},        {"shared", "B", 64000},  // the preferred provider is looked up lower-cased
      {"shared", "", 200000},                                 // configuration order decides
      {"shared", "c", 200000},                                // preferred provider without a capability
      {"only-b", "a", 50000},        {"zeroed", "", 131072},  // a zero window counts as absent
      {"unknown-model", "", 131072}, {"qwen3-8b", "", 32768}, {"deepseek-v4-pro", "", 1048576},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows.get_model_context_window(cfg, c.model, c.preferred), c.tokens) << c.model << "@" << c.preferred;
}

TEST(ContextWindows, MaxWindowTable) {
  struct Case {
    const char* providers;
    std::int64_t tokens;
  };
  const Case cases[] = {
      {"{}", 1048576},
      {R"({"p": {"models": ["m"], "model_capabilities": {"m": {"context_window": 2000000}}}})", 2000000},
      {R"({"p": {"models": ["m"], "model_capabilities": {"m": {"context_window": 8000}}}})", 1048576},
      // A capability entry for a model the list does not hold still counts.
      {R"({"p": {"models": [], "model_capabilities": {"x": {"context_window": 3000000}}}})", 3000000},
      {R"({"p": {"models": ["qwen3-8b", "deepseek-v4-flash"]}})", 1048576},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ContextWindows::get_max_context_window(make_config(c.providers)), c.tokens) << c.providers;
}

TEST(ContextWindows, ModelsUrlTable) {
  struct Case {
    const char* entry;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {R"({"openai_url": "https://api.example.com/v1"})", "https://api.example.com/v1/models"},
      {R"({"openai_url": "https://api.example.com/v1/"})", "https://api.example.com/v1/models"},
      {R"({"openai_url": "https://api.example.com"})", "https://api.example.com/v1/models"},
      {R"({"openai_url": "https://api.example.com/api/v3"})", "https://api.example.com/api/v3/v1/models"},
      {R"({"openai_url": "", "responses_url": "http://127.0.0.1:8080/v1//"})", "http://127.0.0.1:8080/v1/models"},
      {R"({"anthropic_url": "https://api.example.com"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(upstream_models_url(*base::json::parse_object(c.entry)), c.url) << c.entry;
}

class UpstreamFetchTest : public ::testing::Test {
 protected:
  UpstreamFetchTest() {
    auto cfg = make_config("{}");
    cfg.providers.set("up", boost::json::object{{"openai_url", upstream_.url() + "/v1"},
                                                {"api_key", "sk-test-123456"},
                                                {"models", boost::json::array{}}});
    cfg.providers.set("nokey", boost::json::object{{"responses_url", upstream_.url() + "/"}});
    cfg.providers.set("nourl", boost::json::object{{"anthropic_url", upstream_.url()}});
    cfg.providers.set("dead", boost::json::object{{"openai_url", "http://127.0.0.1:1/v1"}});
    cfg_ = std::make_shared<const config::AppConfig>(std::move(cfg));
  }
  ModelContext fetch(const std::string& provider) {
    return run_coro(windows_.fetch_upstream_model_context(cfg_, provider));
  }
  void reply(int status, boost::json::value json) {
    fakes::ScriptedReply r;
    r.status = status;
    r.json = std::move(json);
    r.path = "/v1/models";
    upstream_.push(std::move(r));
  }

  fakes::FakeUpstream upstream_;
  std::shared_ptr<const config::AppConfig> cfg_;
  base::FakeClock clock_;
  ContextWindows windows_{clock_};
};

TEST_F(UpstreamFetchTest, ReadsContextLengthsBelowAV1Base) {
  reply(200, boost::json::parse(R"({"data": [
      {"id": "Big-Model", "context_length": 200000},
      {"id": "no-length"},
      {"id": "", "context_length": 5},
      {"id": "zero", "context_length": 0},
      {"id": "text", "context_length": "4096"},
      {"id": "fraction", "context_length": 32768.9}]})"));
  ModelContext got = fetch("UP");
  EXPECT_EQ(got, (ModelContext{{"big-model", 200000}, {"fraction", 32768}}));

  auto request = upstream_.last_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/v1/models");  // not /v1/v1/models
  EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer sk-test-123456");

  // Matched without regard to case, and used where nothing is configured.
  EXPECT_EQ(windows_.get_upstream_context("BIG-MODEL"), 200000);
  EXPECT_EQ(windows_.get_model_context_window(*cfg_, "big-model"), 200000);
}

TEST_F(UpstreamFetchTest, KeepsEachAnswerAnHourEvenWhenEmpty) {
  reply(500, boost::json::object{{"error", "down"}});
  EXPECT_TRUE(fetch("up").empty());
  EXPECT_EQ(upstream_.request_count(), 1u);
  clock_.advance(3599);
  EXPECT_TRUE(fetch("up").empty());  // the failure is remembered
  EXPECT_EQ(upstream_.request_count(), 1u);

  clock_.advance(1);
  reply(200, boost::json::parse(R"({"data": [{"id": "m", "context_length": 1000}]})"));
  EXPECT_EQ(fetch("up"), (ModelContext{{"m", 1000}}));
  EXPECT_EQ(upstream_.request_count(), 2u);
}

TEST_F(UpstreamFetchTest, WithoutKeyOrUrl) {
  reply(200, boost::json::parse(R"({"data": []})"));
  EXPECT_TRUE(fetch("nokey").empty());
  EXPECT_EQ(upstream_.last_request().path, "/v1/models");
  EXPECT_FALSE(upstream_.last_request().header("Authorization"));

  // Nothing is asked, and nothing stored, for these.
  EXPECT_TRUE(fetch("nourl").empty());
  EXPECT_TRUE(fetch("not-configured").empty());
  EXPECT_EQ(upstream_.request_count(), 1u);
  auto cfg = std::make_shared<config::AppConfig>(*cfg_);
  cfg->providers.set("nourl", boost::json::object{{"openai_url", upstream_.url()}});
  reply(200, boost::json::parse(R"({"data": [{"id": "late", "context_length": 7}]})"));
  EXPECT_EQ(run_coro(windows_.fetch_upstream_model_context(cfg, "nourl")), (ModelContext{{"late", 7}}));
}

TEST_F(UpstreamFetchTest, ConnectionFailureGivesAndStoresAnEmptyMap) {
  EXPECT_TRUE(fetch("dead").empty());
  // Even once the provider is reachable, the empty answer stands for an hour.
  auto cfg = std::make_shared<config::AppConfig>(*cfg_);
  cfg->providers.set("dead", boost::json::object{{"openai_url", upstream_.url()}});
  reply(200, boost::json::parse(R"({"data": [{"id": "m", "context_length": 1000}]})"));
  EXPECT_TRUE(run_coro(windows_.fetch_upstream_model_context(cfg, "dead")).empty());
  EXPECT_EQ(upstream_.request_count(), 0u);
}

TEST_F(UpstreamFetchTest, ProviderListsAreSearchedInOrderOfFirstFetch) {
  reply(200, boost::json::parse(R"({"data": [{"id": "m", "context_length": 1000}]})"));
  fetch("nokey");
  reply(200, boost::json::parse(R"({"data": [{"id": "m", "context_length": 2000}]})"));
  fetch("up");
  EXPECT_EQ(windows_.get_upstream_context("m"), 1000);
  clock_.advance(3600);
  reply(200, boost::json::parse(R"({"data": [{"id": "m", "context_length": 3000}]})"));
  fetch("nokey");  // a refresh keeps the first place
  EXPECT_EQ(windows_.get_upstream_context("m"), 3000);
}

}  // namespace
}  // namespace lumaro::router
