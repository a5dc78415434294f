#include "proxy/stream_relay.h"

#include "base/json.h"
#include "base/log.h"
#include "http/server.h"
#include "token_counter/counter.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace lumaro::proxy {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;

std::string frame(std::string_view event, const bj::value& data) {
  std::string out = "event: ";
  out.append(event);
  out += "\ndata: ";
  out += base::json::dump(data);
  out += "\n\n";
  return out;
}

// input_tokens, else prompt_tokens / output_tokens, else completion_tokens.
std::int64_t input_of(const bj::object& usage) {
  auto n = read_count(usage, "input_tokens");
  return n ? n : read_count(usage, "prompt_tokens");
}
std::int64_t output_of(const bj::object& usage) {
  auto n = read_count(usage, "output_tokens");
  return n ? n : read_count(usage, "completion_tokens");
}


}  // namespace

bj::object anthropic_error_body(std::string_view type, std::string_view message, std::string_view code) {
  bj::object error;
  error["type"] = type;
  if (!code.empty()) error["code"] = code;
  error["message"] = message;
  return bj::object{{"type", "error"}, {"error", std::move(error)}};
}

std::string anthropic_error_event(std::string_view type, std::string_view message) {
  return frame("error", anthropic_error_body(type, message));
}

void AnthropicFraming::start_attempt(bool convert, const std::string& model) {
  converter_ = convert ? std::make_unique<AnthropicToOpenAIStream>(model, clock_) : nullptr;
}

std::string AnthropicFraming::on_line(std::string_view line) {
  auto payload = data_payload(line);
  if (converter_ && payload) {
    Frames frames;
    if (*payload == "[DONE]") {
      frames = converter_->handle_done();
    } else {
      auto chunk = base::json::parse_object(*payload);
      if (!chunk) return std::string(line) + "\n";
      try {
        frames = converter_->handle_chunk(*chunk);
      } catch (const std::exception&) {
        return std::string(line) + "\n";
      }
      take_converter_usage();
    }
    std::string out;
    for (auto& f : frames) out += f;
    return out;
  }
  // Only events that carry usage are worth parsing.
  if (payload && payload->find("\"usage\"") != std::string_view::npos) read_usage(*payload);
  std::string out(line);
  out += '\n';
  return out;
}

void AnthropicFraming::take_converter_usage() {
  if (!converter_->has_usage()) return;
  auto u = converter_->usage();
  if (u.output_tokens) output_ = u.output_tokens;
  if (u.input_tokens && !input_) input_ = u.input_tokens;
}

void AnthropicFraming::read_usage(std::string_view payload) {
  auto event = base::json::parse_object(payload);
  if (!event) return;
  std::string type = base::json::get_string(*event, "type");
  if (type == "message_start") {
    const bj::object* usage = nullptr;
    if (const auto* message = base::json::get_object(*event, "message")) usage = base::json::get_object(*message, "usage");
    if (!usage) usage = base::json::get_object(*event, "usage");
    if (!usage) return;
    start_usage_ = *usage;
    input_ = input_of(*usage);
    cache_creation_ = read_count(*usage, "cache_creation_input_tokens");
    cache_read_ = read_count(*usage, "cache_read_input_tokens");
    return;
  }
  const bj::object* usage = base::json::get_object(*event, "usage");
  if (!usage || usage->empty()) return;
  if (type == "message_delta") {
    delta_usage_ = *usage;
    output_ = read_count(*usage, "output_tokens");
    return;
  }
  if (type == "message_stop") stop_usage_ = *usage;
  if (!input_) input_ = input_of(*usage);
  if (!output_) output_ = output_of(*usage);
}

std::string AnthropicFraming::on_end() {
  // A Chat upstream that ends without [DONE] still gets its closing events.
  if (!converter_) return {};
  std::string out;
  for (auto& f : converter_->handle_end()) out += f;
  take_converter_usage();
  return out;
}

// A complete event ends in a blank line; what follows it is not yet one.
std::size_t RelayFraming::complete_prefix(const std::string& pending) const {
  auto at = pending.rfind("\n\n");
  return at == std::string::npos ? 0 : at + 2;
}

std::string RelayFraming::status_event(int status) const {
  if (status == 429) return error_event("rate_limit_error", "Upstream rate limited (429). Please retry.");
  return error_event("api_error", "Upstream HTTP " + std::to_string(status));
}

std::string AnthropicFraming::error_event(std::string_view type, std::string_view message) const {
  return anthropic_error_event(type, message);
}

NormalizedUsage AnthropicFraming::usage() const {
  NormalizedUsage u;
  u.input_tokens = input_;
  u.output_tokens = output_;
  u.cache_creation_tokens = cache_creation_;
  u.cache_read_tokens = cache_read_;
  if (!start_usage_.empty() || !delta_usage_.empty() || !stop_usage_.empty()) {
    auto n = normalize_anthropic({&start_usage_, &delta_usage_, &stop_usage_});
    if (n.input_tokens) u.input_tokens = n.input_tokens;
    if (n.output_tokens) u.output_tokens = n.output_tokens;
    u.cache_creation_tokens = n.cache_creation_tokens;
    u.cache_read_tokens = n.cache_read_tokens;
    u.reasoning_tokens = n.reasoning_tokens;
  }
  return u;
}

StreamRelay::StreamRelay(const ProxyServices& services, std::unique_ptr<RequestAccounting> accounting,
                         std::unique_ptr<RelayFraming> framing, RelayPlan plan)
    : services_(services),
      log_(base::logger(plan.logger)),
      acct_(std::move(accounting)), framing_(std::move(framing)), plan_(std::move(plan)) {}

asio::awaitable<void> StreamRelay::run(http::StreamWriter& out) {
  // The watcher ends as soon as the client has gone, which cancels the
  // upstream read wherever it waits; the final step still follows.
  try {
    co_await (relay(out) || out.wait_client_gone());
  } catch (const boost::system::system_error& e) {
    // Cancelled from outside (shutdown): the accounting object's own
    // clean-up finishes the request.
    if (e.code() == asio::error::operation_aborted) throw;
    error_ = true;
    error_type_ = "InternalError";
    log_->error("{} stream failed: {}", plan_.log_name, e.what());
  } catch (const std::exception& e) {
    error_ = true;
    error_type_ = "InternalError";
    log_->error("{} stream failed: {}", plan_.log_name, e.what());
  }
  co_await final_step();
}

asio::awaitable<bool> StreamRelay::send(http::StreamWriter& out, const std::string& bytes) {
  if (bytes.empty()) co_return !out.client_gone();
  co_return co_await out.write(bytes);
}

asio::awaitable<void> StreamRelay::relay(http::StreamWriter& out) {
  const auto& cfg = *plan_.cfg;
  current_ = std::move(plan_.first);  // the plan's copy is not read again
  framing_->start_attempt(current_.convert, current_.model);
  int retries = 0;
  bool backup_tried = false;
  bool relayed = false;
  auto executor = co_await asio::this_coro::executor;

  std::optional<http::ClientError> failure;
  for (;;) {
    failure.reset();
    {
      http::Client client(executor);
      auto opened = co_await client.open_stream(upstream_request(current_));
      if (!opened) {
        failure = opened.error();
      } else {
        http::ResponseStream& stream = opened.value();
        if (stream.status() >= 400) {
          error_ = true;
          status_code_ = stream.status();
          auto body = co_await stream.read_all();
          std::string text = body ? body.value() : std::string();
          log_->error("{} stream upstream {}: {}", plan_.log_name, status_code_,
                       base::log_safe(std::string_view(text).substr(0, 500), 500));
          if (status_code_ == 429 || plan_.failover_every_status) {
            services_.handle_failover(cfg, acct_->target_model, acct_->context, "HTTP " + std::to_string(status_code_),
                                      0, acct_->provider);
          }
          co_await send(out, framing_->status_event(status_code_));
          co_return;
        }
        std::string pending;
        for (;;) {
          auto line = co_await stream.read_line();
          if (!line) {
            failure = line.error();
            break;
          }
          if (!line.value()) {
            pending += framing_->on_end();
            co_await send(out, pending);
            // The first choice rests while its backup serves.
            if (backup_used_) services_.provider_cooldown(acct_->provider, acct_->target_model, CONNECT_COOLDOWN);
            co_return;
          }
          relayed = true;
          pending += framing_->on_line(*line.value());
          // Whole events go out as soon as they are complete.
          if (auto n = framing_->complete_prefix(pending)) {
            std::string ready = pending.substr(0, n);
            pending.erase(0, n);
            if (!co_await send(out, ready)) co_return;
          }
        }
      }
    }
    if (!is_transient(failure->kind) || relayed) break;
    if (retries < plan_.transient_retries) {
      ++retries;
      double delay = retry_delay(retries);
      log_->warn("{} stream transient error {}/{} ({} {}), retrying in {:.1f}s", plan_.log_name, retries,
                  TRANSIENT_RETRIES, http::to_string(failure->kind), base::log_safe(failure->message), delay);
      co_await services_.sleep(delay);
      continue;
    }
    if (backup_tried) break;
    backup_tried = true;
    auto backup = plan_.backup ? plan_.backup() : std::nullopt;
    if (!backup) break;
    log_->info("{} stream failover: {}@{} → {}@{} ({} {})", plan_.log_name, base::log_safe(acct_->target_model),
                acct_->provider, base::log_safe(backup->model), backup->provider.empty() ? "auto" : backup->provider,
                http::to_string(failure->kind), base::log_safe(failure->message));
    current_ = std::move(*backup);
    backup_used_ = true;
    framing_->start_attempt(current_.convert, current_.model);
    retries = 0;
  }
  co_await give_up(out, *failure);
}

asio::awaitable<void> StreamRelay::give_up(http::StreamWriter& out, const http::ClientError& error) {
  const auto& cfg = *plan_.cfg;
  error_ = true;
  error_type_ = std::string(http::to_string(error.kind));
  std::string text = error.message.empty() ? error_type_ : error.message;
  if (plan_.quiet_failures) {
    log_->error("{} stream error: {} {}", plan_.log_name, error_type_, base::log_safe(text));
    co_await send(out, framing_->failure_event(text));
    co_return;
  }
  log_->error("{} stream error: {} {} (model={}, provider={})", plan_.log_name, error_type_, base::log_safe(text),
               base::log_safe(current_.model), current_.provider);
  if (is_transient(error.kind)) {
    services_.provider_cooldown(acct_->provider, acct_->target_model, CONNECT_COOLDOWN);
    services_.handle_failover(cfg, acct_->target_model, acct_->context, text, CONNECT_COOLDOWN, acct_->provider);
  } else {
    services_.handle_failover(cfg, acct_->target_model, acct_->context, text, 0, acct_->provider);
  }
  co_await send(out, framing_->failure_event(text));
}

asio::awaitable<void> StreamRelay::final_step() {
  auto usage = framing_->usage();
  if (plan_.empty_is_error) {
    error_ = usage.input_tokens == 0 && usage.output_tokens == 0;
    error_type_ = error_ ? "stream_empty_response" : "";
    status_code_ = 0;
  }
  Outcome o;
  o.status = error_ ? "error" : "success";
  o.error_type = !error_type_.empty() ? error_type_ : status_code_ ? "http_" + std::to_string(status_code_) : "";
  o.model = backup_used_ ? current_.model : acct_->target_model;
  o.provider = backup_used_ ? current_.provider : acct_->provider;
  o.take_usage(usage);
  if (o.input_tokens == 0) {
    std::string text;
    if (plan_.prompt_text) {
      text = *plan_.prompt_text;
    } else if (const bj::array* messages = base::json::get_array(current_.body, "messages")) {
      text = base::json::dump(*messages);
    }
    estimate_input(o, text);
  }
  if (o.output_tokens == 0) {
    std::string generated = framing_->generated_text();
    if (!generated.empty()) o.output_tokens = token_counter::get_counter().count(generated, o.model).tokens;
  }
  if (!error_) services_.handle_success(*plan_.cfg, acct_->target_model, acct_->context);
  co_await acct_->finish(std::move(o));
}

}  // namespace lumaro::proxy
