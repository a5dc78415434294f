/*
 * Supplies the Responses protocol's hooks to the shared call path. Each target is sent to its
 * Responses address, and only when there is none is the body reduced to a Chat Completions
 * request, which Forward::convert records. That one flag then steers which answer reader runs, how
 * upstream errors are returned, whether the prompt is estimated from `input`, and how the stream
 * is framed. Each POST gets a fresh protocol object bound to the services' clock and is passed to
 * serve_call.
 */
#include "proxy/responses_frontend.h"

#include "base/json.h"
#include "base/log.h"
#include "protocol/errors.h"
#include "protocol/responses_converter.h"
#include "protocol/responses_framing.h"
#include "protocol/usage.h"
#include "proxy/admission.h"
#include "proxy/forwarded_call.h"
#include "proxy/upstream.h"

#include <fmt/format.h>

#include <stdexcept>

namespace lumaro::proxy {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// The JSON text of the client's `input`, for an estimate of the prompt.
std::string input_text(const bj::object& body) {
  // A missing `input` gives empty text, which estimate_input turns into source "local"; any
  // present value, string or array, is estimated from its JSON text.
  const bj::value* input = body.if_contains("input");
  return input ? base::json::dump(*input) : std::string();
}

// The provider's Responses address for the model, else the volcano
// section's for a model no provider lists; empty when there is none.
std::string responses_url_of(const config::AppConfig& cfg, std::string_view model, std::string_view provider) {
  // A provider entry with an empty responses_url falls through to the model-level lookup, so both
  // sources are tried before giving up.
  const config::ProviderConfig* entry = cfg.get_provider_for_model(model, provider);
  return entry && !entry->responses_url.empty() ? entry->responses_url
                                                : cfg.get_model_url(model, "responses", provider);
}

// The client's disconnect signal goes along, so the call can be cancelled when the client leaves.
asio::awaitable<http::Reply> proxy_responses(const ProxyServices& s, http::Request& req) {
  co_return co_await serve_call(s, std::make_shared<const ResponsesProtocol>(s.clock), bearer_key(req),
                                req.peer_address, std::move(req.body), req.wait_client_gone);
}

}  // namespace

http::Response ResponsesProtocol::error(int status, std::string_view type, std::string_view message,
                                        std::string_view code) const {
  return http::Response::json(status, protocol::responses_error_body(type, message, code));
}

// The code argument is dropped; the frame carries only the type and message.
std::string ResponsesProtocol::stream_refusal(std::string_view type, std::string_view message, std::string_view) const {
  return protocol::responses_refusal_frame(type, message);
}

// Target and provider are ignored and the status is always 500.
http::Response ResponsesProtocol::failure_reply(std::string_view, std::string_view, std::string_view error) const {
  return http::Response::json(500, protocol::responses_failure_body(error));
}

// The messages are derived before the body is moved into the request, since the body cannot be
// read after the move.
CallRequest ResponsesProtocol::read_request(bj::object body) const {
  bj::array messages = protocol::responses_messages(body);
  CallRequest request(std::move(body));
  request.derived_messages = std::make_unique<bj::array>(std::move(messages));
  return request;
}

// True exactly when forward would convert, because only then do the messages reach the provider.
bool ResponsesProtocol::sends_messages(const config::AppConfig& cfg, std::string_view model,
                                       std::string_view provider) const {
  return responses_url_of(cfg, model, provider).empty();
}

// The backup flag is unused, since this protocol never switches to a backup.
Forwarded ResponsesProtocol::forward(const config::AppConfig& cfg, const CallRequest& request, std::string_view model,
                                     std::string_view provider, bool) const {
  Forward f;
  f.model = std::string(model);
  f.provider = std::string(provider);
  const std::string responses_url = responses_url_of(cfg, model, provider);
  f.convert = responses_url.empty();
  // A converted request needs a Chat address; without one, the target fails with the
  // missing_address text rather than sending to an empty URL.
  if (f.convert && cfg.get_model_url(model, "openai", provider).empty())
    throw NoProviderUrl(missing_address(cfg, model, provider));
  // The Responses base gets "/v1/responses" appended, while the Chat base gets only
  // "/chat/completions".
  f.url =
      f.convert ? cfg.get_model_url(model, "openai", provider) + "/chat/completions" : responses_url + "/v1/responses";
  f.headers = {{"Content-Type", "application/json"},
               {"Authorization", "Bearer " + cfg.get_model_api_key(model, provider)}};
  // The (compressed) messages reach only a converted request; a direct one
  // carries the client's body with its model replaced.
  if (f.convert) {
    // A static empty array keeps the reference valid when the request has no derived messages.
    static const bj::array none;
    const bj::array* messages = request.messages();
    auto converted = protocol::responses_chat_body(request.body, model, messages ? *messages : none);
    // A body that cannot be converted ends this target with the conversion error.
    if (!converted) return converted.error();
    // The provider's own tools have no Chat form: the model goes without.
    for (const auto& tool : protocol::left_out_tools(request.body)) {
      base::logger(std::string(logger()))
          ->info("Tool '{}' left out for {}@{}: a Chat Completions provider has no such tool", base::log_safe(tool),
                 base::log_safe(model), provider);
    }
    f.body = std::move(*converted);
    f.payload = base::json::dump(f.body);
  } else {
    // Written out once, never copied.
    f.client_body = true;
    // The client's body is serialized once with its known text size as a hint.
    f.payload = base::json::dump(request.body, request.text_size);
  }
  return f;
}

std::string ResponsesProtocol::missing_address(const config::AppConfig& cfg, std::string_view model,
                                               std::string_view provider) const {
  return fmt::format(
      "{} has no Chat Completions address (openai_url) and no Responses address (responses_url) for model '{}'",
      provider_label(cfg, model, provider), model);
}

// Runs the same two lookups forward relies on, so routing only picks targets that forward can
// address.
router::AddressCheck ResponsesProtocol::address_check() const {
  return [](const config::AppConfig& cfg, std::string_view model, std::string_view provider) {
    return !responses_url_of(cfg, model, provider).empty() || !cfg.get_model_url(model, "openai", provider).empty();
  };
}

protocol::Converted<ClientProtocol::Answer> ResponsesProtocol::read_answer(http::ClientResponse upstream,
                                                                           const bj::object* parsed, bool converted,
                                                                           const CallRequest& request) const {
  Answer a;
  // This protocol never estimates output tokens.
  a.estimate_output = false;
  if (converted) {
    // A converted answer must parse, since the Responses answer is rebuilt from it; a direct
    // answer is passed through even when unparsed.
    if (!parsed) return protocol::ConversionError{"the chat answer is not a JSON object"};
    a.usage = protocol::normalize_openai(base::json::get_object(*parsed, "usage"));
    a.response = http::Response::json(
        200, protocol::responses_answer_from_chat(*parsed, a.usage, clock_, protocol::custom_tool_names(request.body),
                                                  protocol::reasoning_asked(request.body)));
    return a;
  }
  // Usage is read only when the body parsed; otherwise the counts stay at their defaults.
  if (parsed) a.usage = protocol::normalize_responses(base::json::get_object(*parsed, "usage"));
  a.response = http::Response{upstream.status, {{"Content-Type", "application/json"}}, std::move(upstream.body)};
  return a;
}

http::Response ResponsesProtocol::error_answer(http::ClientResponse upstream, bool converted) const {
  // Only converted answers go through the shared error handling; a direct error reaches the client
  // exactly as the provider sent it.
  if (converted) return ClientProtocol::error_answer(std::move(upstream), true);
  return http::Response{upstream.status, {}, std::move(upstream.body)};
}

std::optional<std::string> ResponsesProtocol::prompt_text(const Forward& first, const CallRequest& request) const {
  // No estimate for a converted request.
  if (first.convert) return std::nullopt;
  return input_text(request.body);
}

// The body is ignored: a 503 gives "http_503".
std::string ResponsesProtocol::status_failover_message(int status, std::string_view) const {
  return "http_" + std::to_string(status);
}

std::unique_ptr<protocol::StreamFraming> ResponsesProtocol::framing(const base::Clock& clock,
                                                                    const CallRequest& request) const {
  // A new framing per request, because its output depends on that request's custom tools and
  // whether reasoning was asked.
  return std::make_unique<protocol::ResponsesFraming>(clock, protocol::custom_tool_names(request.body),
                                                      protocol::reasoning_asked(request.body));
}

std::string ResponsesProtocol::stream_prompt_text(const Forward& current, const CallRequest& request) const {
  // A converted stream uses the shared estimate, while a direct one estimates from `input` as the
  // non-streamed call does.
  if (current.convert) return ClientProtocol::stream_prompt_text(current, request);
  return input_text(request.body);
}

void add_responses_routes(http::Router& router, const ProxyServices& services) {
  // The handler captures `services` by reference, so the table must outlive the router.
  router.add("POST", "/v1/responses", [&services](http::Request& req) { return proxy_responses(services, req); });
}

}  // namespace lumaro::proxy
