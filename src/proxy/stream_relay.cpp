#include "proxy/stream_relay.h"

#include "base/blocking.h"
#include "base/coroutine_frames.h"
#include "base/json.h"
#include "base/log.h"
#include "http/secure_url.h"
#include "http/server.h"
#include "protocol/errors.h"
#include "token_counter/counter.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace lumaro::proxy {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;

// A raw line without its line end ("\n", "\r\n" or "\r").
std::string_view without_line_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

StreamRelay::StreamRelay(const ProxyServices& services, std::unique_ptr<RequestAccounting> accounting,
                         std::shared_ptr<const ClientProtocol> protocol, RelayPlan plan)
    : services_(services),
      protocol_(std::move(protocol)),
      log_(base::logger(std::string(protocol_->logger()))),
      acct_(std::move(accounting)),
      framing_(protocol_->framing(services.clock, *plan.request)),
      plan_(std::move(plan)) {}

StreamRelay::~StreamRelay() {
  // A relay cancelled from outside (shutdown) never reached its final step:
  // the accounting's teardown record keeps the usage read so far.
  if (acct_) acct_->usage_so_far = framing_->usage();
}

asio::awaitable<void> StreamRelay::run(http::StreamWriter& out) {
  // The watcher ends as soon as the client has gone, which cancels the
  // upstream read wherever it waits; the final step still follows.
  try {
    co_await (relay(out) || out.wait_client_gone());
  } catch (const boost::system::system_error& e) {
    // Cancelled from outside (shutdown): the accounting object's own
    // clean-up finishes the request (see the destructor).
    if (e.code() == asio::error::operation_aborted) throw;
    error_ = failed_ = true;
    error_type_ = "InternalError";
    upstream_message_.reset();
    log_->error("{} stream failed: {}", protocol_->log_name(), e.what());
  } catch (const std::exception& e) {
    error_ = failed_ = true;
    error_type_ = "InternalError";
    upstream_message_.reset();
    log_->error("{} stream failed: {}", protocol_->log_name(), e.what());
  }
  client_left_ = out.client_gone();
  co_await final_step();
}

asio::awaitable<bool> StreamRelay::send(http::StreamWriter& out, const std::string& bytes) {
  if (bytes.empty()) co_return !out.client_gone();
  const bool written = co_await out.write(bytes);
  delivered_ = delivered_ || written;
  co_return written;
}

asio::awaitable<bool> StreamRelay::send_framed(http::StreamWriter& out, const std::string& bytes) {
  // (Each result is awaited into a name: GCC 12 miscompiles a co_await in
  // a condition here.)
  bool sent = co_await send(out, bytes);
  // One piece at a time, each written before the next is made: the loop
  // serves others between them, and no more than a piece is held.
  while (sent && framing_->has_pieces()) {
    const std::string piece = framing_->next_piece();
    sent = co_await send(out, piece);
  }
  co_return sent;
}

// GCC 12's false -Wmismatched-new-delete on this coroutine's frame (base/coroutine_frames.h).
LUMARO_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<void> StreamRelay::relay(http::StreamWriter& out) {
  const auto& cfg = *plan_.cfg;
  current_ = std::move(plan_.first);  // the plan's copy is not read again
  framing_->start_attempt(current_.convert, current_.model);
  int retries = 0;
  bool backup_tried = plan_.first_is_backup;
  backup_used_ = plan_.first_is_backup;
  bool attempted = false;
  auto executor = co_await asio::this_coro::executor;

  std::optional<http::ClientError> failure;
  for (;;) {
    failure.reset();
    {
      // Every attempt after the first (a retry, the backup) on a new connection.
      http::Client client(executor, services_.upstream_pool);
      auto request = upstream_request(current_);
      request.fresh_connection = attempted;
      attempted = true;
      auto opened = co_await client.open_stream(std::move(request));
      if (!opened) {
        failure = opened.error();
      } else {
        http::ResponseStream& stream = opened.value();
        if (stream.status() >= 400) {
          error_ = true;
          status_code_ = stream.status();
          upstream_message_ = std::string();
          auto body = co_await stream.read_prefix(MAX_ERROR_BODY_BYTES);
          std::string text = body ? body.value() : std::string();
          log_->error("{} stream upstream {}: {}", protocol_->log_name(), status_code_, provider_words(current_, text));
          if (protocol_->status_fails_over(status_code_)) {
            services_.routing.handle_failover(cfg, acct_->target_model, acct_->context,
                                              "HTTP " + std::to_string(status_code_), 0, acct_->provider);
          }
          // The provider's own error type and message, in the client's
          // error frame whichever protocol the provider spoke; a long body
          // is read off the loop.
          auto read = [&text] { return protocol::read_upstream_error(text); };
          std::optional<protocol::UpstreamError> said = co_await body_work(text.size(), std::move(read));
          co_await send_framed(out, framing_->upstream_error_frame(status_code_, said));
          co_return;
        }
        if (framing_->passes_through()) failure = co_await relay_raw(out, stream);
        else failure = co_await relay_converted(out, stream);
        if (!failure) co_return;
      }
    }
    if (!is_transient(failure->kind) || relayed_) break;
    if (retries < protocol_->transient_retries()) {
      ++retries;
      double delay = retry_delay(retries);
      log_->warn("{} stream transient error {}/{} ({} {}), retrying in {:.1f}s", protocol_->log_name(), retries,
                 protocol_->transient_retries(), http::to_string(failure->kind), base::log_safe(failure->message),
                 delay);
      co_await services_.scheduling.sleep(delay);
      continue;
    }
    if (backup_tried) break;
    backup_tried = true;
    auto backup = plan_.backup ? plan_.backup() : std::nullopt;
    if (!backup) break;
    log_->info("{} stream failover: {}@{} → {}@{} ({} {})", protocol_->log_name(), base::log_safe(acct_->target_model),
               acct_->provider, base::log_safe(backup->model), backup->provider.empty() ? "auto" : backup->provider,
               http::to_string(failure->kind), base::log_safe(failure->message));
    current_ = std::move(*backup);
    backup_used_ = true;
    framing_->start_attempt(current_.convert, current_.model);
    retries = 0;
  }
  co_await give_up(out, *failure);
}
LUMARO_COROUTINE_FRAME_WARNING_ON

// Passed through, the upstream's own bytes go out (its line ends too), each
// event as soon as its blank line arrives.
asio::awaitable<std::optional<http::ClientError>> StreamRelay::relay_raw(http::StreamWriter& out,
                                                                         http::ResponseStream& stream) {
  // The unfinished event.
  std::string pending;
  for (;;) {
    auto line = co_await stream.read_raw_line(MAX_STREAM_LINE_BYTES);
    if (!line) co_return line.error();
    if (!line.value()) {
      std::string tail = framing_->on_end();
      // An event the upstream cut off is not passed on.
      if (upstream_failed()) pending.clear();
      pending += tail;
      co_await end_of_stream(out, pending);
      co_return std::nullopt;
    }
    relaying();
    const std::string& bytes = *line.value();
    const std::string_view text = without_line_end(bytes);
    std::string added = framing_->on_line(text);
    pending += bytes;
    pending += added;
    // An error event ends the stream; a blank line ends an event.
    if (upstream_failed()) {
      co_await send(out, pending);
      co_return std::nullopt;
    }
    if (text.empty()) {
      const bool sent = co_await send(out, pending);
      if (!sent) co_return std::nullopt;
      pending.clear();
    } else if (auto held = past_bounds(pending, "event")) {
      // Each line is bounded, an event of endless lines would not be.
      co_return held;
    }
  }
}

// Converted, the framing's bytes go out, each frame as soon as it is whole.
asio::awaitable<std::optional<http::ClientError>> StreamRelay::relay_converted(http::StreamWriter& out,
                                                                               http::ResponseStream& stream) {
  std::string pending;
  // The bytes of `pending` already known to hold no frame end: only what a
  // line adds is searched, so the cost stays linear however long the
  // upstream goes without finishing a frame.
  std::size_t searched = 0;
  for (;;) {
    auto line = co_await stream.read_line(MAX_STREAM_LINE_BYTES);
    if (!line) co_return line.error();
    if (!line.value()) {
      std::string tail = framing_->on_end();
      // A frame the upstream cut off is not passed on.
      if (upstream_failed()) pending.resize(framing_->complete_prefix(pending));
      pending += tail;
      co_await end_of_stream(out, pending);
      co_return std::nullopt;
    }
    relaying();
    pending += framing_->on_line(*line.value());
    // An error event ends the stream: its frame is the last one.
    if (upstream_failed()) {
      co_await send_framed(out, pending);
      co_return std::nullopt;
    }
    // Whole events go out as soon as they are complete. A frame ends in at
    // most two bytes, so the search starts one byte back.
    const std::size_t from = searched > 0 ? searched - 1 : 0;
    const std::size_t n = framing_->complete_prefix(std::string_view(pending).substr(from));
    std::string ready;
    if (n > 0) {
      ready = pending.substr(0, from + n);
      pending.erase(0, from + n);
    }
    // What the framing writes a piece at a time follows all it returned.
    if (framing_->has_pieces()) ready += std::exchange(pending, {});
    searched = pending.size();
    if (!ready.empty() || framing_->has_pieces()) {
      const bool sent = co_await send_framed(out, ready);
      if (!sent) co_return std::nullopt;
    }
    // What the framing carries on of lines that never end their event, and
    // what it holds back of the answer.
    if (auto held = past_bounds(pending, "frame")) co_return held;
  }
}

std::optional<http::ClientError> StreamRelay::past_bounds(const std::string& pending, std::string_view unit) const {
  if (pending.size() > MAX_STREAM_EVENT_BYTES) {
    return http::ClientError{http::ErrorKind::response_too_large,
                             fmt::format("{} of the stream longer than {} bytes", unit, MAX_STREAM_EVENT_BYTES)};
  }
  if (pending.size() + framing_->held_bytes() > MAX_ANSWER_BYTES) {
    return http::ClientError{http::ErrorKind::response_too_large,
                             fmt::format("answer held by the stream longer than {} bytes", MAX_ANSWER_BYTES)};
  }
  return std::nullopt;
}

void StreamRelay::relaying() {
  if (relayed_) return;
  relayed_ = true;
  release_request();
}

asio::awaitable<void> StreamRelay::end_of_stream(http::StreamWriter& out, const std::string& rest) {
  co_await send_framed(out, rest);
  // The first choice rests while its backup serves.
  if (backup_used_ && !upstream_failed())
    services_.routing.provider_cooldown(acct_->provider, acct_->target_model, CONNECT_COOLDOWN);
}

asio::awaitable<void> StreamRelay::give_up(http::StreamWriter& out, const http::ClientError& error) {
  const auto& cfg = *plan_.cfg;
  error_ = failed_ = true;
  error_type_ = std::string(http::to_string(error.kind));
  const std::string said = provider_words(current_, error.message);
  std::string text = said.empty() ? error_type_ : said;
  out_of_bounds_ = error.kind == http::ErrorKind::response_too_large;
  if (!out_of_bounds_) upstream_message_ = said;
  if (!protocol_->stream_failure_fails_over()) {
    log_->error("{} stream error: {} {}", protocol_->log_name(), error_type_, base::log_safe(text));
    co_await send_framed(out, framing_->failure_frame(text));
    co_return;
  }
  log_->error("{} stream error: {} {} (model={}, provider={})", protocol_->log_name(), error_type_,
              base::log_safe(text), base::log_safe(current_.model), current_.provider);
  if (error.kind == http::ErrorKind::response_too_large) {
    // An answer out of bounds says nothing about the provider's health.
  } else if (is_transient(error.kind)) {
    services_.routing.provider_cooldown(acct_->provider, acct_->target_model, CONNECT_COOLDOWN);
    services_.routing.handle_failover(cfg, acct_->target_model, acct_->context, text, CONNECT_COOLDOWN,
                                      acct_->provider);
  } else {
    services_.routing.handle_failover(cfg, acct_->target_model, acct_->context, text, 0, acct_->provider);
  }
  co_await send_framed(out, framing_->failure_frame(text));
}

void StreamRelay::release_request() {
  plan_.backup = nullptr;
  plan_.request.reset();
}

const CallRequest& StreamRelay::sent_request(std::optional<CallRequest>& rebuilt) const {
  if (plan_.request) return *plan_.request;
  // Where the client's own body went out, the bytes sent hold what the
  // estimate reads of it; a converted forward keeps its own body.
  rebuilt.emplace();
  if (current_.client_body) {
    if (auto body = base::json::parse_object(current_.payload.view())) rebuilt->body = std::move(*body);
  }
  return *rebuilt;
}

bool StreamRelay::upstream_failed() {
  if (framing_->failure_kind().empty()) return false;
  if (!failed_) {
    error_ = failed_ = true;
    log_->error("{} stream upstream failure: {} {} (model={}, provider={})", protocol_->log_name(),
                framing_->failure_kind(), provider_words(current_, framing_->failure_message()),
                base::log_safe(current_.model), current_.provider);
  }
  return true;
}

// GCC 12's false -Wmismatched-new-delete on this coroutine's frame (base/coroutine_frames.h).
LUMARO_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<void> StreamRelay::final_step() {
  auto usage = framing_->usage();
  if (client_left_ && !delivered_ && !error_ && framing_->failure_kind().empty()) {
    // The client left before the answer's first byte: the request was
    // cancelled, not served. Only what the provider reported is recorded.
    Outcome o = acct_->failure("Cancelled");
    o.model = backup_used_ ? current_.model : acct_->target_model;
    o.provider = backup_used_ ? current_.provider : acct_->provider;
    if (usage != protocol::NormalizedUsage{}) o.take_usage(usage);
    log_->info("{} stream cancelled: the client left before the first byte (model={}, provider={})",
               protocol_->log_name(), base::log_safe(o.model), o.provider);
    co_await acct_->finish(std::move(o));
    co_return;
  }
  if (protocol_->judges_stream_by_counts() && !out_of_bounds_) {
    error_ = usage.input_tokens == 0 && usage.output_tokens == 0;
    error_type_ = error_ ? "stream_empty_response" : "";
    status_code_ = 0;
  }
  // A stream the upstream failed is an error whatever its counts.
  if (!framing_->failure_kind().empty()) {
    error_ = true;
    error_type_ = framing_->failure_kind();
    status_code_ = 0;
    upstream_message_ = provider_words(current_, framing_->failure_message());
  } else if (error_ && error_type_ == "stream_empty_response") {
    upstream_message_ = std::string();
  }
  Outcome o;
  o.status = error_ ? "error" : "success";
  o.error_type = !error_type_.empty() ? error_type_ : status_code_ ? "http_" + std::to_string(status_code_) : "";
  o.model = backup_used_ ? current_.model : acct_->target_model;
  o.provider = backup_used_ ? current_.provider : acct_->provider;
  o.keeps_compression = !failed_;
  if (error_ && upstream_message_)
    o.upstream_failure = stats::UpstreamFailure{o.error_type, http::address_of(current_.url), *upstream_message_};
  // What the provider reported stays, also on a stream that failed after
  // it (the provider bills it); the prompt is estimated only for a served
  // stream, never for one that failed before its provider said anything.
  if (!error_ || usage != protocol::NormalizedUsage{}) o.take_usage(usage);
  if (!error_ && o.input_tokens == 0) {
    // Reads the request (or the bytes sent) again: a large one off the loop.
    auto estimate = [this, &o] {
      std::optional<CallRequest> rebuilt;
      estimate_input(o, protocol_->stream_prompt_text(current_, sent_request(rebuilt)));
    };
    co_await body_work(current_.payload.size(), std::move(estimate));
  }
  if (!error_ && o.output_tokens == 0) {
    std::string generated = framing_->generated_text();
    if (!generated.empty()) {
      auto count = [&generated, &o] { return token_counter::get_counter().count(generated, o.model).tokens; };
      // A long answer is counted on the worker pool, not on the loop.
      if (generated.size() > COUNT_ON_LOOP_MAX) o.output_tokens = co_await base::run_blocking(count);
      else o.output_tokens = count();
    }
  }
  if (!error_) services_.routing.handle_success(*plan_.cfg, acct_->target_model, acct_->context);
  co_await acct_->finish(std::move(o));
}
LUMARO_COROUTINE_FRAME_WARNING_ON

}  // namespace lumaro::proxy
