/*
 * Probes upstream model providers with tiny chat requests, to check that a key and model answer
 * and which input modalities the model accepts. verify_probe_route runs one probe for the edit
 * form. import_verify_route builds a Batch of targets, one per model, protocol and kind in
 * kinds_of order, and runs them through run_all, where up to MAX_IN_FLIGHT drain workers share the
 * batch's next index. It then walks the answers in that same order to fold them into per-model
 * results. Samples are loaded on the worker pool first, and any upstream text shown or logged goes
 * through words() to mask the key.
 */
#include "admin/model_probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "base/blocking.h"
#include "base/excerpt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "config/config_save.h"

namespace lumaro::admin::probe {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

base::Logger model_probe_log() { return base::logger("lumaro.admin.providers"); }

// All keywords are lower-case because they are matched against the lower-cased body.
constexpr std::array<std::string_view, 20> UNSUPPORTED_KEYWORDS = {
    "not support",       "does not support",  "unsupported",          "modality",          "vision",
    "image input",       "audio input",       "video input",          "document input",    "multimodal",
    "not available",     "unable to process", "unexpected item type", "unexpected type",   "item type in content",
    "format is illegal", "cannot be opened",  "illegal format",       "not a valid image", "invalid image format"};
constexpr std::array<std::string_view, 6> MODEL_NOT_FOUND_KEYWORDS = {
    "no such model", "model not found", "does not exist", "unknown model", "model does not exist", "invalid model"};

constexpr std::array<std::string_view, 4> MODALITIES = {"image", "audio", "video", "document"};

// A five-token answer is small; an error body is read far enough for its keywords.
constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;
// Limits on what the client reads: a whole answer up to 4 MiB, an error body up to 64 KiB.
constexpr std::size_t MAX_ERROR_BYTES = 64 * 1024;

// A plain substring test, so "unsupported" in a longer message still counts.
template <std::size_t N>
bool any_in(std::string_view text, const std::array<std::string_view, N>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](std::string_view k) { return text.find(k) != std::string_view::npos; });
}

// How much of an upstream's words a probe result shows.
constexpr std::size_t DETAIL_CHARS = 200;

// What an upstream (or the request's failure) said, fit to show and log: the
// key the probe sent masked in every spelling, as is any key-like run, and
// the whole cut to `chars`. An upstream may echo the key it was sent, and
// the edit form's check sends the saved one, which the page shows only masked.
std::string words(std::string_view said, std::string_view sent_key, std::size_t chars = DETAIL_CHARS) {
  return base::text::masked_excerpt(said, {std::string(sent_key)}, chars);
}

std::string without_trailing_slashes(std::string_view url) { return std::string(base::text::rstrip(url, "/")); }

std::string stripped(const bj::object& o, std::string_view key) {
  return std::string(base::text::strip(base::json::get_string(o, key)));
}

http::Response refusal(int status, const std::string& message) {
  return http::Response::json(status, bj::object{{"status", "error"}, {"message", message}});
}

// Anything not image, audio or video falls through to the document sample, so callers check
// is_modality first.
const Sample& sample_of(const Samples& samples, std::string_view modality) {
  if (modality == "image") return samples.image;
  if (modality == "audio") return samples.audio;
  if (modality == "video") return samples.video;
  return samples.document;
}

bool is_timeout(http::ErrorKind kind) {
  return kind == http::ErrorKind::connect_timeout || kind == http::ErrorKind::read_timeout ||
         kind == http::ErrorKind::write_timeout;
}

// The probes of one model on one protocol, in the order their results count.
std::vector<std::string> kinds_of(std::string_view protocol) {
  // The empty kind is the text probe. Anthropic has no audio or video blocks, so it gets three
  // probes against five. This order is the one the result walk relies on.
  if (protocol == "anthropic") return {"", "image", "document"};
  return {"", "image", "audio", "video", "document"};
}

// One batch: the probes, their answers and the next probe to start. Shared
// by the workers, which all run on the route's loop.
struct Batch {
  Batch(http::Client c, double t, const Samples& s) : client(std::move(c)), timeout(t), samples(s) {}
  http::Client client;
  double timeout;
  const Samples& samples;
  std::vector<Target> targets;
  std::vector<Answer> answers;
  // Index of the next unclaimed target, shared by every worker of the batch.
  std::size_t next = 0;
};

asio::awaitable<void> drain(std::shared_ptr<Batch> batch) {
  while (batch->next < batch->targets.size()) {
    // The index is claimed before the co_await, so a worker resumed meanwhile takes the next
    // target and never the same one.
    const std::size_t i = batch->next++;
    batch->answers[i] = co_await run_probe(batch->client, batch->targets[i], batch->timeout, batch->samples);
  }
}

// Runs every probe of the batch, at most MAX_IN_FLIGHT at a time.
asio::awaitable<void> run_all(std::shared_ptr<Batch> batch) {
  // The answers are sized up front so each worker writes in place, and answers stay in target
  // order however the probes finish.
  batch->answers.resize(batch->targets.size());
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, drain(batch), asio::deferred));
  std::vector<Op> ops;
  // No more workers than targets, so none starts with nothing to do.
  const std::size_t workers = std::min(MAX_IN_FLIGHT, batch->targets.size());
  for (std::size_t w = 0; w < workers; ++w) ops.push_back(asio::co_spawn(ex, drain(batch), asio::deferred));
  // An empty batch spawns no workers and returns at once.
  if (ops.empty()) co_return;
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  asio::experimental::wait_for_all all;
  // Waits for every worker, then rethrows the first stored exception, if any.
  auto [order, errors] = co_await group.async_wait(all, asio::use_awaitable);
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
}

asio::awaitable<const Samples*> load_samples() {
  // Loading the samples may touch files, so it runs on the worker pool rather than the loop.
  auto load = [] { return &samples_blocking(); };
  co_return co_await base::run_blocking(load);
}

}  // namespace

bool is_modality(std::string_view modality) {
  return std::find(MODALITIES.begin(), MODALITIES.end(), modality) != MODALITIES.end();
}

bj::object build_probe(std::string_view model, std::string_view protocol, std::string_view modality,
                       const Samples& samples) {
  bj::value content;
  // The text probe only checks that the model answers, so a bare "hi" is enough.
  if (modality.empty()) {
    content = "hi";
  } else {
    const Sample& sample = sample_of(samples, modality);
    bj::object block;
    if (protocol == "anthropic") {
      // The Anthropic block type is the modality itself, "image" or "document", with the sample
      // inline as base64.
      block = bj::object{
          {"type", modality},
          {"source", bj::object{{"type", "base64"}, {"media_type", sample.mime_type}, {"data", sample.base64}}}};
    } else {
      // A document travels as an image URL of its own MIME type.
      const std::string type = modality == "audio" ? "audio_url" : modality == "video" ? "video_url" : "image_url";
      block = bj::object{{"type", type},
                         {type, bj::object{{"url", "data:" + sample.mime_type + ";base64," + sample.base64}}}};
    }
    // A modality probe sends a short text part with the media block, so the model has something to
    // answer.
    content = bj::array{bj::object{{"type", "text"}, {"text", "describe"}}, std::move(block)};
  }
  // max_tokens of 5 keeps a successful answer tiny and cheap.
  return bj::object{{"model", model},
                    {"messages", bj::array{bj::object{{"role", "user"}, {"content", std::move(content)}}}},
                    {"max_tokens", 5}};
}

http::Headers probe_headers(std::string_view protocol, std::string_view key) {
  // Anthropic takes the key in x-api-key plus a version header, and the other protocol takes a
  // Bearer token.
  if (protocol == "anthropic")
    return {{"Content-Type", "application/json"}, {"x-api-key", std::string(key)}, {"anthropic-version", "2023-06-01"}};
  return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(key)}};
}

std::string probe_endpoint(std::string_view protocol, std::string_view base_url) {
  return without_trailing_slashes(base_url) + (protocol == "anthropic" ? "/v1/messages" : "/chat/completions");
}

Outcome classify_probe_response(int status, std::string_view body, bool text_probe, std::string_view sent_key) {
  // Any status below 400, redirects included, counts as OK.
  if (status < 400) return {std::string(outcome::OK), ""};
  const std::string detail = words(body, sent_key);
  const std::string lower = base::text::lower(body);
  if (text_probe) {
    // A 404 means a missing model only on the text probe. On a media probe, a 404 without keywords
    // ends as INCONCLUSIVE.
    if (status == 404 || any_in(lower, MODEL_NOT_FOUND_KEYWORDS))
      return {std::string(outcome::MODEL_NOT_FOUND), detail};
    // A text probe carries no media, so modality words there are reported as a plain ERROR.
    if (any_in(lower, UNSUPPORTED_KEYWORDS)) return {std::string(outcome::ERROR), detail};
  } else if (any_in(lower, UNSUPPORTED_KEYWORDS)) {
    // Keywords win over the status on a media probe: a 500 saying "image input not supported" is
    // UNSUPPORTED, not UPSTREAM_ERROR.
    return {std::string(outcome::UNSUPPORTED), detail};
  }
  if (status == 401 || status == 403) return {std::string(outcome::AUTH_ERROR), detail};
  if (status == 429) return {std::string(outcome::RATE_LIMITED), detail};
  if (status >= 500) return {std::string(outcome::UPSTREAM_ERROR), detail};
  // An unexplained 4xx fails a text probe but leaves a media probe undecided.
  return {std::string(text_probe ? outcome::ERROR : outcome::INCONCLUSIVE), detail};
}

std::string resolve_verify_api_key(const config::AppConfig& cfg, std::string_view old_name, std::string_view sent_key) {
  // A typed key wins unless it is empty or the masked form the page shows. Otherwise the saved key
  // of the provider named old_name is used.
  if (!sent_key.empty() && !config::is_masked_key(sent_key)) return std::string(sent_key);
  if (old_name.empty()) return "";
  // Names are stored lower-cased; the name is taken as written.
  const config::ProviderConfig* provider = cfg.providers.find(old_name);
  // The name must match exactly: with "openai" stored, an old_name of "OpenAI" yields no key.
  if (!provider || provider->name != old_name) return "";
  return provider->api_key;
}

asio::awaitable<Answer> run_probe(http::Client& client, const Target& target, double timeout_seconds,
                                  const Samples& samples) {
  Answer answer;
  try {
    // One value serves for all four timeouts.
    http::ClientRequest request("POST", probe_endpoint(target.protocol, target.base_url),
                                probe_headers(target.protocol, target.key),
                                base::json::dump(build_probe(target.model, target.protocol, target.modality, samples)),
                                http::Timeouts{timeout_seconds, timeout_seconds, timeout_seconds, timeout_seconds});
    request.max_body = MAX_ANSWER_BYTES;
    request.max_error_body = MAX_ERROR_BYTES;
    auto result = co_await client.request(std::move(request));
    if (!result) {
      const auto& e = result.error();
      answer.failure = e;
      // A timeout's detail is just "timeout". Other transport failures keep their masked message,
      // or the error kind's name when the message is empty.
      if (is_timeout(e.kind)) answer.outcome = {std::string(outcome::UPSTREAM_ERROR), "timeout"};
      else
        answer.outcome = {std::string(outcome::UPSTREAM_ERROR),
                          words(e.message.empty() ? std::string(http::to_string(e.kind)) : e.message, target.key)};
    } else {
      answer.http_status = result.value().status;
      answer.body = std::move(result.value().body);
      answer.outcome = classify_probe_response(*answer.http_status, answer.body, target.modality.empty(), target.key);
    }
  } catch (const std::exception& e) {
    // Anything thrown while probing becomes UPSTREAM_ERROR, so one bad probe never fails the
    // batch.
    answer.outcome = {std::string(outcome::UPSTREAM_ERROR), words(e.what(), target.key)};
  }
  co_return answer;
}

std::string failure_cause(const Target& target, const Answer& answer, double timeout_seconds) {
  const std::string& status = answer.outcome.status;
  if (status == outcome::OK) return "";
  const std::string url = without_trailing_slashes(target.base_url);
  if (answer.failure) {
    const http::ClientError& e = *answer.failure;
    // {:g} prints the seconds without trailing zeros, 10 rather than 10.000000.
    if (is_timeout(e.kind)) return fmt::format("{} 在 {:g} 秒内没有应答", url, timeout_seconds);
    if (e.kind == http::ErrorKind::connect_error) {
      // A connect error whose message mentions "refused" gets the short form without the raw
      // message.
      if (base::text::lower(e.message).find("refused") != std::string::npos) return "连接被拒绝 " + url;
      return "无法连接 " + url + "：" + words(e.message, target.key);
    }
    return "请求失败：" + answer.outcome.detail;
  }
  // With no failure and no status, the probe threw, and its outcome detail is all there is.
  if (!answer.http_status) return "请求失败：" + answer.outcome.detail;
  const int code = *answer.http_status;
  std::string said(base::text::strip(words(answer.body, target.key)));
  // The upstream's words follow a separator only when there are any, so an empty body adds
  // nothing.
  if (!said.empty()) said = "：" + said;
  if (status == outcome::AUTH_ERROR) return fmt::format("Provider 拒绝了 API Key ({}){}", code, said);
  if (status == outcome::MODEL_NOT_FOUND) return fmt::format("模型不存在 (HTTP {}){}", code, said);
  if (status == outcome::RATE_LIMITED) return fmt::format("被限流 (HTTP {}){}", code, said);
  return fmt::format("HTTP {}{}", code, said);
}

// Checks the fields in order, then runs one probe and returns its outcome. The HTTP status is 200
// whatever the probe found, and refusals with 400 cover only bad input.
asio::awaitable<http::Reply> verify_probe_route(AdminContext& ctx, http::Request& request) {
  auto parsed = base::json::parse_object(request.body);
  if (!parsed) co_return refusal(400, "Invalid JSON");
  const bj::object& body = *parsed;
  const std::string model = stripped(body, "model");
  const std::string protocol = stripped(body, "protocol");
  const std::string modality = stripped(body, "modality");
  if (model.empty() || (protocol != "openai" && protocol != "anthropic"))
    co_return refusal(400, "model/protocol required");
  if (!modality.empty() && !is_modality(modality))
    co_return refusal(400, "modality 仅支持 image、audio、video、document");
  // An Anthropic audio or video check is answered SKIPPED without contacting the upstream.
  if (protocol == "anthropic" && (modality == "audio" || modality == "video"))
    co_return http::Response::json(
        200, bj::object{{"status", "ok"},
                        {"result", bj::object{{"status", outcome::SKIPPED},
                                              {"detail", "Anthropic 协议不支持 audio/video 输入块"}}}});
  // The base URL is read from the field of the chosen protocol, and only http and https are
  // accepted.
  const std::string base_url = stripped(body, protocol == "anthropic" ? "anthropic_url" : "openai_url");
  if (!base_url.starts_with("http://") && !base_url.starts_with("https://"))
    co_return refusal(400, "请填写有效的 Base URL");
  const std::string key = resolve_verify_api_key(*config::get_config(), stripped(body, "old_name"),
                                                 base::json::get_string(body, "api_key"));
  if (key.empty()) co_return refusal(400, "请填写 API Key");

  const Samples* samples = co_await load_samples();
  http::Client client(co_await asio::this_coro::executor, ctx.upstream_pool);
  const Target target{protocol, base_url, key, model, modality};
  Answer answer = co_await run_probe(client, target, ctx.probe_timeout_seconds, *samples);
  const std::string& status = answer.outcome.status;
  // Outcomes that plainly answer the question are not logged. The rest are logged with a longer
  // masked excerpt of the body.
  if (status != outcome::OK && status != outcome::UNSUPPORTED && status != outcome::MODEL_NOT_FOUND)
    model_probe_log()->info("verify probe: model={} proto={} modality={} http={} -> {}: {}", model, protocol,
                            modality.empty() ? "text" : modality,
                            answer.http_status ? std::to_string(*answer.http_status) : std::string("none"), status,
                            words(answer.body, key, base::text::OUTSIDE_TEXT_CHARS));
  co_return http::Response::json(
      200, bj::object{{"status", "ok"}, {"result", bj::object{{"status", status}, {"detail", answer.outcome.detail}}}});
}

// Checks every listed model on each protocol whose URL is given, and reports per model whether it
// answers, which modalities it takes, and why it failed.
asio::awaitable<http::Reply> import_verify_route(AdminContext& ctx, http::Request& request) {
  auto parsed = base::json::parse_object(request.body);
  if (!parsed) co_return refusal(400, "Invalid JSON");
  const bj::object& body = *parsed;
  const std::string name = stripped(body, "name");
  if (name.empty()) co_return refusal(400, "name required");
  // The edit form of a saved provider leaves the key empty (or masked) to
  // keep the saved one, which is then looked up here.
  const std::string key =
      resolve_verify_api_key(*config::get_config(), stripped(body, "old_name"), stripped(body, "api_key"));
  if (key.empty()) co_return refusal(400, "请填写有效的 API Key");
  const bj::array* listed = base::json::get_array(body, "models");
  if (!listed || listed->empty()) co_return refusal(400, "models 列表不能为空");
  // A non-string entry fails the whole request rather than being skipped.
  if (!std::all_of(listed->begin(), listed->end(), [](const bj::value& m) { return m.is_string(); }))
    co_return refusal(400, "models 必须是文本列表");
  const std::vector<std::string> models = base::json::strings_of(*listed);
  const std::string openai_url = stripped(body, "openai_url");
  const std::string anthropic_url = stripped(body, "anthropic_url");
  if (openai_url.empty() && anthropic_url.empty()) co_return refusal(400, "至少需要一个有效的 Base URL");
  struct Road {
    std::string protocol, url;
  };
  // OpenAI comes before Anthropic. This order is used both when building targets and when reading
  // answers.
  std::vector<Road> protocols;
  if (!openai_url.empty()) protocols.push_back({"openai", openai_url});
  if (!anthropic_url.empty()) protocols.push_back({"anthropic", anthropic_url});

  const Samples* samples = co_await load_samples();
  auto executor = co_await asio::this_coro::executor;
  auto batch = std::make_shared<Batch>(http::Client(executor, ctx.upstream_pool), ctx.probe_timeout_seconds, *samples);
  // Two models with both URLs give 2 × (5 + 3) = 16 targets, laid out model by model, protocol by
  // protocol, kind by kind.
  for (const auto& model : models)
    for (const auto& road : protocols)
      for (const auto& kind : kinds_of(road.protocol))
        batch->targets.push_back(Target{road.protocol, road.url, key, model, kind});
  co_await run_all(batch);

  const bj::object* declared_all = base::json::get_object(body, "existing_capabilities");
  bj::object results;
  bj::array failed;
  std::size_t at = 0;
  // Walks the answers in exactly the order the targets were pushed, so `at` lands on the answer
  // for each model, protocol and kind.
  for (const auto& model : models) {
    const bj::object* declared = declared_all ? base::json::get_object(*declared_all, model) : nullptr;
    bj::object caps{{"image", false}, {"audio", false}, {"video", false}, {"document", false}};
    bool works = false;
    bool degraded = false;
    std::vector<std::string> causes;  // of the text probes that failed
    for (const auto& road : protocols) {
      for (const auto& kind : kinds_of(road.protocol)) {
        const std::size_t i = at++;
        const std::string& status = batch->answers[i].outcome.status;
        if (kind.empty()) {
          // One answering text probe on any protocol makes the model work. Each failing text probe
          // adds its cause, prefixed by protocol.
          works = works || status == outcome::OK;
          if (status != outcome::OK)
            causes.push_back((road.protocol == "anthropic" ? "Anthropic：" : "OpenAI：") +
                             failure_cause(batch->targets[i], batch->answers[i], ctx.probe_timeout_seconds));
        } else if (status == outcome::OK) {
          caps[kind] = true;
        } else if (status == outcome::UNSUPPORTED) {
          // Protocols are applied in order, so an Anthropic UNSUPPORTED for image overrides an
          // OpenAI OK.
          caps[kind] = false;
        } else if (status == outcome::INCONCLUSIVE || status == outcome::AUTH_ERROR ||
                   status == outcome::RATE_LIMITED || status == outcome::UPSTREAM_ERROR) {
          // When the probe could not decide, a capability the caller already declared is kept and
          // the model is marked degraded. Otherwise the capability stays as it was.
          if (declared && base::json::get_bool(*declared, kind)) {
            caps[kind] = true;
            degraded = true;
          }
        }
      }
    }
    bj::object result{{"status", works ? "ok" : "failed"}, {"capabilities", std::move(caps)}};
    if (!works) {
      // A failed model's error joins the causes from all its text probes.
      result["error"] = base::text::join(causes, "；");
      failed.emplace_back(bj::string(model));
    }
    if (degraded) result["degraded"] = true;
    results[model] = std::move(result);
  }
  const bool all_passed = failed.empty();
  co_return http::Response::json(200, bj::object{{"status", "ok"},
                                                 {"provider", name},
                                                 {"results", std::move(results)},
                                                 {"all_passed", all_passed},
                                                 {"failed_models", std::move(failed)}});
}

}  // namespace lumaro::admin::probe
