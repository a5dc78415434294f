/*
 * Holds the default behaviour of ClientProtocol and the helpers the front ends share. These read a
 * CallRequest's messages from wherever they are kept and pick the body a forward actually sent.
 * They also supply SSE headers, agent-route refusals in each route's error shape, and the wording
 * of missing-address and fail-over messages. error_answer rewrites an upstream error only when it
 * came in the other protocol. address_check and missing_address both go by the provider's
 * configured downstream protocol and URLs.
 */
#include "proxy/client_protocol.h"

#include "base/json.h"
#include "base/utf8.h"
#include "protocol/errors.h"

#include <fmt/format.h>

namespace lumaro::proxy {

namespace bj = boost::json;

// A set derived_messages wins even over a body that has its own "messages". Without one, a body
// whose "messages" is missing or not an array gives null.
const bj::array* CallRequest::messages() const {
  if (derived_messages) return &*derived_messages;
  return base::json::get_array(body, "messages");
}

// The write goes where messages() reads, so routing and estimates see the compressed list
// afterwards. Assigning into the body puts the array in the body's own storage.
void CallRequest::replace_messages(bj::array messages) {
  if (derived_messages) {
    *derived_messages = std::move(messages);
  } else {
    body["messages"] = std::move(messages);
  }
}

http::Headers stream_headers() {
  return {{"Content-Type", "text/event-stream"},
          {"Cache-Control", "no-cache"},
          {"Connection", "keep-alive"},
          {"X-Accel-Buffering", "no"}};
}

std::optional<http::Response> agent_route_refusal(std::string_view path, int status, std::string_view message) {
  // A 413 is the client's fault, so it becomes invalid_request_error; any other status, such as
  // 500, becomes api_error.
  const std::string_view type = status == 413 ? "invalid_request_error" : "api_error";
  if (path == "/v1/messages" || path == "/v1/messages/count_tokens")
    return http::Response::json(status, protocol::messages_error_body(type, message));
  if (path == "/v1/chat/completions") return http::Response::json(status, protocol::chat_error_body(type, message));
  if (path == "/v1/responses") return http::Response::json(status, protocol::responses_error_body(type, message));
  return std::nullopt;
}

CallRequest ClientProtocol::read_request(bj::object body) const { return CallRequest(std::move(body)); }

// client_body marks a forward that sent the client's body as written, such as the Chat fast path,
// whose own body stays empty.
const bj::object& sent_body(const Forward& forward, const CallRequest& request) {
  return forward.client_body ? request.body : forward.body;
}

http::Response ClientProtocol::error_answer(http::ClientResponse upstream, bool converted) const {
  // An unconverted error reaches the client with the provider's status, relayed headers and body
  // as they came.
  if (!converted) return http::Response{upstream.status, relay_headers(upstream.headers), std::move(upstream.body)};
  const auto e =
      protocol::read_upstream_error(upstream.body)
          .value_or(protocol::UpstreamError{"api_error", "Upstream HTTP " + std::to_string(upstream.status), ""});
  http::Response out = error(upstream.status, e.type, e.message, coded() ? e.code : std::string());
  // When to try again is the same in every protocol.
  if (auto wait = http::find_header(upstream.headers, "retry-after")) out.headers.emplace_back("Retry-After", *wait);
  return out;
}

router::AddressCheck ClientProtocol::address_check() const {
  return [](const config::AppConfig& cfg, std::string_view model, std::string_view provider) {
    // An empty URL for the provider's downstream protocol means no address, and routing skips that
    // candidate.
    return !cfg.get_model_url(model, cfg.get_downstream_protocol(model, provider), provider).empty();
  };
}

std::string provider_label(const config::AppConfig& cfg, std::string_view model, std::string_view provider) {
  if (!provider.empty()) return fmt::format("Provider '{}'", provider);
  const std::string name = cfg.get_provider_name(model);
  // With neither an explicit provider nor a configured name, the label names the default provider.
  return name.empty() ? std::string("The default provider (volcano)") : fmt::format("Provider '{}'", name);
}

std::string ClientProtocol::missing_address(const config::AppConfig& cfg, std::string_view model,
                                            std::string_view provider) const {
  return fmt::format(
      "{} has no Messages address (anthropic_url) and no Chat Completions address (openai_url) for model '{}'",
      provider_label(cfg, model, provider), model);
}

std::string ClientProtocol::status_failover_message(int status, std::string_view body) const {
  // The body is sanitized before it is cut at 100, so the message stays valid text; for example
  // "HTTP 429: " followed by the start of the provider's body.
  return fmt::format("HTTP {}: {}", status, base::utf8::cut(base::utf8::sanitize(body), 100));
}

std::string ClientProtocol::stream_prompt_text(const Forward& current, const CallRequest& request) const {
  // Unlike prompt_text, this reads the body the current attempt sent, so a converted or backup
  // attempt is estimated from what it actually carried.
  const bj::array* messages = base::json::get_array(sent_body(current, request), "messages");
  return messages ? base::json::dump(*messages) : std::string();
}

}  // namespace lumaro::proxy
