// Choices of the Messages front end that need no upstream: where
// count_tokens goes, and which header carries the forwarding key.
#include "proxy/messages_frontend.h"

#include "base/json.h"
#include "base/log_capture.h"
#include "protocol/converter.h"
#include "proxy/upstream.h"

#include <gtest/gtest.h>

namespace lumaro::proxy {
namespace {

namespace bj = boost::json;

TEST(CountTokensUpstream, DefaultProviderOverridesTheVolcanoSection) {
  struct Case {
    const char* name;
    const char* providers;  // JSON object, configuration order
    const char* url;
    const char* key;
  };
  const Case cases[] = {
      {"no provider", R"({})", "http://volcano", "k-volcano"},
      {"named provider", R"({"x": {"anthropic_url": "http://x.volces.com", "api_key": "k-x"},
                             "火山引擎": {"anthropic_url": "http://named", "api_key": "k-named"}})",
       "http://named", "k-named"},
      {"first under the API domain", R"({"other": {"anthropic_url": "http://other", "api_key": "k-o"},
                                        "a": {"anthropic_url": "http://a.volces.com/api", "api_key": "k-a"},
                                        "b": {"anthropic_url": "http://b.volces.com/api", "api_key": "k-b"}})",
       "http://a.volces.com/api", "k-a"},
      {"without a key it changes nothing", R"({"a": {"anthropic_url": "http://a.volces.com"}})", "http://volcano",
       "k-volcano"},
      {"a key without a URL keeps the base URL", R"({"volcengine ark coding plan": {"api_key": "k-plan"}})",
       "http://volcano", "k-plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AppConfig cfg;
    cfg.volcano.anthropic_url = "http://volcano";
    cfg.volcano.api_key = "k-volcano";
    cfg.providers = config::Providers::from_json(base::json::parse_object(c.providers).value());
    auto upstream = count_tokens_upstream(cfg);
    EXPECT_EQ(upstream.base_url, c.url);
    EXPECT_EQ(upstream.api_key, c.key);
  }
}

TEST(ForwardingKey, XApiKeyFirstThenBearer) {
  struct Case {
    http::Headers headers;
    const char* key;
  };
  const Case cases[] = {
      {{{"x-api-key", "k1"}}, "k1"},
      {{{"Authorization", "Bearer k2"}}, "k2"},
      {{{"authorization", "bearer   k3 "}}, "k3"},
      {{{"x-api-key", ""}, {"Authorization", "Bearer k4"}}, "k4"},
      {{{"x-api-key", "k5"}, {"Authorization", "Bearer other"}}, "k5"},
      {{{"Authorization", "Basic abc"}}, ""},
      {{{"Authorization", "Bearer "}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.headers = c.headers;
    EXPECT_EQ(forwarding_key(request), c.key) << ::testing::PrintToString(c.headers);
  }
}

// A forward's body lives in the forward's arena: moving the forward, or
// moving another over it, must leave a body that still reads whole.
TEST(Forward, BodySurvivesMovesAndReplacement) {
  const bj::object client = base::json::parse_object(R"({"model": "x", "thinking": {"type": "enabled"},
      "messages": [{"role": "assistant", "content": [{"type": "thinking", "thinking": "hmm"},
                                                     {"type": "text", "text": "hi"}]}]})")
                                .value();
  Forward first;
  first.body = sanitize_thinking(client, "DeepSeek", first.body.storage());
  first.body["model"] = "m";
  Forward replaced;
  replaced.body = client;
  replaced = std::move(first);
  Forward moved(std::move(replaced));
  std::optional<Forward> kept;
  kept.emplace(std::move(moved));
  EXPECT_EQ(base::json::dump(kept->body),
            R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"text","text":"hmm"},)"
            R"({"type":"text","text":"hi"}]}]})");
  EXPECT_EQ(client.at("model"), "x");  // the client's body is left alone
}

// Turning assistant thinking into text is for a thinking-refusing
// provider's Messages address only. At its Chat address the conversion
// gives the provider its reasoning back as reasoning_content; visible text
// would put the model's thoughts into its own words.
TEST(MessagesForward, ThinkingBecomesTextOnlyAtAMessagesAddress) {
  const bj::object client = base::json::parse_object(R"({"model": "x", "max_tokens": 9,
      "thinking": {"type": "enabled", "budget_tokens": 1024},
      "messages": [{"role": "user", "content": "hi"},
                   {"role": "assistant", "content": [{"type": "thinking", "thinking": "hmm", "signature": ""},
                                                     {"type": "text", "text": "hello"}]},
                   {"role": "user", "content": "and?"}]})")
                                .value();
  struct Case {
    const char* name;
    const char* provider;  // the deepseek provider's addresses
    const char* assistant;
  } cases[] = {
      {"Chat address", R"({"openai_url": "http://ds", "api_key": "k", "models": ["m"]})",
       R"({"role":"assistant","content":"hello","reasoning_content":"hmm"})"},
      {"Messages address", R"({"anthropic_url": "http://ds", "api_key": "k", "models": ["m"]})",
       R"({"role":"assistant","content":[{"type":"text","text":"hmm"},{"type":"text","text":"hello"}]})"},
  };
  for (const auto& c : cases) {
    config::AppConfig cfg;
    cfg.providers = config::Providers::from_json(
        base::json::parse_object(std::string(R"({"DeepSeek": )") + c.provider + "}").value());
    CallRequest request;
    request.body = client;
    auto forward = MessagesProtocol().forward(cfg, request, "m", "DeepSeek", false);
    ASSERT_TRUE(forward.has_value()) << c.name;
    const bj::object sent = base::json::parse_object(forward->payload.view()).value();
    EXPECT_EQ(base::json::dump(sent.at("messages").at(1)), c.assistant) << c.name;
    EXPECT_FALSE(sent.contains("thinking")) << c.name;
  }
}

// Thinking the gateway signed is a Chat provider's reasoning, which no
// Messages provider signed: it is left out of a request to a Messages
// provider, never sent as text (the model would read its reasoning as words
// it said) nor as a block that provider would take for its own. A tool loop
// whose last assistant turn is then left without thinking goes without
// thinking, as the Messages API takes it. A body without such a block goes
// out as the client sent it.
TEST(MessagesForward, GatewaySignedThinkingIsLeftOutAtAMessagesProvider) {
  const std::string plain(protocol::GATEWAY_THINKING_SIGNATURE);
  const std::string carrying = protocol::gateway_thinking_signature(R"({"type":"reasoning.text","signature":"sig"})");
  const auto thinking = [](const std::string& signature) {
    return R"({"type":"thinking","thinking":"hmm","signature":")" + signature + R"("})";
  };
  const std::string call = R"({"type":"tool_use","id":"t1","name":"ls","input":{}})";
  const std::string result = R"(,{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a"}]})";
  struct Case {
    const char* name;
    std::string turns;  // the client's turns after its first
    std::string sent;   // as the provider gets them; empty: the client's own body
    bool thinking;      // the request goes out with thinking on
  } cases[] = {
      {"the gateway's signature, mid tool loop",
       R"({"role":"assistant","content":[)" + thinking(plain) + "," + call + "]}" + result,
       R"({"role":"assistant","content":[)" + call + "]}" + result, false},
      {"a Chat provider's signature the gateway carries, mid tool loop",
       R"({"role":"assistant","content":[)" + thinking(carrying) + "," + call + "]}" + result,
       R"({"role":"assistant","content":[)" + call + "]}" + result, false},
      {"the gateway's thinking in an earlier turn, the loop's turn the provider's own",
       R"({"role":"assistant","content":[)" + thinking(plain) + R"(,{"type":"text","text":"hi"}]},)" +
           R"({"role":"user","content":"go on"},{"role":"assistant","content":[)" + thinking("EqQB") + "," + call +
           "]}" + result,
       std::string(
           R"({"role":"assistant","content":[{"type":"text","text":"hi"}]},{"role":"user","content":"go on"},)") +
           R"({"role":"assistant","content":[)" + thinking("EqQB") + "," + call + "]}" + result,
       true},
      {"a turn of only the gateway's thinking, no tool loop",
       R"({"role":"assistant","content":[)" + thinking(plain) + R"(]},{"role":"user","content":"and?"})",
       R"({"role":"user","content":"and?"})", true},
      {"the provider's own signature",
       R"({"role":"assistant","content":[)" + thinking("EqQB") + "," + call + "]}" + result, "", true},
      {"unsigned", R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":""}]})", "", true},
  };
  config::AppConfig cfg;
  cfg.providers = config::Providers::from_json(
      base::json::parse_object(R"({"anth": {"anthropic_url": "http://a", "api_key": "k", "models": ["m"]}})").value());
  for (const auto& c : cases) {
    CallRequest request;
    const std::string first = R"({"role":"user","content":"hi"},)";
    request.body =
        base::json::parse_object(
            R"({"model":"m","max_tokens":9,"thinking":{"type":"enabled","budget_tokens":1024},"messages":[)" + first +
            c.turns + "]}")
            .value();
    base::LogCapture log("lumaro.anthropic");
    auto forward = MessagesProtocol().forward(cfg, request, "m", "anth", false);
    ASSERT_TRUE(forward.has_value()) << c.name;
    EXPECT_EQ(log.contains("Thinking turned off for provider [anth]"), !c.thinking) << c.name << log.text();
    const bj::object sent = base::json::parse_object(forward->payload.view()).value();
    EXPECT_EQ(forward->client_body, c.sent.empty()) << c.name;
    const bj::object want =
        base::json::parse_object("{\"m\":[" + first + (c.sent.empty() ? c.turns : c.sent) + "]}").value();
    EXPECT_EQ(base::json::dump(sent.at("messages")), base::json::dump(want.at("m"))) << c.name;
    EXPECT_EQ(sent.contains("thinking"), c.thinking) << c.name;
    // Nothing else of the client's request changes.
    EXPECT_EQ(sent.at("max_tokens"), 9) << c.name;
  }
}

}  // namespace
}  // namespace lumaro::proxy
