/*
 * Serves POST /v1/chat/completions by building a ChatProtocol for each request and handing it to
 * serve_call, which parses, admits and forwards the call. ChatProtocol supplies the Chat-specific
 * parts of that call: error bodies and stream refusal frames, the forwarded request for a chosen
 * model and provider, the reading of a one-piece answer, the prompt text for input estimates,
 * cooldowns and stream framing. When a provider's downstream protocol is "anthropic", forward
 * converts the request to a Messages request and read_answer converts the answer back. Otherwise
 * the body goes to /chat/completions much as the client wrote it.
 */
#include "proxy/chat_frontend.h"

#include "base/json.h"
#include "base/log.h"
#include "protocol/chat_framing.h"
#include "protocol/converter.h"
#include "protocol/errors.h"
#include "protocol/usage.h"
#include "proxy/admission.h"
#include "proxy/forwarded_call.h"
#include "proxy/upstream.h"

#include <fmt/format.h>

namespace lumaro::proxy {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// The anthropic-version header is read here, empty when absent, so a Messages provider can get the
// client's version. The body is then moved into serve_call, so req holds no body afterwards.
asio::awaitable<http::Reply> proxy_chat_completions(const ProxyServices& s, http::Request& req) {
  auto protocol =
      std::make_shared<const ChatProtocol>(std::string(req.header("anthropic-version").value_or("")), s.clock);
  co_return co_await serve_call(s, std::move(protocol), bearer_key(req), req.peer_address, std::move(req.body),
                                req.wait_client_gone);
}

}  // namespace

// For example, a wait of 1500 gives "Request queued too long (1500ms)".
std::string ChatProtocol::queue_message(long long ms) const {
  return fmt::format("Request queued too long ({}ms)", ms);
}

http::Response ChatProtocol::error(int status, std::string_view type, std::string_view message,
                                   std::string_view code) const {
  return http::Response::json(status, protocol::chat_error_body(type, message, code));
}

std::string ChatProtocol::stream_refusal(std::string_view type, std::string_view message, std::string_view code) const {
  return protocol::chat_error_frame(type, message, code);
}

// Target and provider are ignored: every failure after the slot was taken becomes a 502 api_error
// carrying the error text.
http::Response ChatProtocol::failure_reply(std::string_view, std::string_view, std::string_view error) const {
  return this->error(502, "api_error", error);
}

Forwarded ChatProtocol::forward(const config::AppConfig& cfg, const CallRequest& request, std::string_view model,
                                std::string_view provider, bool backup) const {
  Forward f;
  f.model = std::string(model);
  f.provider = std::string(provider);
  // Only the downstream protocol "anthropic" converts; any other value takes the Chat branch
  // below.
  f.convert = cfg.get_downstream_protocol(model, provider) == "anthropic";
  std::string key = cfg.get_model_api_key(model, provider);
  if (f.convert) {
    auto converted = protocol::messages_request_from_chat(request.body);
    // A request with no Messages form comes back as a RequestRefusal, which the call answers with
    // a 400.
    if (!converted) return converted.error();
    // This is only logged; the request still goes to the Messages provider.
    if (const bj::object* format = base::json::get_object(request.body, "response_format");
        format != nullptr && base::json::get_string(*format, "type") == "json_object") {
      base::logger(std::string(logger()))
          ->info(
              "response_format 'json_object' left out for {}@{}: a Messages provider has no JSON mode; the "
              "prompt asks for JSON",
              base::log_safe(model), provider);
    }
    f.body = std::move(*converted);
    f.body["model"] = f.model;
    // With no anthropic address configured, the URL is only "/v1/messages", which the call treats
    // as having no target.
    f.url = cfg.get_model_url(model, "anthropic", provider) + "/v1/messages";
    // The backup's request never carries the client's version.
    std::string version = backup || version_.empty() ? std::string(DEFAULT_ANTHROPIC_VERSION) : version_;
    f.headers = {{"Content-Type", "application/json"}, {"x-api-key", key}, {"anthropic-version", version}};
  } else {
    // Chat upstreams report a stream's usage only when asked to.
    const bool ask_usage = base::json::get_bool(request.body, "stream") && !request.body.contains("stream_options");
    // Fast path when the body's model already is the target. ForwardedCall sets body["model"] to
    // the target model before forwarding, so the first choice usually matches, while a backup
    // model does not.
    if (base::json::get_string(request.body, "model") == f.model) {
      // The client's body as it stands, written out once and never copied;
      // the request for usage goes last, as a member added to it would.
      f.client_body = true;
      std::string text = base::json::dump(request.body, request.text_size);
      if (ask_usage) {
        // Drops the dump's closing brace and appends the member plus a new brace, so
        // {"stream":true} becomes {"stream":true,"stream_options":{"include_usage":true}}.
        text.pop_back();
        text += R"(,"stream_options":{"include_usage":true}})";
      }
      f.payload = std::move(text);
    } else {
      // Another model needs its own copy with "model" replaced; usage is asked for as a real
      // member here.
      f.body = request.body;
      f.body["model"] = f.model;
      if (ask_usage) f.body["stream_options"] = bj::object{{"include_usage", true}};
    }
    f.url = cfg.get_model_url(model, "openai", provider) + "/chat/completions";
    f.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
  }
  // Only the Chat fast path has filled payload by now; both other branches write out f.body here.
  if (f.payload.empty()) f.payload = base::json::dump(f.body);
  return f;
}

protocol::Converted<ClientProtocol::Answer> ChatProtocol::read_answer(http::ClientResponse upstream,
                                                                      const bj::object* parsed, bool converted,
                                                                      const CallRequest&) const {
  Answer a;
  a.response = http::Response{upstream.status, relay_headers(upstream.headers), {}};
  // A success that is no JSON object is no answer the client could read.
  if (!parsed) return protocol::ConversionError{"answer is not a JSON object"};
  // An unconverted Chat answer passes through byte for byte; only its usage is read from the
  // parse.
  if (!converted) {
    a.usage = protocol::normalize_openai(base::json::get_object(*parsed, "usage"));
    a.response.body = std::move(upstream.body);
    return a;
  }
  // A converted answer has its usage normalized from the Messages shape, and its body rebuilt as a
  // Chat answer.
  a.usage = protocol::normalize_anthropic({base::json::get_object(*parsed, "usage")});
  a.response.body = base::json::dump(protocol::chat_answer_from_messages(*parsed, clock_));
  return a;
}

// A body without messages gives an empty string rather than nothing, so an estimate is still made,
// on empty text.
std::optional<std::string> ChatProtocol::prompt_text(const Forward&, const CallRequest& request) const {
  const bj::array* messages = request.messages();
  return messages ? base::json::dump(*messages) : std::string();
}

// Only connect errors, connect timeouts and read timeouts rest the provider, for
// CHAT_CONNECT_COOLDOWN (300) seconds. No kind, which means a failure outside the upstream
// exchange, and any other kind give 0.
int ChatProtocol::provider_cooldown(std::optional<http::ErrorKind> kind) const {
  if (!kind) return 0;
  switch (*kind) {
    case http::ErrorKind::connect_error:
    case http::ErrorKind::connect_timeout:
    case http::ErrorKind::read_timeout: return CHAT_CONNECT_COOLDOWN;
    default: return 0;
  }
}

// The request is not consulted; each stream gets a fresh ChatFraming on the clock it is given.
std::unique_ptr<protocol::StreamFraming> ChatProtocol::framing(const base::Clock& clock, const CallRequest&) const {
  return std::make_unique<protocol::ChatFraming>(clock);
}

void add_chat_routes(http::Router& router, const ProxyServices& services) {
  router.add("POST", "/v1/chat/completions",
             [&services](http::Request& req) { return proxy_chat_completions(services, req); });
}

}  // namespace lumaro::proxy
