/*
 * Tests both probes against a FakeUpstream that the fixture makes the configured gateway, by
 * writing its port into the app config. The tests check each protocol's path and key header, the
 * 401 case, and that an echoed key never shows in the answer or the log. A table of address
 * spellings runs through the member guard, the missing-member check and both probes;
 * GatewayAddress origins are tested for several listen hosts. Endpoint timeouts and refused
 * methods close the file. upstream_.reset() and push() script the fake's next reply before each
 * call.
 */
#include "agent_config/tools/validation_tools.h"

#include "agent_config/member_guard.h"
#include "agent_config/tools/gateway_address.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log_capture.h"
#include "base/run_coro.h"
#include "config/config.h"
#include "fakes/fake_upstream.h"
#include "fakes/key_spellings.h"

namespace lumaro::agent_config::tools {
namespace {

using base::json::get_string;

// Members are built in declaration order (ctx_, tools_, upstream_) before the constructor body
// runs, so upstream_.url() is ready when the port is read and tools_ shares the same context.
class ValidationToolsTest : public ::testing::Test {
 protected:
  // The fake upstream stands where the gateway listens.
  ValidationToolsTest() {
    ctx_->entry_key = "sk-entry-key-0001";
    auto cfg = std::make_shared<config::AppConfig>();
    // The port is the text after the last ':' of the fake's URL.
    cfg->server.port = std::stoi(upstream_.url().substr(upstream_.url().rfind(':') + 1));
    config::set_config_blocking(cfg);
  }
  std::shared_ptr<ToolContext> ctx_ = std::make_shared<ToolContext>();
  ValidationTools tools_{ctx_};
  fakes::FakeUpstream upstream_;
};

// The expected key header holds ctx_->entry_key, which shows the key argument reaches the wire
// through fill_keys. The trailing "/" on the URL checks that stripping yields the exact paths.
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
  // The 401 case uses the URL without a trailing slash and expects the fixed 401 message rather
  // than an excerpt.
  upstream_.reset();
  upstream_.push(fakes::ScriptedReply::with_json(401, bj::object{{"error", "bad"}}));
  const auto rejected = base::run_coro(tools_.test_api_key("sk-x", upstream_.url(), "openai"));
  EXPECT_FALSE(rejected.at("valid").as_bool());
  EXPECT_EQ(rejected.at("status_code").as_int64(), 401);
  EXPECT_EQ(get_string(rejected, "error"), "API Key 无效（401）");
}

// A refusal that echoes the key the probe sent, in any spelling and
// wherever the cut falls, shows no part of it to the model or the log.
TEST_F(ValidationToolsTest, ARefusalShowsNoPartOfTheKeyItWasSent) {
  // The size assertion keeps the key long enough that a cut can land inside it.
  const std::string key = "sk-live-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQR";
  ASSERT_EQ(key.size(), 62u);
  base::LogCapture log("lumaro.agent-config.tools.validation");
  // Every pairing of three spellings of the key (plain, percent-encoded, JSON-escaped) with five
  // positions in the 403 body is tried, so masking must catch each form wherever it sits.
  for (const std::string& spelled : {key, fakes::percent_encoded(key, false, true), fakes::json_escaped(key, true)}) {
    for (const std::size_t offset : {0, 150, 190, 199, 250}) {
      SCOPED_TRACE(spelled.substr(0, 12) + " at " + std::to_string(offset));
      upstream_.reset();
      fakes::ScriptedReply refusal;
      refusal.status = 403;
      refusal.body = fakes::refusal_echoing(spelled, offset);
      upstream_.push(refusal);
      const auto answer = base::run_coro(tools_.test_api_key(key, upstream_.url(), "openai"));
      EXPECT_EQ(answer.at("status_code").as_int64(), 403);
      const std::string error = get_string(answer, "error");
      EXPECT_TRUE(error.starts_with("HTTP 403: ")) << error;
      // part_of_key_in searches both the answer and all captured log text; an empty result means
      // no fragment of the key was found.
      EXPECT_EQ(fakes::part_of_key_in(base::json::dump(answer) + log.text(), key), "") << error;
    }
  }
}

// The gateway listens on one socket, 127.0.0.1 and its port. Every other
// spelling of this machine is another socket, which another local user may
// hold: the guard refuses to write it, the probes refuse to call it and the
// check after a run does not count it, each naming the address refused.
TEST_F(ValidationToolsTest, OnlyTheGatewaysOwnSocketIsItsAddress) {
  const std::string port = std::to_string(config::get_config()->server.port);
  const std::string gateway = "http://127.0.0.1:" + port;
  // The guard, the missing-member check and both probes are all judged against this one gateway
  // value built from the configured port and host.
  const MemberList members({"env.ANTHROPIC_BASE_URL=<address>"},
                           GatewayValues{std::stoi(port), config::get_config()->server.host, "sk-entry-key-0001"});
  struct Case {
    std::string url;
    // Only the exact origin, with or without a trailing slash, is accepted. Each other entry
    // differs in host, scheme, port digits, user part or a trailing host name while still naming
    // this machine or looking like it.
    bool is_gateway;
  } cases[] = {
      {gateway, true},
      {"http://127.0.0.1:" + port + "/", true},
      {"http://127.0.0.2:" + port, false},
      {"http://127.1.2.3:" + port, false},
      {"http://[::1]:" + port, false},
      {"http://[0:0:0:0:0:0:0:1]:" + port, false},
      {"http://localhost:" + port, false},
      {"http://LOCALHOST:" + port, false},
      {"http://localhost.:" + port, false},
      {"http://0.0.0.0:" + port, false},
      {"https://127.0.0.1:" + port, false},
      {"http://127.0.0.1:0" + port, false},
      {"http://127.0.0.1:" + port + "0", false},
      {"http://127.0.0.1", false},
      {"http://user@127.0.0.1:" + port, false},
      {"http://127.0.0.1:" + port + "@evil.example", false},
      {"http://127.0.0.1:" + port + "\\@evil.example", false},
      {"http://127.0.0.1.evil.example:" + port, false},
      {"http://example.com", false},
      {"ftp://127.0.0.1:" + port, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The same URL is written as the member's value, checked for missing members and probed, so
    // all four checks must agree on each case.
    const bj::value written{{"env", {{"ANTHROPIC_BASE_URL", c.url}}}};
    const GuardedDocument guarded = keep_allowed_changes(bj::object{}, written, members);
    const std::vector<std::string> missing = members.missing_in({written});
    upstream_.reset();
    // A 200 is scripted so the accepted cases can report reachable; for refused cases the request
    // count stays 0.
    upstream_.push(fakes::ScriptedReply::with_json(200, bj::object{}));
    const bj::object probed = base::run_coro(tools_.test_endpoint(c.url, "GET", 5));
    if (c.is_gateway) {
      EXPECT_TRUE(guarded.refused.empty()) << guarded.refused.front().text();
      EXPECT_TRUE(missing.empty()) << missing.front();
      EXPECT_TRUE(probed.at("reachable").as_bool()) << base::json::dump(probed);
      continue;
    }
    // All refusals share this prefix; the guard's version ends with the gateway it must be, and
    // the probes' version ends with the gateway they may call.
    const std::string named = "地址 " + c.url + " 不是网关的地址，";
    ASSERT_EQ(guarded.refused.size(), 1u);
    EXPECT_EQ(guarded.refused[0].why, named + "只能是 " + gateway);
    EXPECT_EQ(missing,
              std::vector<std::string>{"env.ANTHROPIC_BASE_URL=<address>（" + named + "只能是 " + gateway + "）"});
    EXPECT_EQ(get_string(probed, "error"), named + "只能访问网关地址 " + gateway);
    const bj::object key_test = base::run_coro(tools_.test_api_key("<<ONDOVA_API_KEY>>", c.url, "openai"));
    EXPECT_FALSE(key_test.at("valid").as_bool());
    EXPECT_EQ(get_string(key_test, "error"), named + "只能访问网关地址 " + gateway);
    // A count of zero shows both probes refused before sending anything, the key test included.
    EXPECT_EQ(upstream_.request_count(), 0u);
  }
}

// Another listener on this machine never gets a probe, nor the key.
TEST_F(ValidationToolsTest, BothProbesCallOnlyTheGateway) {
  // A second fake listens on another port on this machine; a key in the URL path must not reach it
  // either.
  fakes::FakeUpstream other;
  for (const std::string& url : {other.url(), other.url() + "/v1/<<ONDOVA_API_KEY>>"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(base::run_coro(tools_.test_api_key("<<ONDOVA_API_KEY>>", url, "openai")).at("valid").as_bool());
    EXPECT_FALSE(base::run_coro(tools_.test_endpoint(url, "GET", 5)).at("reachable").as_bool());
  }
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_EQ(other.request_count(), 0u);
}

// The address the agent is given and the probes call follows the host the
// gateway listens on.
TEST(GatewayAddress, IsTheHostTheGatewayListensOn) {
  struct Case {
    const char* listen_host;
    const char* origin;
  } cases[] = {
      {"127.0.0.1", "http://127.0.0.1:8788"},     {"", "http://127.0.0.1:8788"},
      {"0.0.0.0", "http://127.0.0.1:8788"},       {"::", "http://127.0.0.1:8788"},
      {"192.168.1.5", "http://192.168.1.5:8788"}, {"::1", "http://[::1]:8788"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen_host);
    const GatewayAddress address = GatewayAddress::listening_on(c.listen_host, 8788);
    EXPECT_EQ(address.origin(), c.origin);
    EXPECT_TRUE(address.is_at(std::string(c.origin) + "/v1"));
    EXPECT_EQ(address.is_at("http://127.0.0.1:8788/v1"), std::string_view(c.origin) == "http://127.0.0.1:8788");
  }
}

// A 404 still counts as reachable, and the lower-case "get" is accepted.
TEST_F(ValidationToolsTest, EndpointTestTimesOutAndRefusesMethodsThatChangeThings) {
  upstream_.push(fakes::ScriptedReply::with_json(404, bj::object{}));
  const auto found = base::run_coro(tools_.test_endpoint(upstream_.url() + "/v1/models", "get", 5));
  EXPECT_TRUE(found.at("reachable").as_bool());
  EXPECT_EQ(found.at("status_code").as_int64(), 404);

  // A reply delayed 3 seconds against a 1-second limit must end in the timeout message.
  auto slow = fakes::ScriptedReply::with_json(200, bj::object{});
  slow.delay = 3;
  upstream_.push(slow);
  const auto late = base::run_coro(tools_.test_endpoint(upstream_.url() + "/v1/models", "GET", 1));
  EXPECT_FALSE(late.at("reachable").as_bool());
  EXPECT_EQ(get_string(late, "error"), "超时（1s）");

  const std::size_t before = upstream_.request_count();
  const auto post = base::run_coro(tools_.test_endpoint(upstream_.url() + "/v1/models", "POST", 5));
  // The refusal is compared as exact text, latency 0.0 included, and the unchanged request count
  // shows nothing was sent.
  EXPECT_EQ(base::json::dump(post),
            R"({"reachable":false,"status_code":0,"latency_ms":0.0,"error":"仅支持 GET 和 HEAD"})");
  EXPECT_EQ(upstream_.request_count(), before);
}

}  // namespace
}  // namespace lumaro::agent_config::tools
