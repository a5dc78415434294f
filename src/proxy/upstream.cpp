#include "proxy/upstream.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "proxy/converter.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace lumaro::proxy {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

base::Logger log() { return base::logger("lumaro.anthropic"); }

bool is_thinking_block(const bj::value& block) {
  const auto* o = block.if_object();
  if (!o) return false;
  const auto* type = o->if_contains("type");
  return type && type->is_string() && type->get_string() == "thinking";
}

bool is_assistant_with_list(const bj::value& message) {
  const auto* o = message.if_object();
  if (!o) return false;
  const auto* role = o->if_contains("role");
  const auto* content = o->if_contains("content");
  return role && role->is_string() && role->get_string() == "assistant" && content && content->is_array();
}

}  // namespace

bool is_transient(http::ErrorKind kind) {
  switch (kind) {
    case http::ErrorKind::ConnectError:
    case http::ErrorKind::ConnectTimeout:
    case http::ErrorKind::ReadTimeout:
    case http::ErrorKind::RemoteProtocolError:
    case http::ErrorKind::WriteError:
      return true;
    default:
      return false;
  }
}

bool rejects_thinking(std::string_view provider) { return base::text::lower(provider) == "deepseek"; }

bj::object sanitize_thinking(const bj::object& body, std::string_view provider, bj::storage_ptr storage) {
  if (!rejects_thinking(provider)) return bj::object(body, storage);
  bool has_param = body.contains("thinking");
  bool has_blocks = false;
  const bj::array* messages = base::json::get_array(body, "messages");
  if (messages) {
    for (const auto& m : *messages) {
      if (!is_assistant_with_list(m)) continue;
      for (const auto& block : m.as_object().at("content").as_array()) has_blocks |= is_thinking_block(block);
    }
  }
  if (!has_param && !has_blocks) return bj::object(body, storage);

  bj::object out(storage);
  out.reserve(body.size());
  for (const auto& [key, value] : body) {
    if (key == "thinking") continue;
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
      bj::object message(m.as_object(), storage);
      bj::array content(storage);
      for (const auto& block : m.as_object().at("content").as_array()) {
        if (!is_thinking_block(block)) {
          content.push_back(block);
          continue;
        }
        std::string text = base::json::get_string(block.as_object(), "thinking");
        if (text.empty()) continue;
        content.push_back(bj::object{{"type", "text"}, {"text", text}});
      }
      message["content"] = std::move(content);
      list.push_back(std::move(message));
    }
    out.emplace(key, std::move(list));
  }
  log()->debug("Thinking sanitized for provider [{}]: param={}, blocks={}", base::log_safe(provider),
               has_param ? "removed" : "absent", has_blocks ? "converted" : "absent");
  return out;
}

Forward build_forward(const config::AppConfig& cfg, const bj::object& body, std::string_view model,
                      std::string_view provider, std::string_view anthropic_version) {
  Forward f;
  f.model = std::string(model);
  f.provider = std::string(provider);
  f.convert = cfg.get_downstream_protocol(model, provider) == "openai";
  std::string key = cfg.get_model_api_key(model, provider);
  // Straight into the forward's arena, unless a conversion builds anew from it.
  bj::object sanitized = sanitize_thinking(body, provider, f.convert ? bj::storage_ptr() : f.body.storage());
  if (f.convert) {
    f.body = AnthropicToOpenAI::convert_request(sanitized);
    f.body["model"] = f.model;
    f.url = cfg.get_model_url(model, "openai", provider) + "/chat/completions";
    f.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
    log()->debug("Converting to Chat Completions for {}: {}", base::log_safe(model), f.url);
  } else {
    f.body = std::move(sanitized);
    f.body["model"] = f.model;
    f.url = cfg.get_model_url(model, "anthropic", provider) + "/v1/messages";
    f.headers = {{"Content-Type", "application/json"},
                 {"x-api-key", key},
                 {"anthropic-version", anthropic_version.empty() ? std::string(DEFAULT_ANTHROPIC_VERSION)
                                                                 : std::string(anthropic_version)}};
  }
  return f;
}

std::optional<Forward> build_backup(const ProxyServices& services, const config::AppConfig& cfg,
                                    const router::RoutingContext& ctx, std::string_view target,
                                    std::string_view context, const bj::object& body,
                                    std::string_view current_provider, std::string_view anthropic_version) {
  auto backup = services.backup_for(cfg, target, context, current_provider, ctx);
  if (backup.model.empty()) return std::nullopt;
  Forward f = build_forward(cfg, body, backup.model, backup.provider, anthropic_version);
  if (f.provider.empty()) f.provider = cfg.get_provider_name(backup.model);
  return f;
}

http::ClientRequest upstream_request(const Forward& forward, double timeout) {
  return http::ClientRequest("POST", forward.url, forward.headers, base::json::dump(forward.body),
                             http::Timeouts{timeout, timeout, timeout});
}

asio::awaitable<http::ClientResult<http::ClientResponse>> post_with_transient_retry(const ProxyServices& services,
                                                                                     const Forward& forward) {
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    // A fresh client per attempt: a broken connection is never reused.
    http::Client client(executor);
    auto result = co_await client.request(upstream_request(forward));
    if (result || !is_transient(result.error().kind) || attempt >= TRANSIENT_RETRIES) co_return result;
    double delay = retry_delay(attempt + 1);
    log()->warn("Transient upstream error {}/{} ({} {}), retrying in {:.1f}s", attempt + 1, TRANSIENT_RETRIES,
                http::to_string(result.error().kind), base::log_safe(result.error().message), delay);
    co_await services.sleep(delay);
  }
}

http::Headers relay_headers(const http::Headers& upstream) {
  http::Headers out;
  for (const auto& [name, value] : upstream) {
    if (http::iequals(name, "content-length") || http::iequals(name, "content-encoding") ||
        http::iequals(name, "transfer-encoding") || http::iequals(name, "connection"))
      continue;
    out.emplace_back(name, value);
  }
  if (!http::find_header(out, "content-type")) out.emplace_back("Content-Type", "application/json");
  return out;
}

}  // namespace lumaro::proxy
