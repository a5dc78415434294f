/*
 * Mounts the two Messages routes and implements MessagesProtocol, the answers a Messages client
 * gives to the shared call path: its error shapes, forwarded request, answer reading, cooldowns
 * and stream framing. A message request becomes a MessagesProtocol holding the client's
 * anthropic-version and goes to serve_call with the forwarding key, peer address and body. A
 * count_tokens request is handled here in full. Its key is authenticated, and its prompt is
 * counted by the entry's pinned provider, by the gateway's own counter when that provider has no
 * Messages address, or by the upstream that count_tokens_upstream picks. The handlers capture the
 * services table by reference and keep no state between requests.
 */
#include "proxy/messages_frontend.h"

#include "base/coroutine_frames.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "protocol/converter.h"
#include "protocol/errors.h"
#include "protocol/messages_framing.h"
#include "protocol/usage.h"
#include "proxy/admission.h"
#include "proxy/forwarded_call.h"
#include "proxy/upstream.h"
#include "router/routing_context.h"
#include "token_counter/counter.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace lumaro::proxy {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

base::Logger messages_frontend_log() { return base::logger("lumaro.anthropic"); }

asio::awaitable<http::Reply> proxy_messages(const ProxyServices& s, http::Request& req) {
  // A missing anthropic-version header gives an empty version, for which forward sends
  // DEFAULT_ANTHROPIC_VERSION.
  auto protocol = std::make_shared<const MessagesProtocol>(std::string(req.header("anthropic-version").value_or("")));
  // The body is moved out, so req.body is empty once serve_call has it.
  co_return co_await serve_call(s, std::move(protocol), forwarding_key(req), req.peer_address, std::move(req.body),
                                req.wait_client_gone);
}

// The provider an entry is pinned to, when it lists the entry's model.
const config::ProviderConfig* pinned_provider(const config::AppConfig& cfg, const stats::Entry& entry) {
  // Only the specific_model policy with a named model pins; every other entry gets null and is
  // counted by the default upstream.
  if (entry.routing_policy != "specific_model" || entry.routing_model.empty()) return nullptr;
  const config::ProviderConfig* provider = cfg.providers.find(entry.routing_provider);
  // A provider that exists but does not list the lowercased model also gives null, so the entry is
  // treated as unpinned.
  return provider && provider->lists(router::lower_name(entry.routing_model)) ? provider : nullptr;
}

// The gateway's own count of a request's prompt: its system, messages and tools.
std::int64_t estimated_input(const bj::object& body, const std::string& model) {
  std::string text;
  // Each present member is dumped as JSON and appended in this fixed order; absent members add
  // nothing.
  for (std::string_view key : {"system", "messages", "tools"}) {
    if (const bj::value* v = body.if_contains(key)) text += base::json::dump(*v);
  }
  return token_counter::get_counter().count(text, model).tokens;
}

// GCC 12's false -Wmismatched-new-delete on this coroutine's frame (base/coroutine_frames.h).
LUMARO_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<http::Reply> proxy_count_tokens(const ProxyServices& s, http::Request& req) {
  const MessagesProtocol protocol;
  std::string key = forwarding_key(req);
  // A failed authentication is looked up again to tell an unknown key from a known one that is
  // refused; only unknown keys are reported, along with whether any key was sent.
  EntryPtr entry = co_await s.entries.authenticate(key);
  if (!entry) {
    EntryPtr known = co_await s.entries.lookup(key);
    if (!known && s.unknown_keys) s.unknown_keys->refused(protocol, req.peer_address, !key.empty());
    co_return refuse_key(protocol, known, false);
  }
  auto body = base::json::parse_object(req.body);
  // The JSON check comes after authentication, so a caller with a bad key gets the key refusal,
  // not a JSON error.
  if (!body) co_return invalid_json();

  // A prompt goes to no provider its entry does not use: a pinned entry's
  // is counted by its own provider, or by the gateway where that provider
  // has no Messages address.
  auto cfg = s.configuration.snapshot();
  CountUpstream upstream;
  if (const config::ProviderConfig* pinned = pinned_provider(*cfg, *entry)) {
    const std::string& model = entry->routing_model;
    if (pinned->anthropic_url.empty()) {
      // The lambda captures body and model by reference; both live in this coroutine frame until
      // body_work is awaited.
      auto count = [&body, &model] { return estimated_input(*body, model); };
      const std::int64_t tokens = co_await body_work(req.body.size(), std::move(count));
      // The gateway's own count answers with a 200 and only input_tokens.
      co_return http::Response::json(200, bj::object{{"input_tokens", tokens}});
    }
    // The pinned provider's Messages address and its key for this model replace the default
    // upstream.
    upstream = {pinned->anthropic_url, cfg->get_model_api_key(model, pinned->name)};
    (*body)["model"] = model;
    // The body is rewritten with the pinned model so the provider counts for the model it serves;
    // req.body now holds this new text.
    req.body = base::json::dump(*body);
  } else {
    upstream = count_tokens_upstream(*cfg);
  }
  // An empty base URL means neither the volcano section nor a default provider gave one, so the
  // request fails with a 500 before any network call.
  if (upstream.base_url.empty()) {
    co_return protocol.error(500, "api_error",
                             "count_tokens needs a default provider: configure volcano.anthropic_url, or a provider "
                             "with an Anthropic address at " +
                                 std::string(DEFAULT_PROVIDER_DOMAIN));
  }
  std::string version(req.header("anthropic-version").value_or(""));
  http::Headers headers{{"Content-Type", "application/json"},
                        {"x-api-key", upstream.api_key},
                        {"anthropic-version", version.empty() ? std::string(DEFAULT_ANTHROPIC_VERSION) : version}};
  http::Client client(co_await asio::this_coro::executor, s.upstream_pool);
  auto result = co_await client.request(
      http::ClientRequest("POST", upstream.base_url + "/v1/messages/count_tokens", std::move(headers), req.body,
                          http::Timeouts{COUNT_TIMEOUT, COUNT_TIMEOUT, COUNT_TIMEOUT}));
  if (!result) {
    const auto& err = result.error();
    // The log gets the message through log_safe, while the client's 500 below carries the raw
    // message.
    messages_frontend_log()->error("count_tokens upstream error: {} {}", http::to_string(err.kind),
                                   base::log_safe(err.message));
    co_return protocol.error(500, "api_error",
                             fmt::format("count_tokens failed: {} {}", http::to_string(err.kind), err.message));
  }
  auto& response = result.value();
  // The upstream's status and body are relayed unchanged, including its error statuses.
  co_return http::Response{response.status, relay_headers(response.headers), std::move(response.body)};
}
LUMARO_COROUTINE_FRAME_WARNING_ON

}  // namespace

std::string MessagesProtocol::queue_message(long long ms) const {
  return fmt::format("Request queued too long ({}ms). Please retry.", ms);
}

http::Response MessagesProtocol::error(int status, std::string_view type, std::string_view message,
                                       std::string_view code) const {
  return http::Response::json(status, protocol::messages_error_body(type, message, code));
}

// The code argument is unused: a Messages error frame carries only a type and a message.
std::string MessagesProtocol::stream_refusal(std::string_view type, std::string_view message, std::string_view) const {
  return protocol::messages_error_frame(type, message);
}

http::Response MessagesProtocol::failure_reply(std::string_view target, std::string_view provider,
                                               std::string_view error) const {
  // With target "m", provider "p" and error "timeout" the reply is a 502 api_error reading "m via
  // p failed: timeout".
  return this->error(502, "api_error", fmt::format("{} via {} failed: {}", target, provider, error));
}

Forwarded MessagesProtocol::forward(const config::AppConfig& cfg, const CallRequest& request, std::string_view model,
                                    std::string_view provider, bool) const {
  Forward f;
  f.model = std::string(model);
  f.provider = std::string(provider);
  // Conversion is chosen when the model's downstream protocol at this provider is "openai"; any
  // other value forwards in Messages form.
  f.convert = cfg.get_downstream_protocol(model, provider) == "openai";
  std::string key = cfg.get_model_api_key(model, provider);
  if (f.convert) {
    // Thinking is not turned into text here: the conversion leaves the
    // thinking member behind and gives a Chat provider its own reasoning
    // back as reasoning_content, never as visible text.
    auto converted = protocol::chat_request_from_messages(request.body);
    // A conversion failure becomes the Forwarded's error, and no request is built.
    if (!converted) return converted.error();
    f.body = std::move(*converted);
    f.body["model"] = f.model;
    f.url = cfg.get_model_url(model, "openai", provider) + "/chat/completions";
    f.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
    messages_frontend_log()->debug("Converting to Chat Completions for {}: {}", base::log_safe(model), f.url);
  } else {
    // The client's body passes through only when its model is already the routed model and the
    // provider needs no thinking removed; otherwise a sanitized copy is built.
    if (base::json::get_string(request.body, "model") == f.model && !removes_thinking(request.body, provider)) {
      // The client's body as it stands: written out once, never copied.
      f.client_body = true;
      f.payload = base::json::dump(request.body, request.text_size);
    } else {
      // Straight into the forward's arena.
      f.body = sanitize_thinking(request.body, provider, f.body.storage());
      f.body["model"] = f.model;
    }
    f.url = cfg.get_model_url(model, "anthropic", provider) + "/v1/messages";
    f.headers = {{"Content-Type", "application/json"},
                 {"x-api-key", key},
                 {"anthropic-version", version_.empty() ? std::string(DEFAULT_ANTHROPIC_VERSION) : version_}};
  }
  // The converted and sanitized paths serialize f.body here; the pass-through path has already set
  // payload.
  if (f.payload.empty()) f.payload = base::json::dump(f.body);
  return f;
}

protocol::Converted<ClientProtocol::Answer> MessagesProtocol::read_answer(http::ClientResponse upstream,
                                                                          const bj::object* parsed, bool converted,
                                                                          const CallRequest& request) const {
  Answer a;
  a.response = http::Response{upstream.status, relay_headers(upstream.headers), {}};
  if (!converted) {
    // A non-JSON answer is still relayed as is, but without usage.
    if (parsed) a.usage = protocol::normalize_anthropic({base::json::get_object(*parsed, "usage")});
    a.response.body = std::move(upstream.body);
    return a;
  }
  // A converted answer must be a JSON object to be turned back into a Messages reply.
  if (!parsed) return protocol::ConversionError{"answer is not a JSON object"};
  // Whether the client asked for thinking is passed to the conversion of the Chat answer.
  auto message = protocol::messages_answer_from_chat(*parsed, protocol::asks_for_thinking(request.body));
  if (!message) return message.error();
  a.usage = protocol::normalize_openai(base::json::get_object(*parsed, "usage"));
  a.response.body = base::json::dump(*message);
  return a;
}

std::optional<std::string> MessagesProtocol::prompt_text(const Forward& first, const CallRequest& request) const {
  const bj::array* messages = base::json::get_array(sent_body(first, request), "messages");
  // A body without a messages array gives an empty string rather than nullopt.
  return messages ? base::json::dump(*messages) : std::string();
}

int MessagesProtocol::provider_cooldown(std::optional<http::ErrorKind> kind) const {
  // Only transient transport error kinds cool a provider, for CONNECT_COOLDOWN; no kind, or
  // another kind, gives 0. failover_cooldown uses the same rule.
  return kind && is_transient(*kind) ? CONNECT_COOLDOWN : 0;
}

std::unique_ptr<protocol::StreamFraming> MessagesProtocol::framing(const base::Clock& clock,
                                                                   const CallRequest& request) const {
  return std::make_unique<protocol::MessagesFraming>(clock, protocol::asks_for_thinking(request.body));
}

std::string forwarding_key(const http::Request& request) {
  auto key = request.header("x-api-key");
  // An empty x-api-key falls through to the Authorization header.
  if (key && !key->empty()) return std::string(*key);
  auto auth = request.header("authorization");
  if (!auth) return {};
  std::string_view value = base::text::strip(*auth);
  // The value is stripped before and after the scheme: "bearer   k3 " gives "k3", while "Bearer "
  // strips to six characters and gives an empty key.
  if (value.size() > 7 && base::text::starts_with_ci(value, "bearer "))
    return std::string(base::text::strip(value.substr(7)));
  return {};
}

CountUpstream count_tokens_upstream(const config::AppConfig& cfg) {
  CountUpstream out{cfg.volcano.anthropic_url, cfg.volcano.api_key};
  const config::ProviderConfig* chosen = nullptr;
  // The two known names are tried first, in this order; the first one found is chosen even when it
  // has no key.
  for (std::string_view name : {"volcengine ark coding plan", "火山引擎"}) {
    if ((chosen = cfg.providers.find(name))) break;
  }
  if (!chosen) {
    for (const auto& provider : cfg.providers) {
      // Otherwise the first provider, in configuration order, whose anthropic_url contains the
      // domain is chosen.
      if (provider.anthropic_url.find(DEFAULT_PROVIDER_DOMAIN) != std::string::npos) {
        chosen = &provider;
        break;
      }
    }
  }
  // A chosen provider without a key changes nothing; one with a key but no URL replaces only the
  // key.
  if (chosen && !chosen->api_key.empty()) {
    out.api_key = chosen->api_key;
    if (!chosen->anthropic_url.empty()) out.base_url = chosen->anthropic_url;
  }
  return out;
}

void add_messages_routes(http::Router& router, const ProxyServices& services) {
  // The handlers hold a reference to services, which must outlive the router.
  router.add("POST", "/v1/messages", [&services](http::Request& req) { return proxy_messages(services, req); });
  router.add("POST", "/v1/messages/count_tokens",
             [&services](http::Request& req) { return proxy_count_tokens(services, req); });
}

}  // namespace lumaro::proxy
