/*
 * Routes one request to a model, a label and a domain. resolve_model reads the entry's policy and
 * tries each step in turn, returning at the first that gives an answer: the specific model, the
 * fixed-tier policies, multimodal routing for media, the virtual-model heuristic, the /lite and
 * /pro overrides, the exact cache, the semantic cache and then the classifier. The classifier's
 * verdict is written to both caches, stamped with the category version read before the categories.
 * category_route and cached_route turn a category id or a cached verdict into a RoutingResult.
 * select asks the dispatcher's role balancer for a tier's model, and every per-request value goes
 * to the caller's RoutingContext.
 */
#include "router/pipeline.h"

#include "base/blocking.h"
#include "base/coroutine_frames.h"
#include "base/log.h"
#include "base/utf8.h"
#include "router/dispatcher.h"
#include "router/multimodal.h"
#include "router/request_view.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace lumaro::router {
namespace {

namespace bj = boost::json;

// A function-local static, built on first use. Every log line of this file goes to
// "lumaro.pipeline", the name the tests capture.
const base::Logger& pipeline_log() {
  static const base::Logger logger = base::logger("lumaro.pipeline");
  return logger;
}

// Messages with more text than this get their cache key on the worker pool.
constexpr std::size_t KEY_ON_LOOP_MAX = 64 * 1024;

// Shorter texts say too little for a semantic match.
constexpr std::size_t SEMANTIC_MIN_CHARS = 10;

// One row per fixed-tier policy: the role passed to select, the label for a request without media,
// and the label used when multimodal routing finds no model for the media.
struct TierPolicy {
  std::string_view policy;
  std::string_view tier;
  std::string_view label;
  std::string_view no_modality_label;
};
// Matched by exact policy string in resolve_model; a policy that matches no row falls through to
// the auto flow.
constexpr TierPolicy TIER_POLICIES[] = {
    {"flash_only", "flash", "entry_flash_only", "entry_flash_no_modality"},
    {"mid_only", "medium", "entry_mid_only", "entry_medium_no_modality"},
    {"pro_only", "pro", "entry_pro_only", "entry_pro_no_modality"},
};

// True only when the hint names a VIRTUAL_MODELS entry whose policy is "auto"; an empty or unknown
// hint gives false.
bool is_auto_virtual_model(std::string_view hint) {
  return std::any_of(VIRTUAL_MODELS.begin(), VIRTUAL_MODELS.end(),
                     [&](const VirtualModel& v) { return v.name == hint && v.policy == "auto"; });
}

// Medium requests go to flash where no medium model is configured.
std::string_view tier_or_flash(const config::AppConfig& cfg, std::string_view tier) {
  // Only "medium" is ever rewritten, and only when models.medium is empty; every other tier is
  // returned unchanged.
  return tier == "medium" && cfg.models.medium.empty() ? "flash" : tier;
}

// "complex" maps to pro and "medium" to medium or flash. Every other string, including "simple",
// "custom" or an unparsed answer, maps to flash.
std::string_view tier_for_result(const config::AppConfig& cfg, std::string_view result) {
  if (result == "complex") return "pro";
  if (result == "medium") return tier_or_flash(cfg, "medium");
  return "flash";
}

// An unknown provider gives false. The model is checked under its lower-cased name, so
// "Special-Model" matches a listing of "special-model".
bool provider_lists(const config::AppConfig& cfg, std::string_view provider, std::string_view model) {
  const config::ProviderConfig* p = cfg.providers.find(provider);
  return p && p->lists(lower_name(model));
}

// Passed to the classifier when no category snapshot could be read, so classify_v3 is always given
// a valid reference.
const std::vector<stats::Category> NO_CATEGORIES;

}  // namespace

// The classifier and the exact cache are both built from the dispatcher, which must outlive this
// pipeline.
RoutingPipeline::RoutingPipeline(Dispatcher& dispatcher, stats::StatsTracker& tracker)
    : dispatcher_(dispatcher), classifier_(dispatcher, tracker), exact_cache_(dispatcher) {}

// The dispatcher's role balancer picks the concrete model for the role and may write its choice
// into ctx.
std::string RoutingPipeline::select(const config::AppConfig& cfg, std::string_view role, RoutingContext& ctx) {
  return dispatcher_.roles().resolve_lb_target(cfg, role, ctx);
}

boost::asio::awaitable<RoutingResult> RoutingPipeline::resolve_model(const config::AppConfig& cfg,
                                                                     const bj::array& messages, http::Client& client,
                                                                     const stats::Entry* entry,
                                                                     std::string_view model_hint, RoutingContext& ctx) {
  // The view lives in this coroutine's frame, so it outlives the awaited call that borrows it.
  const RequestView request(messages);
  co_return co_await resolve_model(cfg, request, client, entry, model_hint, ctx);
}

// GCC 12's false -Wmismatched-new-delete on this coroutine's frame (base/coroutine_frames.h).
LUMARO_COROUTINE_FRAME_WARNING_OFF
boost::asio::awaitable<RoutingResult> RoutingPipeline::resolve_model(const config::AppConfig& cfg,
                                                                     const RequestView& request, http::Client& client,
                                                                     const stats::Entry* entry,
                                                                     std::string_view model_hint, RoutingContext& ctx) {
  // A null entry means policy auto. The policy is held as a copy because the specific_model branch
  // can rewrite it to "auto".
  std::string policy = entry ? entry->routing_policy : "auto";
  const bj::array& messages = request.messages;
  const Modalities& modalities = request.modalities;
  // Cleared first so that nothing from an earlier use of ctx remains. Later steps set the
  // modalities where the request carries media.
  ctx.set_request_modalities({});

  // specific_model returns nullopt only when the entry has no provider or model, or the provider
  // no longer lists the model. The request then continues as auto, so a "/lite" in it gives
  // manual_lite.
  if (policy == "specific_model") {
    if (auto routed = specific_model(cfg, *entry, modalities, ctx)) co_return std::move(*routed);
    policy = "auto";  // the entry's model is gone from its provider
  }

  // Under a fixed-tier policy the request never reaches the overrides or the classifier, so
  // flash_only with "/pro" still gets flash. With media, multimodal routing is restricted to the
  // tier, and an empty target becomes the no_modality label.
  for (const auto& p : TIER_POLICIES) {
    if (policy != p.policy) continue;
    if (modalities.empty()) co_return RoutingResult{select(cfg, p.tier, ctx), std::string(p.label), "general"};
    RoutingResult routed = resolve_multimodal_model(dispatcher_, cfg, modalities, &request, p.tier, ctx);
    if (!routed.target_model.empty()) co_return routed;
    co_return RoutingResult{"", std::string(p.no_modality_label), "general"};
  }

  // Read before the media check so that "/lite" or "/pro" also restricts multimodal routing; an
  // empty tier is passed when there is no override.
  const std::optional<std::string> override_tier = check_override(request);
  if (!modalities.empty())
    co_return resolve_multimodal_model(dispatcher_, cfg, modalities, &request, override_tier.value_or(""), ctx);

  // By this point the policy is "auto" unless the entry carries a policy that none of the branches
  // above knows, such as "legacy_policy". Only such entries that ask for an auto virtual model get
  // the heuristic tier without classification.
  if (is_auto_virtual_model(model_hint) && policy != "auto") {
    // A heuristic "medium" becomes flash when no medium model is configured, and the label follows
    // the role, e.g. "auto_flash".
    const std::string role(tier_or_flash(cfg, categorize_request(request)));
    std::string model = select(cfg, role, ctx);
    pipeline_log()->debug("Virtual model {}: heuristic={} → {}", model_hint, role, model);
    co_return RoutingResult{std::move(model), "auto_" + role, "general"};
  }

  // Overrides bypass both caches and the classifier, and their answers are never stored.
  if (override_tier == "flash") co_return RoutingResult{select(cfg, "flash", ctx), "manual_lite", "general"};
  if (override_tier == "pro") co_return RoutingResult{select(cfg, "pro", ctx), "manual_pro", "general"};

  // The key writes out every message: a large request's is made off the loop.
  auto make_key = [&messages] { return exact_cache_key(messages); };
  std::string key;
  // Above 64 KiB of text, serialising and hashing run through run_blocking so the event loop is
  // not held; smaller keys are built inline.
  if (request.text_bytes > KEY_ON_LOOP_MAX) key = co_await base::run_blocking(make_key);
  else key = make_key();
  // When cached_route returns nullopt (a cached category that is now disabled or has lost its main
  // model), the request continues to the semantic cache and the classifier. The same key is kept
  // for the later put.
  if (auto hit = exact_cache_.lookup(key)) {
    if (auto routed = cached_route(cfg, hit->result, hit->category_id, hit->domain, "cache_", ctx))
      co_return std::move(*routed);
  }

  // One embedding serves both the lookup and the store of this request.
  SemanticCache& semantic = dispatcher_.semantic_cache();
  const std::string& text = request.semantic_text;
  std::optional<Embedding> embedding;
  // Embeds only when the semantic cache is available and the text has at least ten characters.
  // Otherwise the semantic cache is neither read nor written for this request; for example "why
  // GATs?" has nine characters.
  if (semantic.is_available() && base::utf8::length(base::utf8::cut(text, SEMANTIC_MIN_CHARS)) >= SEMANTIC_MIN_CHARS)
    embedding = semantic.embed(text);
  if (embedding) {
    if (auto hit = semantic.lookup(*embedding)) {
      if (auto routed = cached_route(cfg, hit->result, hit->category_id, hit->domain, "semcache_", ctx))
        co_return std::move(*routed);
    }
  }

  // The version before the categories: a reload in between makes the result
  // look older than the categories it used (and go unstored), never newer.
  std::int64_t category_version = 0;
  // enabled_categories may be unset or may throw. Either way classification proceeds with no
  // categories, and the version stays 0 if reading it threw.
  CategorySnapshot categories;
  try {
    category_version = dispatcher_.category_version();
    if (dispatcher_.categories().enabled_categories) categories = dispatcher_.categories().enabled_categories();
  } catch (const std::exception& e) {
    pipeline_log()->warn("Enabled categories unavailable, classifying without them: {}", e.what());
  }
  ClassifierResult classified =
      co_await classifier_.classify_v3(cfg, request, client, categories ? *categories : NO_CATEGORIES);

  // A category verdict is served only when category_route accepts it. Both caches then record
  // "custom" with the category id and the category version.
  if (classified.type == "custom") {
    if (classified.category_id != "general") {
      if (auto routed = category_route(cfg, classified.category_id, "cat_", ctx)) {
        exact_cache_.put(key, "custom", "general", classified.category_id, category_version);
        if (embedding)
          semantic.store(text, std::move(*embedding), "custom", classified.category_id, classified.category_id,
                         category_version);
        co_return std::move(*routed);
      }
    }
    // Disabled since the prompt was built, or lost its model.
    classified.category_id = "general";
    classified.type = "simple";
  }

  // Every verdict that reaches this point is cached, including the simple verdict of a failed
  // classifier call. The category version read before the categories decides whether the entry may
  // be served later.
  exact_cache_.put(key, classified.type, "general", classified.category_id, category_version);
  if (embedding)
    semantic.store(text, std::move(*embedding), classified.type, classified.category_id, "general", category_version);

  std::string_view tier = tier_for_result(cfg, classified.type);
  // Any type other than complex or medium is labelled "simple", matching the flash tier that
  // tier_for_result gives it.
  const std::string label = classified.type == "complex"  ? "complex"
                            : classified.type == "medium" ? "medium"
                                                          : "simple";
  co_return RoutingResult{select(cfg, tier, ctx), label, "general"};
}
LUMARO_COROUTINE_FRAME_WARNING_ON

std::optional<RoutingResult> RoutingPipeline::specific_model(const config::AppConfig& cfg, const stats::Entry& entry,
                                                             const Modalities& modalities, RoutingContext& ctx) {
  // Only the provider is lower-cased, for the lookup and the backup-provider value. The model is
  // returned in the case the user typed.
  const std::string provider = lower_name(entry.routing_provider);
  const std::string& model = entry.routing_model;
  // Only these refusals fall back to the auto flow. The modality and time refusals below return an
  // empty target with their own label instead.
  if (provider.empty() || model.empty() || !provider_lists(cfg, provider, model)) return std::nullopt;

  if (!modalities.empty()) {
    // Recorded before the capability check, so a refusal still reports the request's modalities.
    ctx.set_request_modalities(modalities);
    // Configured model names are lower case; the entry keeps the case the
    // user typed.
    if (!supports_request_modalities(cfg, lower_name(model), provider, modalities)) {
      pipeline_log()->error("specific_model {}@{} does not support {}", model, provider, format_modalities(modalities));
      return RoutingResult{"", "entry_specific_no_modality", "general"};
    }
  }
  // Checked after the modality check, so a request with media that the model cannot handle reports
  // no_modality even when the provider is also blocked.
  if (!dispatcher_.is_provider_available(cfg, provider)) {
    pipeline_log()->warn("specific_model {}@{} blocked by time_control (entry={})", model, provider, entry.id);
    return RoutingResult{"", "entry_specific_time_blocked", "general"};
  }
  // Set only on success, so either refusal leaves the backup provider empty.
  ctx.set_selected_backup_provider(provider);
  return RoutingResult{model, "entry_specific", "general"};
}

std::optional<RoutingResult> RoutingPipeline::category_route(const config::AppConfig& cfg, std::string_view id,
                                                             std::string_view label_prefix, RoutingContext& ctx) {
  std::optional<stats::Category> category;
  try {
    // An unset getter, a thrown error and an unknown id all end as an empty category, and so as
    // nullopt.
    if (dispatcher_.categories().get_category) category = dispatcher_.categories().get_category(id);
  } catch (const std::exception& e) {
    pipeline_log()->warn("Category {} unavailable: {}", id, e.what());
  }
  if (!category || !category->enabled || category->model_main.empty()) return std::nullopt;

  // Cleared before resolve_category_model is called. The category's own main provider, when set,
  // then overwrites whatever that call stored.
  ctx.set_selected_backup_provider("");
  std::string model = dispatcher_.resolve_category_model(cfg, *category, ctx);
  if (!category->model_main_provider.empty()) ctx.set_selected_backup_provider(category->model_main_provider);
  // The label is the prefix plus the id, e.g. "cat_" + "fin" gives "cat_fin" and "cache_" + "cat_"
  // gives "cache_cat_fin"; the id is also the domain.
  return RoutingResult{std::move(model), std::string(label_prefix) + std::string(id), std::string(id)};
}

std::optional<RoutingResult> RoutingPipeline::cached_route(const config::AppConfig& cfg, std::string_view result,
                                                           std::string_view category_id, std::string_view domain,
                                                           std::string_view label_prefix, RoutingContext& ctx) {
  // A cached category goes through category_route again, so a category disabled since the put
  // yields nullopt and the verdict is reclassified.
  if (result == "custom" && category_id != "general")
    return category_route(cfg, category_id, std::string(label_prefix) + "cat_", ctx);
  // The tier is picked from the current config at serve time. A cached "medium" is therefore
  // served by flash until a medium model is configured, and by that model afterwards.
  return RoutingResult{select(cfg, tier_for_result(cfg, result), ctx), std::string(label_prefix) + std::string(result),
                       std::string(domain)};
}

}  // namespace lumaro::router
