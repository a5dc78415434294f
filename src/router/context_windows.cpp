#include "router/context_windows.h"

#include "base/coroutine_frames.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "http/client.h"
#include "router/routing_context.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <exception>

namespace lumaro::router {
namespace {

namespace bj = boost::json;

const base::Logger& context_windows_log() {
  static const base::Logger logger = base::logger("lumaro.context_windows");
  return logger;
}

struct DefaultWindow {
  const char* model;
  std::int64_t tokens;
};
constexpr DefaultWindow MODEL_CONTEXT_WINDOWS_DEFAULTS[] = {
    {"doubao-seed-2.0-lite", 131072}, {"deepseek-v4-pro", 1048576},
    {"deepseek-v4-flash", 1048576},   {"glm-5.2", 1048576},
    {"qwen3.7-plus", 1048576},        {"qwen3.5-plus", 1048576},
    {"qwen3-coder-next", 131072},     {"qwen3-8b", 32768},
};

std::string text_member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

// A positive whole number of tokens; std::nullopt for anything else.
std::optional<std::int64_t> token_count(const bj::value& v) {
  double d;
  if (v.is_int64()) d = static_cast<double>(v.get_int64());
  else if (v.is_uint64()) d = static_cast<double>(v.get_uint64());
  else if (v.is_double()) d = v.get_double();
  else return std::nullopt;
  if (!std::isfinite(d)) return std::nullopt;
  auto n = static_cast<std::int64_t>(std::trunc(d));
  return n > 0 ? std::optional(n) : std::nullopt;
}

// The configured `context_window` of the model at the provider; 0 when absent.
std::int64_t configured_window(const config::ProviderConfig& provider, std::string_view model) {
  const bj::object* caps = &provider.model_capabilities;
  auto it = caps->find(model);
  if (it == caps->end() || !it->value().is_object()) return 0;
  auto cw = it->value().get_object().find("context_window");
  if (cw == it->value().get_object().end()) return 0;
  return token_count(cw->value()).value_or(0);
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::int64_t default_context_window(std::string_view model) {
  for (const auto& d : MODEL_CONTEXT_WINDOWS_DEFAULTS)
    if (model == d.model) return d.tokens;
  return DEFAULT_CONTEXT_WINDOW;
}

std::optional<std::string> upstream_models_url(const bj::object& provider_entry) {
  std::string base = text_member(provider_entry, "openai_url");
  if (base.empty()) base = text_member(provider_entry, "responses_url");
  if (base.empty()) return std::nullopt;
  base = without_trailing_slashes(std::move(base));
  if (base.ends_with("/v1")) base = without_trailing_slashes(base.substr(0, base.size() - 3));
  return base + "/v1/models";
}

std::optional<ModelContext> parse_model_list(std::string_view body) {
  auto root = base::json::parse_object(body);
  if (!root) return std::nullopt;
  ModelContext out;
  const bj::array* data = base::json::get_array(*root, "data");
  if (!data) return out;
  for (const auto& item : *data) {
    if (!item.is_object()) continue;
    const auto& o = item.get_object();
    std::string id = text_member(o, "id");
    auto length = o.find("context_length");
    if (id.empty() || length == o.end()) continue;
    if (auto n = token_count(length->value())) out[lower_name(id)] = *n;
  }
  return out;
}

// GCC 12's false -Wmismatched-new-delete on this coroutine's frame (base/coroutine_frames.h).
LUMARO_COROUTINE_FRAME_WARNING_OFF
boost::asio::awaitable<ModelContext> ContextWindows::fetch_upstream_model_context(
    std::shared_ptr<const config::AppConfig> cfg, std::string provider) {
  const std::string name = lower_name(provider);
  {
    std::lock_guard lock(mutex_);
    for (const auto& [p, f] : fetched_)
      if (p == name && clock_.monotonic() - f.at < UPSTREAM_CACHE_TTL) co_return f.models;
  }

  const config::ProviderConfig* configured = cfg ? cfg->providers.find(name) : nullptr;
  const bj::object* entry = configured ? &configured->raw : nullptr;
  auto url = entry ? upstream_models_url(*entry) : std::nullopt;
  if (!url) co_return ModelContext{};

  ModelContext models;
  try {
    http::ClientRequest request;
    request.method = "GET";
    request.url = *url;
    request.timeouts = {UPSTREAM_FETCH_TIMEOUT, UPSTREAM_FETCH_TIMEOUT, UPSTREAM_FETCH_TIMEOUT};
    if (std::string key = text_member(*entry, "api_key"); !key.empty())
      request.headers.emplace_back("Authorization", "Bearer " + key);
    http::Client client(co_await boost::asio::this_coro::executor);
    auto answer = co_await client.request(std::move(request));
    if (!answer) {
      context_windows_log()->debug("Upstream model list of '{}' failed: {}: {}", name,
                                   http::to_string(answer.error().kind), answer.error().message);
    } else if (answer.value().status == 200) {
      if (auto parsed = parse_model_list(answer.value().body)) models = std::move(*parsed);
      else context_windows_log()->debug("Upstream model list of '{}' is not a JSON object", name);
    }
  } catch (const std::exception& e) {
    context_windows_log()->debug("Upstream model list of '{}' failed: {}", name, e.what());
  }

  std::lock_guard lock(mutex_);
  Fetched fresh{models, clock_.monotonic()};
  auto it = std::find_if(fetched_.begin(), fetched_.end(), [&](const auto& f) { return f.first == name; });
  if (it != fetched_.end()) it->second = std::move(fresh);
  else fetched_.emplace_back(name, std::move(fresh));
  co_return models;
}
LUMARO_COROUTINE_FRAME_WARNING_ON

std::int64_t ContextWindows::get_upstream_context(std::string_view model) const {
  const std::string wanted = lower_name(model);
  std::lock_guard lock(mutex_);
  for (const auto& [provider, f] : fetched_)
    if (auto it = f.models.find(wanted); it != f.models.end()) return it->second;
  return 0;
}

std::int64_t ContextWindows::get_model_context_window(const config::AppConfig& cfg, std::string_view model,
                                                      std::string_view preferred_provider) const {
  if (!preferred_provider.empty())
    if (const config::ProviderConfig* p = cfg.providers.find(preferred_provider))
      if (auto n = configured_window(*p, model)) return n;
  for (const auto& p : cfg.providers)
    if (auto n = configured_window(p, model)) return n;
  if (auto n = get_upstream_context(model); n > 0) return n;
  return default_context_window(model);
}

std::int64_t ContextWindows::get_max_context_window(const config::AppConfig& cfg) {
  std::int64_t best = MIN_MAX_CONTEXT_WINDOW;
  for (const auto& p : cfg.providers) {
    const bj::object& caps = p.model_capabilities;
    for (const auto& c : caps)
      if (c.value().is_object())
        if (auto cw = c.value().get_object().find("context_window"); cw != c.value().get_object().end())
          best = std::max(best, token_count(cw->value()).value_or(0));
    for (const auto& model : p.models)
      if (!caps.contains(model)) best = std::max(best, default_context_window(model));
  }
  return best;
}

}  // namespace lumaro::router
