#include "proxy/messages_frontend.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "proxy/converter.h"
#include "proxy/forwarded_call.h"
#include "proxy/request_context.h"
#include "proxy/road.h"
#include "proxy/stream_relay.h"
#include "proxy/upstream.h"
#include "proxy/usage.h"
#include "token_counter/counter.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace lumaro::proxy {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

base::Logger log() { return base::logger("lumaro.anthropic"); }

http::Response error_response(int status, std::string_view type, std::string_view message) {
  return http::Response::json(status, anthropic_error_body(type, message));
}

// A Messages client: Messages providers are spoken to as they are, Chat-only
// providers through AnthropicToOpenAI.
class MessagesDialect final : public CallDialect {
 public:
  explicit MessagesDialect(std::string version) : version_(std::move(version)) {}

  std::string_view log_name() const override { return "Anthropic"; }
  std::string_view logger() const override { return ANTHROPIC_DIALECT.logger; }
  bool compression_log_info() const override { return true; }

  Forward forward(const config::AppConfig& cfg, const bj::object& body, std::string_view model,
                  std::string_view provider, bool) const override {
    return build_forward(cfg, body, model, provider, version_);
  }

  Converted<Answer> read_answer(std::string body, bool converted) const override {
    Answer a;
    auto parsed = base::json::parse_object(body);
    if (!converted) {
      if (parsed) a.usage = normalize_anthropic({base::json::get_object(*parsed, "usage")});
      a.content = std::move(body);
      return a;
    }
    if (!parsed) return ConversionError{"answer is not a JSON object"};
    auto message = AnthropicToOpenAI::convert_response(*parsed);
    if (!message) return message.error();
    a.usage = normalize_openai(base::json::get_object(*parsed, "usage"));
    a.content = base::json::dump(*message);
    return a;
  }

  const bj::array* estimate_messages(const Forward& first, const bj::object&) const override {
    return base::json::get_array(first.body, "messages");
  }

  int provider_cooldown(std::optional<http::ErrorKind> kind) const override {
    return kind && is_transient(*kind) ? CONNECT_COOLDOWN : 0;
  }
  int failover_cooldown(std::optional<http::ErrorKind> kind) const override { return provider_cooldown(kind); }

  http::Response failure_reply(std::string_view target, std::string_view provider,
                               std::string_view error) const override {
    return error_response(502, "api_error", fmt::format("{} via {} failed: {}", target, provider, error));
  }

  std::unique_ptr<RelayFraming> framing(const base::Clock& clock) const override {
    return std::make_unique<AnthropicFraming>(clock);
  }

 private:
  std::string version_;
};

asio::awaitable<http::Reply> proxy_messages(const ProxyServices& s, http::Request& req) {
  // The key is judged after the body, so a body that is no JSON is refused first.
  co_return co_await serve_message_list(s, ANTHROPIC_DIALECT, forwarding_key(req), req.body, [&]() -> std::shared_ptr<const CallDialect> {
    return std::make_shared<MessagesDialect>(std::string(req.header("anthropic-version").value_or("")));
  });
}

asio::awaitable<http::Reply> proxy_count_tokens(const ProxyServices& s, http::Request& req) {
  std::string key = forwarding_key(req);
  EntryPtr entry = co_await s.authenticate(key);
  if (!entry) co_return refuse_key(ANTHROPIC_DIALECT, co_await s.lookup(key), false);
  if (!base::json::parse_object(req.body)) co_return invalid_json();

  auto upstream = count_tokens_upstream(*s.config());
  std::string version(req.header("anthropic-version").value_or(""));
  http::Headers headers{{"Content-Type", "application/json"},
                        {"x-api-key", upstream.api_key},
                        {"anthropic-version", version.empty() ? std::string(DEFAULT_ANTHROPIC_VERSION) : version}};
  http::Client client(co_await asio::this_coro::executor);
  auto result = co_await client.request(http::ClientRequest("POST", upstream.base_url + "/v1/messages/count_tokens",
                                                            std::move(headers), req.body,
                                                            http::Timeouts{COUNT_TIMEOUT, COUNT_TIMEOUT, COUNT_TIMEOUT}));
  if (!result) {
    const auto& err = result.error();
    log()->error("count_tokens upstream error: {} {}", http::to_string(err.kind), base::log_safe(err.message));
    co_return error_response(500, "api_error",
                             fmt::format("count_tokens failed: {} {}", http::to_string(err.kind), err.message));
  }
  auto& response = result.value();
  co_return http::Response{response.status, relay_headers(response.headers), std::move(response.body)};
}

}  // namespace

std::string forwarding_key(const http::Request& request) {
  auto key = request.header("x-api-key");
  if (key && !key->empty()) return std::string(*key);
  auto auth = request.header("authorization");
  if (!auth) return {};
  std::string_view value = base::text::strip(*auth);
  if (value.size() > 7 && base::text::starts_with_ci(value, "bearer ")) return std::string(base::text::strip(value.substr(7)));
  return {};
}

CountUpstream count_tokens_upstream(const config::AppConfig& cfg) {
  CountUpstream out{cfg.volcano.anthropic_url, cfg.volcano.api_key};
  const config::ProviderConfig* chosen = nullptr;
  for (std::string_view name : {"volcengine ark coding plan", "火山引擎"}) {
    if ((chosen = cfg.providers.find(name))) break;
  }
  if (!chosen) {
    for (const auto& provider : cfg.providers) {
      if (provider.anthropic_url.find(DEFAULT_PROVIDER_DOMAIN) != std::string::npos) {
        chosen = &provider;
        break;
      }
    }
  }
  if (chosen && !chosen->api_key.empty()) {
    out.api_key = chosen->api_key;
    if (!chosen->anthropic_url.empty()) out.base_url = chosen->anthropic_url;
  }
  return out;
}

void add_messages_routes(http::Router& router, const ProxyServices& services) {
  router.add("POST", "/v1/messages", [&services](http::Request& req) { return proxy_messages(services, req); });
  router.add("POST", "/v1/messages/count_tokens",
             [&services](http::Request& req) { return proxy_count_tokens(services, req); });
}

}  // namespace lumaro::proxy
