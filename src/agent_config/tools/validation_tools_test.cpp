#include "agent_config/tools/validation_tools.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/run_coro.h"
#include "config/config.h"
#include "fakes/fake_upstream.h"

namespace lumaro::agent_config::tools {
namespace {

using base::json::get_string;

class ValidationToolsTest : public ::testing::Test {
 protected:
  // The fake upstream stands where the gateway listens.
  ValidationToolsTest() {
    ctx_->entry_key = "sk-entry-key-0001";
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->server.port = std::stoi(upstream_.url().substr(upstream_.url().rfind(':') + 1));
    config::set_config_blocking(cfg);
  }
  std::shared_ptr<ToolContext> ctx_ = std::make_shared<ToolContext>();
  ValidationTools tools_{ctx_};
  fakes::FakeUpstream upstream_;
};

TEST_F(ValidationToolsTest, ApiKeyTestSpeaksEachProtocolToTheLoopbackGateway) {
  struct Case {
    const char* protocol;
    const char* path;
    const char* key_header;
    const char* key_value;
  } cases[] = {
      {"anthropic", "/v1/messages", "x-api-key", "sk-entry-key-0001"},
      {"responses", "/v1/responses", "Authorization", "Bearer sk-entry-key-0001"},
      {"openai", "/v1/chat/completions", "Authorization", "Bearer sk-entry-key-0001"},
  };
  for (const Case& c : cases) {
    upstream_.reset();
    upstream_.push(fakes::ScriptedReply::with_json(200, bj::object{}));
    const auto answer = base::run_coro(tools_.test_api_key("<<ONDOVA_API_KEY>>", upstream_.url() + "/", c.protocol));
    EXPECT_TRUE(answer.at("valid").as_bool()) << base::json::dump(answer);
    EXPECT_EQ(answer.at("status_code").as_int64(), 200);
    EXPECT_EQ(get_string(answer, "protocol"), c.protocol);
    const auto requests = upstream_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(requests[0].header(c.key_header).value_or(""), c.key_value);
    EXPECT_EQ(requests[0].json().at("model"), "test");
  }
  upstream_.reset();
  upstream_.push(fakes::ScriptedReply::with_json(401, bj::object{{"error", "bad"}}));
  const auto rejected = base::run_coro(tools_.test_api_key("sk-x", upstream_.url(), "openai"));
  EXPECT_FALSE(rejected.at("valid").as_bool());
  EXPECT_EQ(rejected.at("status_code").as_int64(), 401);
  EXPECT_EQ(get_string(rejected, "error"), "API Key 无效（401）");
}

TEST_F(ValidationToolsTest, BothProbesCallOnlyTheGateway) {
  // Another listener on this machine stands for anything but the gateway.
  fakes::FakeUpstream other;
  const std::string port = std::to_string(config::get_config()->server.port);
  const std::string refused = "只能访问网关地址 http://127.0.0.1:" + port;
  for (const std::string& url :
       std::vector<std::string>{"http://example.com", "https://api.example.com:" + port + "/v1",
                                "http://127.0.0.1.evil.com:" + port, "http://localhost@evil.com:" + port,
                                "ftp://127.0.0.1:" + port, other.url(), other.url() + "/v1/<<ONDOVA_API_KEY>>",
                                "http://127.0.0.1", "http://127.0.0.1:" + port + "0", "http://[::1]"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(base::json::dump(base::run_coro(tools_.test_api_key("<<ONDOVA_API_KEY>>", url, "openai"))),
              R"({"valid":false,"status_code":0,"error":")" + refused + R"(","latency_ms":0.0,"protocol":"openai"})");
    EXPECT_EQ(base::json::dump(base::run_coro(tools_.test_endpoint(url, "GET", 5))),
              R"({"reachable":false,"status_code":0,"latency_ms":0.0,"error":")" + refused + R"("})");
  }
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_EQ(other.request_count(), 0u);
  for (const std::string host : {"localhost", "127.0.0.1", "[::1]"})
    EXPECT_TRUE(is_gateway_url("http://" + host + ":" + port + "/v1", std::stoi(port))) << host;
}

TEST_F(ValidationToolsTest, EndpointTestTimesOutAndRefusesMethodsThatChangeThings) {
  upstream_.push(fakes::ScriptedReply::with_json(404, bj::object{}));
  const auto found = base::run_coro(tools_.test_endpoint(upstream_.url() + "/v1/models", "get", 5));
  EXPECT_TRUE(found.at("reachable").as_bool());
  EXPECT_EQ(found.at("status_code").as_int64(), 404);

  auto slow = fakes::ScriptedReply::with_json(200, bj::object{});
  slow.delay = 3;
  upstream_.push(slow);
  const auto late = base::run_coro(tools_.test_endpoint(upstream_.url() + "/v1/models", "GET", 1));
  EXPECT_FALSE(late.at("reachable").as_bool());
  EXPECT_EQ(get_string(late, "error"), "超时（1s）");

  const std::size_t before = upstream_.request_count();
  const auto post = base::run_coro(tools_.test_endpoint(upstream_.url() + "/v1/models", "POST", 5));
  EXPECT_EQ(base::json::dump(post),
            R"({"reachable":false,"status_code":0,"latency_ms":0.0,"error":"仅支持 GET 和 HEAD"})");
  EXPECT_EQ(upstream_.request_count(), before);
}

}  // namespace
}  // namespace lumaro::agent_config::tools
