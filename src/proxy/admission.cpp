/*
 * Runs each proxied request through admission. It authenticates the key and turns failures into
 * protocol-shaped refusals, logging unknown keys at a limited rate. It then checks the entry's
 * protocol, counts the request in flight, resolves the model, checks time control, picks a
 * provider and waits for a scheduling slot. After accounting starts, each refusal first closes the
 * accounting record through a finish_ call. A successful pass returns an Admission that holds the
 * configuration snapshot, the accounting object with its slot, and the routing context.
 */
#include "proxy/admission.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "proxy/upstream.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace lumaro::proxy {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// An empty set reads as plain "text"; otherwise the names are joined in the set's iteration order,
// for example "image, audio".
std::string format_modalities(const router::Modalities& modalities) {
  if (modalities.empty()) return "text";
  std::vector<std::string> names(modalities.begin(), modalities.end());
  return base::text::join(names, ", ");
}

}  // namespace

// With no entry the answer is a fixed 401, coded invalid_api_key only for protocols that use
// codes. For an entry that is not active, status, type and message come from the entry's state.
http::Reply refuse_key(const ClientProtocol& p, const EntryPtr& known, bool stream) {
  if (!known) return p.error(401, "authentication_error", "Invalid API key", p.coded() ? "invalid_api_key" : "");
  int status = stats::entry_http_status(*known);
  std::string type = stats::entry_error_type(*known);
  std::string message = stats::entry_status_message(*known);
  std::string code = p.coded() ? type : std::string();
  // Only a 403 to a streaming request becomes an event stream with status 200; every other refusal
  // stays a plain error reply.
  if (stream && status == 403) {
    // A streaming client reads its refusal as an event.
    http::StreamResponse s;
    s.status = 200;
    s.headers = {
        {"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"X-KATO-Token-Status", known->status}};
    std::string frame = p.stream_refusal(type, message, code);
    // The frame is captured by value, so the producer still owns its bytes after refuse_key has
    // returned.
    s.producer = [frame](http::StreamWriter& out) -> asio::awaitable<void> { co_await out.write(frame); };
    return s;
  }
  auto r = p.error(status, type, message, code);
  r.headers.emplace_back("X-KATO-Token-Status", known->status);
  return r;
}

void UnknownKeyWarnings::refused(const ClientProtocol& p, std::string_view peer, bool key_given) {
  const double now = clock_.monotonic();
  // For a protocol seen for the first time, try_emplace inserts a default Last and first is true,
  // so that refusal always warns even though at is 0.
  auto [at, first] = last_.try_emplace(std::string(p.record_name()));
  Last& last = at->second;
  // A refusal within 60 seconds of the last warning is only counted. Example: a warning at t=0 and
  // refusals at 10 and 30 give a count of 2, so a refusal at 61 warns with "(2 more …)" and resets
  // the count.
  if (!first && now - last.at < INTERVAL_SECONDS) {
    ++last.left_out;
    return;
  }
  std::string left_out;
  if (last.left_out > 0) left_out = fmt::format(" ({} more such refusals since the last warning)", last.left_out);
  last = Last{now, 0};
  // The peer address is logged, never the key.
  const std::string from = peer.empty() ? std::string("an unknown address") : std::string(peer);
  if (key_given) {
    base::logger(std::string(p.logger()))
        ->warn(
            "Refused a request from {} (protocol {}): its gateway key matches no entry; the agent may still hold "
            "an old or deleted key{}",
            from, p.record_name(), left_out);
  } else {
    base::logger(std::string(p.logger()))
        ->warn("Refused a request from {} (protocol {}): it sent no gateway key{}", from, p.record_name(), left_out);
  }
}

http::Response invalid_json() { return http::Response{400, {}, "Invalid JSON"}; }

// The scheme match is exact and case-sensitive. "bearer x" or "Basic x" yields an empty key. The
// rest of the header is taken verbatim, including any further spaces.
std::string bearer_key(const http::Request& request) {
  auto auth = request.header("authorization");
  constexpr std::string_view SCHEME = "Bearer ";
  if (!auth || !auth->starts_with(SCHEME)) return {};
  return std::string(auth->substr(SCHEME.size()));
}

std::string category_context(std::string_view label) {
  // 10 and 4 are the lengths of the two prefixes: "cache_cat_7" gives "7" and "cat_42" gives "42".
  if (label.starts_with("cache_cat_")) return std::string(label.substr(10));
  if (label.starts_with("cat_")) return std::string(label.substr(4));
  return {};
}

asio::awaitable<std::variant<http::Reply, Admission>> admit(const ProxyServices& s, const ClientProtocol& p,
                                                            std::string key, std::string_view peer, bool stream,
                                                            const router::RequestView& request, std::string hint) {
  auto log = base::logger(std::string(p.logger()));
  EntryPtr entry = co_await s.entries.authenticate(key);
  if (!entry) {
    // A failed authentication is looked up again to tell a known but inactive entry from an
    // unknown key. Only unknown keys are logged, and only when a warner is configured.
    EntryPtr known = co_await s.entries.lookup(key);
    if (!known && s.unknown_keys) s.unknown_keys->refused(p, peer, !key.empty());
    co_return refuse_key(p, known, stream);
  }
  // This check comes before any accounting, so this refusal leaves no in-flight count to undo.
  if (!p.accepts(entry->protocol)) {
    co_return p.error(
        400, "invalid_request_error",
        fmt::format("Entry '{}' is configured for {}, not {}", entry->id, entry->protocol, p.accepted_name()), "");
  }

  Admission a;
  // One snapshot serves every later step, so routing, provider choice and scheduling all see the
  // same configuration.
  a.cfg = s.configuration.snapshot();
  const auto& cfg = *a.cfg;
  a.acct = std::make_unique<RequestAccounting>(s, std::string(p.record_name()));
  auto& acct = *a.acct;
  acct.map_classification = !p.label_is_classification();
  // From here on, each early return closes the record through finish_refused or
  // finish_queue_timeout.
  acct.count_in(entry);

  acct.start_clock();
  a.routing = std::make_shared<router::RoutingContext>();
  // Fail-over and load balancing pass over candidates this request could
  // not be sent to.
  a.routing->set_address_check(p.address_check());
  router::RoutingResult routed;
  {
    // The routing client lives only in this block and is gone before scheduling begins.
    http::Client routing_client(co_await asio::this_coro::executor, s.upstream_pool);
    routed = co_await s.routing.resolve_model(cfg, request, routing_client, entry.get(), hint, *a.routing);
  }
  acct.target_model = routed.target_model;
  acct.label = routed.label;
  acct.domain = routed.domain;

  if (routed.label == "entry_specific_time_blocked") {
    log->warn("specific_model blocked by time_control: {} (entry={})", entry->routing_provider, entry->id);
    acct.finish_refused();
    co_return p.error(403, "time_control_blocked",
                      fmt::format("Provider '{}' 已被时段管控停用，当前时段不可用。请在 Dashboard 调整 Provider "
                                  "时段管控配置或更换入口的指定模型。",
                                  entry->routing_provider),
                      "time_control_blocked");
  }
  // An empty target model means no configured model accepts the request's modalities.
  if (routed.target_model.empty()) {
    std::string modalities = format_modalities(a.routing->get_request_modalities());
    log->error("No configured model supports multimodal request for entry={} (modalities={}, label={})", entry->id,
               modalities, routed.label);
    acct.finish_refused();
    co_return p.error(400, "invalid_request_error",
                      fmt::format("No configured model supports this request's modalities ({}). Configure a "
                                  "multimodal-capable model in the Dashboard.",
                                  modalities),
                      "");
  }

  acct.context = category_context(routed.label);
  // A backup chosen during routing wins over the label's preferred provider. The resolved provider
  // name falls back to the chosen key when the configuration gives none.
  std::string preferred = a.routing->get_selected_backup_provider();
  if (preferred.empty()) preferred = router::preferred_provider_for_label(cfg, routed.label);
  acct.provider = s.routing.select_healthy_provider(cfg, routed.target_model, preferred, *a.routing);
  std::string actual = cfg.get_provider_name(routed.target_model, acct.provider);
  if (actual.empty()) actual = acct.provider;
  // This second time-control check applies to the provider actually picked; an empty name skips
  // it.
  if (!actual.empty() && !s.routing.is_provider_available(cfg, actual)) {
    log->warn("Time-control blocked: {} → {} (entry={}, label={})", base::log_safe(routed.target_model), actual,
              entry->id, routed.label);
    acct.finish_refused();
    co_return p.error(403, "time_control_blocked",
                      fmt::format("Provider '{}' 已被时段管控停用，当前时段不可用。", actual), "time_control_blocked");
  }

  auto scheduled = co_await acct.schedule(a.cfg);
  if (!scheduled.acquired) {
    // An empty scheduler error is logged as "queue_timeout".
    std::string word = scheduled.error.empty() ? "queue_timeout" : scheduled.error;
    acct.finish_queue_timeout(word);
    co_return p.error(503, "rate_limit_error", p.queue_message(static_cast<long long>(scheduled.queue_wait_ms)),
                      p.coded() ? "rate_limit_exceeded" : "");
  }
  // The returned Admission keeps the slot and the in-flight count; the caller's accounting object
  // releases them.
  co_return std::move(a);
}

}  // namespace lumaro::proxy
