#include "proxy/forwarded_call.h"

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "token_counter/counter.h"

#include <fmt/format.h>

namespace lumaro::proxy {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

std::string first_chars(std::string_view s, std::size_t n) {
  return std::string(base::utf8::cut(base::utf8::sanitize(s), n));
}

std::string kind_name(const http::ClientError& e) { return std::string(http::to_string(e.kind)); }

class ForwardedCall {
 public:
  ForwardedCall(const ProxyServices& s, std::shared_ptr<const CallDialect> dialect, Admission admission,
                bj::object body)
      : s_(s),
        d_(std::move(dialect)),
        log_(base::logger(std::string(d_->logger()))),
        cfg_(std::move(admission.cfg)),
        acct_(std::move(admission.acct)),
        routing_(std::move(admission.routing)),
        body_(std::move(body)) {}

  asio::awaitable<http::Reply> run() {
    co_return co_await guarded([this] { return forward(); },
                               [this](std::string error) { return fail("InternalError", std::move(error), std::nullopt); });
  }

 private:
  asio::awaitable<http::Reply> forward() {
    const auto& cfg = *cfg_;
    body_["model"] = acct_->target_model;
    co_await compress();
    bool stream = base::json::get_bool(body_, "stream");
    Forward first = d_->forward(cfg, body_, acct_->target_model, acct_->provider, false);
    if (stream) co_return start_stream(std::move(first));

    // The request that was answered: the first, or the backup's. A pointer,
    // not a copy: each holds the whole body.
    std::optional<Forward> backup_sent;
    const Forward* used = &first;
    bool retried = false;
    auto result = co_await post_with_transient_retry(s_, first);
    if (!result) {
      const auto& err = result.error();
      if (!is_transient(err.kind)) co_return co_await fail(kind_name(err), err.message, err.kind);
      s_.handle_failover(cfg, acct_->target_model, acct_->context, err.message, CONNECT_COOLDOWN, acct_->provider);
      log_->info("Non-stream connect failover: {}@{} → backup ({} {})", base::log_safe(acct_->target_model),
                 acct_->provider, kind_name(err), base::log_safe(err.message));
      auto backup = backup_forward();
      if (!backup) co_return co_await fail(kind_name(err), err.message, err.kind);
      auto second = co_await post_with_transient_retry(s_, *backup);
      if (!second) co_return co_await fail(kind_name(second.error()), second.error().message, second.error().kind);
      result = std::move(second);
      used = &backup_sent.emplace(std::move(*backup));
      retried = true;
    }
    http::ClientResponse response = std::move(result.value());

    if (response.status >= 400) {
      log_->error("{} non-stream upstream {} for {}@{}: {}", d_->log_name(), response.status, base::log_safe(used->model),
                  used->provider,
                  response.body.empty() ? "(empty)" : base::log_safe(first_chars(response.body, 500), 500));
      if (!routing_->get_request_modalities().empty() && response.status == 400) {
        log_->warn("Multimodal upstream 400 for {}@{}: not retrying, not poisoning failover state",
                   base::log_safe(used->model), used->provider);
      } else {
        s_.handle_failover(cfg, acct_->target_model, acct_->context,
                           fmt::format("HTTP {}: {}", response.status, first_chars(response.body, 100)), 0,
                           acct_->provider);
        if (!retried) {
          if (auto backup = backup_forward()) {
            log_->info("Non-stream retry: {}@{} → {}@{} (HTTP {})", base::log_safe(acct_->target_model), acct_->provider,
                       base::log_safe(backup->model), backup->provider.empty() ? "auto" : backup->provider,
                       response.status);
            auto second = co_await post_with_transient_retry(s_, *backup);
            if (!second)
              co_return co_await fail(kind_name(second.error()), second.error().message, second.error().kind);
            response = std::move(second.value());
            used = &backup_sent.emplace(std::move(*backup));
            retried = true;
          }
        }
      }
    }
    co_return co_await answer(std::move(response), first, *used, retried);
  }

  asio::awaitable<void> compress() {
    const bj::array* messages = base::json::get_array(body_, "messages");
    if (!messages || !acct_->entry()) co_return;
    try {
      auto result = co_await s_.compress(*acct_->entry(), acct_->label, *messages, acct_->target_model);
      if (result.skipped || result.tokens_saved <= 0) co_return;
      body_["messages"] = std::move(result.messages);
      acct_->tokens_saved = result.tokens_saved;
      acct_->compression_ratio = result.compression_ratio;
      log_->log(d_->compression_log_info() ? spdlog::level::info : spdlog::level::debug,
                "Compress [{}] via [{}]: {}→{} (saved {}, {:.1f}%, {:.0f}ms)", result.profile_id, acct_->entry()->id,
                result.tokens_before, result.tokens_after, result.tokens_saved, result.compression_ratio * 100,
                result.latency_ms);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      log_->debug("Compression skipped: {}", e.what());
    } catch (const std::exception& e) {
      log_->debug("Compression skipped: {}", e.what());
    }
  }

  std::optional<Forward> backup_forward() { return backup_of(s_, *d_, *cfg_, *routing_, *acct_, body_); }

  static std::optional<Forward> backup_of(const ProxyServices& s, const CallDialect& d, const config::AppConfig& cfg,
                                          const router::RoutingContext& routing, const RequestAccounting& acct,
                                          const bj::object& body) {
    auto backup = s.backup_for(cfg, acct.target_model, acct.context, acct.provider, routing);
    if (backup.model.empty()) return std::nullopt;
    Forward f = d.forward(cfg, body, backup.model, backup.provider, true);
    if (f.provider.empty()) f.provider = cfg.get_provider_name(backup.model);
    return f;
  }

  http::Reply start_stream(Forward first) {
    RelayPlan plan;
    plan.cfg = cfg_;
    plan.routing = routing_;
    plan.first = std::move(first);
    plan.log_name = std::string(d_->log_name());
    plan.logger = std::string(d_->logger());
    // The stream's producer owns everything the backup is built from.
    auto shared_body = std::make_shared<bj::object>(std::move(body_));
    plan.backup = [s = &s_, d = d_, cfg = cfg_, routing = routing_, body = shared_body,
                   acct = acct_.get()] { return backup_of(*s, *d, *cfg, *routing, *acct, *body); };
    auto framing = d_->framing(*s_.clock);
    auto relay = std::make_shared<StreamRelay>(s_, std::move(acct_), std::move(framing), std::move(plan));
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

    auto read = d_->read_answer(std::move(response.body), used.convert);
    if (!read) {
      // The client must never get the other protocol's answer with status 200.
      log_->error("Answer of {}@{} cannot be converted: {}", base::log_safe(used.model), used.provider,
                  read.error().message);
      o.status = "error";
      o.error_type = "ConversionError";
      co_await acct_->finish(std::move(o));
      co_return d_->failure_reply(used.model, used.provider, "the upstream answer could not be read");
    }
    std::string content = std::move(read->content);
    o.take_usage(read->usage);
    if (o.input_tokens == 0) {
      const bj::array* messages = d_->estimate_messages(first, body_);
      estimate_input(o, messages ? base::json::dump(*messages) : std::string());
    }
    if (o.output_tokens == 0 && !content.empty())
      o.output_tokens = token_counter::get_counter().count(base::utf8::sanitize(content), used.model).tokens;
    if (!retried) s_.handle_success(*cfg_, acct_->target_model, acct_->context);
    co_await acct_->finish(std::move(o));
    co_return http::Response{response.status, std::move(headers), std::move(content)};
  }

  // Any failure after the slot was taken.
  asio::awaitable<http::Reply> fail(std::string kind_word, std::string message, std::optional<http::ErrorKind> kind) {
    std::string text = message.empty() ? kind_word : message;
    log_->error("{} upstream error: {} {} (model={}, provider={}, classify={})", d_->log_name(), kind_word,
                base::log_safe(text), base::log_safe(acct_->target_model), acct_->provider, acct_->label);
    if (int seconds = d_->provider_cooldown(kind)) s_.provider_cooldown(acct_->provider, acct_->target_model, seconds);
    Outcome o = acct_->failure(kind_word);
    std::string target = acct_->target_model, provider = acct_->provider, context = acct_->context;
    co_await acct_->finish(std::move(o));
    s_.handle_failover(*cfg_, target, context, text, d_->failover_cooldown(kind), provider);
    co_return d_->failure_reply(target, provider, text);
  }

  const ProxyServices& s_;
  std::shared_ptr<const CallDialect> d_;
  base::Logger log_;
  ConfigPtr cfg_;
  std::unique_ptr<RequestAccounting> acct_;
  std::shared_ptr<router::RoutingContext> routing_;
  bj::object body_;
};

}  // namespace

http::Headers stream_headers() {
  return {{"Content-Type", "text/event-stream"},
          {"Cache-Control", "no-cache"},
          {"Connection", "keep-alive"},
          {"X-Accel-Buffering", "no"}};
}

asio::awaitable<http::Reply> serve_message_list(const ProxyServices& s, const Dialect& road, std::string key,
                                                const std::string& raw_body,
                                                const std::function<std::shared_ptr<const CallDialect>()>& make_dialect) {
  auto parsed = base::json::parse_object(raw_body);
  if (!parsed) co_return invalid_json();
  bj::object body = std::move(*parsed);
  bool stream = base::json::get_bool(body, "stream");
  static const bj::array no_messages;
  const bj::array* listed = base::json::get_array(body, "messages");
  auto admitted = co_await admit(s, road, std::move(key), stream, listed ? *listed : no_messages,
                                 base::json::get_string(body, "model"));
  if (auto* refusal = std::get_if<http::Reply>(&admitted)) co_return std::move(*refusal);
  co_return co_await forward_call(s, make_dialect(), std::move(std::get<Admission>(admitted)), std::move(body));
}

asio::awaitable<http::Reply> forward_call(const ProxyServices& services, std::shared_ptr<const CallDialect> dialect,
                                          Admission admission, bj::object body) {
  ForwardedCall call(services, std::move(dialect), std::move(admission), std::move(body));
  co_return co_await call.run();
}

}  // namespace lumaro::proxy
