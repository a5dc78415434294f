#include "router/classifier.h"

#include "base/coroutine_frames.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "http/secure_url.h"
#include "protocol/chat_answer.h"
#include "router/classifier_prompts.h"
#include "router/dispatcher.h"
#include "stats/stats_tracker.h"
#include "token_counter/fallback.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace lumaro::router {
namespace {

namespace bj = boost::json;

const base::Logger& classifier_log() {
  static const base::Logger logger = base::logger("lumaro.classifier");
  return logger;
}

constexpr std::string_view ROLE = "classifier";

// Kinds recorded for failures that are not transport errors.
constexpr std::string_view HTTP_STATUS_ERROR = "HTTPStatusError";
constexpr std::string_view INVALID_ANSWER = "InvalidAnswer";
constexpr std::string_view NO_MODEL = "NoClassifierModel";
constexpr std::string_view PROVIDER_BLOCKED = "ProviderTimeBlocked";

const ClassifierResult FAILURE_RESULT{"general", "simple", 0.5};

// The classifier model's context size: the positive context_window the
// provider's capabilities declare for it, else the default, never above
// the cap.
std::int64_t context_size(const config::AppConfig& cfg, std::string_view model, std::string_view provider) {
  if (provider.empty()) return CLASSIFIER_CONTEXT_BUDGET_TOKENS;
  std::int64_t size = CLASSIFIER_CONTEXT_BUDGET_TOKENS;
  const config::ProviderConfig* entry = cfg.providers.find(provider);
  const bj::object* model_caps = entry ? base::json::get_object(entry->model_capabilities, lower_name(model)) : nullptr;
  if (model_caps) {
    if (auto it = model_caps->find("context_window"); it != model_caps->end()) {
      const bj::value& v = it->value();
      if (v.is_int64() && v.get_int64() > 0) size = v.get_int64();
      if (v.is_uint64() && v.get_uint64() > 0) size = static_cast<std::int64_t>(v.get_uint64());
    }
  }
  return std::min(size, CLASSIFIER_CONTEXT_MAX_TOKENS);
}

struct Answer {
  std::string text;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};

// choices[0].message of a Chat Completions answer; std::nullopt when the
// body has none.
std::optional<Answer> read_answer(std::string_view body) {
  auto parsed = base::json::parse_object(body);
  if (!parsed) return std::nullopt;
  const bj::array* choices = base::json::get_array(*parsed, "choices");
  if (!choices || choices->empty() || !choices->front().is_object()) return std::nullopt;
  const bj::object* message = base::json::get_object(choices->front().get_object(), "message");
  if (!message) return std::nullopt;
  Answer answer;
  // Read as every road reads a Chat answer: a content of parts gives its
  // text, and its thinking parts are reasoning.
  const protocol::ChatContent said = protocol::chat_content(*message);
  answer.text = base::text::strip(said.text);
  if (answer.text.empty()) answer.text = base::text::strip(said.reasoning);
  if (const bj::object* usage = base::json::get_object(*parsed, "usage")) {
    answer.input_tokens = base::json::get_int(*usage, "prompt_tokens");
    answer.output_tokens = base::json::get_int(*usage, "completion_tokens");
  }
  return answer;
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

struct Classifier::Call {
  std::string model;
  std::string provider;
};

// GCC 12's false -Wmismatched-new-delete on this coroutine's frame (base/coroutine_frames.h).
LUMARO_COROUTINE_FRAME_WARNING_OFF
boost::asio::awaitable<ClassifierResult> Classifier::classify_v3(const config::AppConfig& cfg, const RequestView& view,
                                                                 http::Client& client,
                                                                 const std::vector<stats::Category>& categories) {
  const base::Clock& clock = dispatcher_.clock();
  Call call;

  // Selection for the classifier's own call: its provider choice must not
  // leak into the routing values of the request being classified.
  RoutingContext own;
  call.model = dispatcher_.roles().get_target_model(cfg, ROLE, own);
  bool provider_blocked = false;
  if (!call.model.empty()) {
    call.provider = dispatcher_.select_healthy_provider(cfg, call.model, cfg.models.classifier_provider, own);
    if (call.provider.empty()) {
      std::string resolved = cfg.get_provider_name(call.model, cfg.models.classifier_provider);
      if (!resolved.empty() && !dispatcher_.is_provider_available(cfg, resolved)) {
        classifier_log()->warn("Classifier provider {} blocked by time_control", resolved);
        provider_blocked = true;
      } else {
        call.provider = std::move(resolved);
      }
    }
  }

  if (is_trivially_simple(view)) co_return fast_path(call);

  if (call.model.empty()) co_return failure(cfg, call, NO_MODEL, "no usable classifier model", 0);
  // Every provider of the model is outside the hours the user allowed;
  // calling one anyway would ignore that setting.
  if (provider_blocked)
    co_return failure(cfg, call, PROVIDER_BLOCKED,
                      "every provider of " + call.model + " is outside its time_control hours", 0, false);

  const std::string conversation = extract_conversation(view);
  const std::string system_prompt =
      categories.empty() ? std::string(THREE_TIER_PROMPT) : build_category_prompt(categories);

  const std::int64_t context =
      call.provider.empty() ? CLASSIFIER_CONTEXT_BUDGET_TOKENS : context_size(cfg, call.model, call.provider);
  const std::size_t char_cap = std::max<std::size_t>(
      200, static_cast<std::size_t>(static_cast<double>(context) * CLASSIFIER_CONTEXT_CHAR_FACTOR));
  const std::int64_t system_tokens = token_counter::estimate_tokens(system_prompt);
  const std::int64_t user_budget = std::max<std::int64_t>(64, context - system_tokens);
  const std::string user_text = truncate_head_tail(conversation, user_budget, char_cap);

  bj::object body;
  body["model"] = call.model;
  body["messages"] = bj::array{
      bj::object{{"role", "system"}, {"content", system_prompt}},
      bj::object{{"role", "user"}, {"content", user_text + "\n\n请判断以上用户请求的复杂度。"}},
  };
  body["max_tokens"] = CLASSIFIER_MAX_TOKENS;
  body["temperature"] = 0;
  body["chat_template_kwargs"] = bj::object{{"enable_thinking", false}};

  http::ClientRequest request;
  request.method = "POST";
  request.url = strip_trailing_slashes(cfg.get_model_url(call.model, "openai", call.provider)) + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + cfg.get_model_api_key(call.model, call.provider)}};
  request.body = base::json::dump(body);
  request.timeouts = {CLASSIFIER_TIMEOUT_SECONDS, CLASSIFIER_TIMEOUT_SECONDS, CLASSIFIER_TIMEOUT_SECONDS};

  const std::string address = http::address_of(request.url);
  const double started = clock.monotonic();
  auto response = co_await client.request(std::move(request));
  const double latency_ms = (clock.monotonic() - started) * 1000.0;

  if (!response) {
    // Cancelled with its request (the client left): no verdict at all, so
    // nothing is recorded, counted against the role or cached.
    const boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    const auto& e = response.error();
    const std::string kind(http::to_string(e.kind));
    co_return failure(cfg, call, kind, e.message, latency_ms, true, stats::UpstreamFailure{kind, address, e.message});
  }
  const int status = response.value().status;
  if (status < 200 || status > 299)
    co_return failure(cfg, call, HTTP_STATUS_ERROR, fmt::format("classifier answered HTTP {}", status), latency_ms,
                      true, stats::UpstreamFailure{"http_" + std::to_string(status), address, ""});
  // The provider answered; what it said is judged below.
  tracker_.record_upstream_success({call.provider, "", call.model});
  auto answer = read_answer(response.value().body);
  if (!answer) co_return failure(cfg, call, INVALID_ANSWER, "classifier answer has no choices[0].message", latency_ms);

  std::vector<std::string> ids;
  ids.reserve(categories.size());
  for (const auto& c : categories) ids.push_back(c.id);
  AnswerReading reading = parse_classifier_answer(answer->text, ids);
  if (!reading.result) co_return failure(cfg, call, INVALID_ANSWER, reading.error, latency_ms);
  ClassifierResult result = std::move(*reading.result);

  if (result.confidence < CLASSIFIER_CONFIDENCE_THRESHOLD && result.type != "custom") {
    classifier_log()->info("Classifier {}: low confidence ({:.2f}), downgrading {} → simple", CLASSIFIER_VERSION,
                           result.confidence, result.type);
    result.type = "simple";
    result.confidence = 0.5;
  }

  record_success(call, result.type, result.category_id, latency_ms, answer->input_tokens, answer->output_tokens,
                 "upstream");
  if (lower_name(call.model) == lower_name(cfg.models.main_model(ROLE))) dispatcher_.roles().reset_failover(ROLE);

  classifier_log()->info("Classifier [{}{}]: {}:{} (confidence={:.2f}, {:.0f}ms, raw: {})", CLASSIFIER_VERSION,
                         categories.empty() ? "" : "-custom", result.category_id, result.type, result.confidence,
                         latency_ms, base::utf8::cut(answer->text, 100));
  co_return result;
}
LUMARO_COROUTINE_FRAME_WARNING_ON

ClassifierResult Classifier::fast_path(const Call& call) {
  classifier_log()->info("Classifier {}: general:simple (fast-path)", CLASSIFIER_VERSION);
  // No token counts exist for a decision made without a call.
  record_success(call, "simple", "general", 0, 0, 0, "");
  return {"general", "simple", 1.0};
}

void Classifier::record_success(const Call& call, std::string_view type, std::string_view source_model,
                                double latency_ms, std::int64_t input_tokens, std::int64_t output_tokens,
                                std::string_view token_source) {
  stats::SuccessTokens tokens;
  tokens.input_tokens = input_tokens;
  tokens.output_tokens = output_tokens;
  tracker_.record_success({call.provider, "", call.model}, latency_ms, tokens, token_source);

  stats::RequestRecord record;
  record.timestamp = dispatcher_.clock().now();
  record.client = "classifier";
  record.target_model = call.model;
  record.classification = std::string(type);
  record.status = "success";
  record.latency_ms = latency_ms;
  record.input_tokens = input_tokens;
  record.output_tokens = output_tokens;
  record.total_tokens = input_tokens + output_tokens;
  record.source_model = std::string(source_model);
  record.category_id = "general";
  record.provider = call.provider;
  tracker_.add_record(std::move(record));
}

ClassifierResult Classifier::failure(const config::AppConfig& cfg, const Call& call, std::string_view kind,
                                     std::string_view error, double latency_ms, bool count_failure,
                                     std::optional<stats::UpstreamFailure> upstream) {
  tracker_.record_error({call.provider, "", call.model}, kind, latency_ms);
  if (upstream) tracker_.record_upstream_failure({call.provider, "", call.model}, std::move(*upstream));

  stats::RequestRecord record;
  record.timestamp = dispatcher_.clock().now();
  record.client = "classifier";
  record.target_model = call.model;
  record.classification = "error";
  record.status = "error";
  record.error_type = std::string(kind);
  record.latency_ms = latency_ms;
  record.source_model = "general";
  record.category_id = "general";
  record.provider = call.provider;
  tracker_.add_record(std::move(record));

  if (count_failure) dispatcher_.roles().activate_failover(cfg, ROLE, error, call.model, 0, call.provider);
  classifier_log()->warn("Classifier failed, defaulting to general:simple: {}", error);
  return FAILURE_RESULT;
}

}  // namespace lumaro::router
