#include "proxy/chat_frontend.h"

#include "base/json.h"
#include "base/log.h"
#include "proxy/converter.h"
#include "proxy/forwarded_call.h"
#include "proxy/road.h"
#include "proxy/upstream.h"
#include "proxy/usage.h"

#include <fmt/format.h>

namespace lumaro::proxy {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

std::string data_frame(const bj::object& payload) { return "data: " + base::json::dump(payload) + "\n\n"; }

// A Chat client: Chat providers are spoken to as they are, providers with a
// Messages endpoint through OpenAIToAnthropic.
class ChatDialect final : public CallDialect {
 public:
  ChatDialect(std::string version, const base::Clock& clock) : version_(std::move(version)), clock_(clock) {}

  std::string_view log_name() const override { return "OpenAI"; }
  std::string_view logger() const override { return OPENAI_DIALECT.logger; }
  bool compression_log_info() const override { return false; }

  Forward forward(const config::AppConfig& cfg, const bj::object& body, std::string_view model,
                  std::string_view provider, bool backup) const override {
    Forward f;
    f.model = std::string(model);
    f.provider = std::string(provider);
    f.convert = cfg.get_downstream_protocol(model, provider) == "anthropic";
    std::string key = cfg.get_model_api_key(model, provider);
    if (f.convert) {
      f.body = OpenAIToAnthropic::convert_request(body);
      f.body["model"] = f.model;
      f.url = cfg.get_model_url(model, "anthropic", provider) + "/v1/messages";
      // The backup's request never carries the client's version.
      std::string version = backup || version_.empty() ? std::string(DEFAULT_ANTHROPIC_VERSION) : version_;
      f.headers = {{"Content-Type", "application/json"}, {"x-api-key", key}, {"anthropic-version", version}};
    } else {
      f.body = body;
      f.body["model"] = f.model;
      // Chat upstreams report a stream's usage only when asked to.
      if (base::json::get_bool(f.body, "stream") && !f.body.contains("stream_options"))
        f.body["stream_options"] = bj::object{{"include_usage", true}};
      f.url = cfg.get_model_url(model, "openai", provider) + "/chat/completions";
      f.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
    }
    return f;
  }

  Converted<Answer> read_answer(std::string body, bool converted) const override {
    Answer a;
    auto parsed = base::json::parse_object(body);
    if (!converted) {
      if (parsed) a.usage = normalize_openai(base::json::get_object(*parsed, "usage"));
      a.content = std::move(body);
      return a;
    }
    if (!parsed) return ConversionError{"answer is not a JSON object"};
    a.usage = normalize_anthropic({base::json::get_object(*parsed, "usage")});
    a.content = base::json::dump(OpenAIToAnthropic::convert_response(*parsed, clock_));
    return a;
  }

  // The client's messages after compression, whatever was sent upstream.
  const bj::array* estimate_messages(const Forward&, const bj::object& body) const override {
    return base::json::get_array(body, "messages");
  }

  int provider_cooldown(std::optional<http::ErrorKind> kind) const override {
    if (!kind) return 0;
    switch (*kind) {
      case http::ErrorKind::ConnectError:
      case http::ErrorKind::ConnectTimeout:
      case http::ErrorKind::ReadTimeout:
        return CHAT_CONNECT_COOLDOWN;
      default:
        return 0;
    }
  }
  int failover_cooldown(std::optional<http::ErrorKind>) const override { return 0; }

  http::Response failure_reply(std::string_view, std::string_view, std::string_view error) const override {
    return OPENAI_DIALECT.error(502, "api_error", error, "");
  }

  std::unique_ptr<RelayFraming> framing(const base::Clock&) const override { return std::make_unique<ChatFraming>(); }

 private:
  std::string version_;
  const base::Clock& clock_;
};

asio::awaitable<http::Reply> proxy_chat_completions(const ProxyServices& s, http::Request& req) {
  // The key is judged after the body, so a body that is no JSON is refused first.
  co_return co_await serve_message_list(s, OPENAI_DIALECT, bearer_key(req), req.body, [&]() -> std::shared_ptr<const CallDialect> {
    return std::make_shared<ChatDialect>(std::string(req.header("anthropic-version").value_or("")), *s.clock);
  });
}

}  // namespace

void ChatFraming::start_attempt(bool convert, const std::string&) {
  converter_ = convert ? std::make_unique<OpenAIToAnthropicStream>() : nullptr;
  last_usage_.clear();
}

std::string ChatFraming::on_line(std::string_view line) {
  auto payload = data_payload(line);
  if (converter_) {
    // Event names and separators have no place in a Chat stream, and
    // nothing follows its [DONE].
    if (!payload || converter_->done()) return {};
    auto event = base::json::parse_object(*payload);
    if (!event) return std::string(line) + "\n";
    Frames frames;
    try {
      frames = converter_->handle_event(*event);
    } catch (const std::exception&) {
      return std::string(line) + "\n";
    }
    std::string out;
    for (auto& f : frames) out += f;
    return out;
  }
  if (line.starts_with("data: ") && payload && *payload != "[DONE]" &&
      payload->find("\"usage\"") != std::string_view::npos) {
    if (auto chunk = base::json::parse_object(*payload)) {
      const bj::object* usage = base::json::get_object(*chunk, "usage");
      if (usage && !usage->empty()) last_usage_ = *usage;
    }
  }
  std::string out(line);
  out += '\n';
  return out;
}

std::string ChatFraming::on_end() {
  // A Messages upstream that stops short still ends the client's stream.
  if (!converter_) return {};
  std::string out;
  for (auto& f : converter_->handle_end()) out += f;
  return out;
}

std::string ChatFraming::error_event(std::string_view type, std::string_view message) const {
  return data_frame(bj::object{{"error", bj::object{{"message", message}, {"type", type}}}});
}

std::string ChatFraming::failure_event(std::string_view error) const {
  return data_frame(bj::object{{"error", error}});
}

NormalizedUsage ChatFraming::usage() const {
  // The converter keeps the Messages stream's own usage: the client's
  // finishing chunk carries only message_delta's, without the prompt.
  if (converter_) return converter_->usage();
  return normalize_openai(&last_usage_);
}

void add_chat_routes(http::Router& router, const ProxyServices& services) {
  router.add("POST", "/v1/chat/completions",
             [&services](http::Request& req) { return proxy_chat_completions(services, req); });
}

}  // namespace lumaro::proxy
