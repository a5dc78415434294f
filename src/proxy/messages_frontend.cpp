#include "proxy/messages_frontend.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "proxy/converter.h"
#include "proxy/request_context.h"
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

constexpr std::string_view PROTOCOL = "anthropic";

http::Response error_response(int status, std::string_view type, std::string_view message,
                              std::string_view code = {}) {
  return http::Response::json(status, anthropic_error_body(type, message, code));
}

// Row "body is no JSON": the bare text, without a content type.
http::Response invalid_json() { return http::Response{400, {}, "Invalid JSON"}; }

http::Headers stream_headers() {
  return {{"Content-Type", "text/event-stream"},
          {"Cache-Control", "no-cache"},
          {"Connection", "keep-alive"},
          {"X-Accel-Buffering", "no"}};
}

// An entry that exists but may not be used, or no entry at all.
http::Reply refuse_key(const EntryPtr& known, bool stream) {
  if (!known) return error_response(401, "authentication_error", "Invalid API key");
  int status = stats::entry_http_status(*known);
  std::string type = stats::entry_error_type(*known);
  std::string message = stats::entry_status_message(*known);
  if (stream && status == 403) {
    // A streaming client reads its refusal as an event.
    http::StreamResponse s;
    s.status = 200;
    s.headers = {{"Content-Type", "text/event-stream"},
                 {"Cache-Control", "no-cache"},
                 {"X-KATO-Token-Status", known->status}};
    std::string event = anthropic_error_event(type, message);
    s.producer = [event](http::StreamWriter& out) -> asio::awaitable<void> { co_await out.write(event); };
    return s;
  }
  auto r = error_response(status, type, message);
  r.headers.emplace_back("X-KATO-Token-Status", known->status);
  return r;
}

std::string format_modalities(const router::Modalities& modalities) {
  if (modalities.empty()) return "text";
  std::vector<std::string> names(modalities.begin(), modalities.end());
  return base::text::join(names, ", ");
}

// The category of a "cat_<id>" or "cache_cat_<id>" label, else "".
std::string category_context(std::string_view label) {
  if (label.starts_with("cache_cat_")) return std::string(label.substr(10));
  if (label.starts_with("cat_")) return std::string(label.substr(4));
  return {};
}

std::string first_chars(std::string_view s, std::size_t n) { return std::string(base::utf8::cut(base::utf8::sanitize(s), n)); }

// One message request from the slot onwards.
class MessageCall {
 public:
  MessageCall(const ProxyServices& s, ConfigPtr cfg, std::unique_ptr<RequestAccounting> acct,
              std::shared_ptr<router::RoutingContext> routing, bj::object body, std::string version)
      : s_(s),
        cfg_(std::move(cfg)),
        acct_(std::move(acct)),
        routing_(std::move(routing)),
        body_(std::move(body)),
        version_(std::move(version)) {}

  asio::awaitable<http::Reply> run() {
    std::string failure;
    try {
      co_return co_await forward();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    co_return co_await fail("InternalError", failure, false);
  }

 private:
  asio::awaitable<http::Reply> forward() {
    const auto& cfg = *cfg_;
    body_["model"] = acct_->target_model;
    co_await compress();
    bool stream = base::json::get_bool(body_, "stream");
    Forward first = build_forward(cfg, body_, acct_->target_model, acct_->provider, version_);
    if (stream) co_return start_stream(std::move(first));

    Forward used = first;
    bool retried = false;
    auto result = co_await post_with_transient_retry(s_, first);
    if (!result) {
      const auto& err = result.error();
      if (!is_transient(err.kind)) co_return co_await fail(kind_name(err), err.message, false);
      s_.handle_failover(cfg, acct_->target_model, acct_->context, err.message, CONNECT_COOLDOWN, acct_->provider);
      log()->info("Non-stream connect failover: {} → backup ({} {})", log_text(acct_->target_model), kind_name(err),
                  log_text(err.message));
      auto backup = backup_forward();
      if (!backup) co_return co_await fail(kind_name(err), err.message, true);
      auto second = co_await post_with_transient_retry(s_, *backup);
      if (!second) co_return co_await fail(kind_name(second.error()), second.error().message,
                                           is_transient(second.error().kind));
      result = std::move(second);
      used = std::move(*backup);
      retried = true;
    }
    http::ClientResponse response = std::move(result.value());

    if (response.status >= 400) {
      log()->error("Anthropic non-stream upstream {} for {}@{}: {}", response.status, log_text(used.model),
                   used.provider, response.body.empty() ? "(empty)" : log_text(first_chars(response.body, 500), 500));
      if (!routing_->get_request_modalities().empty() && response.status == 400) {
        log()->warn("Multimodal upstream 400 for {}@{}: not retrying, not poisoning failover state",
                    log_text(used.model), used.provider);
      } else {
        s_.handle_failover(cfg, acct_->target_model, acct_->context,
                           fmt::format("HTTP {}: {}", response.status, first_chars(response.body, 100)), 0,
                           acct_->provider);
        if (!retried) {
          if (auto backup = backup_forward()) {
            log()->info("Non-stream retry: {}@{} → {}@{} (HTTP {})", log_text(acct_->target_model), acct_->provider,
                        log_text(backup->model), backup->provider.empty() ? "auto" : backup->provider,
                        response.status);
            auto second = co_await post_with_transient_retry(s_, *backup);
            if (!second) co_return co_await fail(kind_name(second.error()), second.error().message,
                                                 is_transient(second.error().kind));
            response = std::move(second.value());
            used = std::move(*backup);
            retried = true;
          }
        }
      }
    }
    co_return co_await answer(std::move(response), first, used, retried);
  }

  asio::awaitable<void> compress() {
    const bj::array* messages = base::json::get_array(body_, "messages");
    if (!messages || !acct_->entry()) co_return;
    try {
      auto result = co_await s_.engine().compress(*acct_->entry(), acct_->label, *messages, acct_->target_model);
      if (result.skipped || result.tokens_saved <= 0) co_return;
      body_["messages"] = std::move(result.messages);
      acct_->tokens_saved = result.tokens_saved;
      acct_->compression_ratio = result.compression_ratio;
      log()->info("Compress [{}] via [{}]: {}→{} (saved {}, {:.1f}%, {:.0f}ms)", result.profile_id,
                  acct_->entry()->id, result.tokens_before, result.tokens_after, result.tokens_saved,
                  result.compression_ratio * 100, result.latency_ms);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      log()->debug("Compression skipped: {}", e.what());
    } catch (const std::exception& e) {
      log()->debug("Compression skipped: {}", e.what());
    }
  }

  std::optional<Forward> backup_forward() {
    return build_backup(s_, *cfg_, *routing_, acct_->target_model, acct_->context, body_, acct_->provider, version_);
  }

  static std::string kind_name(const http::ClientError& e) { return std::string(http::to_string(e.kind)); }

  http::Reply start_stream(Forward first) {
    RelayPlan plan;
    plan.cfg = cfg_;
    plan.routing = routing_;
    plan.first = std::move(first);
    // The stream's producer owns everything the backup is built from.
    auto shared_body = std::make_shared<bj::object>(std::move(body_));
    plan.backup = [s = &s_, cfg = cfg_, routing = routing_, body = shared_body, target = acct_->target_model,
                   context = acct_->context, provider = acct_->provider, version = version_] {
      return build_backup(*s, *cfg, *routing, target, context, *body, provider, version);
    };
    auto relay = std::make_shared<StreamRelay>(s_, std::move(acct_), std::make_unique<AnthropicFraming>(*s_.clock),
                                               std::move(plan));
    http::StreamResponse response;
    response.status = 200;
    response.headers = stream_headers();
    response.producer = [relay](http::StreamWriter& out) -> asio::awaitable<void> { co_await relay->run(out); };
    return response;
  }

  // The answer in one piece, and its accounting.
  asio::awaitable<http::Reply> answer(http::ClientResponse response, const Forward& first, const Forward& used,
                                      bool retried) {
    Outcome o;
    o.model = used.model;
    o.provider = used.provider;
    o.latency_ms = acct_->elapsed_ms();
    http::Headers headers = relay_headers(response.headers);
    if (response.status >= 400) {
      o.status = "error";
      o.error_type = "http_" + std::to_string(response.status);
      co_await acct_->finish(std::move(o));
      co_return http::Response{response.status, std::move(headers), std::move(response.body)};
    }

    std::string content = std::move(response.body);
    NormalizedUsage usage;
    auto parsed = base::json::parse_object(content);
    if (used.convert) {
      // A Messages client must never get a Chat answer with status 200.
      auto converted = parsed ? AnthropicToOpenAI::convert_response(*parsed)
                              : Converted<bj::object>(ConversionError{"answer is not a JSON object"});
      if (!converted) {
        log()->error("Chat answer of {}@{} cannot be converted: {}", log_text(used.model), used.provider,
                     converted.error().message);
        o.status = "error";
        o.error_type = "ConversionError";
        co_await acct_->finish(std::move(o));
        co_return error_response(502, "api_error",
                                 fmt::format("{} via {} failed: the upstream answer could not be read",
                                             used.model, used.provider));
      }
      usage = normalize_openai(base::json::get_object(*parsed, "usage"));
      content = base::json::dump(*converted);
    } else if (parsed) {
      usage = normalize_anthropic({base::json::get_object(*parsed, "usage")});
    }

    o.input_tokens = usage.input_tokens;
    o.output_tokens = usage.output_tokens;
    o.cache_creation_tokens = usage.cache_creation_tokens;
    o.cache_read_tokens = usage.cache_read_tokens;
    o.reasoning_tokens = usage.reasoning_tokens;
    o.token_source = std::string(token_counter::SOURCE_UPSTREAM);
    const auto& counter = token_counter::get_counter();
    if (o.input_tokens == 0) {
      const bj::array* messages = base::json::get_array(first.body, "messages");
      std::string text = messages ? base::json::dump(*messages) : std::string();
      if (text.empty()) {
        o.token_source = "local";
      } else {
        auto counted = counter.count(text, used.model);
        o.input_tokens = counted.tokens;
        o.token_source = counted.source;
      }
    }
    if (o.output_tokens == 0 && !content.empty())
      o.output_tokens = counter.count(base::utf8::sanitize(content), used.model).tokens;
    if (!retried) s_.handle_success(*cfg_, acct_->target_model, acct_->context);
    co_await acct_->finish(std::move(o));
    co_return http::Response{response.status, std::move(headers), std::move(content)};
  }

  // Any failure after the slot was taken.
  asio::awaitable<http::Reply> fail(std::string kind, std::string message, bool transient) {
    std::string text = message.empty() ? kind : message;
    log()->error("Anthropic upstream error: {} {} (model={}, provider={}, classify={})", kind, log_text(text),
                 log_text(acct_->target_model), acct_->provider, acct_->label);
    if (transient) s_.provider_cooldown(acct_->provider, acct_->target_model, CONNECT_COOLDOWN);
    Outcome o;
    o.status = "error";
    o.error_type = kind;
    o.model = acct_->target_model;
    o.provider = acct_->provider;
    o.zero_queue_wait = true;
    std::string target = acct_->target_model, provider = acct_->provider, context = acct_->context;
    co_await acct_->finish(std::move(o));
    s_.handle_failover(*cfg_, target, context, text, transient ? CONNECT_COOLDOWN : 0, provider);
    co_return error_response(502, "api_error", fmt::format("{} via {} failed: {}", target, provider, text));
  }

  const ProxyServices& s_;
  ConfigPtr cfg_;
  std::unique_ptr<RequestAccounting> acct_;
  std::shared_ptr<router::RoutingContext> routing_;
  bj::object body_;
  std::string version_;
};

asio::awaitable<http::Reply> proxy_messages(const ProxyServices& s, http::Request& req) {
  auto parsed = base::json::parse_object(req.body);
  if (!parsed) co_return invalid_json();
  bj::object body = std::move(*parsed);
  bool stream = base::json::get_bool(body, "stream");

  std::string key = forwarding_key(req);
  EntryPtr entry = co_await s.authenticate(key);
  if (!entry) co_return refuse_key(co_await s.lookup(key), stream);
  if (entry->protocol != PROTOCOL) {
    co_return error_response(400, "invalid_request_error",
                             fmt::format("Entry '{}' is configured for {}, not anthropic", entry->id, entry->protocol));
  }

  auto cfg = s.config();
  auto acct = std::make_unique<RequestAccounting>(s, std::string(PROTOCOL));
  acct->count_in(entry);

  static const bj::array no_messages;
  const bj::array* listed = base::json::get_array(body, "messages");
  const bj::array& messages = listed ? *listed : no_messages;
  std::string hint = base::json::get_string(body, "model");
  acct->start_clock();
  auto routing = std::make_shared<router::RoutingContext>();
  router::RoutingResult routed;
  {
    http::Client routing_client(co_await asio::this_coro::executor);
    routed = co_await s.resolve_model(*cfg, messages, routing_client, entry.get(), hint, *routing);
  }
  acct->target_model = routed.target_model;
  acct->label = routed.label;
  acct->domain = routed.domain;

  if (routed.label == "entry_specific_time_blocked") {
    log()->warn("specific_model blocked by time_control: {} (entry={})", entry->routing_provider, entry->id);
    acct->finish_refused();
    co_return error_response(403, "time_control_blocked",
                             fmt::format("Provider '{}' 已被时段管控停用，当前时段不可用。请在 Dashboard 调整 Provider "
                                         "时段管控配置或更换入口的指定模型。",
                                         entry->routing_provider),
                             "time_control_blocked");
  }
  if (routed.target_model.empty()) {
    std::string modalities = format_modalities(routing->get_request_modalities());
    log()->error("No configured model supports multimodal request for entry={} (modalities={}, label={})", entry->id,
                 modalities, routed.label);
    acct->finish_refused();
    co_return error_response(400, "invalid_request_error",
                             fmt::format("No configured model supports this request's modalities ({}). Configure a "
                                         "multimodal-capable model in the Dashboard.",
                                         modalities));
  }

  acct->context = category_context(routed.label);
  std::string preferred = routing->get_selected_backup_provider();
  if (preferred.empty()) preferred = router::preferred_provider_for_label(*cfg, routed.label);
  acct->provider = s.select_healthy_provider(*cfg, routed.target_model, preferred, *routing);
  std::string actual = cfg->get_provider_name(routed.target_model, acct->provider);
  if (actual.empty()) actual = acct->provider;
  if (!actual.empty() && !s.is_provider_available(*cfg, actual)) {
    log()->warn("Time-control blocked: {} → {} (entry={}, label={})", log_text(routed.target_model), actual, entry->id,
                routed.label);
    acct->finish_refused();
    co_return error_response(403, "time_control_blocked",
                             fmt::format("Provider '{}' 已被时段管控停用，当前时段不可用。", actual),
                             "time_control_blocked");
  }

  auto scheduled = co_await acct->schedule(cfg);
  if (!scheduled.acquired) {
    std::string word = scheduled.error.empty() ? "queue_timeout" : scheduled.error;
    acct->finish_queue_timeout(word);
    co_return error_response(
        503, "rate_limit_error",
        fmt::format("Request queued too long ({}ms). Please retry.", static_cast<long long>(scheduled.queue_wait_ms)));
  }

  std::string version(req.header("anthropic-version").value_or(""));
  MessageCall call(s, cfg, std::move(acct), std::move(routing), std::move(body), std::move(version));
  co_return co_await call.run();
}

asio::awaitable<http::Reply> proxy_count_tokens(const ProxyServices& s, http::Request& req) {
  std::string key = forwarding_key(req);
  EntryPtr entry = co_await s.authenticate(key);
  if (!entry) co_return refuse_key(co_await s.lookup(key), false);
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
    log()->error("count_tokens upstream error: {} {}", http::to_string(err.kind), log_text(err.message));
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
