/*
 * Prepares a request for a provider, posts it, and filters the headers of the answer. Before a
 * Messages body is sent, thinking blocks the gateway signed are dropped. For a provider that
 * rejects thinking, the thinking parameter is also removed and other thinking blocks become text.
 * removes_thinking runs the same two tests as the start of sanitize_thinking without building
 * anything. post_with_transient_retry rebuilds the request from the Forward through
 * upstream_request on every attempt. Keys found in the Forward's headers are masked in any
 * provider text that is kept.
 */
#include "proxy/upstream.h"

#include "base/excerpt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "protocol/converter.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace lumaro::proxy {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Looked up by name on every call; the thinking rewrite logs through it.
base::Logger upstream_log() { return base::logger("lumaro.anthropic"); }

// True only for an object whose "type" is the string "thinking"; "redacted_thinking" blocks do not
// match.
bool is_thinking_block(const bj::value& block) {
  const auto* o = block.if_object();
  if (!o) return false;
  const auto* type = o->if_contains("type");
  return type && type->is_string() && type->get_string() == "thinking";
}

// Messages with string content or another role fail this test, and the thinking rewrite passes
// them through untouched.
bool is_assistant_with_list(const bj::value& message) {
  const auto* o = message.if_object();
  if (!o) return false;
  const auto* role = o->if_contains("role");
  const auto* content = o->if_contains("content");
  return role && role->is_string() && role->get_string() == "assistant" && content && content->is_array();
}

}  // namespace

// Collects every key the forward carries, matching header names case-insensitively. An
// Authorization value loses everything up to its first blank ("Bearer sk-1" gives "sk-1"; a value
// with no blank is kept whole). x-api-key and api-key values are taken as they are.
std::string provider_words(const Forward& sent, std::string_view said) {
  std::vector<std::string> keys;
  for (const auto& [name, value] : sent.headers) {
    if (http::iequals(name, "authorization")) {
      std::string_view key = value;
      if (const std::size_t blank = key.find(' '); blank != std::string_view::npos) key.remove_prefix(blank + 1);
      keys.emplace_back(key);
    } else if (http::iequals(name, "x-api-key") || http::iequals(name, "api-key")) {
      keys.push_back(value);
    }
  }
  return base::text::masked_excerpt(said, keys);
}

// Only these five kinds are retried; every other kind falls to default and is returned at once.
bool is_transient(http::ErrorKind kind) {
  switch (kind) {
    case http::ErrorKind::connect_error:
    case http::ErrorKind::connect_timeout:
    case http::ErrorKind::read_timeout:
    case http::ErrorKind::remote_protocol_error:
    case http::ErrorKind::write_error: return true;
    default: return false;
  }
}

// Exact match after lower-casing: "DeepSeek" matches, "deepseek-chat" does not.
bool rejects_thinking(std::string_view provider) { return base::text::lower(provider) == "deepseek"; }

namespace {

// A thinking block this gateway signed: a Chat provider's reasoning, which
// no Messages provider signed and none would take as its own.
bool is_gateway_thinking(const bj::value& block) {
  // The && short-circuit keeps as_object from running on a non-object, because is_thinking_block
  // has already checked the type.
  return is_thinking_block(block) &&
         protocol::is_gateway_thinking_signature(base::json::get_string(block.as_object(), "signature"));
}

// Assistant messages hold thinking blocks that change: any for a provider
// that rejects thinking, else the gateway's.
bool has_thinking_blocks(const bj::array* messages, bool any) {
  // A body with no messages array has no blocks to change.
  if (!messages) return false;
  for (const auto& m : *messages) {
    if (!is_assistant_with_list(m)) continue;
    for (const auto& block : m.as_object().at("content").as_array()) {
      if (any ? is_thinking_block(block) : is_gateway_thinking(block)) return true;
    }
  }
  return false;
}

// With thinking on, a Messages provider takes a tool loop only when the last
// assistant turn (the one whose calls are being answered) starts with its
// thinking.
bool tool_loop_lacks_thinking(const bj::array& messages) {
  // Walks back to the latest message whose role is "assistant", passing over non-objects and other
  // roles; only that one turn decides.
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    const bj::object* message = m->if_object();
    if (message == nullptr || base::json::get_string(*message, "role") != "assistant") continue;
    // An assistant turn with string content holds no tool calls, so nothing needs turning off.
    if (!is_assistant_with_list(*m)) return false;
    const bj::array& content = message->at("content").as_array();
    const bool calls = std::any_of(content.begin(), content.end(), [](const bj::value& block) {
      return block.is_object() && base::json::get_string(block.get_object(), "type") == "tool_use";
    });
    // A turn without a tool_use block is not answering calls.
    if (!calls) return false;
    // front() exists because any_of found a tool_use. Content [text, tool_use] gives "text" and
    // returns true; [thinking, tool_use] returns false.
    const std::string first =
        content.front().is_object() ? base::json::get_string(content.front().get_object(), "type") : std::string();
    return first != "thinking" && first != "redacted_thinking";
  }
  // No assistant turn at all leaves nothing to check.
  return false;
}

}  // namespace

// The tool-loop step in sanitize_thinking only runs when one of these two tests holds, so this
// answer matches whether that function changes anything.
bool removes_thinking(const bj::object& body, std::string_view provider) {
  const bool rejects = rejects_thinking(provider);
  return (rejects && body.contains("thinking")) ||
         has_thinking_blocks(base::json::get_array(body, "messages"), rejects);
}

bj::object sanitize_thinking(const bj::object& body, std::string_view provider, bj::storage_ptr storage) {
  const bool rejects = rejects_thinking(provider);
  bool has_param = rejects && body.contains("thinking");
  const bj::array* messages = base::json::get_array(body, "messages");
  bool has_blocks = has_thinking_blocks(messages, rejects);
  // Even when nothing changes, the body is copied into `storage`, so the result never lives in the
  // caller's resource.
  if (!has_param && !has_blocks) return bj::object(body, storage);

  bj::object out(storage);
  out.reserve(body.size());
  for (const auto& [key, value] : body) {
    // The key is dropped only for a rejecting provider; any other provider keeps it, subject to
    // the tool-loop check below.
    if (key == "thinking" && has_param) continue;
    // Every other key, and the messages key when no block changes, is copied in its original
    // order.
    if (key != "messages" || !has_blocks) {
      out.emplace(key, value);
      continue;
    }
    bj::array list(storage);
    list.reserve(messages->size());
    for (const auto& m : *messages) {
      if (!is_assistant_with_list(m)) {
        list.push_back(m);
        continue;
      }
      // The copy keeps the message's other fields; only its content is replaced below.
      bj::object message(m.as_object(), storage);
      bj::array content(storage);
      for (const auto& block : m.as_object().at("content").as_array()) {
        // The gateway's own thinking is left out: shown as text the model
        // would read its reasoning as words it said; earlier turns need no
        // thinking at a Messages provider.
        if (is_gateway_thinking(block)) continue;
        if (!rejects || !is_thinking_block(block)) {
          content.push_back(block);
          continue;
        }
        // For a rejecting provider, {type: thinking, thinking: "plan"} becomes {type: text, text:
        // "plan"}, and an empty or absent thinking string drops the block.
        std::string text = base::json::get_string(block.as_object(), "thinking");
        if (text.empty()) continue;
        content.push_back(bj::object{{"type", "text"}, {"text", text}});
      }
      // A turn that held nothing but the gateway's thinking is no turn at all.
      if (content.empty() && !m.as_object().at("content").as_array().empty()) continue;
      message["content"] = std::move(content);
      list.push_back(std::move(message));
    }
    out.emplace(key, std::move(list));
  }
  // Runs on the rewritten messages, because dropping gateway thinking can leave the last tool-use
  // turn starting with text. Rejecting providers are excluded.
  const bj::array* sent = base::json::get_array(out, "messages");
  if (!rejects && sent && protocol::asks_for_thinking(out) && tool_loop_lacks_thinking(*sent)) {
    // As the Messages API advises for a tool loop whose turn has no thinking.
    out.stable_erase("thinking");
    upstream_log()->info(
        "Thinking turned off for provider [{}]: without the gateway's own thinking, which a Messages provider "
        "does not take, the last assistant turn of the tool loop starts without thinking",
        base::log_safe(provider));
  }
  // "converted" is logged whenever any block changed, including gateway blocks that were only
  // dropped.
  upstream_log()->debug("Thinking sanitized for provider [{}]: param={}, blocks={}", base::log_safe(provider),
                        has_param ? "removed" : "absent", has_blocks ? "converted" : "absent");
  return out;
}

// When no payload was prepared, the body text is written from `body` on every call. One timeout
// value fills all three phases.
http::ClientRequest upstream_request(const Forward& forward, double timeout) {
  http::ClientRequest request(
      "POST", forward.url, forward.headers,
      forward.payload.empty() ? http::RequestBody(base::json::dump(forward.body)) : forward.payload,
      http::Timeouts{timeout, timeout, timeout});
  request.max_body = MAX_ANSWER_BYTES;
  request.max_error_body = MAX_ERROR_BODY_BYTES;
  return request;
}

asio::awaitable<http::ClientResult<http::ClientResponse>> post_with_transient_retry(const ProxyServices& services,
                                                                                    const Forward& forward, int retries,
                                                                                    RetryLog retry_log,
                                                                                    bool fresh_first) {
  // One client serves all attempts and draws on the shared upstream pool.
  http::Client client(co_await asio::this_coro::executor, services.upstream_pool);
  for (int attempt = 0;; ++attempt) {
    // A new connection for every retry: a broken connection is never reused.
    auto request = upstream_request(forward);
    // Only the first attempt may reuse a pooled connection, and only when fresh_first is false.
    request.fresh_connection = fresh_first || attempt > 0;
    auto result = co_await client.request(std::move(request));
    // With retries = 2, attempts 0, 1 and 2 are made, three in all, and the third result is
    // returned whatever it is.
    if (result || !is_transient(result.error().kind) || attempt >= retries) co_return result;
    // Cancelled (the client left): no further attempt.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return result;
    // The wait grows with each try: 0.5 s before the second attempt, 1 s before the third.
    double delay = retry_delay(attempt + 1);
    // The logger is looked up by the given name each time; a line reads like "Transient upstream
    // error 1/2 (kind message), retrying in 0.5s".
    base::logger(std::string(retry_log.logger))
        ->warn("{} {}/{} ({} {}), retrying in {:.1f}s", retry_log.wording, attempt + 1, retries,
               http::to_string(result.error().kind), base::log_safe(result.error().message), delay);
    co_await services.scheduling.sleep(delay);
  }
}

// Content-Length, Content-Encoding, Transfer-Encoding and Connection describe the upstream's own
// framing, so they are left out. Every other header passes in order, duplicates included.
http::Headers relay_headers(const http::Headers& upstream) {
  http::Headers out;
  for (const auto& [name, value] : upstream) {
    if (http::iequals(name, "content-length") || http::iequals(name, "content-encoding") ||
        http::iequals(name, "transfer-encoding") || http::iequals(name, "connection"))
      continue;
    out.emplace_back(name, value);
  }
  // A JSON Content-Type is added only when no content-type header survived the filter.
  if (!http::find_header(out, "content-type")) out.emplace_back("Content-Type", "application/json");
  return out;
}

}  // namespace lumaro::proxy
