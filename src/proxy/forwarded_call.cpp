#include "proxy/forwarded_call.h"

#include "base/blocking.h"
#include "base/coroutine_frames.h"
#include "base/excerpt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "http/secure_url.h"
#include "proxy/stream_relay.h"
#include "proxy/upstream.h"
#include "token_counter/counter.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>

#include <exception>
#include <functional>

namespace lumaro::proxy {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

std::string kind_name(const http::ClientError& e) { return std::string(http::to_string(e.kind)); }

// A Chat provider's 200 answer that holds an error object and no choices is
// an upstream error: its status becomes 502 and its error text is returned.
// `parsed` is the answer's one parse.
std::optional<std::string> chat_error_answer(const Forward& sent, http::ClientResponse& response,
                                             const std::optional<bj::object>& parsed) {
  if (response.status >= 400 || !sent.url.ends_with("/chat/completions") || !parsed) return std::nullopt;
  const bj::value* error = parsed->if_contains("error");
  const bj::array* choices = base::json::get_array(*parsed, "choices");
  if (!error || error->is_null() || (choices && !choices->empty())) return std::nullopt;
  response.status = 502;
  const bj::object* object = error->if_object();
  std::string message = object ? base::json::get_string(*object, "message")
                               : (error->is_string() ? std::string(error->get_string()) : std::string());
  return message.empty() ? base::json::dump(*error) : message;
}

// A successful answer's body parsed, once, where its size says; nothing for
// an error status or a body that is no JSON object.
asio::awaitable<std::optional<bj::object>> parse_answer(const http::ClientResponse& response) {
  if (response.status >= 400) co_return std::nullopt;
  auto parse = [&response] { return base::json::parse_object(response.body); };
  co_return co_await body_work(response.body.size(), std::move(parse));
}

// The client's body in an arena of its own, which the request keeps:
// parsing it is a run of pointer bumps, and dropping it frees a few blocks
// without walking the tree. The tree points at the arena plainly (a shared
// resource would cost a counted reference per node, and a walk of the
// whole tree to drop it). The first block is sized from the text, not
// rounded up to a power of two: a parsed agent request takes about 1.3
// times its text, and a 130 KB body would otherwise hold 384 KB in two
// blocks. A body that needs more continues in blocks of the arena's own.
class BodyArena final : public bj::memory_resource {
 public:
  explicit BodyArena(std::size_t size)
      : first_(std::make_unique_for_overwrite<unsigned char[]>(size)), arena_(first_.get(), size) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override { return arena_.allocate(n, align); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }

  std::unique_ptr<unsigned char[]> first_;
  bj::monotonic_resource arena_;
};

std::size_t arena_size(std::size_t text_size) { return text_size + text_size / 2 + 1024; }

}  // namespace
}  // namespace lumaro::proxy

// Every node of a body parsed into a BodyArena lives in it, and the arena
// frees nothing one node at a time: dropping the body frees its blocks
// without first walking the whole tree (on the loop, where a call ends).
template <>
struct boost::json::is_deallocate_trivial<lumaro::proxy::BodyArena> {
  static constexpr bool value = true;
};

namespace lumaro::proxy {
namespace {

struct ParsedBody {
  std::unique_ptr<BodyArena> arena;
  bj::object body;  // in `arena`
};

// As deep as base::json::parse allows.
std::optional<ParsedBody> parse_client_body(std::string_view text) {
  auto arena = std::make_unique<BodyArena>(arena_size(text.size()));
  boost::system::error_code ec;
  bj::parse_options options;
  options.max_depth = base::json::MAX_PARSE_DEPTH;
  bj::value v = bj::parse(text, ec, bj::storage_ptr(arena.get()), options);
  if (ec || !v.is_object()) return std::nullopt;
  bj::object body = std::move(v.get_object());
  return ParsedBody{std::move(arena), std::move(body)};
}

// The request has somewhere to go: the provider had a URL for the protocol.
// Without one the URL is only the path the front end appended.
bool has_target(const Forward& f) { return !f.url.empty() && f.url.front() != '/'; }

// The call was cancelled (its client left): it must not go on to another
// attempt, nor record the cancelled attempt as an upstream failure.
asio::awaitable<void> stop_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Runs a call from its slot on; any failure other than cancellation is
// answered by `on_failure` with the error's text.
asio::awaitable<http::Reply> guarded(const std::function<asio::awaitable<http::Reply>()>& call,
                                     const std::function<asio::awaitable<http::Reply>(std::string error)>& on_failure) {
  std::string failure;
  try {
    co_return co_await call();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return co_await on_failure(std::move(failure));
}

// The backup's request after the first choice failed, or nothing.
std::optional<Forward> backup_of(const ProxyServices& s, const ClientProtocol& p, const config::AppConfig& cfg,
                                 const router::RoutingContext& routing, const RequestAccounting& acct,
                                 const CallRequest& request) {
  if (!p.switches_to_backup()) return std::nullopt;
  auto backup = s.routing.backup_for(cfg, acct.target_model, acct.context, acct.provider, routing);
  if (backup.model.empty()) return std::nullopt;
  auto built = p.forward(cfg, request, backup.model, backup.provider, true);
  if (!built) {
    base::logger(std::string(p.logger()))
        ->warn("Backup {}@{} skipped: {}", base::log_safe(backup.model), backup.provider,
               base::log_safe(built.error().message));
    return std::nullopt;
  }
  Forward f = std::move(*built);
  if (f.provider.empty()) f.provider = cfg.get_provider_name(backup.model);
  if (!has_target(f)) {
    // The key of a provider goes to that provider's URLs only.
    base::logger(std::string(p.logger()))
        ->warn("Backup {}@{} skipped: no URL for the protocol", base::log_safe(f.model), f.provider);
    return std::nullopt;
  }
  return f;
}

// Serves `call` unless `client_gone` completes first. Then the call is
// cancelled wherever it waits (routing, the queue for its slot, the
// upstream), goes no further (no retry, no backup), and its accounting
// records it as cancelled and gives back its place or slot as the call goes;
// the connection is cut. A stream's call ends with its answer's start: from
// there its producer watches the client.
asio::awaitable<http::Reply> unless_client_gone(asio::awaitable<http::Reply> call, const ClientGone& client_gone,
                                                const base::Logger& log) {
  if (!client_gone) co_return co_await std::move(call);
  std::optional<http::Reply> reply;
  std::exception_ptr failure;
  auto run = [&reply, &failure](asio::awaitable<http::Reply> started) -> asio::awaitable<void> {
    try {
      reply.emplace(co_await std::move(started));
    } catch (...) {
      failure = std::current_exception();
    }
  };
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (run(std::move(call)) || client_gone());
  if (raced.index() == 1 && !reply) {
    // The wait for the client completes when cancelled too.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    log->info("Client disconnected before the answer; request given up");
    throw http::AbortConnection();
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*reply);
}

class ForwardedCall {
 public:
  ForwardedCall(const ProxyServices& s, std::shared_ptr<const ClientProtocol> protocol, Admission admission,
                CallRequest request)
      : s_(s),
        p_(std::move(protocol)),
        log_(base::logger(std::string(p_->logger()))),
        cfg_(std::move(admission.cfg)),
        acct_(std::move(admission.acct)),
        routing_(std::move(admission.routing)),
        request_(std::move(request)) {}

  asio::awaitable<http::Reply> run() {
    co_return co_await guarded(
        [this] { return forward(); },
        [this](std::string error) { return fail("InternalError", std::move(error), std::nullopt); });
  }

 private:
  // GCC 12's false -Wmismatched-new-delete on this coroutine's frame (base/coroutine_frames.h).
  LUMARO_COROUTINE_FRAME_WARNING_OFF
  asio::awaitable<http::Reply> forward() {
    const auto& cfg = *cfg_;
    request_.body["model"] = acct_->target_model;
    co_await compress();
    bool stream = base::json::get_bool(request_.body, "stream");
    // The forwarded body is built and written out where the body's size
    // says; the protocol and the configuration are immutable, and the
    // request is this call's alone.
    auto build = [this, &cfg]() -> std::variant<Forward, std::string, protocol::RequestRefusal> {
      try {
        auto built = p_->forward(cfg, request_, acct_->target_model, acct_->provider, false);
        if (!built) return std::move(built.error());
        return std::move(*built);
      } catch (const NoProviderUrl& e) {
        return std::string(e.what());
      }
    };
    auto built = co_await body_work(request_.text_size, std::move(build));
    if (auto* missing_url = std::get_if<std::string>(&built)) co_return co_await no_target(std::move(*missing_url));
    if (auto* refusal = std::get_if<protocol::RequestRefusal>(&built)) co_return co_await refuse(std::move(*refusal));
    Forward first = std::move(std::get<Forward>(built));
    if (!p_->counts_compression(first)) acct_->tokens_saved = 0;
    if (!p_->records_compression_ratio()) acct_->compression_ratio = 0.0;
    // A first choice without a URL for the protocol goes straight to its
    // backup: its key may go to no other host.
    std::optional<Forward> backup_sent;
    if (!has_target(first)) {
      auto backup = backup_forward();
      if (!backup) co_return co_await no_target(p_->missing_address(cfg, first.model, first.provider));
      log_->warn("{}@{} has no URL for the protocol; using {}@{}", base::log_safe(first.model), first.provider,
                 base::log_safe(backup->model), backup->provider);
      backup_sent.emplace(std::move(*backup));
    }
    if (stream) {
      if (backup_sent) co_return start_stream(std::move(*backup_sent), true);
      co_return start_stream(std::move(first), false);
    }

    // The request that was answered: the first, or the backup's. A pointer,
    // not a copy: each holds the whole body.
    const Forward* used = backup_sent ? &*backup_sent : &first;
    bool retried = backup_sent.has_value();
    auto result = co_await post_with_transient_retry(s_, *used, p_->transient_retries(), retry_log(), retried);
    co_await stop_if_cancelled();
    if (!result) {
      const auto& err = result.error();
      if (!is_transient(err.kind) || !p_->switches_to_backup() || retried)
        co_return co_await fail(kind_name(err), err.message, err.kind, used);
      s_.routing.handle_failover(cfg, acct_->target_model, acct_->context, err.message, CONNECT_COOLDOWN,
                                 acct_->provider);
      log_->info("Non-stream connect failover: {}@{} → backup ({} {})", base::log_safe(acct_->target_model),
                 acct_->provider, kind_name(err), base::log_safe(err.message));
      auto backup = backup_forward();
      if (!backup) co_return co_await fail(kind_name(err), err.message, err.kind, used);
      auto second = co_await post_with_transient_retry(s_, *backup, p_->transient_retries(), retry_log(), true);
      co_await stop_if_cancelled();
      if (!second)
        co_return co_await fail(kind_name(second.error()), second.error().message, second.error().kind, &*backup);
      result = std::move(second);
      used = &backup_sent.emplace(std::move(*backup));
      retried = true;
    }
    http::ClientResponse response = std::move(result.value());
    std::optional<bj::object> parsed = co_await parse_answer(response);
    auto answered_error = chat_error_answer(*used, response, parsed);

    if (response.status >= 400) {
      log_->error("{} non-stream upstream {} for {}@{}: {}", p_->log_name(), response.status,
                  base::log_safe(used->model), used->provider,
                  response.body.empty() ? "(empty)" : provider_words(*used, response.body));
      if (!routing_->get_request_modalities().empty() && response.status == 400) {
        log_->warn("Multimodal upstream 400 for {}@{}: not retrying, not poisoning failover state",
                   base::log_safe(used->model), used->provider);
      } else {
        s_.routing.handle_failover(cfg, acct_->target_model, acct_->context,
                                   p_->status_failover_message(response.status, provider_words(*used, response.body)),
                                   0, acct_->provider);
        if (!retried) {
          if (auto backup = backup_forward()) {
            log_->info("Non-stream retry: {}@{} → {}@{} (HTTP {})", base::log_safe(acct_->target_model),
                       acct_->provider, base::log_safe(backup->model),
                       backup->provider.empty() ? "auto" : backup->provider, response.status);
            auto second = co_await post_with_transient_retry(s_, *backup, p_->transient_retries(), retry_log(), true);
            co_await stop_if_cancelled();
            if (!second)
              co_return co_await fail(kind_name(second.error()), second.error().message, second.error().kind, &*backup);
            response = std::move(second.value());
            used = &backup_sent.emplace(std::move(*backup));
            retried = true;
            parsed = co_await parse_answer(response);
            answered_error = chat_error_answer(*used, response, parsed);
          }
        }
      }
    }
    co_return co_await answer(std::move(response), std::move(parsed), first, *used, retried, answered_error);
  }
  LUMARO_COROUTINE_FRAME_WARNING_ON

  asio::awaitable<void> compress() {
    const bj::array* messages = request_.messages();
    if (!messages || !acct_->entry() || !p_->sends_messages(*cfg_, acct_->target_model, acct_->provider)) co_return;
    const auto level = p_->compression_log_level();
    const auto skipped_level = level == spdlog::level::off ? level : spdlog::level::debug;
    try {
      auto result = co_await s_.compressor.compress(*acct_->entry(), acct_->label, *messages, acct_->target_model);
      if (result.skipped) co_return;
      // The compressed messages are copied into the request's arena, and
      // freed, where the body's size says.
      auto replace = [this, messages = std::move(result.messages)]() mutable {
        request_.replace_messages(std::move(messages));
        messages = {};
      };
      co_await body_work(request_.text_size, std::move(replace));
      acct_->tokens_saved = result.tokens_saved;
      acct_->compression_ratio = result.compression_ratio;
      log_->log(level, "Compress [{}] via [{}]: {}→{} (saved {}, {:.1f}%, {:.0f}ms)", result.profile_id,
                acct_->entry()->id, result.tokens_before, result.tokens_after, result.tokens_saved,
                result.compression_ratio * 100, result.latency_ms);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      log_->log(skipped_level, "Compression skipped: {}", e.what());
    } catch (const std::exception& e) {
      log_->log(skipped_level, "Compression skipped: {}", e.what());
    }
  }

  RetryLog retry_log() const { return RetryLog{p_->logger(), p_->transient_retry_wording()}; }

  std::optional<Forward> backup_forward() { return backup_of(s_, *p_, *cfg_, *routing_, *acct_, request_); }

  http::Reply start_stream(Forward first, bool first_is_backup) {
    RelayPlan plan;
    plan.cfg = cfg_;
    plan.first = std::move(first);
    plan.first_is_backup = first_is_backup;
    // The stream's producer owns everything the backup is built from.
    auto request = std::make_shared<const CallRequest>(std::move(request_));
    plan.request = request;
    plan.backup = [s = &s_, p = p_, cfg = cfg_, routing = routing_, request, acct = acct_.get()] {
      return backup_of(*s, *p, *cfg, *routing, *acct, *request);
    };
    auto relay = std::make_shared<StreamRelay>(s_, std::move(acct_), p_, std::move(plan));
    http::StreamResponse response;
    response.status = 200;
    response.headers = p_->stream_headers();
    // An SSE comment, which every reader skips: a client that left while the
    // upstream has not begun is found at once, and its call ends.
    response.probe = ":\n\n";
    response.producer = [relay](http::StreamWriter& out) -> asio::awaitable<void> { co_await relay->run(out); };
    return response;
  }

  // The answer in one piece, and its accounting.
  // `parsed`: the answer's one parse; `answered_error`: the error a 200
  // answer held (now a 502).
  asio::awaitable<http::Reply> answer(http::ClientResponse response, std::optional<bj::object> parsed,
                                      const Forward& first, const Forward& used, bool retried,
                                      const std::optional<std::string>& answered_error) {
    Outcome o;
    o.model = used.model;
    o.provider = used.provider;
    o.latency_ms = acct_->elapsed_ms();
    if (response.status >= 400) {
      o.status = "error";
      o.error_type = answered_error ? "upstream_error" : "http_" + std::to_string(response.status);
      o.upstream_failure = stats::UpstreamFailure{o.error_type, http::address_of(used.url),
                                                  answered_error ? provider_words(used, *answered_error) : ""};
      if (!p_->error_records_compression()) acct_->tokens_saved = 0;
      co_await acct_->finish(std::move(o));
      if (answered_error) co_return p_->error(502, "api_error", "Upstream error: " + *answered_error);
      // A converted error body is read and rewritten where its size says.
      auto rewrite = [this, &response, &used] { return p_->error_answer(std::move(response), used.convert); };
      co_return co_await body_work(used.convert ? response.body.size() : 0, std::move(rewrite));
    }

    // A converted answer is rebuilt where its size says.
    const std::size_t answer_size = used.convert ? response.body.size() : 0;
    auto read_it = [this, &response, &parsed, &used] {
      return p_->read_answer(std::move(response), parsed ? &*parsed : nullptr, used.convert, request_);
    };
    auto read = co_await body_work(answer_size, std::move(read_it));
    if (!read) {
      if (p_->unreadable_answer_fails()) co_return co_await fail("ConversionError", read.error().message, std::nullopt);
      // The client must never get the other protocol's answer, nor one it
      // cannot read, with status 200.
      log_->error("Answer of {}@{} cannot be read: {}", base::log_safe(used.model), used.provider,
                  read.error().message);
      o.status = "error";
      o.error_type = "ConversionError";
      co_await acct_->finish(std::move(o));
      co_return p_->failure_reply(used.model, used.provider, "the upstream answer could not be read");
    }
    o.take_usage(read->usage);
    if (o.input_tokens == 0) {
      auto estimate = [this, &first, &o] {
        if (auto text = p_->prompt_text(first, request_)) estimate_input(o, *text);
      };
      co_await body_work(request_.text_size, std::move(estimate));
    }
    const std::string& content = read->response.body;
    if (o.output_tokens == 0 && read->estimate_output && !content.empty()) {
      auto count = [&content, &used] {
        return token_counter::get_counter().count(base::utf8::sanitize(content), used.model).tokens;
      };
      // A large answer is counted off the loop; the answer and the forward
      // outlive the wait.
      if (content.size() > COUNT_ON_LOOP_MAX) o.output_tokens = co_await base::run_blocking(count);
      else o.output_tokens = count();
    }
    if (!retried) s_.routing.handle_success(*cfg_, acct_->target_model, acct_->context);
    co_await acct_->finish(std::move(o));
    co_return std::move(read->response);
  }

  // Any failure after the slot was taken; `called`: the forward whose call
  // failed with `kind`.
  asio::awaitable<http::Reply> fail(std::string kind_word, std::string message, std::optional<http::ErrorKind> kind,
                                    const Forward* called = nullptr) {
    message = called ? provider_words(*called, message) : base::text::masked_excerpt(message);
    std::string text = message.empty() ? kind_word : message;
    log_->error("{} upstream error: {} {} (model={}, provider={}, classify={})", p_->log_name(), kind_word,
                base::log_safe(text), base::log_safe(acct_->target_model), acct_->provider, acct_->label);
    // An answer too large to take says nothing about the provider's health.
    const bool judged = kind != http::ErrorKind::response_too_large;
    if (int seconds = judged ? p_->provider_cooldown(kind) : 0)
      s_.routing.provider_cooldown(acct_->provider, acct_->target_model, seconds);
    Outcome o = acct_->failure(kind_word);
    if (judged && kind && called)
      o.upstream_failure = stats::UpstreamFailure{kind_word, http::address_of(called->url), message};
    std::string target = acct_->target_model, provider = acct_->provider, context = acct_->context;
    co_await acct_->finish(std::move(o));
    if (judged) s_.routing.handle_failover(*cfg_, target, context, text, p_->failover_cooldown(kind), provider);
    co_return p_->failure_reply(target, provider, text);
  }

  // The chosen provider has no URL for the protocol the request needs, and
  // no other host may get its key; `text` says so. That is the user's
  // setting to change, not an outage: a 400 in the client's shape, which no
  // client retries (a retry meets the same setting). A main model that no
  // provider serves is answered with where to choose another.
  asio::awaitable<http::Reply> no_target(std::string text) {
    const bool unserved_main = is_unserved_main_model(acct_->target_model);
    if (unserved_main) text = config::unserved_main_model_message(acct_->target_model);
    log_->error("{} {} (classify={})", p_->log_name(), base::log_safe(text), acct_->label);
    co_await acct_->finish(acct_->failure("no_provider_url"));
    if (unserved_main) co_return p_->error(400, "invalid_request_error", text, "main_model_not_served");
    co_return p_->error(400, "invalid_request_error", text);
  }

  // The client's request cannot be sent in the provider's protocol without
  // losing part of it: a 400 of the client's protocol, which says nothing
  // about the provider's health.
  asio::awaitable<http::Reply> refuse(protocol::RequestRefusal refusal) {
    log_->warn("{} request refused for {}@{}: {}", p_->log_name(), base::log_safe(acct_->target_model), acct_->provider,
               base::log_safe(refusal.message));
    co_await acct_->finish(acct_->failure("conversion_refused"));
    co_return p_->error(400, "invalid_request_error", refusal.message);
  }

  bool is_unserved_main_model(const std::string& model) const {
    const std::string name = base::text::lower(model);
    for (const auto& unserved : cfg_->unserved_main_models())
      if (unserved.model == name) return true;
    return false;
  }

  const ProxyServices& s_;
  std::shared_ptr<const ClientProtocol> p_;
  base::Logger log_;
  ConfigPtr cfg_;
  std::unique_ptr<RequestAccounting> acct_;
  std::shared_ptr<router::RoutingContext> routing_;
  CallRequest request_;
};

}  // namespace

asio::awaitable<http::Reply> serve_call(const ProxyServices& s, std::shared_ptr<const ClientProtocol> protocol,
                                        std::string key, std::string peer, std::string raw_body,
                                        ClientGone client_gone) {
  const std::size_t text_size = raw_body.size();
  // A parsed request, and what routing reads of its messages: it borrows
  // them, and they stay where they are when the request moves.
  struct Read {
    CallRequest request;
    std::unique_ptr<const router::RequestView> view;
  };
  // The text is parsed, its messages walked once for routing, and the text
  // freed where the body's size says, in one step: a long call should not
  // hold the text, and a large one is neither read nor freed on the loop.
  auto read = [text = std::move(raw_body), protocol]() mutable -> std::variant<http::Reply, Read> {
    auto parsed = parse_client_body(text);
    std::string().swap(text);
    if (!parsed) return invalid_json();
    // A "stream" that is not a boolean would leave the answer's shape to
    // chance: the upstream could stream what the client reads in one piece.
    if (const bj::value* flag = parsed->body.if_contains("stream"); flag && !flag->is_bool() && !flag->is_null())
      return protocol->error(400, "invalid_request_error", "'stream' must be a boolean");
    Read read{protocol->read_request(std::move(parsed->body)), nullptr};
    read.request.storage.arena = std::move(parsed->arena);  // a fresh request has none of its own
    static const bj::array no_messages;
    const bj::array* listed = read.request.messages();
    read.view = std::make_unique<const router::RequestView>(listed ? *listed : no_messages);
    return read;
  };
  auto read_body = co_await body_work(text_size, std::move(read));
  if (auto* refusal = std::get_if<http::Reply>(&read_body)) co_return std::move(*refusal);
  Read& body = std::get<Read>(read_body);
  CallRequest request = std::move(body.request);
  request.text_size = text_size;
  const auto log = base::logger(std::string(protocol->logger()));
  // From the road's first step to the answer's start, the call races its
  // client: a request whose client leaves while it routes, waits for its slot
  // or waits for the upstream is never (further) sent.
  auto admit_and_forward = [&]() -> asio::awaitable<http::Reply> {
    bool stream = base::json::get_bool(request.body, "stream");
    auto admitted = co_await admit(s, *protocol, std::move(key), peer, stream, *body.view,
                                   base::json::get_string(request.body, "model"));
    body.view.reset();
    if (auto* refusal = std::get_if<http::Reply>(&admitted)) co_return std::move(*refusal);
    co_return co_await forward_call(s, std::move(protocol), std::move(std::get<Admission>(admitted)),
                                    std::move(request));
  };
  co_return co_await unless_client_gone(admit_and_forward(), client_gone, log);
}

asio::awaitable<http::Reply> forward_call(const ProxyServices& services, std::shared_ptr<const ClientProtocol> protocol,
                                          Admission admission, CallRequest request) {
  ForwardedCall call(services, std::move(protocol), std::move(admission), std::move(request));
  co_return co_await call.run();
}

}  // namespace lumaro::proxy
